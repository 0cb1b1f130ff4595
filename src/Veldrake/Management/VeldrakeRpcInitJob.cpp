#include "Veldrake/Management/VeldrakeRpcInitJob.h"

#include <cstdint>
#include <memory>

#include "Plugin/PluginJob.h"
#include "Rpc/RpcJobs.h"
#include "Veldrake/Appliance/SSONotificationHandlers.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Management/VeldrakeRpcServer.h"
#include "Veldrake/Sources/ServerPollingJobs.h"
#include "Veldrake/SubmitJob.h"
#include "Veldrake/Sync/VeldrakeSync.h"
#include "Veldrake/VeldrakePlugin.h"

VeldrakeRpcInitJob::VeldrakeRpcInitJob(std::uint32_t id)
    : PluginJob(gPlugin.load(), id, "VeldrakeRpcInitJob", 1) {}

bool VeldrakeRpcInitJob::runImpl() {
    Submit<RpcInitJob>(plugin, &PluginHostInterface::addJob,
                       std::shared_ptr<RpcServer>(VeldrakeRpcServer::getInstance()));
    return true;
}
