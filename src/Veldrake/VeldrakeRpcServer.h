#pragma once

#include <memory>

#include "Rpc/RpcEndPoint.h"
#include "Utilities/Sync.h"

// The management RPC server, on RpcIp:RpcPort.
class VeldrakeRpcServer : public RpcServer {
public:
    static std::shared_ptr<VeldrakeRpcServer> getInstance();
    // Takes the address and port from the configuration and registers the
    // management methods; called once, by the agent's start.
    void init();
};

// The agent-sync RPC server, on BindIp:SyncPort.
class VeldrakeSyncRpcServer : public RpcServer {
public:
    static std::shared_ptr<VeldrakeSyncRpcServer> getInstance();
    void init();
};

// The client through which the sync jobs call the remote agents.
class VeldrakeSyncRpcClient : public RpcClient {
public:
    Utilities::SyncMutex mutex;
};

extern VeldrakeSyncRpcClient gVeldrakeSyncRpcClient;
