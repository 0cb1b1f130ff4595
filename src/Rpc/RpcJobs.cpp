#include "Rpc/RpcJobs.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "Rpc/RpcGiveWay.h"
#include "Rpc/RpcSocket.h"
#include "Utilities/File.h"
#include "Utilities/Log.h"
#include "Utilities/Socket.h"
#include "Utilities/System.h"

using Utilities::DualString;

namespace {

// After a request this large the memory it took is handed back.
constexpr std::size_t kLargeRequest = 1024 * 1024;

// Why a connection was given up, once, beside the record of what it sent.
void LogClosed(const std::string& peer, const char* why) {
    ULOG_ERROR("Rpc connection from %s closed: %s", peer.c_str(), why != nullptr ? why : "undecodable frame");
}

SocketEventEntry Entry(Utilities::SocketHandle socket, std::uint32_t interest) {
    SocketEventEntry entry;
    entry.socket = static_cast<std::uint32_t>(socket);
    entry.interest = interest;
    return entry;
}

// The host owns a job only once it took it.
bool Submit(PluginJob* job, bool (PluginHostInterface::*add)(PluginJob*)) {
    return job != nullptr && SubmitJob(HostOf(job->plugin), add, job);
}

std::uint32_t NextJobId(Plugin* plugin) {
    PluginHostInterface* host = HostOf(plugin);
    return host != nullptr ? host->nextJobId() : 0;
}

}  // namespace

// ---- RpcInitJob

RpcInitJob::RpcInitJob(Plugin* plugin, std::uint32_t id, const std::shared_ptr<RpcServer>& server)
    : PluginJob(plugin, id, "RpcInit", 1), server(server) {}

bool RpcInitJob::runImpl() {
    const std::shared_ptr<RpcServer> target = server.lock();
    if (!target) return false;
    if (!target->listen()) {
        const std::uint32_t error = Utilities::System::GetLastError();
        ULOG_ERROR("Failed to start rpc server");
        ULOG_ERROR("Rpc server cannot listen, ip(%s), port(%u), lastError(%u), message(%s)",
                   target->bindAddress.c_str(), unsigned(target->port), unsigned(error),
                   Utilities::SocketErrorMessage(error).c_str());
        target->listenFailed(error);
        return false;
    }
    Submit(new RpcIdleConnectionJob(plugin, NextJobId(plugin), target), &PluginHostInterface::addDelayJob);
    return Submit(new RpcListeningJob(plugin, NextJobId(plugin), target), &PluginHostInterface::addIOJob);
}

// ---- RpcIOJob

RpcIOJob::RpcIOJob(Plugin* plugin, std::uint32_t id, const DualString& name, std::uint32_t priority,
                   Utilities::SocketHandle socket, std::uint32_t interest)
    : PluginIOJob(plugin, id, name, priority, Entry(socket, interest)) {}

DualString RpcIOJob::description() {
    char text[32];
    std::snprintf(text, sizeof text, "socket(%d)", static_cast<int>(socketEntry.socket));
    return DualString(text);
}

bool RpcIOJob::removeSelf() {
    PluginHostInterface* host = HostOf(plugin);
    return host != nullptr && host->removeIOJob(id);
}

