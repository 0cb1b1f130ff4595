#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Rpc/RpcBuffers.h"
#include "Rpc/RpcCallGate.h"
#include "Rpc/RpcLinkState.h"
#include "Rpc/RpcProtocol.h"
#include "Rpc/RpcReceiveSide.h"
#include "Rpc/RpcReplySide.h"
#include "Utilities/DualString.h"
#include "Utilities/Socket.h"
#include "Utilities/Sync.h"

class PluginJob;
class RpcResponseHandler;

// One TCP connection of the RPC framework, server or client side. The IO jobs
// read into it and finish its sends; processing jobs and callers write frames
// into it. Everything but frame encoding runs under the connection's lock.
class RpcConnection : public Utilities::SyncResource {
public:
    enum State : std::uint32_t {
        kStateOpen = RpcLinkState::kOpen,
        // The peer closed its sending side. On a server the whole requests
        // that came before are still answered, then the connection closes.
        kStateClosed = RpcLinkState::kHalfClosed,
        kStateFailed = RpcLinkState::kGone,  // a receive or send failed, a frame was invalid, or it was shut
    };
    // The bound on a connection's unsent reply bytes: a peer that takes none
    // costs no more than this and the replies of the calls it has in hand.
    static constexpr std::size_t kMaxUnsentReplyBytes = 1024 * 1024;

    // Takes a connected, non-blocking socket; its peer as the socket tells
    // (client side).
    explicit RpcConnection(std::unique_ptr<Utilities::TcpSocket> socket);
    // Server side: the peer as accept gave it.
    RpcConnection(std::unique_ptr<Utilities::TcpSocket> socket, const Utilities::DualString& peerIp,
                  std::uint32_t peerPort);
    ~RpcConnection() override;

    // Known from the connection's making, so it is still known after the
    // peer has gone.
    Utilities::DualString getPeerIp() const { return peerIp; }
    std::uint32_t getPeerPort() const { return peerPort; }
    Utilities::SocketHandle getHandle() const { return socket->getHandle(); }
    std::uint32_t getState() const { return link.state.state(); }

    // Drains the socket, as far as requests can be taken: once a whole
    // request waits behind what the connection can take now, no further
    // than the frame at the front needs (server side).
    // code: 0 when the peer closed, a would-block code when everything
    // available was read or nothing more may be, else the socket error.
    void receive(std::uint32_t& code);
    // Server side: reply bytes not yet sent past which the connection takes
    // no further request and reads nothing more, until its peer takes them.
    void setMaxUnsent(std::size_t value) { outgoing.setMaxUnsent(value); }
    std::size_t getUnsentBytes();
    // Server side, for its reading job: true when the connection must not be
    // read now (a whole request waits that it cannot take); the job then
    // leaves the socket until unparkReader asks for a new one.
    bool parkReader();
    // After replies went out or calls ended: true once requests held back
    // may be taken again (the caller takes them).
    bool takeHeldRequests();
    // After replies went out or requests were taken: true when a reading
    // job is to watch the socket again.
    bool unparkReader();
    // Server side: a call about to run while a reply of this connection
    // waits untaken is kept here (true, `job` taken) until the peer takes
    // it, so a peer that reads nothing holds one reply, not one per call.
    bool deferCall(std::unique_ptr<PluginJob>& job);
    // The calls kept, once no reply waits untaken or the connection is gone
    // (or, with `all`, whatever the connection's state: the server stops).
    std::vector<std::unique_ptr<PluginJob>> takeDeferredCalls(bool all = false);
    std::uint32_t getDeferredCount() const { return gate.getDeferredCount(); }
    // Server side: what the connection's unsent replies count against.
    void setReplyBudget(const std::shared_ptr<RpcRequestBudget>& value);
    // Whether requests or the reader wait for the backlog to drain.
    bool isHeldBack();
    bool isReaderParked();
    // The job that watches a parked reader's socket for a reset or a close
    // (0: none); swapped out by whoever ends the parking.
    std::uint32_t swapParkWatcher(std::uint32_t id) { return gate.swapParkWatcher(id); }
    // Once the connection is gone: true, once, when its reader was parked
    // (whoever sees the end then does what an ending reader does).
    bool dropParkedReader();
    // True when the send buffer is empty afterwards.
    bool send(std::uint32_t& code);
    // A send for whoever wrote a frame. When the socket is full and nobody
    // waits for write room yet, `needWriter` asks the caller to register the
    // one sending job of the connection (and releaseWriter if it cannot).
    bool send(std::uint32_t& code, bool& needWriter);
    // The sending job's send: true while it must wait for more room; false
    // when it is done (the connection then has no writer).
    bool sendFromWriter();
    void releaseWriter();
    // False also for a frame that can never be read; the connection is then
    // failed and hasInvalidFrame() tells it apart.
    bool nextRequest(std::unique_ptr<RpcRequest>& request);
    bool nextResponse(std::unique_ptr<RpcResponse>& response);
    bool writeRequest(const RpcRequest* request);
    bool writeResponse(const RpcResponse* response);
    bool hasInvalidFrame() const { return link.state.hasGone(RpcLinkState::kInvalidFrame); }
    // What was wrong with the frame that failed the connection (or null).
    const char* getInvalidReason() const { return link.state.frameRefused(); }

