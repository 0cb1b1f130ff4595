#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Rpc/RpcConnection.h"
#include "Rpc/RpcProtocol.h"
#include "Rpc/RpcTurns.h"
#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"
#include "Utilities/Socket.h"
#include "Utilities/Sync.h"

class Plugin;
class PluginJob;

// Where the calls of a method run.
enum class RpcCallKind : std::uint8_t {
    // On the threads that answer appliances, at once: the body is quick.
    kQuick,
    // The body waits on a remote host: a blocking thread, a bounded number
    // of calls at once; a call past the bound is answered busy at once.
    kRemote,
    // The body waits its turn for a local file that every such call
    // rewrites: a few run at once on blocking threads, the rest wait their
    // turn without a thread, taken by peer address in turn, and only a call
    // past a generous bound of waiting ones (in all, or from its address) is
    // answered busy.
    kTurn,
};

// The locked table of an end point's connections, shared with the jobs that
// work on them. No operation holds both the table's and a connection's lock.
class RpcEndPoint : public Utilities::SyncResource {
public:
    RpcEndPoint();
    ~RpcEndPoint() override;

    // The first connection whose peer has exactly this IP text, any port.
    bool findConnection(const Utilities::DualString& ip, std::shared_ptr<RpcConnection>& connection);
    // The first connection to exactly this peer IP text and port.
    bool findConnection(const Utilities::DualString& ip, std::uint32_t port,
                        std::shared_ptr<RpcConnection>& connection);
    bool addConnection(const std::shared_ptr<RpcConnection>& connection);
    // Drops failed and closed connections, not those whose peer only ended
    // its input while their replies are due; jobs still holding one keep it.
    void purgeConnections();
    std::size_t getConnectionCount();

protected:
    std::vector<std::shared_ptr<RpcConnection>> connections;
    // Those purged that a job still holds (their replies may still be on the
    // way), so a server's stop ends them too; the expired go at each purge.
    std::vector<std::weak_ptr<RpcConnection>> departed;
};

// What one run of a method may know of its call besides the input.
struct RpcCallContext {
    Utilities::DualString peerIp;
    // Files stored from this request's upload parts; those the method does
    // not take are removed when the call ends.
    std::vector<Utilities::DualString> storedFiles;
    // Upload parts of this request that could not be stored, and why.
    std::vector<RpcStoreFailure> failedStores;
    // The run's message, the reply's Message.
    Utilities::DualString message;
    // A file reply written for this call alone: sent under this name and
    // removed once the reply is made. Empty: the file is kept and sent under
    // its own name.
    Utilities::DualString ownReplyFileName;
    // The call was refused, as too many calls of its kind were under way or
    // waiting: the method gives its busy reply, busyMessage, instead of running.
    bool busy = false;
    Utilities::DualString busyMessage;
};

// The Message of the busy reply to a call that would wait on remote servers.
inline constexpr const char* kRpcBusyMessage =
    "Too many requests are waiting on remote servers, please try again later";
// The default Message of the busy reply to a call that would wait its turn.
inline constexpr const char* kRpcTurnBusyMessage = "Too many requests are waiting their turn, please try again later";

// One remote operation. Runs of one object may overlap on several threads;
// each run keeps its own message and context, so a body sets its message
// with setMessage and reads its call's facts with getContext.
class RpcMethod {
public:
    RpcMethod(const Utilities::DualString& name, bool isFile = false);
    virtual ~RpcMethod();
    RpcMethod(const RpcMethod&) = delete;
    RpcMethod& operator=(const RpcMethod&) = delete;

    virtual void executeImplBefore(Utilities::JsonValue& input, Utilities::JsonValue& output);
    virtual bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) = 0;
    virtual void executeImplAfter(Utilities::JsonValue& input, Utilities::JsonValue& output);
    // The reply to a refused call, in the method's own error form; by default
    // Result false and the call's busy message.
    virtual bool executeBusy(Utilities::JsonValue& input, Utilities::JsonValue& output);
    // Where this call runs; asked once per call, before it is queued, on a
    // thread that reads requests, so it looks at the input only briefly.
    virtual RpcCallKind kindOf(Utilities::JsonValue& input) const;

    Utilities::DualString getName() const { return name; }
    // Inside a run: that run's message; elsewhere: the last finished run's.
    Utilities::DualString getMessage() const;
    // The Result. The message ends as "success" or "failed" when the body set
    // none, or as the text of what the body threw.
    bool execute(Utilities::JsonValue& input, Utilities::JsonValue& output);
    bool execute(Utilities::JsonValue& input, Utilities::JsonValue& output, RpcCallContext& context);

    // The reply is the file whose path is the message (only when the Result is true).
    const bool isFile;
    const Utilities::DualString name;
    // Where its calls run, unless kindOf tells otherwise for a call. Set
    // before the method is registered.
    RpcCallKind kind = RpcCallKind::kQuick;