namespace {

// Sends what a connection holds; when the socket is full, the connection's
// one sending job (made by makeWriter) finishes it. False when the send failed.
template <typename MakeWriter>
bool SendOrRegisterWriter(RpcConnection& connection, MakeWriter&& makeWriter) {
    std::uint32_t code = 0;
    bool needWriter = false;
    if (connection.send(code, needWriter)) return true;
    if (!needWriter) return RpcConnection::IsWouldBlock(code);
    if (Submit(makeWriter(), &PluginHostInterface::addIOJob)) return true;
    connection.releaseWriter();
    return false;
}

// Hands the connection's whole requests to processing jobs, as many as may be
// unanswered at once; the others wait for their turn behind other
// connections' work. False when the connection sent a frame that can never
// be read.
bool TakeRequests(Plugin* plugin, const std::shared_ptr<RpcServer>& server,
                  const std::shared_ptr<RpcConnection>& connection) {
    const bool knownInvalid = connection->hasInvalidFrame();
    std::unique_ptr<RpcRequest> request;
    while (connection->takeRequest(request, RpcServer::kRequestsInFlight)) {
        RpcRequestProcessingJob::Dispatch(std::make_unique<RpcRequestProcessingJob>(
            plugin, NextJobId(plugin), server, connection, std::move(request)));
    }
    if (!connection->hasInvalidFrame()) {
        // A connection that ended (after its reader, maybe) takes nothing
        // more: the whole requests it holds are told.
        if (connection->getState() == RpcConnection::kStateFailed && server)
            RpcTellWhatIsLeft(*server, *connection);
        return true;
    }
    if (!knownInvalid) {
        const std::string peer = RpcLogSafe(connection->getPeerIp().str());
        ULOG_ERROR("Invalid rpc request from %s", peer.c_str());
        LogClosed(peer, connection->getInvalidReason());
    }
    return false;
}

// The calls a connection's peer left for others to run: those kept until it
// took a reply go on once it has, or are dropped once it is gone.
void ResumeDeferredCalls(RpcConnection& connection) {
    for (auto& call : connection.takeDeferredCalls()) {
        if (connection.isGone()) {
            RpcRequestProcessingJob::DropUnrun(std::move(call), "its connection is gone");
        } else {
            Submit(call.release(), &PluginHostInterface::addJob);
        }
    }
}

// A connection closed after its last reply leaves the table at once, not at
// the next sweep.
void LeaveTableIfClosed(const std::shared_ptr<RpcServer>& server, const RpcConnection& connection) {
    if (server && connection.getState() == RpcConnection::kStateFailed) server->purgeConnections();
}

// The peer ended its input: every whole request it sent before is answered
// as any other, and the connection closes after the last reply. What follows
// the last whole request is dropped: a request the server could never take
// with the record it gets on an open connection, one cut short with its own.
// The calls waiting their turn wait on only while the caller may yet show it
// still reads.
void TakeRequestsToTheEnd(Plugin* plugin, const std::shared_ptr<RpcServer>& server,
                          const std::shared_ptr<RpcConnection>& connection) {
    const char* invalid = nullptr;
    const std::size_t dropped = connection->dropUnfinishedRequest(invalid);
    const std::string peer = RpcLogSafe(connection->getPeerIp().str());
    if (invalid != nullptr) {
        ULOG_ERROR("Invalid rpc request from %s", peer.c_str());
        LogClosed(peer, invalid);
    } else if (dropped > 0) {
        ULOG_WARNING("Rpc request from %s dropped: the input ended after %zu of its bytes", peer.c_str(), dropped);
    }
    // Its calls waiting their turn are judged when their turn comes.
    if (!TakeRequests(plugin, server, connection)) connection->shutdown();
    connection->closeIfAnswered();
}

// It ends as a connection whose reader ended: nothing reads it any more,
// and once it is gone what it leaves is told, each once.
void EndReader(const std::shared_ptr<RpcServer>& server, RpcConnection& connection) {
    connection.stopReading();
    if (connection.isGone()) {
        // Without its server only the requests it holds are left to tell.
        if (server) {
            RpcTellWhatIsLeft(*server, connection);
        } else {
            RpcDropRequestsNotTaken(connection, "its connection is gone");
        }
    }
    if (server) server->purgeConnections();
}

// What the backlog held goes on once the peer has taken enough of its
// replies: the requests it holds are taken, and a reader watches its socket
// again once the read-ahead has room.
void GoOnAfterBacklog(Plugin* plugin, const std::shared_ptr<RpcServer>& server,
                      const std::shared_ptr<RpcConnection>& connection) {
    if (!server) return;
    if (connection->getDeferredCount() > 0) ResumeDeferredCalls(*connection);
    // Asked after every reply: costs one lock unless something is held.
    if (!connection->isHeldBack()) return;
    if (connection->isGone()) {
        // It ended while its reader waited for the replies to drain: what
        // it holds goes now.
        if (connection->dropParkedReader()) EndReader(server, *connection);
        return;
    }
    if (connection->takeHeldRequests() && !TakeRequests(plugin, server, connection)) {
        connection->shutdown();
        return;
    }
    if (!connection->unparkReader()) return;
    if (const std::uint32_t watcher = connection->swapParkWatcher(0)) {
        if (PluginHostInterface* host = HostOf(plugin)) host->removeIOJob(watcher);
    }
    if (!Submit(new RpcRequestReceivingJob(plugin, NextJobId(plugin), server, connection),
                &PluginHostInterface::addIOJob)) {
        // Nothing could read it again.
        EndReader(server, *connection);
    }
}

// The end of every run of a job that worked on a server connection, however
// the run returns: the connection's next requests are taken (`takeNext`),
// what the backlog held goes on, and a closed connection leaves the table.
class ResumeOnReturn {
public:
    ResumeOnReturn(Plugin* plugin, std::shared_ptr<RpcServer> server, std::shared_ptr<RpcConnection> connection,
                   bool takeNext)
        : plugin(plugin), server(std::move(server)), connection(std::move(connection)), takeNext(takeNext) {}
    ResumeOnReturn(const ResumeOnReturn&) = delete;
    ResumeOnReturn& operator=(const ResumeOnReturn&) = delete;
    ~ResumeOnReturn() { run(); }
    // Once; false when the connection sent a frame that can never be read
    // (it is shut then).
    bool run() {
        if (std::exchange(done, true)) return ok;
        if (takeNext && !TakeRequests(plugin, server, connection)) {
            connection->shutdown();
            ok = false;
        }
        GoOnAfterBacklog(plugin, server, connection);
        LeaveTableIfClosed(server, *connection);
        return ok;
    }
    // Nothing is taken: the run freed nothing (its call is still in hand),
    // or the server stops.
    void takeNothing() { takeNext = false; }

private:
    Plugin* plugin;
    std::shared_ptr<RpcServer> server;
    std::shared_ptr<RpcConnection> connection;
    bool takeNext;
    bool done = false;
    bool ok = true;
};

// Leaves the socket until the connection can take a request again, with a
// watcher for what may end it meanwhile.
bool ParkReader(RpcIOJob& reader, Plugin* plugin, const std::shared_ptr<RpcServer>& server,
                const std::shared_ptr<RpcConnection>& connection) {
    if (server) {
        auto* watcher = new RpcParkedReaderJob(plugin, NextJobId(plugin), server, connection);
        const std::uint32_t id = watcher->id;
        if (Submit(watcher, &PluginHostInterface::addIOJob)) connection->swapParkWatcher(id);
    }
    return reader.leave();
}

void TellWhatIsLeft(RpcServer& server, RpcConnection& connection) {
    const char* why = connection.endedByStop() ? "the server stops" : "its connection is gone";
    RpcDropRequestsNotTaken(connection, why);
    if (!connection.isGone()) return;
    for (auto& call : connection.takeDeferredCalls()) RpcRequestProcessingJob::DropUnrun(std::move(call), why);
    for (auto& waiting : server.takeWaitingTurnsOf(connection))
        RpcRequestProcessingJob::DropUnrun(std::move(waiting), why);
    if (connection.repliesReachNobody()) RpcDropRepliesNotTaken(connection, why);
}

}  // namespace