    // How this connection's requests may carry files (server side).
    void setUploads(const RpcUploads& value);
    // The longest request body this connection takes now (server side).
    void setMaxBody(std::size_t value) { incoming.setMaxBody(value); }
    // Server side: what is read counts against the server's budget until it
    // is answered. A read that does not fit is held back and needsRoom() asks
    // the server to make room (giveWay on another connection); refuseRoom
    // fails this one instead.
    void setBudget(const std::shared_ptr<RpcRequestBudget>& value);
    bool isOverBudget() const { return incoming.isOverBudget() && !hasGivenWay(); }
    bool needsRoom() const { return incoming.needsRoom(); }
    void refuseRoom();
    // While a read waits for room: the bytes the reader still needs for the
    // request it is reading (the rest of its frame once the header is whole;
    // before that, the read held back).
    std::size_t getRoomNeeded();
    // Bytes read of requests not yet taken: what giving way would free.
    std::size_t getUnfinishedBytes() const { return incoming.getUnfinishedBytes(); }
    // Drops what is read and not taken, gives it back to the budget and
    // closes the connection. False when it had already ended or given way.
    bool giveWay();
    bool hasGivenWay() const { return link.state.hasGone(RpcLinkState::kGaveWay); }
    // Server side: true when a request under way has arrived at less than
    // `bytesPerSecond` over the last `windowMs` (the window starts again
    // whenever nothing is under way, or the connection waits on the server).
    // Only an `enforced` floor says so; otherwise each window just starts
    // the next, so a floor enforced later judges recent bytes only. A
    // request whose frame is not known to reach `smallestJudged` bytes is
    // never judged: closing it would free next to nothing.
    bool isBelowRate(std::int64_t now, std::uint32_t bytesPerSecond, std::int64_t windowMs, bool enforced = true,
                     std::size_t smallestJudged = 0);
    // Server side: how the peer takes its replies, for the server's reply
    // bound: stalled when none of their bytes were taken for `stallMs`,
    // counted from when its oldest untaken reply was made or it last took
    // some; otherwise under the floor when (only while `enforced`) it took
    // them under `bytesPerSecond` on average over the last `windowMs` since
    // its reply waits. `since` is when it last took bytes or was handed a
    // reply, to rank by. What the peer took is asked of the socket first
    // (observePeer). A window that has run is judged before it starts again,
    // as isBelowRate's is.
    RpcReplyPace replyPace(std::int64_t now, std::int64_t stallMs, std::uint32_t bytesPerSecond,
                           std::int64_t windowMs, bool enforced, std::int64_t& since);
    // Asks the socket what the peer took of the reply bytes handed to it
    // since the last look: bytes that left the kernel too are the peer's
    // progress, for the idle limit, the stall and the floor alike. Bytes the
    // kernel only took from this side are nobody's progress.
    void observePeer();
    // A reply waits untaken: here, or handed to the kernel and not taken by
    // the peer, as of the last look.
    bool hasUntakenReplies();
    // Server side: whether the peer is one the server keeps room for.
    void setListed(bool value) { link.listed.store(value); }
    bool isListed() const { return link.listed.load(); }
    // Server side: the connection takes one request and closes once its
    // reply is out.
    void setSingleRequest(bool value) { link.singleRequest.store(value); }

