#pragma once

#include <cstdint>
#include <memory>

#include "Rpc/RpcEndPoint.h"

// The management RPC server, on RpcIp:RpcPort.
class VeldrakeRpcServer : public RpcServer {
public:
    static std::shared_ptr<VeldrakeRpcServer> getInstance();
    // Takes the address and port from the configuration and registers the
    // management methods; called once, by the agent's start.
    void init();
    // Tells the host, which shows it on a terminal.
    void listenFailed(std::uint32_t error) override;
};