protected:
    void setMessage(const Utilities::DualString& text);
    // The running call's context; an empty one outside a run.
    const RpcCallContext& getContext() const;
    // Takes one of the running call's stored files: true when the path is one,
    // and from then on the body, not the framework, removes it.
    bool takeStoredFile(const Utilities::DualString& path);
    // Whether the path is one the running call's upload was meant for and
    // could not be stored under; `cause` then says why.
    bool findFailedStore(const Utilities::DualString& path, Utilities::DualString& cause) const;
    // Makes a file written for the running call alone its reply, sent as
    // `name`; the framework removes it once the reply is made, sent or not.
    void setOwnReplyFile(const Utilities::DualString& path, const Utilities::DualString& name);

private:
    RpcCallContext* currentCall() const;

    mutable Utilities::SyncCriticalSection messageLock;
    Utilities::DualString message;  // the last finished run's
};

// An RPC server: bind address, port, listening socket and method registry.
// Methods are registered before the server starts and never change after.
class RpcServer : public RpcEndPoint {
public:
    RpcServer();
    ~RpcServer() override;

    // False for null or a name already registered (the caller keeps it);
    // otherwise the server owns the method.
    bool addMethod(RpcMethod* method);
    // Exact, case-sensitive name match.
    RpcMethod* findMethod(const Utilities::DualString& name) const;
    // Opens the listening socket; on any failure nothing is left listening
    // and the thread's last error says why.
    bool listen();
    // Called once the start-up job found that the server cannot listen, with
    // the error listen left; the records of the framework are written by then.
    virtual void listenFailed(std::uint32_t error);
    // Sets the last error on failure. The peer's address is the one accept
    // gave.
    bool accept(std::unique_ptr<Utilities::TcpSocket>& socket, Utilities::DualString& peerIp,
                std::uint32_t& peerPort);

    Utilities::TcpSocket* getListenSocket() const { return listenSocket.get(); }