    // Server side: the next whole request, unless `limit` taken requests are
    // still unanswered, its unsent replies pass the bound, or the connection
    // failed or was closed; after the end of input those that came before it
    // are still taken. Each one taken is done with, answered or not, by
    // finishRequest with the size of its frame.
    bool takeRequest(std::unique_ptr<RpcRequest>& request, std::uint32_t limit);
    void finishRequest(std::size_t frameSize);
    // Server side, at the end of input: drops what follows the last whole
    // request (a request cut short) and gives its bytes back; the count.
    // A frame that can never be read is dropped too, its reason in `invalid`.
    std::size_t dropUnfinishedRequest(const char*& invalid);
    // Server side, once nothing will take them (the peer reset the
    // connection, or it was closed): drops the whole requests not taken,
    // gives their bytes back and names the first `named` of them; the count.
    struct Unrun {
        Utilities::DualString methodName;
        std::int32_t stub = 0;
    };
    // Named by reading them, the rest counted by their frame lengths alone;
    // a body past RpcReceiveSide::kNamedBodyBytes is counted, never read. A
    // frame found unreadable is told in `invalid`, and nothing behind it is a
    // request.
    std::size_t dropWholeRequests(std::vector<Unrun>& names, std::size_t named, const char*& invalid);
    // Server side, once the connection is gone: drops the replies made and
    // not taken whole, names the first `named`; the count. Whoever finds
    // more from then on tells it, the stop's telling over.
    std::size_t dropUnsentReplies(std::vector<Unrun>& names, std::size_t named);
    // Server side: after the end of input, closes the connection once every
    // request taken is done with and every reply sent (never before).
    void closeIfAnswered();
    // Gives a taken request's bytes back to the budget before it is
    // answered (it gave way while it waited); its finishRequest then names
    // no bytes.
    void releaseRequestBytes(std::size_t frameSize);
    // Whether the connection is gone, for whatever reason (the peer reset
    // it, a read or send failed, a frame was refused, it was shut or gave
    // way): nothing more is taken from it. The peer's end of input alone is
    // not gone. A reset seen by the socket after the end of input counts.
    bool isGone();
    // Gone for a reason that closed the way to the peer: the connection was
    // shut or gave way, a send failed, or the peer reset it. A read that
    // failed or a frame refused leaves replies a way out until it is shut.
    bool repliesReachNobody();
    // Whether a reply waits in the send buffer (server side: made and not
    // taken whole by the peer).
    bool hasUnsentReplies();
    // Whether the peer has ended its input.
    bool hasEndedInput() const { return link.state.hasEndedInput(); }
    // After the end of input: a reply sent since then that the peer took
    // without a reset shows it still reads (one that closed its socket
    // answers with a reset). Kept once shown.
    bool showsItReads();
    // After the end of input: whether a reply may yet show the peer reads
    // (one sent since and not yet acknowledged, one still to be sent, or a
    // call in hand besides the one asking); false once a wait for it ran out.
    bool mayYetShowItReads();
    // A wait for a reply's acknowledgement ran out: nothing shows any more
    // that the peer reads.
    void refuteReads();
    // While any call waits for its caller's acknowledgement, the server
    // hands no place to another call of this connection: each one that
    // begins to wait counts 1, and -1 once it no longer waits.
    void noteAwaitingAcknowledgement(int delta) { gate.noteAwaitingAcknowledgement(delta); }
    // Its calls that wait their turn in the server's queue (they make no
    // reply before their turn).
    void noteWaitingTurn(int delta) { gate.noteWaitingTurn(delta); }
    bool isAwaitingAcknowledgement() const { return gate.isAwaitingAcknowledgement(); }
    // Server side, when its reading job ends: an open connection is failed;
    // one whose peer ended its input goes on answering what it took.
    void stopReading();
    // Nothing in hand (calls kept until the peer takes a reply do not
    // count), and for this long the peer made no progress: no bytes of its
    // requests read and no reply bytes taken (as of the last observePeer:
    // the kernel's passing them on, not its taking them from here, counts);
    // while a reply waits untaken, here or in the kernel as of the last
    // look, only reply bytes taken count. The server's own work (requests taken,
    // replies made) is none: a peer that sends a flood and takes no reply
    // is idle. A steady request or reader, however slow, is never idle; a
    // stalled one is.
    bool isIdleFor(std::int64_t milliseconds, std::int64_t now = Now()) const;
    // When the last frame was completed either way (at first: when the
    // connection was made), in steady milliseconds.
    std::int64_t getLastFrame() const { return activity.lastFrame.load(); }
    // When the peer last made progress, by the connection's clock.
    std::int64_t getLastActivity() const { return activity.lastPeer.load(); }
    // Orders connections by their last progress (a frame either way, request
    // bytes read or reply bytes sent): larger is more recent. Unlike a clock
    // it never ties.
    std::uint64_t getLastProgress() const { return activity.order.load(); }
    // Steady milliseconds, the clock of the idle limit and the rate floor.
    static std::int64_t Now();
    using Clock = std::int64_t (*)();
    // Server side: the clock this connection stamps its progress with (the
    // server's, which tests may drive); Now until set.
    void setClock(Clock value);
    // A request in hand or a reply not yet sent whole.
    bool isBusy() const { return gate.isBusy() || outgoing.isPending(); }
    // Closes the connection under its jobs: their socket reports the close,
    // and nothing more is taken or read.
    void shutdown();
    // Server side, at the server's stop, for every connection it ends, gone
    // already or not: it is shut for the stop, and nothing more is read or
    // sent; what arrived unread is dropped (up to kStopDiscardBytes, and
    // again at finishStop), so no later close resets the peer for it. The
    // sending side ends behind what the kernel holds. The replies it leaves
    // are told only once the stop finished it: a peer that reads takes what
    // the kernel holds within a delayed acknowledgement and a round trip.
    void endSendingAtStop();
    // While the stop waits: the kernel holds reply bytes that the peer has
    // not acknowledged and still may.
    bool awaitsAcknowledgement();
    // From endSendingAtStop until the stop drops its replies: what it leaves
    // is the stop's to tell.
    bool isLeftForTheStop();
    // The stop's end of it, once the wait is over: a peer that has still not
    // taken every reply byte the kernel holds is reset, so nothing more
    // reaches it, and each reply it did not take whole, in the kernel too,
    // is left for dropUnsentReplies to name; one that took them reads the
    // end behind them (a connection shut before, or reset by its peer,
    // holds nothing more for it either).
    void finishStop();
    static constexpr std::size_t kStopDiscardBytes = 8 * 1024 * 1024;
    // Ended by the server's stop: what it leaves is told for the stop.
    bool endedByStop() const { return link.state.hasGone(RpcLinkState::kStopped); }
    // The same, only when nothing had shut it or it had not failed yet:
    // true for the one caller that closed it, who tells why.
    bool shutdownFirst();
    // Client side. A handler added after the connection ended is cancelled at
    // once and the result is false.
    bool addHandler(const std::shared_ptr<RpcResponseHandler>& handler);
    bool deliver(std::unique_ptr<RpcResponse> response);
    bool takeResponse(std::int32_t stub, std::unique_ptr<RpcResponse>& response);
    // Client side. Nothing will be read any more: marks the connection
    // failed and releases every waiting caller.
    void end();

