#include "Rpc/RpcEndPoint.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <thread>

#include "Plugin/Plugin.h"
#include "Rpc/RpcJobs.h"
#include "Rpc/RpcSocket.h"
#include "Utilities/DateTime.h"
#include "Utilities/Log.h"
#include "Utilities/Socket.h"
#include "Utilities/System.h"

using Utilities::DualString;
using Utilities::JsonValue;

namespace {

constexpr std::uint32_t kMaxPort = 65535;

// The numeric text the peer address of a connection to `host` will read as,
// so that equal addresses written differently share one connection.
bool CanonicalIp(const DualString& host, DualString& ip) {
    Utilities::SocketAddress address;
    if (Utilities::Socket::IpToSocketAddress(host, 0, address) != 0) return false;
    return Utilities::Socket::SocketAddressToIp(address, ip) == 0;
}

// The run of a method on this thread, if any; runs may nest.
struct CallFrame {
    const RpcMethod* method = nullptr;
    RpcCallContext* context = nullptr;
};
thread_local CallFrame tCurrentCall;

class CallScope {
public:
    CallScope(const RpcMethod* method, RpcCallContext* context) : saved(tCurrentCall) {
        tCurrentCall = CallFrame{method, context};
    }
    ~CallScope() { tCurrentCall = saved; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    CallFrame saved;
};

}  // namespace

// ---- RpcEndPoint

RpcEndPoint::RpcEndPoint() = default;

RpcEndPoint::~RpcEndPoint() = default;

bool RpcEndPoint::findConnection(const DualString& ip, std::shared_ptr<RpcConnection>& connection) {
    Utilities::SyncLock lock(this);
    for (const auto& candidate : connections) {
        if (candidate->getPeerIp() == ip) {
            connection = candidate;
            return true;
        }
    }
    return false;
}

bool RpcEndPoint::findConnection(const DualString& ip, std::uint32_t port,
                                 std::shared_ptr<RpcConnection>& connection) {
    Utilities::SyncLock lock(this);
    for (const auto& candidate : connections) {
        if (candidate->getPeerIp() == ip && candidate->getPeerPort() == port) {
            connection = candidate;
            return true;
        }
    }
    return false;
}

bool RpcEndPoint::addConnection(const std::shared_ptr<RpcConnection>& connection) {
    if (!connection) return false;
    Utilities::SyncLock lock(this);
    connections.push_back(connection);
    return true;
}

void RpcEndPoint::purgeConnections() {
    std::vector<std::shared_ptr<RpcConnection>> gone;
    {
        Utilities::SyncLock lock(this);
        std::erase_if(departed, [](const std::weak_ptr<RpcConnection>& left) { return left.expired(); });
        for (auto it = connections.begin(); it != connections.end();) {
            // One whose peer only ended its input stays until its replies are out.
            if ((*it)->getState() == RpcConnection::kStateFailed) {
                departed.push_back(*it);
                gone.push_back(std::move(*it));
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Calls kept until a peer took a reply hold their connection: they go
    // with it, told. Sockets close here, outside the table's lock.
    for (const auto& connection : gone) {
        for (auto& call : connection->takeDeferredCalls())
            RpcRequestProcessingJob::DropUnrun(std::move(call), "its connection is gone");
    }
}

std::size_t RpcEndPoint::getConnectionCount() {
    Utilities::SyncLock lock(this);
    return connections.size();
}

// ---- RpcMethod

RpcMethod::RpcMethod(const DualString& name, bool isFile) : isFile(isFile), name(name) {}

RpcMethod::~RpcMethod() = default;

void RpcMethod::executeImplBefore(JsonValue&, JsonValue&) {}

void RpcMethod::executeImplAfter(JsonValue&, JsonValue&) {}

bool RpcMethod::executeBusy(JsonValue&, JsonValue&) {
    const DualString& text = getContext().busyMessage;
    setMessage(text.empty() ? DualString(kRpcBusyMessage) : text);
    return false;
}

RpcCallKind RpcMethod::kindOf(JsonValue&) const {
    return kind;
}

RpcCallContext* RpcMethod::currentCall() const {
    return tCurrentCall.method == this ? tCurrentCall.context : nullptr;
}

DualString RpcMethod::getMessage() const {
    if (const RpcCallContext* call = currentCall()) return call->message;
    Utilities::SyncLock lock(messageLock);
    return message;
}

void RpcMethod::setMessage(const DualString& text) {
    if (RpcCallContext* call = currentCall()) {
        call->message = text;
        return;
    }
    Utilities::SyncLock lock(messageLock);
    message = text;
}

const RpcCallContext& RpcMethod::getContext() const {
    static const RpcCallContext kNone;
    const RpcCallContext* call = currentCall();
    return call ? *call : kNone;
}

bool RpcMethod::takeStoredFile(const DualString& path) {
    RpcCallContext* call = currentCall();
    if (call == nullptr) return false;
    auto& files = call->storedFiles;
    const auto found = std::find(files.begin(), files.end(), path);
    if (found == files.end()) return false;
    files.erase(found);
    return true;
}

bool RpcMethod::findFailedStore(const DualString& path, DualString& cause) const {
    for (const RpcStoreFailure& failure : getContext().failedStores) {
        if (failure.path != path) continue;
        cause = failure.cause;
        return true;
    }
    return false;
}

void RpcMethod::setOwnReplyFile(const DualString& path, const DualString& name) {
    RpcCallContext* call = currentCall();
    if (call == nullptr) return;
    call->message = path;
    call->ownReplyFileName = name;
}

bool RpcMethod::execute(JsonValue& input, JsonValue& output) {
    RpcCallContext context;
    return execute(input, output, context);
}

bool RpcMethod::execute(JsonValue& input, JsonValue& output, RpcCallContext& context) {
    CallScope scope(this, &context);
    try {
        executeImplBefore(input, output);
    } catch (...) {
        // The step before cannot fail a call.
    }
    context.message = DualString();
    bool result = false;
    try {
        result = context.busy ? executeBusy(input, output) : executeImpl(input, output);
        if (context.message.empty()) context.message = result ? "success" : "failed";
    } catch (const std::exception& e) {
        result = false;
        if (context.message.empty()) context.message = e.what();
    } catch (const char* text) {
        result = false;
        if (context.message.empty()) context.message = text != nullptr ? text : "exception occurs";
    } catch (...) {
        result = false;
        if (context.message.empty()) context.message = "exception occurs";
    }
    try {
        executeImplAfter(input, output);
    } catch (...) {
        // Nor can the step after.
    }
    Utilities::SyncLock lock(messageLock);
    message = context.message;
    return result;
}

// ---- RpcServer

RpcServer::RpcServer() = default;

RpcServer::~RpcServer() {
    // A call kept on a connection holds the connection: both go now.
    std::vector<std::unique_ptr<PluginJob>> calls;
    for (const auto& connection : connections) {
        for (auto& call : connection->takeDeferredCalls(true)) calls.push_back(std::move(call));
    }
}

bool RpcServer::addMethod(RpcMethod* method) {
    if (method == nullptr || findMethod(method->name) != nullptr) return false;
    methods.emplace_back(method);
    return true;
}

bool RpcServer::takeBlockingCall() {
    std::uint32_t count = blockingCalls.load();
    while (count < maxBlockingCalls) {
        if (blockingCalls.compare_exchange_weak(count, count + 1)) return true;
    }
    return false;
}

void RpcServer::releaseBlockingCall() {
    blockingCalls.fetch_sub(1);
}

void RpcServer::Sleep(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

RpcServer::Turn RpcServer::takeTurn(std::unique_ptr<PluginJob>& job, const std::shared_ptr<RpcConnection>& connection,
                                    std::size_t bytes, bool again) {
    return turns.take(job, connection, bytes, again);
}

std::unique_ptr<PluginJob> RpcServer::releaseTurn() {
    return turns.release();
}

std::unique_ptr<PluginJob> RpcServer::startWaitingTurn() {
    return turns.startWaiting();
}

std::vector<std::unique_ptr<PluginJob>> RpcServer::takeWaitingTurnsOf(const RpcConnection& connection) {
    return turns.takeWaitingOf(connection);
}

void RpcServer::stop() {
    Stop({this});
}

void RpcServer::Stop(const std::vector<RpcServer*>& servers) {
    if (servers.empty()) return;
    std::vector<std::vector<std::shared_ptr<RpcConnection>>> ending;
    for (RpcServer* server : servers) ending.push_back(server->beginStop());
    // One wait for all: a connection's peer that took every reply byte its
    // kernel holds, or that can take none any more, is waited for no longer.
    std::vector<RpcConnection*> waiting;
    for (const auto& connections : ending) {
        for (const auto& connection : connections) waiting.push_back(connection.get());
    }
    // Bounded in steps and by the server's clock alike: the looks at many
    // sockets take time of their own.
    constexpr std::uint32_t kSteps = kStopAcknowledgementWaitMs / kReadsShownPollMs;
    const RpcConnection::Clock clock = servers.front()->clock;
    const std::int64_t began = clock();
    for (std::uint32_t step = 0;; ++step) {
        std::erase_if(waiting, [](RpcConnection* connection) { return !connection->awaitsAcknowledgement(); });
        if (waiting.empty() || step == kSteps || clock() - began >= kStopAcknowledgementWaitMs) break;
        servers.front()->pauseAtStop(kReadsShownPollMs);
    }
    for (std::size_t i = 0; i < servers.size(); ++i) servers[i]->finishStop(ending[i]);
}

std::vector<std::shared_ptr<RpcConnection>> RpcServer::beginStop() {
    std::vector<std::unique_ptr<PluginJob>> waiting = turns.stop();
    std::vector<std::shared_ptr<RpcConnection>> all;
    {
        Utilities::SyncLock lock(this);
        stopping = true;
        all = connections;
        for (const std::weak_ptr<RpcConnection>& left : departed) {
            if (std::shared_ptr<RpcConnection> connection = left.lock()) all.push_back(std::move(connection));
        }
    }
    // Calls kept until their peer takes a reply will not run either; they
    // are told first, then those that waited their turn. Outside any lock:
    // a job lets go of its connection and files. Nothing they held up is
    // taken: the connections end below.
    std::vector<std::unique_ptr<PluginJob>> dropped;
    for (const auto& connection : all) {
        for (auto& call : connection->takeDeferredCalls(true)) dropped.push_back(std::move(call));
    }
    for (auto& job : waiting) dropped.push_back(std::move(job));
    for (auto& call : dropped) RpcRequestProcessingJob::DropUnrun(std::move(call), "the server stops");
    for (const auto& connection : all) connection->endSendingAtStop();
    return all;
}

void RpcServer::finishStop(const std::vector<std::shared_ptr<RpcConnection>>& ending) {
    for (const auto& connection : ending) RpcEndAtStop(*this, *connection);
    purgeConnections();
}

void RpcServer::checkInvariants() {
#ifdef QM_RPC_INVARIANTS
    std::vector<std::shared_ptr<RpcConnection>> all;
    {
        Utilities::SyncLock lock(this);
        all = connections;
    }
    turns.checkInvariants(all);
#endif
}

bool RpcServer::stopped() {
    return turns.stopped();
}

std::size_t RpcServer::getWaitingTurnCount() {
    return turns.waitingCount();
}

RpcMethod* RpcServer::findMethod(const DualString& name) const {
    for (const auto& method : methods) {
        if (method->name == name) return method.get();
    }
    return nullptr;
}

void RpcServer::listenFailed(std::uint32_t) {}

bool RpcServer::listen() {
    if (listenSocket) return true;
    if (port > kMaxPort) {
        Utilities::System::SetLastError(Utilities::SocketError::kInvalidArgument);
        return false;
    }
    std::unique_ptr<Utilities::TcpSocket> socket =
        Utilities::TcpSocket::Create(bindAddress.str().find(':') != std::string::npos);
    if (!socket) return false;
    // An unbound socket would listen on a random port of every interface, so
    // each step must succeed before the next.
    if (RpcSocket::SetNonBlocking(*socket) != 0 || RpcSocket::SetReuseAddress(*socket) != 0 ||
        socket->bind(bindAddress, static_cast<std::uint16_t>(port)) != 0 ||
        RpcSocket::Listen(*socket, INT_MAX) != 0) {
        return false;
    }
    listenSocket = std::move(socket);
    return true;
}

bool RpcServer::accept(std::unique_ptr<Utilities::TcpSocket>& socket, DualString& peerIp, std::uint32_t& peerPort) {
    if (!listenSocket) return false;
    std::unique_ptr<Utilities::TcpSocket> accepted;
    if (RpcSocket::Accept(*listenSocket, accepted, peerIp, peerPort) != 0) return false;
    if (RpcSocket::SetNonBlocking(*accepted) != 0) return false;
    // A peer that vanishes without a close is found out eventually.
    RpcSocket::SetKeepAlive(*accepted);
    RpcSocket::SetNoDelay(*accepted);
    socket = std::move(accepted);
    return true;
}

std::size_t RpcServer::maxBodyFor(const DualString&) const {
    return maxBody;
}

bool RpcServer::isListed(const DualString&) const {
    return false;
}

void RpcServer::admit(RpcConnection& connection) const {
    const bool listed = isListed(connection.getPeerIp());
    connection.setListed(listed);
    connection.setMaxBody(maxBodyFor(connection.getPeerIp()));
    connection.setSingleRequest(closeUnlistedAfterReply && !listed);
    connection.setMaxUnsent(maxUnsentReplyBytes);
    connection.setReplyBudget(replyBudget);
}

void RpcServer::closeIdleConnections() {
    closeIdleConnections(clock());
}

bool RpcServer::isBudgetContended() const {
    const std::size_t used = requestBudget->used();
    const std::size_t limit = requestBudget->limit.load();
    return used >= limit || limit - used < maxBody;
}

void RpcServer::closeIdleConnections(std::int64_t now) {
    std::vector<std::shared_ptr<RpcConnection>> all;
    {
        Utilities::SyncLock lock(this);
        all = connections;
    }
    // Each connection's own lock is taken outside the table's.
    const std::int64_t requestWindow = std::min<std::int64_t>(kRateWindowMs, idleTimeoutMs);
    // A slow link costs nobody anything while there is room to spare.
    const bool contended = isBudgetContended();
    // The reply floor, a floor of its own, is judged only past the reply
    // bound; a window that has run is judged before it starts again, so the
    // give-way below sees what the peer took over it.
    const bool repliesOver = replyBudget->isOver();
    for (const auto& connection : all) {
        // What the peer took since the last look is progress before it is judged.
        connection->observePeer();
        if (connection->isIdleFor(idleTimeoutMs, now)) {
            // A caller whose request stalls learns why from the record, as
            // one cut by the floor does; one with nothing under way is just idle.
            const bool ended = connection->getState() == RpcConnection::kStateFailed;
            if (!ended && connection->hasUntakenReplies()) {
                const std::string peer = RpcLogSafe(connection->getPeerIp().str());
                ULOG_ERROR("Rpc connection from %s closed: it took no bytes of its replies for %u ms", peer.c_str(),
                           static_cast<unsigned>(idleTimeoutMs));
            } else if (connection->getUnfinishedBytes() > 0 &&
                       connection->getState() == RpcConnection::kStateOpen) {
                const std::string peer = RpcLogSafe(connection->getPeerIp().str());
                ULOG_ERROR("Rpc connection from %s closed: no bytes of its request arrived for %u ms", peer.c_str(),
                           static_cast<unsigned>(idleTimeoutMs));
            }
            // Its reading job sees the close and ends it; one that waits for
            // its replies to drain is not there to see it. What it leaves
            // is told: the few read are named, the rest counted by length.
            connection->shutdown();
            if (!ended) RpcTellWhatIsLeft(*this, *connection);
        } else if (connection->isBelowRate(now, minRequestRate, requestWindow, contended, minFlooredRequest)) {
            const std::string peer = RpcLogSafe(connection->getPeerIp().str());
            ULOG_ERROR("Rpc connection from %s closed: its request arrived at less than %u bytes a second",
                       peer.c_str(), static_cast<unsigned>(minRequestRate));
            connection->shutdown();
        } else {
            // Keeps each reply floor's window recent while nothing enforces
            // it: a peer is judged by how it takes its bytes now, not since
            // its reply was made. Past the bound a window that ran below the
            // floor is kept for the give-way.
            std::int64_t since = 0;
            static_cast<void>(
                connection->replyPace(now, replyStallMs, minReplyRate, replyRateWindowMs, repliesOver, since));
        }
    }
    purgeConnections();
    // Peers that stopped taking their replies after the last reply was made
    // give way now, not at the next reply.
    makeRoomForReplies(nullptr, now);
}

// ---- RpcResponseSyncHandler

// Both run under the connection's lock; only the first of them counts, so
// nothing changes the fields once the caller may read them.
void RpcResponseSyncHandler::onResponse(const RpcResponse* response) {
    if (response == nullptr || response->Stub != stub || answered) return;
    answered = true;
    result = response->Result;
    message = response->Message;
    output = response->MethodOutput;
    event.signal();
}

void RpcResponseSyncHandler::cancel() {
    if (answered) return;
    answered = true;
    result = false;
    event.signal();
}

// ---- RpcClient

std::atomic<std::uint32_t> RpcClient::stubCounter{0};

RpcClient::RpcClient(Plugin* plugin) : plugin(plugin) {}

RpcClient::~RpcClient() = default;

void RpcClient::setTimeouts(std::uint32_t connectMs, std::uint32_t responseMs) {
    connectTimeoutMs = connectMs;
    responseTimeoutMs = responseMs;
}

std::shared_ptr<std::mutex> RpcClient::connectLockFor(const std::string& key) {
    std::lock_guard<std::mutex> guard(connectLocksLock);
    std::erase_if(connectLocks, [](const auto& entry) { return entry.second.expired(); });
    std::shared_ptr<std::mutex> lock = connectLocks[key].lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        connectLocks[key] = lock;
    }
    return lock;
}

bool RpcClient::connect(const DualString& host, std::uint32_t port,
                        std::unique_ptr<Utilities::TcpSocket>& socket) {
    socket.reset();
    if (port > kMaxPort) return false;
    std::unique_ptr<Utilities::TcpSocket> opened =
        Utilities::TcpSocket::Create(host.str().find(':') != std::string::npos);
    // Bounded: the system's own retries of a peer that never answers take minutes.
    if (!opened ||
        RpcSocket::ConnectWithin(*opened, host, static_cast<std::uint16_t>(port), connectTimeoutMs.load()) != 0 ||
        RpcSocket::SetReuseAddress(*opened) != 0) {
        return false;
    }
    RpcSocket::SetKeepAlive(*opened);
    RpcSocket::SetNoDelay(*opened);
    socket = std::move(opened);
    return true;
}

bool RpcClient::openConnection(const DualString& host, std::uint32_t port,
                               std::shared_ptr<RpcConnection>& connection) {
    Plugin* const owner = plugin.load();
    PluginHostInterface* const hostInterface = HostOf(owner);
    std::unique_ptr<Utilities::TcpSocket> socket;
    if (hostInterface == nullptr || !connect(host, port, socket)) {
        ULOG_ERROR("Failed to connect to %s:%u", RpcLogSafe(host.str()).c_str(), port);
        return false;
    }
    auto opened = std::make_shared<RpcConnection>(std::move(socket));
    auto* job = new RpcResponseReceivingJob(owner, hostInterface->nextJobId(), opened);
    if (!hostInterface->addIOJob(job)) {
        // Ends the connection, so nobody waits on it.
        delete job;
        ULOG_ERROR("Failed to connect to %s:%u", RpcLogSafe(host.str()).c_str(), port);
        return false;
    }
    addConnection(opened);
    connection = std::move(opened);
    return true;
}

bool RpcClient::call(const DualString& host, std::uint32_t port, const DualString& methodName,
                     const JsonValue& input, JsonValue& output) {
    purgeConnections();
    DualString peer;
    if (!CanonicalIp(host, peer)) {
        ULOG_ERROR("Failed to connect to %s:%u", RpcLogSafe(host.str()).c_str(), port);
        return false;
    }
    std::shared_ptr<RpcConnection> connection;
    if (!findConnection(peer, port, connection)) {
        const std::shared_ptr<std::mutex> connectLock = connectLockFor(peer.str() + "|" + std::to_string(port));
        std::lock_guard<std::mutex> guard(*connectLock);
        if (!findConnection(peer, port, connection) && !openConnection(host, port, connection)) return false;
    }

    const auto stub = static_cast<std::int32_t>(++stubCounter);
    auto handler = std::make_shared<RpcResponseSyncHandler>(stub);
    // A connection that ended since it was found takes no more calls.
    if (!connection->addHandler(handler)) return false;

    RpcRequest request;
    request.Stub = stub;
    request.MethodName = methodName;
    request.MethodInput = input;
    if (!connection->writeRequest(&request)) return false;

    std::uint32_t code = 0;
    bool needWriter = false;
    if (!connection->send(code, needWriter) && (needWriter || !RpcConnection::IsWouldBlock(code))) {
        Plugin* const owner = plugin.load();
        PluginHostInterface* const hostInterface = HostOf(owner);
        bool queued = false;
        if (needWriter && hostInterface != nullptr) {
            auto* job = new RpcRequestSendingJob(owner, hostInterface->nextJobId(), connection);
            queued = hostInterface->addIOJob(job);
            if (!queued) delete job;
        }
        if (needWriter && !queued) connection->releaseWriter();
        if (!queued) {
            QLOG_UNPLACED(Utilities::gLog.load(), Utilities::kLogDebug, "Failed to send request to %s:%u(%d)",
                          RpcLogSafe(host.str()).c_str(), port, static_cast<int>(code));
            return false;
        }
    }

    if (!handler->event.wait(responseTimeoutMs.load())) {
        QLOG_UNPLACED(Utilities::gLog.load(), Utilities::kLogDebug,
                      "Timeout in waiting for rpc response(%u) from %s:%u", static_cast<std::uint32_t>(stub),
                      RpcLogSafe(host.str()).c_str(), port);
        return false;
    }
    std::unique_ptr<RpcResponse> response;
    connection->takeResponse(stub, response);
    if (handler->result) output = handler->output;
    return handler->result;
}