    // The longest request body taken from a peer at this address; a longer
    // one closes the connection as soon as its header is whole.
    virtual std::size_t maxBodyFor(const Utilities::DualString& peerIp) const;
    // Whether the server keeps room for a peer at this address: its
    // connections never give way to those of others.
    virtual bool isListed(const Utilities::DualString& peerIp) const;
    // Sets what a connection's peer may do; asked again for every read, as
    // it may change with the configuration.
    void admit(RpcConnection& connection) const;
    // Adds an accepted connection. At a cap it takes the place of the
    // connection idle longest among those it may displace (`displaced`, out
    // of the table, for the caller to close); false when there is none, and
    // once the server stops.
    bool placeConnection(const std::shared_ptr<RpcConnection>& connection,
                         std::shared_ptr<RpcConnection>& displaced);
    // Closes every connection that has been idle for idleTimeoutMs and, while
    // the budget is contended, every one whose request under way of at least
    // minFlooredRequest bytes arrives slower than the request floor; then,
    // past the reply bound, those that take nothing of their replies, or
    // trickle them under the reply floor, give way (makeRoomForReplies).
    // Without a time: the server's clock.
    void closeIdleConnections();
    void closeIdleConnections(std::int64_t now);
    // Less room is left in the request budget than one body of the largest
    // size the server takes: a newcomer may find no room.
    bool isBudgetContended() const;
    // For a connection whose read did not fit in the budget. Peers rank by
    // address, by the unfinished request bytes of all their connections and
    // the whole requests they have waiting their turn: the address holding
    // the most gives way, its largest connection or waiting request first,
    // then the next, until what the reader still needs fits (a listed peer's
    // give way only to another listed one). Nobody gives way unless that
    // makes the reader fit, nor when the reader's own turn comes first:
    // false, and the reader is the one to give way. True otherwise, with the
    // connections that gave way in `gone` and the waiting calls that gave
    // way, out of the queue, in `turns`, for the caller to answer busy.
    bool makeRoomFor(RpcConnection& reader, std::vector<std::shared_ptr<RpcConnection>>& gone,
                     std::vector<std::unique_ptr<PluginJob>>& turns);
    // A place for one more call that waits on a remote host, if the bound
    // allows; each place taken is given back once.
    bool takeBlockingCall();
    void releaseBlockingCall();
    // For a call that waits its turn, on `connection`, whose request holds
    // `bytes` of the budget: kRun when a place is free (it is taken for the
    // call); kGone when it would have to wait but its caller has gone (a
    // caller that only ended its input is judged when its turn comes);
    // kWait when the server keeps the job (`job` is then empty) until
    // releaseTurn hands it back; kRefused past the bound of waiting calls in
    // all or from the connection's address; kStops once stop() has begun. A
    // call taking its turn again (`again`) goes first, bound or not.
    using Turn = RpcTurns::Turn;
    Turn takeTurn(std::unique_ptr<PluginJob>& job, const std::shared_ptr<RpcConnection>& connection,
                  std::size_t bytes, bool again = false);
    // Gives a place back: the job of the next waiting call, which now holds
    // the place, or null once none waits. Addresses take turns, one call
    // each, and each address's calls go in order of arrival, so one peer's
    // burst never keeps another waiting behind all of it. Calls of a
    // connection whose caller's acknowledgement is awaited are passed over.
    std::unique_ptr<PluginJob> releaseTurn();
    // The job of a waiting call that now holds a place that was free, if
    // any (once a connection's caller is no longer awaited).
    std::unique_ptr<PluginJob> startWaitingTurn();
    // The waiting calls of a connection that nothing reads any more, out of
    // the queue, for the caller to drop unrun.
    std::vector<std::unique_ptr<PluginJob>> takeWaitingTurnsOf(const RpcConnection& connection);
    // Past the server's bound of unsent reply bytes, connections whose
    // peers take nothing of their replies give way, with their record, until
    // the bound holds again. A peer takes nothing when it took none of its
    // reply bytes (what left the agent and the kernel both) for replyStallMs
    // since its oldest untaken reply was made; every such one goes, the one
    // stalled longest (then: holding the most) first, before any peer that
    // takes its bytes under the reply floor (under minReplyRate over
    // replyRateWindowMs, far under any working link). A peer taking its
    // replies faster never gives way: the server then holds more than the
    // bound for as long as they take it. Never `writer` (null: none), whose
    // reply was just made. Without a time: the server's clock.
    void makeRoomForReplies(const RpcConnection* writer);
    void makeRoomForReplies(const RpcConnection* writer, std::int64_t now);
    // The plug-in's stop, which takes nothing new: the waiting calls, and
    // those kept until their peer takes a reply, are dropped unanswered,
    // each with a record, and no call waits or starts any more; then every
    // connection ends, and what it leaves (requests held back, replies not
    // taken whole) is told once, as for any connection that ends. Each
    // connection's sending side ends behind what its kernel holds; after
    // one wait for them all (at most kStopAcknowledgementWaitMs), one whose
    // peer took every reply byte reads the end, and one whose peer has not
    // is reset, so each of its replies not taken whole is told and none
    // reaches the peer afterwards. No connection is taken from then on. A
    // call running meanwhile finishes, and its reply is told as reaching
    // nobody.
    void stop();
    // The same for several servers at once (the plug-in's two), with one
    // wait for the connections of all of them.
    static void Stop(const std::vector<RpcServer*>& servers);
    bool stopped();
    std::size_t getWaitingTurnCount();
    // Aborts with what broke when a rule of the queue of waiting calls does
    // not hold, in builds that define QM_RPC_INVARIANTS; nothing otherwise.
    void checkInvariants();

    static constexpr std::uint32_t kMaxConnections = 512;
    static constexpr std::uint32_t kIdleTimeoutMs = 60000;
    // Two bodies of the largest size may be read at once.
    static constexpr std::size_t kMaxBufferedBytes = 2 * kRpcMaxBody;
    // While the budget is contended, a request under way must arrive at this
    // many bytes a second on average over each window (shorter when the idle
    // limit is), or it is closed: a stalled upload frees its bytes within
    // seconds, while the largest body may still take up to 68 minutes. With
    // room to spare, a slow link is held to the idle limit alone. Replies
    // have a floor of their own (kMinReplyRate).
    static constexpr std::uint32_t kMinRequestRate = 16 * 1024;
    static constexpr std::uint32_t kRateWindowMs = 15000;
    // A smaller request is never closed by the floor: closing it frees
    // nothing that matters, and a console on a slow link keeps its call.
    static constexpr std::size_t kMinFlooredRequest = 1024 * 1024;
    // Requests of one connection taken and not yet answered: the rest wait,
    // so other connections are served between them.
    static constexpr std::uint32_t kRequestsInFlight = 8;