    static bool IsWouldBlock(std::uint32_t code);

    // Aborts with what broke when a rule of the connection's state does not
    // hold, in builds that define QM_RPC_INVARIANTS (the sanitizer and fuzz
    // builds); nothing otherwise. The rules of what waits hold only once a
    // send decided its writer, and those of what ends only once every job
    // that could see the end ran.
    enum class Moment { kChange, kSendDecided, kJobsRan };
    void checkInvariants(Moment moment = Moment::kChange);
    // The same for the rule that whoever sees a connection go ends its
    // parked reader: checked by the job that saw the end and where the
    // connection ends.
    void checkReaderEnded();
    // Its calls waiting their turn in the server's queue.
    std::uint32_t getWaitingTurns() const { return gate.getWaitingTurns(); }

private:
    // Aborts with the rule's text (test builds).
    [[noreturn]] void breaks(const char* rule) const;

    // Checks the invariants when the scope of a change ends (before its lock
    // is let go).
    class CheckOnExit {
    public:
        explicit CheckOnExit(RpcConnection& connection) : connection(connection) {}
        ~CheckOnExit() { connection.checkInvariants(); }
        CheckOnExit(const CheckOnExit&) = delete;
        CheckOnExit& operator=(const CheckOnExit&) = delete;

    private:
        RpcConnection& connection;
    };

