#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Plugin/PluginJob.h"
#include "Rpc/RpcConnection.h"
#include "Rpc/RpcEndPoint.h"
#include "Rpc/RpcProtocol.h"
#include "Rpc/RpcTurns.h"

// The RPC framework has no thread: these jobs run it on the host's threads.
// A server is held weakly, so no job keeps one alive; connections are shared.

// Makes a server listen and registers its listening job.
class RpcInitJob : public PluginJob {
public:
    RpcInitJob(Plugin* plugin, std::uint32_t id, const std::shared_ptr<RpcServer>& server);
    bool runImpl() override;

    std::weak_ptr<RpcServer> server;
};

// Base of the five IO jobs: "socket(%d)" as their description.
class RpcIOJob : public PluginIOJob {
public:
    RpcIOJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& name, std::uint32_t priority,
             Utilities::SocketHandle socket, std::uint32_t interest);
    Utilities::DualString description() override;

    // Removes this job from its IO thread.
    bool leave() { return removeSelf(); }

protected:
    bool removeSelf();
};

// Accepts one connection per run of the listening socket. When descriptors,
// buffers or memory run out it stops watching the socket for a while, which
// would otherwise report the same waiting connection without end.
class RpcListeningJob : public RpcIOJob {
public:
    static constexpr std::uint32_t kPauseSeconds = 1;

    RpcListeningJob(Plugin* plugin, std::uint32_t id, const std::shared_ptr<RpcServer>& server);
    bool runImpl() override;

    std::weak_ptr<RpcServer> server;

private:
    bool pause();
};

// Watches a paused listening socket again.
class RpcListeningResumeJob : public PluginDelayJob {
public:
    RpcListeningResumeJob(Plugin* plugin, std::uint32_t id, const std::shared_ptr<RpcServer>& server);
    bool runImpl() override;

    std::weak_ptr<RpcServer> server;
};

// Closes a server's idle connections every few seconds, for as long as the
// server exists.
class RpcIdleConnectionJob : public PluginDelayJob {
public:
    RpcIdleConnectionJob(Plugin* plugin, std::uint32_t id, const std::shared_ptr<RpcServer>& server);
    bool runImpl() override;

    std::weak_ptr<RpcServer> server;
};

// Tells what a connection that ends leaves: its whole requests not taken,
// its calls kept until its peer took a reply, its calls waiting their turn
// once it is gone, and its replies that reach nobody; each once, "the
// server stops" when the stop ended it.
void RpcTellWhatIsLeft(RpcServer& server, RpcConnection& connection);
// At the server's stop, once its wait for acknowledgements is over: ends a
// connection, gone already or not (see RpcConnection::finishStop), and
// tells what it leaves; its parked reader ends with it.
void RpcEndAtStop(RpcServer& server, RpcConnection& connection);

// Reads the requests of one accepted connection and queues a processing job
// for each; ends with the connection's input. The whole requests that came
// before the end of input are answered, then the connection closes.
class RpcRequestReceivingJob : public RpcIOJob {
public:
    RpcRequestReceivingJob(Plugin* plugin, std::uint32_t id, const std::shared_ptr<RpcServer>& server,
                           const std::shared_ptr<RpcConnection>& connection);
    // Takes the connection out of the server's table, unless the job only
    // left the socket until the connection's replies drain.
    ~RpcRequestReceivingJob() override;
    bool runImpl() override;

    std::weak_ptr<RpcServer> server;
    std::shared_ptr<RpcConnection> connection;

private:
    bool parked = false;
};

// While a connection's reader has left its socket (a request waits that the
// connection cannot take), watches the socket for what ends it, a reset or
// a close, so what the connection leaves is told then, not when its calls
// in hand end. Ends once the reader is back.
class RpcParkedReaderJob : public RpcIOJob {
public:
    RpcParkedReaderJob(Plugin* plugin, std::uint32_t id, const std::shared_ptr<RpcServer>& server,
                       const std::shared_ptr<RpcConnection>& connection);
    // Deleted before it saw the end (the host stops): ends the parked
    // reader of a gone connection itself, as its run would have.
    ~RpcParkedReaderJob() override;
    bool runImpl() override;