    Utilities::DualString bindAddress;
    std::uint32_t port = 0;
    // Whether requests may carry files, and where they go.
    RpcUploads uploads{true, {}};
    std::size_t maxBody = kRpcMaxBody;
    // At this many connections (in all, or from one address) a new one takes
    // the place of the one idle longest, so a flood of idle or slow
    // connections never keeps a caller out.
    std::uint32_t maxConnections = kMaxConnections;
    std::uint32_t maxConnectionsPerAddress = kMaxConnections;
    // Time without progress of the peer (request bytes read, reply bytes
    // taken) after which a connection with nothing in hand is closed.
    std::uint32_t idleTimeoutMs = kIdleTimeoutMs;
    // Unsent reply bytes past which a connection takes no further request
    // and reads nothing more until its peer takes some.
    std::size_t maxUnsentReplyBytes = RpcConnection::kMaxUnsentReplyBytes;
    std::uint32_t minRequestRate = kMinRequestRate;
    // Past the reply bound, a peer that takes its replies under this many
    // bytes a second on average over the window may give way too, after
    // every stalled one. Far under any working link (a console on a lossy
    // link, or on a 96 kbit/s line, takes 10 to 12 KB a second, and a small
    // receive window makes a steady reader look slower over a short window):
    // it only stops a trickle holding its page for ever. The window is never
    // shortened by the idle limit, which a trickle never reaches; it is the
    // common web servers' send timeout. 0: no reply floor.
    static constexpr std::uint32_t kMinReplyRate = 1024;
    static constexpr std::uint32_t kReplyRateWindowMs = 60000;
    std::uint32_t minReplyRate = kMinReplyRate;
    std::uint32_t replyRateWindowMs = kReplyRateWindowMs;
    // A reply none of whose bytes the peer took for this long since it was
    // made (or since the last were) may give way for the reply bound, before
    // any reader under the floor. No shorter than the floor's window: a
    // receiver whose program frees its buffer slowly reopens its window only
    // once a good part of it is free, so its kernel takes bytes in bursts
    // tens of seconds apart while the program reads above the floor.
    // Meanwhile a peer that reads nothing costs its own bound of unsent bytes
    // and the calls it has in hand, no more.
    static constexpr std::uint32_t kReplyStallMs = kReplyRateWindowMs;
    std::uint32_t replyStallMs = kReplyStallMs;
    std::size_t minFlooredRequest = kMinFlooredRequest;
    // The clock of the idle limit and the rate floor, handed to each
    // connection; set before the server starts.
    RpcConnection::Clock clock = &RpcConnection::Now;
    // A peer that is not listed gets one request answered per connection.
    bool closeUnlistedAfterReply = false;
    // Request bytes read and not yet answered, over all connections.
    std::shared_ptr<RpcRequestBudget> requestBudget = std::make_shared<RpcRequestBudget>(kMaxBufferedBytes);

    // Calls that wait on remote hosts queued or running at once; a further
    // one is answered busy at once.
    static constexpr std::uint32_t kMaxBlockingCalls = 8;
    std::uint32_t maxBlockingCalls = kMaxBlockingCalls;
    // Calls that wait their turn: so many run at once (they serialise on
    // their file anyway, and each holds a blocking thread), up to so many
    // more wait without a thread, at most so many of them from one address
    // (more than a console's burst); a further one gets turnBusyMessage.
    static constexpr std::uint32_t kMaxTurnsRunning = 2;
    // How long a call whose place came after its caller ended its input
    // waits, without its place, for a reply sent since to be acknowledged.
    static constexpr std::uint32_t kReadsShownWaitMs = RpcTurns::kReadsShownWaitMs;
    static constexpr std::uint32_t kReadsShownPollMs = RpcTurns::kReadsShownPollMs;
    // One step of that wait, kReadsShownPollMs long; tests and fuzz targets
    // drive it.
    using Pause = RpcTurns::Pause;
    Pause pauseForAcknowledgement = &RpcServer::Sleep;
    static void Sleep(std::uint32_t milliseconds);
    // How long the stop waits for the replies in flight: a peer that reads
    // takes what its kernel was handed within a delayed acknowledgement (up
    // to 200 ms) and a round trip on a slow link.
    static constexpr std::uint32_t kStopAcknowledgementWaitMs = 1000;
    // One step of that wait, kReadsShownPollMs long; fuzz targets drive it.
    Pause pauseAtStop = &RpcServer::Sleep;
    // Reply bytes made and not yet sent, over all connections; past it
    // makeRoomForReplies closes one.
    static constexpr std::size_t kMaxUnsentReplyBytesInAll = 64 * 1024 * 1024;
    std::shared_ptr<RpcRequestBudget> replyBudget = std::make_shared<RpcRequestBudget>(kMaxUnsentReplyBytesInAll);
    static constexpr std::uint32_t kMaxTurnsWaiting = 1024;
    static constexpr std::uint32_t kMaxTurnsWaitingPerAddress = 256;
    std::uint32_t maxTurnsRunning = kMaxTurnsRunning;
    std::uint32_t maxTurnsWaiting = kMaxTurnsWaiting;
    std::uint32_t maxTurnsWaitingPerAddress = kMaxTurnsWaitingPerAddress;
    Utilities::DualString turnBusyMessage = kRpcTurnBusyMessage;
    // The calls waiting their turn and the judgement of their callers;
    // declared after the bounds it reads.
    RpcTurns turns{maxTurnsRunning, maxTurnsWaiting, maxTurnsWaitingPerAddress};

protected:
    std::unique_ptr<Utilities::TcpSocket> listenSocket;
    std::vector<std::unique_ptr<RpcMethod>> methods;

private:
    // The stop's halves: nothing new is taken and every connection's sending
    // side ends (the connections it ends); once the wait is over, each ends
    // and what it leaves is told.
    std::vector<std::shared_ptr<RpcConnection>> beginStop();
    void finishStop(const std::vector<std::shared_ptr<RpcConnection>>& ending);

