#include "Rpc/RpcJobs.h"

#include <cstdio>

#include "Utilities/Log.h"

using Utilities::DualString;

namespace {

PluginHostInterface* HostOf(Plugin* plugin) {
    return plugin != nullptr ? plugin->getHostInterface() : nullptr;
}

SocketEventEntry Entry(Utilities::SocketHandle socket, std::uint32_t interest) {
    SocketEventEntry entry;
    entry.socket = static_cast<std::uint32_t>(socket);
    entry.interest = interest;
    return entry;
}

// The host owns a job only once it took it.
bool Submit(PluginJob* job, bool (PluginHostInterface::*add)(PluginJob*)) {
    PluginHostInterface* host = HostOf(job->plugin);
    if (host != nullptr && (host->*add)(job)) return true;
    delete job;
    return false;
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
        ULOG_ERROR("Failed to start rpc server");
        return false;
    }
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

// The common body of both sending jobs: stay registered while the socket is
// full, leave once everything went out or the send failed.
bool FinishSending(RpcConnection& connection) {
    std::uint32_t code = 0;
    return !connection.send(code) && RpcConnection::IsWouldBlock(code);
}

}  // namespace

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
    if (target->getListenSocket() == nullptr || !target->accept(socket)) {
        ULOG_ERROR("Failed to accept socket");
        return false;
    }
    auto connection = std::make_shared<RpcConnection>(std::move(socket));
    connection->setUploads(target->uploads);
    target->addConnection(connection);
    return Submit(new RpcRequestReceivingJob(plugin, NextJobId(plugin), target, connection),
                  &PluginHostInterface::addIOJob);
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
    // Nothing reads this connection any more, whatever ended the job.
    connection->end();
    if (const std::shared_ptr<RpcServer> target = server.lock()) target->purgeConnections();
}

bool RpcRequestReceivingJob::runImpl() {
    std::uint32_t code = 0;
    connection->receive(code);
    if (!RpcConnection::IsWouldBlock(code)) return removeSelf();
    std::unique_ptr<RpcRequest> request;
    while (connection->nextRequest(request)) {
        Submit(new RpcRequestProcessingJob(plugin, NextJobId(plugin), server.lock(), connection,
                                           std::move(request)),
               &PluginHostInterface::addJob);
    }
    if (connection->hasInvalidFrame()) {
        ULOG_ERROR("Invalid rpc request from %s", RpcLogSafe(connection->getPeerIp().str()).c_str());
        return removeSelf();
    }
    return true;
}

// ---- RpcRequestProcessingJob

RpcRequestProcessingJob::RpcRequestProcessingJob(Plugin* plugin, std::uint32_t id,
                                                 const std::shared_ptr<RpcServer>& server,
                                                 const std::shared_ptr<RpcConnection>& connection,
                                                 std::unique_ptr<RpcRequest> request)
    : PluginJob(plugin, id, "RpcRequestProcessingJob", 0),
      server(server),
      connection(connection),
      request(std::move(request)) {}

RpcRequestProcessingJob::~RpcRequestProcessingJob() {
    if (request) request->removeStoredFiles();
}

bool RpcRequestProcessingJob::runImpl() {
    const std::shared_ptr<RpcServer> target = server.lock();
    if (!target || !request) return false;

    RpcResponse response;
    response.Stub = request->Stub;
    response.MethodName = request->MethodName;
    Utilities::JsonValue input = request->MethodInput;
    RpcMethod* method = target->findMethod(request->MethodName);
    if (method != nullptr) {
        ULOG_DEBUG("%s(%d) rpc method starts", method->name.c_str(), static_cast<int>(request->Stub));
        RpcCallContext context;
        context.peerIp = connection->getPeerIp();
        // The method takes the stored files it keeps; the others go when it ends.
        context.storedFiles = std::move(request->StoredFiles);
        request->StoredFiles.clear();
        response.Result = method->execute(input, response.MethodOutput, context);
        request->StoredFiles = std::move(context.storedFiles);
        request->removeStoredFiles();
        response.Message = context.message;
        // A failed file method has no file to send; its reply says why.
        response.isFile = method->isFile && response.Result;
        ULOG_DEBUG("%s(%d) rpc method ends", method->name.c_str(), static_cast<int>(request->Stub));
    } else {
        response.Message = "Could not find the rpc method";
        ULOG_ERROR("Could not find %s rpc method", RpcLogSafe(request->MethodName.str()).c_str());
        request->removeStoredFiles();
    }

    if (!connection->writeResponse(&response)) return false;
    std::uint32_t code = 0;
    if (!connection->send(code) && !RpcConnection::IsWouldBlock(code)) return false;
    return Submit(new RpcResponseSendingJob(plugin, NextJobId(plugin), target, connection),
                  &PluginHostInterface::addIOJob);
}

// ---- Sending jobs

RpcResponseSendingJob::RpcResponseSendingJob(Plugin* plugin, std::uint32_t id,
                                             const std::shared_ptr<RpcServer>& server,
                                             const std::shared_ptr<RpcConnection>& connection)
    : RpcIOJob(plugin, id, "RpcResponseSendingJob", 1, connection->getHandle(),
               SocketEventEntry::kInterestWrite),
      server(server),
      connection(connection) {}

bool RpcResponseSendingJob::runImpl() {
    return FinishSending(*connection) || removeSelf();
}

RpcRequestSendingJob::RpcRequestSendingJob(Plugin* plugin, std::uint32_t id,
                                           const std::shared_ptr<RpcConnection>& connection)
    : RpcIOJob(plugin, id, "RpcRequestSendingJob", 1, connection->getHandle(),
               SocketEventEntry::kInterestWrite),
      connection(connection) {}

bool RpcRequestSendingJob::runImpl() {
    return FinishSending(*connection) || removeSelf();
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
    if (!RpcConnection::IsWouldBlock(code)) {
        connection->end();
        return removeSelf();
    }
    std::unique_ptr<RpcResponse> response;
    while (connection->nextResponse(response)) connection->deliver(std::move(response));
    if (connection->hasInvalidFrame()) {
        ULOG_ERROR("Invalid rpc response from %s", RpcLogSafe(connection->getPeerIp().str()).c_str());
        connection->end();
        return removeSelf();
    }
    return true;
}