    std::weak_ptr<RpcServer> server;
    std::shared_ptr<RpcConnection> connection;

private:
    bool sawEnd = false;
};

// Runs the method a request names and writes the response.
class RpcRequestProcessingJob : public PluginJob {
public:
    RpcRequestProcessingJob(Plugin* plugin, std::uint32_t id, const std::shared_ptr<RpcServer>& server,
                            const std::shared_ptr<RpcConnection>& connection,
                            std::unique_ptr<RpcRequest> request);
    // Removes the request's stored files unless a method took them; a call
    // deleted unrun (the host stops) is told as not run, once, and done
    // with on its connection.
    ~RpcRequestProcessingJob() override;
    bool runImpl() override;
    // Hands the job to the host, by the kind of its call: a quick call to the
    // non-blocking queue; one that waits on a remote host to the blocking
    // queue, holding one of the server's places; one that waits its turn to
    // the blocking queue when a place is free, else to the server, which
    // hands it on when its turn comes. A call refused a place is marked busy
    // and answered from the non-blocking queue.
    static void Dispatch(std::unique_ptr<RpcRequestProcessingJob> job);
    // A call taken out of the server's waiting ones to make room for another
    // caller's request: its bytes go back to the budget at once, and it gets
    // the busy reply of a call past the bound.
    static void GiveWay(std::unique_ptr<PluginJob> waiting);
    // A call that waited its turn and will never run (its caller has gone or
    // the server stops): dropped with a record saying why, its bytes back in
    // the budget at once.
    static void DropUnrun(std::unique_ptr<PluginJob> waiting, const char* why);

    std::weak_ptr<RpcServer> server;
    std::shared_ptr<RpcConnection> connection;
    std::unique_ptr<RpcRequest> request;
    bool busy = false;
    Utilities::DualString busyMessage;

private:
    void releasePlaces();
    void logUnrun(const char* why) const;
    // Whether the caller of a call about to start is still there (kThere,
    // kGone, kStops), or the call was queued again (kTakesItsTurnAgain) once
    // its caller showed it reads.
    RpcTurns::Verdict judgeCaller(RpcServer& target);
    // The call, moved into a new job (this one is done with it), so it can
    // be queued again while this one ends.
    std::unique_ptr<RpcRequestProcessingJob> handOver();
    // Submits a waiting call that was handed a place.
    static void StartTurn(std::unique_ptr<PluginJob> next);
    // Tells the connection the call is done with, answered or not; once.
    void finishCall(std::size_t frameSize);

    RpcCallKind callKind = RpcCallKind::kQuick;
    bool gaveWay = false;
    bool holdsBlockingCall = false;
    bool holdsTurn = false;
    // Its place came after its caller ended its input: it runs only once a
    // reply shows the caller still reads.
    bool mustShowItReads = false;
    // Done with on its connection: answered, told as not run, or handed
    // over to another job. Until then the call is this job's to tell.
    bool finished = false;
};

// Finishes sending what a connection holds; the server and the client kind.
class RpcResponseSendingJob : public RpcIOJob {
public:
    RpcResponseSendingJob(Plugin* plugin, std::uint32_t id, const std::shared_ptr<RpcServer>& server,
                          const std::shared_ptr<RpcConnection>& connection);
    // Deleted while replies wait on a connection that went (the host
    // stops): they reach nobody now, and are told.
    ~RpcResponseSendingJob() override;
    bool runImpl() override;

    std::weak_ptr<RpcServer> server;
    std::shared_ptr<RpcConnection> connection;
};

class RpcRequestSendingJob : public RpcIOJob {
public:
    RpcRequestSendingJob(Plugin* plugin, std::uint32_t id, const std::shared_ptr<RpcConnection>& connection);
    bool runImpl() override;

    std::shared_ptr<RpcConnection> connection;
};

// Reads the responses of one client connection and hands them to the waiting
// callers; when it ends, so does every wait on the connection.
class RpcResponseReceivingJob : public RpcIOJob {
public:
    RpcResponseReceivingJob(Plugin* plugin, std::uint32_t id,
                            const std::shared_ptr<RpcConnection>& connection);
    ~RpcResponseReceivingJob() override;
    bool runImpl() override;

    std::shared_ptr<RpcConnection> connection;
};