    std::atomic<std::uint32_t> blockingCalls{0};
    // Set by stop(), under the table's lock: no connection is placed after it.
    bool stopping = false;
};

// How a connection hands responses to the callers waiting on it.
class RpcResponseHandler {
public:
    virtual ~RpcResponseHandler() = default;
    // Called for every response of the connection, under its lock: keep it short.
    virtual void onResponse(const RpcResponse* response) = 0;
    // The caller is to give up waiting.
    virtual void cancel() = 0;
    // Whether it still waits for the response with this Stub; the connection
    // keeps a response only for such a handler.
    virtual bool waitsFor(std::int32_t stub) const = 0;
};

// The handler of one blocking call: keeps the response with its Stub.
class RpcResponseSyncHandler : public RpcResponseHandler {
public:
    explicit RpcResponseSyncHandler(std::int32_t stub) : stub(stub) {}
    void onResponse(const RpcResponse* response) override;
    void cancel() override;
    bool waitsFor(std::int32_t value) const override { return value == stub && !answered; }

    Utilities::Event event;  // auto-reset
    const std::int32_t stub;
    bool result = false;
    Utilities::DualString message;
    Utilities::JsonValue output;

private:
    bool answered = false;
};

// Calls methods of remote servers, one blocking call at a time per thread,
// over one reused connection per remote address and port.
class RpcClient : public RpcEndPoint {
public:
    static constexpr std::uint32_t kResponseTimeoutMs = 60000000;
    static constexpr std::uint32_t kConnectTimeoutMs = 20000;

    // The plug-in whose host runs the client's IO jobs; may be set later.
    explicit RpcClient(Plugin* plugin = nullptr);
    ~RpcClient() override;

    void setPlugin(Plugin* value) { plugin = value; }
    // How long a connect and the wait for an answer may take.
    void setTimeouts(std::uint32_t connectMs, std::uint32_t responseMs);
    // A connect bounded by the connect time, then non-blocking mode; false
    // leaves nothing open.
    bool connect(const Utilities::DualString& host, std::uint32_t port,
                 std::unique_ptr<Utilities::TcpSocket>& socket);
    // The remote Result; the output is set only when it is true. Returns false
    // at once when the connection closes or fails while the call waits.
    bool call(const Utilities::DualString& host, std::uint32_t port, const Utilities::DualString& methodName,
              const Utilities::JsonValue& input, Utilities::JsonValue& output);

    // Numbers the calls of all clients; the first call carries 1.
    static std::atomic<std::uint32_t> stubCounter;

private:
    bool openConnection(const Utilities::DualString& host, std::uint32_t port,
                        std::shared_ptr<RpcConnection>& connection);
    // The lock that serialises opening connections to one address and port,
    // so a peer that never answers holds up no caller of another.
    std::shared_ptr<std::mutex> connectLockFor(const std::string& key);

    std::mutex connectLocksLock;
    std::map<std::string, std::weak_ptr<std::mutex>> connectLocks;
    std::atomic<Plugin*> plugin;
    std::atomic<std::uint32_t> connectTimeoutMs{kConnectTimeoutMs};
    std::atomic<std::uint32_t> responseTimeoutMs{kResponseTimeoutMs};
};
