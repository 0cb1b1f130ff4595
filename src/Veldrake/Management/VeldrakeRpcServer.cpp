#include "Veldrake/Management/VeldrakeRpcServer.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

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

int VeldrakeRpcServer::removeStaleUploads() {
    namespace fs = std::filesystem;
    const fs::path folder = uploadFolder().str();
    std::error_code error;
    fs::create_directories(folder, error);
    fs::permissions(folder, fs::perms::owner_all, error);
    std::vector<Utilities::DualString> names;
    if (!Utilities::ListFolder(uploadFolder(), names)) return 0;
    int removed = 0;
    for (const Utilities::DualString& name : names) {
        const fs::path path = folder / name.str();
        if (fs::is_regular_file(fs::symlink_status(path, error)) && fs::remove(path, error)) ++removed;
    }
    return removed;
}

void VeldrakeRpcServer::init() {
    uploads.folder = uploadFolder();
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