void RpcTellWhatIsLeft(RpcServer& server, RpcConnection& connection) {
    // The stop tells that itself (RpcEndAtStop).
    if (connection.isLeftForTheStop()) return;
    TellWhatIsLeft(server, connection);
}

void RpcEndAtStop(RpcServer& server, RpcConnection& connection) {
    connection.finishStop();
    // Told here, so all of it is told by the time the stop returns: the
    // jobs its reset wakes tell none of it meanwhile, and those that were
    // to tell what a gone one left may never run now.
    TellWhatIsLeft(server, connection);
    // Nothing will read it again: its reader ends as an ending reader does
    // (what it held is told above); its watcher sees the end and leaves.
    connection.dropParkedReader();
}

// ---- RpcListeningJob

RpcListeningJob::RpcListeningJob(Plugin* plugin, std::uint32_t id, const std::shared_ptr<RpcServer>& server)
    : RpcIOJob(plugin, id, "RpcListeningJob", 1,
               server->getListenSocket() ? server->getListenSocket()->getHandle() : Utilities::kInvalidSocket,
               SocketEventEntry::kInterestRead),
      server(server) {}

bool RpcListeningJob::runImpl() {
    const std::shared_ptr<RpcServer> target = server.lock();
    if (!target) return false;
    target->purgeConnections();
    std::unique_ptr<Utilities::TcpSocket> socket;
    DualString peerIp;
    std::uint32_t peerPort = 0;
    if (target->getListenSocket() == nullptr || !target->accept(socket, peerIp, peerPort)) {
        const std::uint32_t error = Utilities::System::GetLastError();
        ULOG_ERROR("Failed to accept socket");
        if (RpcSocket::IsResourceShortage(error)) pause();
        return false;
    }
    auto connection = std::make_shared<RpcConnection>(std::move(socket), peerIp, peerPort);
    connection->setUploads(target->uploads);
    connection->setBudget(target->requestBudget);
    connection->setClock(target->clock);
    target->admit(*connection);
    // At a cap the connection idle longest gives way, so a flood of idle
    // connections neither takes every descriptor nor keeps a caller out.
    // One with no place (every other one kept for listed peers) closes at once.
    std::shared_ptr<RpcConnection> displaced;
    if (!target->placeConnection(connection, displaced)) return true;
    if (displaced) displaced->shutdown();
    return Submit(new RpcRequestReceivingJob(plugin, NextJobId(plugin), target, connection),
                  &PluginHostInterface::addIOJob);
}

