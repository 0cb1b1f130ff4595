#include "Veldrake/Management/VeldrakeRpcServer.h"

#include <memory>

#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/ManagementMethodTable.h"
#include "Veldrake/VeldrakeLog.h"

extern std::shared_ptr<VeldrakeRpcServer> gVeldrakeRpcServer;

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

void VeldrakeRpcServer::listenFailed(std::uint32_t error) {
    TellRpcServerNotListening(*this, "management", error);
}
