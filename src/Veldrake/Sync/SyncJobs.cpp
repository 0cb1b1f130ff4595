/*
 * Starts the agent-sync machinery and keeps its incremental loop alive. The init job submits three
 * jobs: the RPC server's init, the lifelong incremental sync as a blocking job, and a first
 * reconciliation of the configured remote agents. The incremental job runs RunIncrementalSync and,
 * when it finishes for any reason, submits a fresh copy of itself unless the change list's stop
 * flag is set.
 */
#include "Veldrake/Sync/SyncJobs.h"

#include <cstdint>
#include <memory>

#include "Plugin/PluginJob.h"
#include "Rpc/RpcJobs.h"
#include "Veldrake/Sync/SyncRpc.h"
#include "Veldrake/Sync/VeldrakeSync.h"
#include "Veldrake/Table/UserInfoChangingList.h"
#include "Veldrake/VeldrakeHost.h"

// ---------------------------------------------------------------------------
// Agent synchronisation

VeldrakeSyncInitJob::VeldrakeSyncInitJob(std::uint32_t id)
    : PluginJob(gPlugin.load(), id, "VeldrakeSyncInitJob", 1) {}

bool VeldrakeSyncInitJob::runImpl() {
    // The server is handed over as a shared pointer to the same global instance getInstance
    // returns.
    SubmitNewJob<RpcInitJob>(plugin, &PluginHostInterface::addJob,
                             std::shared_ptr<RpcServer>(VeldrakeSyncRpcServer::getInstance()));
    SubmitNewJob<VeldrakeIncrSyncJob>(plugin, &PluginHostInterface::addBlockingJob);
    SubmitNewJob<RemoteAgentConfigChangedJob>(plugin, &PluginHostInterface::addJob);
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
    // The result is ignored: a normal end and an exception both lead here, and only the stop flag
    // ends the chain.
    if (!gUserInfoChangingList.stopFlag) SubmitNewJob<VeldrakeIncrSyncJob>(plugin, &PluginHostInterface::addBlockingJob);
    return true;
}

RemoteAgentConfigChangedJob::RemoteAgentConfigChangedJob(Plugin* plugin, std::uint32_t id)
    : PluginJob(plugin, id, "RemoteAgentConfigChangedJob", 2) {}
bool RemoteAgentConfigChangedJob::runImpl() {
    ReconcileRemoteAgents(plugin);
    return true;
}
