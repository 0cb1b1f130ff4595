/*
 * Queues the RPC server's init job on the plugin host when this job runs, handing it the
 * management server singleton.
 */
#include "Veldrake/Management/VeldrakeRpcInitJob.h"

#include <cstdint>
#include <memory>

#include "Plugin/PluginJob.h"
#include "Rpc/RpcJobs.h"
#include "Veldrake/Management/VeldrakeRpcServer.h"
#include "Veldrake/VeldrakeHost.h"

VeldrakeRpcInitJob::VeldrakeRpcInitJob(std::uint32_t id)
    : PluginJob(gPlugin.load(), id, "VeldrakeRpcInitJob", 1) {}

bool VeldrakeRpcInitJob::runImpl() {
    SubmitNewJob<RpcInitJob>(plugin, &PluginHostInterface::addJob,
                             std::shared_ptr<RpcServer>(VeldrakeRpcServer::getInstance()));
    return true;
}