bool RpcListeningJob::pause() {
    const std::shared_ptr<RpcServer> target = server.lock();
    if (!target || !Submit(new RpcListeningResumeJob(plugin, NextJobId(plugin), target),
                           &PluginHostInterface::addDelayJob)) {
        return false;
    }
    return removeSelf();
}

RpcListeningResumeJob::RpcListeningResumeJob(Plugin* plugin, std::uint32_t id,
                                             const std::shared_ptr<RpcServer>& server)
    : PluginDelayJob(plugin, id, "RpcListeningResumeJob", 1, RpcListeningJob::kPauseSeconds), server(server) {}

bool RpcListeningResumeJob::runImpl() {
    const std::shared_ptr<RpcServer> target = server.lock();
    if (!target) return false;
    return Submit(new RpcListeningJob(plugin, NextJobId(plugin), target), &PluginHostInterface::addIOJob);
}

// ---- RpcIdleConnectionJob

namespace {

std::uint32_t SweepInterval(const RpcServer& server) {
    return std::clamp<std::uint32_t>(server.idleTimeoutMs / 4000, 1, 5);
}

}  // namespace

RpcIdleConnectionJob::RpcIdleConnectionJob(Plugin* plugin, std::uint32_t id,
                                           const std::shared_ptr<RpcServer>& server)
    : PluginDelayJob(plugin, id, "RpcIdleConnectionJob", 1, SweepInterval(*server)), server(server) {}

bool RpcIdleConnectionJob::runImpl() {
    const std::shared_ptr<RpcServer> target = server.lock();
    if (!target) return false;
    target->closeIdleConnections();
    return Submit(new RpcIdleConnectionJob(plugin, NextJobId(plugin), target), &PluginHostInterface::addDelayJob);
}

// ---- RpcRequestReceivingJob

RpcRequestReceivingJob::RpcRequestReceivingJob(Plugin* plugin, std::uint32_t id,
                                               const std::shared_ptr<RpcServer>& server,
                                               const std::shared_ptr<RpcConnection>& connection)
    : RpcIOJob(plugin, id, "RpcRequestReceivingJob", 0, connection->getHandle(),
               SocketEventEntry::kInterestRead),
      server(server),
      connection(connection) {}

RpcRequestReceivingJob::~RpcRequestReceivingJob() {
    // It only left the socket until the replies drain; another job reads on.
    if (parked) return;
    // Nothing reads this connection any more, whatever ended the job. The
    // requests a gone connection still holds are not run, each with a
    // record, nor its calls still waiting: they would be carried out for nobody.
    EndReader(server.lock(), *connection);
}

bool RpcRequestReceivingJob::runImpl() {
    const std::shared_ptr<RpcServer> target = server.lock();
    // Admission may change with the configuration; it is asked again for
    // every frame.
    if (target) target->admit(*connection);
    // A peer that takes none of its replies gets nothing more read: the job
    // leaves the socket, which would otherwise report its bytes without end,
    // until the replies drain.
    if (connection->parkReader()) {
        parked = true;
        return ParkReader(*this, plugin, target, connection);
    }
    std::uint32_t code = 0;
    connection->receive(code);
    // A read past the budget: the peer holding the most of unfinished
    // requests gives way, so stalled uploads never lock out a small call;
    // when nothing would make room, or this peer holds the most and this
    // connection is its largest, it is closed instead, and nobody else.
    while (connection->needsRoom()) {
        std::vector<std::shared_ptr<RpcConnection>> gone;
        std::vector<std::unique_ptr<PluginJob>> turns;
        if (!target || !target->makeRoomFor(*connection, gone, turns)) {
            connection->refuseRoom();
            break;
        }
        for (const auto& other : gone)
            RpcLogGaveWay(*other, RpcBound::kRequestBytes, target->requestBudget->limit.load());
        // Their bytes are back before the read below.
        for (auto& waiting : turns) RpcRequestProcessingJob::GiveWay(std::move(waiting));
        connection->receive(code);
    }
    if (!RpcConnection::IsWouldBlock(code)) {
        if (connection->isOverBudget() && target) {
            const std::string why = "its requests would pass the " +
                                    std::to_string(target->requestBudget->limit.load()) + " bytes the server holds";
            LogClosed(RpcLogSafe(connection->getPeerIp().str()), why.c_str());
        }
        if (target && code == 0 && connection->getState() == RpcConnection::kStateClosed)
            TakeRequestsToTheEnd(plugin, target, connection);
        return removeSelf();
    }
    if (!TakeRequests(plugin, target, connection)) return removeSelf();
    if (connection->parkReader()) {
        parked = true;
        return ParkReader(*this, plugin, target, connection);
    }
    return true;
}

// ---- RpcParkedReaderJob