    template <typename Read>
    bool nextFrame(Read&& read, bool keepForAnswer);
    template <typename Record>
    bool writeFrame(const Record* record);

    // A frame completed either way; the peer sent request bytes or took
    // reply bytes.
    void markFrame();
    void markPeerProgress();
    // observePeer, under the caller's lock.
    void observeTaken();

    // Caller holds the lock.
    bool isBacklogged() const { return outgoing.isBacklogged(); }
    // What the link and the reply side say of taking more now.
    RpcCallGate::Room roomNow() const;
    // How many more requests may be taken now.
    std::uint32_t takeableNow() const { return gate.takeable(roomNow()); }
    // How many more bytes may be read now (0: a whole request waits that
    // cannot be taken).
    std::size_t readAllowance() const;

    // Set once when the connection is made; read without a lock.
    std::unique_ptr<Utilities::TcpSocket> socket;
    Utilities::DualString peerIp;
    std::uint32_t peerPort = 0;
    const bool serverSide = false;

    // The connection itself: whether it is open, half-closed or gone, and
    // why; the writer's registration and what the server admits the peer to.
    // The plain members are guarded by the connection's lock; the atomics
    // are written under it and read without it.
    struct Link {
        RpcLinkState state;
        // The one sending job of the connection is registered.
        bool writerRegistered = false;
        // What the server admits the peer to (set by admit, atomics).
        std::atomic<bool> listed{false};
        std::atomic<bool> singleRequest{false};
        // The stop ended it and tells what it leaves itself, once it judged
        // what the kernel holds: nobody else tells any of it meanwhile. It
        // ends as the stop drops its replies.
        bool stopTells = false;
        // This side's end of stream is queued: the kernel counts it with the
        // reply bytes until the peer acknowledges it. Only shutdown and the
        // stop queue it, never once the connection had closed.
        bool endOfStreamQueued = false;
    } link;

    // When the peer last made progress, by the connection's clock. Atomics,
    // stamped under the connection's lock and read without it.
    struct Activity {
        std::atomic<Clock> clock{&RpcConnection::Now};
        std::atomic<std::int64_t> lastFrame{0};  // steady milliseconds
        // When request bytes were last read or reply bytes sent, or the last
        // frame if later.
        std::atomic<std::int64_t> lastPeer{0};
        std::atomic<std::uint64_t> order{0};
    } activity;

    // The receive side: what is read and not yet taken. Guarded by the
    // connection's lock; its atomics are read without it.
    RpcReceiveSide incoming;

    // The reply side: what is written and not yet sent. Guarded by the
    // connection's lock; the atomics are read without it.
    RpcReplySide outgoing{kMaxUnsentReplyBytes};

    // The call gate: what the connection has in hand and why the rest waits.
    RpcCallGate gate;

    // Client side, under the connection's lock.
    struct Client {
        std::vector<std::unique_ptr<RpcResponse>> responses;
        std::vector<std::weak_ptr<RpcResponseHandler>> handlers;
    } client;
};

// The text with control bytes written as \xNN, for log records that carry
// what a peer sent.
std::string RpcLogSafe(const std::string& text);

// Drops the whole requests a connection holds that nothing will take (its
// peer reset it, or it was closed), each with a record naming its caller;
// past the first few, one record counts the rest. A frame that can never be
// read gets the record it gets on an open connection.
void RpcDropRequestsNotTaken(RpcConnection& connection, const char* why);
// The same for the replies of a gone connection that were made and never
// taken whole.
void RpcDropRepliesNotTaken(RpcConnection& connection, const char* why);
