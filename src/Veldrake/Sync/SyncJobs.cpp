#include "Veldrake/Sync/SyncJobs.h"

#include <cstdint>
#include <memory>

#include "Plugin/PluginJob.h"
#include "Rpc/RpcJobs.h"
#include "Veldrake/Appliance/SSONotificationHandlers.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Management/VeldrakeRpcServer.h"
#include "Veldrake/Sources/ConfigChangedJobs.h"
#include "Veldrake/Sources/ServerPollingJobs.h"
#include "Veldrake/SubmitJob.h"
#include "Veldrake/Sync/VeldrakeSync.h"
#include "Veldrake/Table/UserInfoChangingList.h"
#include "Veldrake/VeldrakePlugin.h"

// ---------------------------------------------------------------------------
// Agent synchronisation

VeldrakeSyncInitJob::VeldrakeSyncInitJob(std::uint32_t id)
    : PluginJob(gPlugin.load(), id, "VeldrakeSyncInitJob", 1) {}

bool VeldrakeSyncInitJob::runImpl() {
    Submit<RpcInitJob>(plugin, &PluginHostInterface::addJob,
                       std::shared_ptr<RpcServer>(VeldrakeSyncRpcServer::getInstance()));
    Submit<VeldrakeIncrSyncJob>(plugin, &PluginHostInterface::addBlockingJob);
    Submit<RemoteAgentConfigChangedJob>(plugin, &PluginHostInterface::addJob);
    return true;
}

VeldrakeIncrSyncJob::VeldrakeIncrSyncJob(Plugin* plugin, std::uint32_t id)
    : PluginBlockingJob(plugin, id, "VeldrakeIncrSyncJob", 1, 0) {
    lifelong = true;  // ends only at the stop
}
bool VeldrakeIncrSyncJob::doWork() {
    return RunIncrementalSync(plugin);
}
// Ends only at the stop; after an exception a fresh job takes over.
bool VeldrakeIncrSyncJob::runImplAfter(bool) {
    if (!gUserInfoChangingList.stopFlag) Submit<VeldrakeIncrSyncJob>(plugin, &PluginHostInterface::addBlockingJob);
    return true;
}