RpcParkedReaderJob::RpcParkedReaderJob(Plugin* plugin, std::uint32_t id, const std::shared_ptr<RpcServer>& server,
                                       const std::shared_ptr<RpcConnection>& connection)
    : RpcIOJob(plugin, id, "RpcParkedReaderJob", 1, connection->getHandle(), SocketEventEntry::kInterestWrite),
      server(server),
      connection(connection) {}

RpcParkedReaderJob::~RpcParkedReaderJob() {
    if (sawEnd || !connection->isGone()) return;
    if (connection->dropParkedReader()) EndReader(server.lock(), *connection);
}

bool RpcParkedReaderJob::runImpl() {
    // Told of room to write as well: only an end matters here.
    if (connection->isGone()) {
        sawEnd = true;
        const std::shared_ptr<RpcServer> target = server.lock();
        if (connection->dropParkedReader()) EndReader(target, *connection);
        connection->checkReaderEnded();
        LeaveTableIfClosed(target, *connection);
        connection->swapParkWatcher(0);
        return leave();
    }
    if (connection->isReaderParked()) return true;
    return leave();
}

// ---- RpcRequestProcessingJob

// Priority 1, behind the host's most urgent work: callers that pipeline
// deeply keep the calls' priority busy without end, and the jobs that answer
// appliances' datagrams (0) must not wait for it to empty.
RpcRequestProcessingJob::RpcRequestProcessingJob(Plugin* plugin, std::uint32_t id,
                                                 const std::shared_ptr<RpcServer>& server,
                                                 const std::shared_ptr<RpcConnection>& connection,
                                                 std::unique_ptr<RpcRequest> request)
    : PluginJob(plugin, id, "RpcRequestProcessingJob", 1),
      server(server),
      connection(connection),
      request(std::move(request)) {}

RpcRequestProcessingJob::~RpcRequestProcessingJob() {
    // Deleted unrun (the host stopped, or refused it at its stop): nothing
    // answers it, so it is told here, the one place every such call passes.
    if (!finished) logUnrun("the server stops");
    releasePlaces();
    finishCall(request ? request->FrameSize : 0);
    if (request) request->removeStoredFiles();
}

void RpcRequestProcessingJob::finishCall(std::size_t frameSize) {
    if (!std::exchange(finished, true) && connection) connection->finishRequest(frameSize);
}

void RpcRequestProcessingJob::Dispatch(std::unique_ptr<RpcRequestProcessingJob> job) {
    const std::shared_ptr<RpcServer> target = job->server.lock();
    RpcMethod* method = target && job->request ? target->findMethod(job->request->MethodName) : nullptr;
    const RpcCallKind kind = method != nullptr ? method->kindOf(job->request->MethodInput) : RpcCallKind::kQuick;
    auto submit = [](std::unique_ptr<RpcRequestProcessingJob> ready, bool blocking) {
        Submit(ready.release(), blocking ? &PluginHostInterface::addBlockingJob : &PluginHostInterface::addJob);
    };
    job->callKind = kind;
    switch (kind) {
        case RpcCallKind::kQuick:
            return submit(std::move(job), false);
        case RpcCallKind::kRemote: {
            // A call that waits on a remote host keeps a blocking thread,
            // never one that appliances' datagrams need; past the bound its
            // busy reply is made at once, like any quick call.
            const bool placed = job->holdsBlockingCall = target->takeBlockingCall();
            if (!placed) {
                job->busy = true;
                job->busyMessage = kRpcBusyMessage;
            }
            return submit(std::move(job), placed);
        }
        case RpcCallKind::kTurn: {
            RpcRequestProcessingJob* raw = job.get();
            const std::shared_ptr<RpcConnection> connection = raw->connection;
            const std::size_t bytes = raw->request->FrameSize;
            std::unique_ptr<PluginJob> owned(job.release());
            switch (target->takeTurn(owned, connection, bytes)) {
                case RpcServer::Turn::kRun:
                    raw->holdsTurn = true;
                    static_cast<void>(owned.release());
                    return submit(std::unique_ptr<RpcRequestProcessingJob>(raw), true);
                case RpcServer::Turn::kWait:
                    // The server keeps it; releaseTurn hands it on.
                    return;
                case RpcServer::Turn::kRefused:
                    raw->busy = true;
                    raw->busyMessage = target->turnBusyMessage;
                    static_cast<void>(owned.release());
                    return submit(std::unique_ptr<RpcRequestProcessingJob>(raw), false);
                case RpcServer::Turn::kGone:
                    // Its caller ended its input or has gone: it would wait for nobody.
                    return DropUnrun(std::move(owned), "its connection is gone");
                case RpcServer::Turn::kStops:
                    // Taken just before the stop: not run, and no busy reply.
                    return DropUnrun(std::move(owned), "the server stops");
            }
            return;
        }
    }
}

