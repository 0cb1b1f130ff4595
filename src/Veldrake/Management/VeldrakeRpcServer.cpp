/*
 * Sets up the management RPC server. It stores the upload folder (Uploads under the data folder),
 * copies the bind address and port from the configuration, then registers the method table in
 * order. getInstance hands out the process-wide shared pointer, and a listen failure goes to
 * TellRpcServerNotListening under the label "management".
 */
#include "Veldrake/Management/VeldrakeRpcServer.h"

#include <memory>

#include "Utilities/File.h"
#include "Utilities/System.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/ManagementMethodTable.h"
#include "Veldrake/VeldrakeLog.h"

extern std::shared_ptr<VeldrakeRpcServer> gVeldrakeRpcServer;

std::shared_ptr<VeldrakeRpcServer> VeldrakeRpcServer::getInstance() {
    return gVeldrakeRpcServer;
}

Utilities::DualString VeldrakeRpcServer::uploadFolder() {
    return Utilities::JoinPath(Utilities::GetDataFolder(), "Uploads");
}

bool VeldrakeRpcServer::removeStaleUploads(Utilities::SweepReport& report, Utilities::DualString& why) {
    return Utilities::SweepOwnFolder(uploadFolder(), report, why);
}

void VeldrakeRpcServer::init() {
    uploads.folder = uploadFolder();
    {
        // The lock is held only for the copy, so address and port come from one consistent
        // configuration state and registration runs unlocked.
        Utilities::SyncLock lock(gVeldrakeConfig);
        bindAddress = gVeldrakeConfig.RpcIp;
        port = gVeldrakeConfig.RpcPort;
    }
    RegisterManagementMethods(*this);
}

void VeldrakeRpcServer::listenFailed(std::uint32_t error) {
    TellRpcServerNotListening(*this, "management", error);
}
