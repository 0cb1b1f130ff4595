/*
 * Sets up the agent-sync RPC server and client. The server takes its address and port from the
 * configuration under its lock at init, caps body size and connections per address, and registers
 * the sync and ping methods; callers that are configured remote agents get the full body size,
 * others at most 4096 bytes. The client's releaseCalls cuts short every open call for the stop.
 */
#include "Veldrake/Sync/SyncRpc.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sync/VeldrakeSync.h"
#include "Veldrake/VeldrakeLog.h"

extern std::shared_ptr<VeldrakeSyncRpcServer> gVeldrakeSyncRpcServer;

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
    // A method that addMethod refuses is deleted here, so each name keeps the instance registered
    // first.
    for (RpcMethod* method : {static_cast<RpcMethod*>(new (std::nothrow) VeldrakeSyncMethod),
                              static_cast<RpcMethod*>(new (std::nothrow) VeldrakeSyncPingMethod)}) {
        if (!addMethod(method)) delete method;  // registered by an earlier init
    }
}

std::size_t VeldrakeSyncRpcServer::maxBodyFor(const Utilities::DualString& peerIp) const {
    // Example: a listed agent may send 4 MiB; any other caller min(4 MiB, 4096) = 4096 bytes.
    return isListed(peerIp) ? maxBody : std::min(maxBody, kMaxUnlistedBody);
}

void VeldrakeSyncRpcServer::listenFailed(std::uint32_t error) {
    TellRpcServerNotListening(*this, "sync", error);
}

bool VeldrakeSyncRpcServer::isListed(const Utilities::DualString& peerIp) const {
    return IsRemoteAgentAddress(peerIp);
}

void VeldrakeSyncRpcClient::releaseCalls() {
    // First, so a call whose connection opens after the ends below waits no longer.
    setTimeouts(1, 1);
    std::vector<std::shared_ptr<RpcConnection>> open;
    {
        Utilities::SyncLock lock(this);
        // The connections are copied under the client's lock and ended after it is released, so
        // end() runs without that lock held.
        open = connections;
    }
    for (const std::shared_ptr<RpcConnection>& connection : open) connection->end();
}