void RpcRequestProcessingJob::GiveWay(std::unique_ptr<PluginJob> waiting) {
    // The server keeps only processing jobs waiting their turn.
    std::unique_ptr<RpcRequestProcessingJob> job(static_cast<RpcRequestProcessingJob*>(waiting.release()));
    if (!job) return;
    const std::shared_ptr<RpcServer> target = job->server.lock();
    if (job->request) {
        job->connection->releaseRequestBytes(job->request->FrameSize);
        job->request->FrameSize = 0;
        ULOG_ERROR("Rpc call %s(%d) from %s answered busy: its address's requests held the most of the %zu bytes "
                   "the server holds, so it gave way to another caller",
                   RpcLogSafe(job->request->MethodName.str()).c_str(), static_cast<int>(job->request->Stub),
                   RpcLogSafe(job->connection->getPeerIp().str()).c_str(),
                   target ? target->requestBudget->limit.load() : std::size_t{0});
    }
    job->busy = true;
    job->gaveWay = true;
    job->busyMessage = target ? target->turnBusyMessage : DualString(kRpcTurnBusyMessage);
    Submit(job.release(), &PluginHostInterface::addJob);
}

void RpcRequestProcessingJob::DropUnrun(std::unique_ptr<PluginJob> waiting, const char* why) {
    std::unique_ptr<RpcRequestProcessingJob> job(static_cast<RpcRequestProcessingJob*>(waiting.release()));
    if (!job) return;
    job->logUnrun(why);
    // Its bytes go back now, as a call's that gave way do, not when the
    // connection goes.
    job->finishCall(job->request ? job->request->FrameSize : 0);
}

void RpcRequestProcessingJob::logUnrun(const char* why) const {
    if (!request) return;
    ULOG_WARNING("%s(%d) rpc call from %s not run: %s", RpcLogSafe(request->MethodName.str()).c_str(),
                 static_cast<int>(request->Stub), RpcLogSafe(connection->getPeerIp().str()).c_str(), why);
}

void RpcRequestProcessingJob::releasePlaces() {
    const std::shared_ptr<RpcServer> target = server.lock();
    if (std::exchange(holdsBlockingCall, false) && target) target->releaseBlockingCall();
    if (!std::exchange(holdsTurn, false) || !target) return;
    // The place passes to the call that waited longest, which runs next.
    StartTurn(target->releaseTurn());
}

void RpcRequestProcessingJob::StartTurn(std::unique_ptr<PluginJob> next) {
    if (!next) return;
    auto* waiting = static_cast<RpcRequestProcessingJob*>(next.get());
    waiting->holdsTurn = true;
    waiting->mustShowItReads = RpcTurns::MustShowItReads(*waiting->connection);
    Submit(next.release(), &PluginHostInterface::addBlockingJob);
}

std::unique_ptr<RpcRequestProcessingJob> RpcRequestProcessingJob::handOver() {
    auto next = std::make_unique<RpcRequestProcessingJob>(plugin, NextJobId(plugin), server.lock(), connection,
                                                          std::move(request));
    next->busy = busy;
    next->busyMessage = busyMessage;
    next->callKind = callKind;
    next->gaveWay = gaveWay;
    next->holdsBlockingCall = std::exchange(holdsBlockingCall, false);
    next->holdsTurn = std::exchange(holdsTurn, false);
    next->mustShowItReads = mustShowItReads;
    finished = true;
    return next;
}

RpcTurns::Verdict RpcRequestProcessingJob::judgeCaller(RpcServer& target) {
    using Verdict = RpcTurns::Verdict;
    const Verdict verdict = target.turns.judge(*connection, mustShowItReads);
    if (verdict != Verdict::kAwaits) return verdict;
    // The acknowledgement is waited for without the place.
    releasePlaces();
    const Verdict shown =
        target.turns.awaitAcknowledgement(*connection, target.pauseForAcknowledgement, &StartTurn);
    if (shown != Verdict::kTakesItsTurnAgain) return shown;
    // Its turn again, as another job, ahead of its caller's later calls.
    mustShowItReads = false;
    std::unique_ptr<RpcRequestProcessingJob> next = handOver();
    RpcRequestProcessingJob* raw = next.get();
    std::unique_ptr<PluginJob> owned(next.release());
    switch (target.turns.takeTurnAgain(owned, connection, raw->request->FrameSize, &StartTurn)) {
        case RpcServer::Turn::kRun:
            raw->holdsTurn = true;
            Submit(owned.release(), &PluginHostInterface::addBlockingJob);
            break;
        case RpcServer::Turn::kWait:
            break;
        // Taking its turn again, it passes any bound: only the stop refuses it.
        case RpcServer::Turn::kRefused:
        case RpcServer::Turn::kStops:
            DropUnrun(std::move(owned), "the server stops");
            break;
        case RpcServer::Turn::kGone:
            DropUnrun(std::move(owned), "its connection is gone");
            break;
    }
    return shown;
}

