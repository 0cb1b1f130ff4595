#include "Veldrake/Management/VeldrakeRpcServer.h"

#include <algorithm>
#include <new>

#include "Utilities/Socket.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/ManagementMethodTable.h"
#include "Veldrake/Sync/VeldrakeSync.h"
#include "Veldrake/VeldrakeLog.h"
#include "Veldrake/VeldrakePlugin.h"

extern std::shared_ptr<VeldrakeRpcServer> gVeldrakeRpcServer;
extern std::shared_ptr<VeldrakeSyncRpcServer> gVeldrakeSyncRpcServer;

std::shared_ptr<VeldrakeRpcServer> VeldrakeRpcServer::getInstance() {
    return gVeldrakeRpcServer;
}

void VeldrakeRpcServer::init() {
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        bindAddress = gVeldrakeConfig.RpcIp;
        port = gVeldrakeConfig.RpcPort;
    }
    RegisterManagementMethods(*this);
}

namespace {

void TellServerNotListening(const RpcServer& server, const char* name, std::uint32_t error) {
    TellHostNotStarted(GetAgentHost(), "Veldrake's %s RPC server is not listening, ip(%s), port(%u), message(%s)",
                       name, server.bindAddress.c_str(), unsigned(server.port),
                       Utilities::SocketErrorMessage(error).c_str());
}

}  // namespace

void VeldrakeRpcServer::listenFailed(std::uint32_t error) {
    TellServerNotListening(*this, "management", error);
}

std::shared_ptr<VeldrakeSyncRpcServer> VeldrakeSyncRpcServer::getInstance() {
    return gVeldrakeSyncRpcServer;
}

void VeldrakeSyncRpcServer::init() {
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        bindAddress = gVeldrakeConfig.BindIp;
        port = gVeldrakeConfig.SyncPort;
    }
    // Agents exchange JSON only.
    uploads.accept = false;
    maxBody = kMaxSyncBody;
    maxConnectionsPerAddress = kMaxConnectionsPerAddress;
    closeUnlistedAfterReply = true;
    for (RpcMethod* method : {static_cast<RpcMethod*>(new (std::nothrow) VeldrakeSyncMethod),
                              static_cast<RpcMethod*>(new (std::nothrow) VeldrakeSyncPingMethod)}) {
        if (!addMethod(method)) delete method;  // registered by an earlier init
    }
}

std::size_t VeldrakeSyncRpcServer::maxBodyFor(const Utilities::DualString& peerIp) const {
    return isListed(peerIp) ? maxBody : std::min(maxBody, kMaxUnlistedBody);
}

void VeldrakeSyncRpcServer::listenFailed(std::uint32_t error) {
    TellServerNotListening(*this, "sync", error);
}

bool VeldrakeSyncRpcServer::isListed(const Utilities::DualString& peerIp) const {
    return IsRemoteAgentAddress(peerIp);
}