bool RpcRequestProcessingJob::runImpl() {
    const std::shared_ptr<RpcServer> target = server.lock();
    if (!target || !request) return false;
    // Whichever way the run ends, the connection goes on from there.
    ResumeOnReturn resume(plugin, target, connection, true);
    // Nothing starts once the stop has begun, a busy reply included: a call
    // queued before it is told, and takes nothing new.
    if (target->stopped()) {
        logUnrun("the server stops");
        releasePlaces();
        finishCall(request->FrameSize);
        resume.takeNothing();
        return false;
    }

    RpcMethod* method = target->findMethod(request->MethodName);
    // A call that holds no place is not carried out for a caller whom no
    // reply can reach any more.
    if (!holdsBlockingCall && !holdsTurn && connection->repliesReachNobody()) {
        logUnrun("its connection is gone");
        finishCall(request->FrameSize);
        return false;
    }
    // A call that holds no place waits, while a reply of its connection
    // waits untaken, until the peer takes it: a peer that reads nothing
    // gets one reply made, not one per call.
    if (!holdsBlockingCall && !holdsTurn && !connection->isGone() && connection->hasUnsentReplies()) {
        std::unique_ptr<PluginJob> next(handOver().release());
        // Taken meanwhile: it runs at once.
        if (!connection->deferCall(next)) Submit(next.release(), &PluginHostInterface::addJob);
        // Still in hand: it frees nothing to take.
        resume.takeNothing();
        return true;
    }
    // A call that waits its turn starts only for a caller still there, and
    // none starts once the stop has begun.
    if (method != nullptr && callKind == RpcCallKind::kTurn && !busy) {
        const RpcTurns::Verdict caller = judgeCaller(*target);
        // It waits for its turn again as another job; this one is done.
        if (caller == RpcTurns::Verdict::kTakesItsTurnAgain) {
            resume.takeNothing();
            return true;
        }
        const char* why = caller == RpcTurns::Verdict::kStops  ? "the server stops"
                          : caller == RpcTurns::Verdict::kGone ? "its connection is gone"
                                                               : nullptr;
        const bool stopping = caller == RpcTurns::Verdict::kStops;
        if (why != nullptr) {
            logUnrun(why);
            // The place passes on; the reply would reach nobody, or come too late.
            releasePlaces();
            finishCall(request->FrameSize);
            // Requests behind it that can run at once are still answered.
            if (stopping) resume.takeNothing();
            return false;
        }
    }
    RpcResponse response;
    response.Stub = request->Stub;
    response.MethodName = request->MethodName;
    Utilities::JsonValue input = std::move(request->MethodInput);
    DualString ownReplyFile;
    if (method != nullptr) {
        ULOG_DEBUG("%s(%d) rpc method starts", method->name.c_str(), static_cast<int>(request->Stub));
        RpcCallContext context;
        context.peerIp = connection->getPeerIp();
        // The method takes the stored files it keeps; the others go when it ends.
        context.storedFiles = std::move(request->StoredFiles);
        request->StoredFiles.clear();
        context.failedStores = std::move(request->FailedStores);
        context.busy = busy;
        context.busyMessage = busyMessage;
        if (busy && !gaveWay) {
            ULOG_ERROR("Too many rpc calls are %s, %s(%d) refused",
                       callKind == RpcCallKind::kTurn ? "waiting their turn" : "waiting on remote servers",
                       method->name.c_str(), static_cast<int>(request->Stub));
        }
        response.Result = method->execute(input, response.MethodOutput, context);
        // The place is free before the reply leaves, for the caller's next call.
        releasePlaces();
        request->StoredFiles = std::move(context.storedFiles);
        request->removeStoredFiles();
        response.Message = context.message;
        // A failed file method has no file to send; its reply says why.
        response.isFile = method->isFile && response.Result;
        response.FileName = context.ownReplyFileName;
        if (!context.ownReplyFileName.empty()) ownReplyFile = context.message;
        ULOG_DEBUG("%s(%d) rpc method ends", method->name.c_str(), static_cast<int>(request->Stub));
    } else {
        response.Message = "Could not find the rpc method";
        ULOG_ERROR("Could not find %s rpc method", RpcLogSafe(request->MethodName.str()).c_str());
        request->removeStoredFiles();
    }

    const std::size_t frameSize = request->FrameSize;
    request.reset();
    input.clear();
    const bool written = connection->writeResponse(&response);
    response.MethodOutput.clear();
    // The reply holds the content now: a file made for this call alone goes.
    if (!ownReplyFile.empty()) Utilities::File(ownReplyFile)->remove();
    // A file reply may have read a whole table into memory on the way.
    if (frameSize >= kLargeRequest || response.isFile) RpcSocket::ReleaseFreeMemory();
    finishCall(frameSize);
    bool sent = written && SendOrRegisterWriter(*connection, [&] {
        return new RpcResponseSendingJob(plugin, NextJobId(plugin), target, connection);
    });
    if (!sent && written && connection->repliesReachNobody()) RpcTellWhatIsLeft(*target, *connection);
    // Past the server's bound of replies not taken, a peer that takes
    // nothing of its replies gives way.
    if (written) target->makeRoomForReplies(connection.get());
    // The connection's next request, if one waits its turn.
    if (!resume.run()) sent = false;
    return sent;
}

// ---- Sending jobs

RpcResponseSendingJob::RpcResponseSendingJob(Plugin* plugin, std::uint32_t id,
                                             const std::shared_ptr<RpcServer>& server,
                                             const std::shared_ptr<RpcConnection>& connection)
    : RpcIOJob(plugin, id, "RpcResponseSendingJob", 1, connection->getHandle(),
               SocketEventEntry::kInterestWrite),
      server(server),
      connection(connection) {}

// Full again: a fresh job takes over, since the IO thread tells a writer
// that joins a socket of the next room there is, while one that stays may
// miss room made before its next wait.
template <typename Job, typename MakeNext>
bool HandOverOrLeave(Job& job, MakeNext&& makeNext) {
    if (!job.connection->sendFromWriter()) return job.leave();
    if (Submit(makeNext(), &PluginHostInterface::addIOJob)) return job.leave();
    return true;
}

RpcResponseSendingJob::~RpcResponseSendingJob() {
    const std::shared_ptr<RpcServer> target = server.lock();
    if (target && connection->repliesReachNobody() && connection->hasUnsentReplies())
        RpcTellWhatIsLeft(*target, *connection);
}

bool RpcResponseSendingJob::runImpl() {
    const std::shared_ptr<RpcServer> target = server.lock();
    ResumeOnReturn resume(plugin, target, connection, false);
    const bool result = HandOverOrLeave(*this, [this] {
        return new RpcResponseSendingJob(plugin, NextJobId(plugin), server.lock(), connection);
    });
    // The replies left when the send failed or the connection closed under it.
    if (target && connection->repliesReachNobody() && connection->hasUnsentReplies())
        RpcTellWhatIsLeft(*target, *connection);
    return result;
}

RpcRequestSendingJob::RpcRequestSendingJob(Plugin* plugin, std::uint32_t id,
                                           const std::shared_ptr<RpcConnection>& connection)
    : RpcIOJob(plugin, id, "RpcRequestSendingJob", 1, connection->getHandle(),
               SocketEventEntry::kInterestWrite),
      connection(connection) {}

bool RpcRequestSendingJob::runImpl() {
    return HandOverOrLeave(*this, [this] { return new RpcRequestSendingJob(plugin, NextJobId(plugin), connection); });
}

// ---- RpcResponseReceivingJob

RpcResponseReceivingJob::RpcResponseReceivingJob(Plugin* plugin, std::uint32_t id,
                                                 const std::shared_ptr<RpcConnection>& connection)
    : RpcIOJob(plugin, id, "RpcResponseReceivingJob", 2, connection->getHandle(),
               SocketEventEntry::kInterestRead),
      connection(connection) {}

RpcResponseReceivingJob::~RpcResponseReceivingJob() {
    // No response can arrive any more: release every caller at once.
    connection->end();
}

bool RpcResponseReceivingJob::runImpl() {
    std::uint32_t code = 0;
    connection->receive(code);
    // Responses that came with the peer's close are still delivered.
    std::unique_ptr<RpcResponse> response;
    while (connection->nextResponse(response)) connection->deliver(std::move(response));
    if (!RpcConnection::IsWouldBlock(code)) {
        connection->end();
        return removeSelf();
    }
    if (connection->hasInvalidFrame()) {
        const std::string peer = RpcLogSafe(connection->getPeerIp().str());
        ULOG_ERROR("Invalid rpc response from %s", peer.c_str());
        LogClosed(peer, connection->getInvalidReason());
        connection->end();
        return removeSelf();
    }
    return true;
}
