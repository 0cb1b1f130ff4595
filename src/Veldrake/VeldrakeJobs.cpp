#include "Veldrake/VeldrakeJobs.h"

#include <cstdio>
#include <new>

#include "Rpc/RpcJobs.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/Log.h"
#include "Veldrake/SSOStatistics.h"
#include "Veldrake/VeldrakeConfig.h"
#include "Veldrake/VeldrakePlugin.h"
#include "Veldrake/VeldrakeRpcServer.h"

using Utilities::DualString;

namespace {

PluginHostInterface* HostOf(const Plugin* plugin) {
    return plugin != nullptr ? plugin->getHostInterface() : nullptr;
}

// Builds the job with a fresh job id and hands it to the host.
template <typename Job, typename... Args>
bool Submit(Plugin* plugin, bool (PluginHostInterface::*add)(PluginJob*), Args&&... args) {
    PluginHostInterface* host = HostOf(plugin);
    if (host == nullptr) return false;
    return SubmitJob(host, add,
                     new (std::nothrow) Job(plugin, host->nextJobId(), std::forward<Args>(args)...));
}

}  // namespace

std::uint32_t SecondsUntilMidnight(const Utilities::DateTime& now) {
    return 86400u - now.hour * 3600u - now.minute * 60u - now.second;
}

std::uint32_t SecondsUntilNextHour(const Utilities::DateTime& now) {
    return 3600u - now.minute * 60u - now.second;
}

// ---------------------------------------------------------------------------
// VeldrakeInitJob

VeldrakeInitJob::VeldrakeInitJob(Plugin* plugin, std::uint32_t id, const DualString& bindIp,
                                 std::uint16_t port, std::uint32_t retryCount)
    : SSOInitJob(plugin, id, bindIp, port), retryCount(retryCount) {}

VeldrakeInitJob::~VeldrakeInitJob() = default;

bool VeldrakeInitJob::runImpl() {
    if (!SSOInitJob::runImpl()) return false;
    using Host = PluginHostInterface;
    Submit<ApplianceConfigChangedJob>(plugin, &Host::addJob);
    Submit<DCConfigChangedJob>(plugin, &Host::addBlockingJob);
    Submit<TerminalServerConfigChangedJob>(plugin, &Host::addBlockingJob);
    Submit<eDirectoryConfigChangedJob>(plugin, &Host::addJob);
    Submit<ExchangeConfigChangedJob>(plugin, &Host::addBlockingJob);
    Submit<UserCacheRefreshJob>(plugin, &Host::addDelayJob, 60u);
    std::uint32_t scanInterval = 0;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        scanInterval = gVeldrakeConfig.ScanUsersInterval;
    }
    Submit<UserCacheScanJob>(plugin, &Host::addDelayJob, scanInterval);
    const Utilities::DateTime now = Utilities::DateTime::LocalNow();
    Submit<ShiftUserStatisticsJob>(plugin, &Host::addDelayJob, SecondsUntilMidnight(now));
    Submit<ShiftUTMStatisticsJob>(plugin, &Host::addDelayJob, SecondsUntilNextHour(now));
    return true;
}

bool VeldrakeInitJob::runImplAfter(bool result) {
    if (result) return true;
    if (retryCount >= kMaxRetries) {
        // Without the port no appliance can reach the agent; say so once.
        QLOG_ERROR(gAgentLog.load(), "Gave up binding ip(%s), port(%u) after %u retries", bindIp.c_str(),
                   unsigned(port), unsigned(retryCount));
        return true;
    }
    ++retryCount;
    Submit<VeldrakeInitJob>(plugin, &PluginHostInterface::addDelayJob, bindIp, port, retryCount);
    QLOG_DEBUG(gAgentLog.load(), "VeldrakeInitJob failed, retry(%u)", unsigned(retryCount));
    return true;
}

DualString VeldrakeInitJob::description() {
    char text[128];
    std::snprintf(text, sizeof text, "bindIp(%s), port(%u)", bindIp.c_str(), unsigned(port));
    return text;
}

// ---------------------------------------------------------------------------
// Statistics shifts

ShiftUserStatisticsJob::ShiftUserStatisticsJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay)
    : PluginDelayJob(plugin, id, "ShiftUserStatisticsJob", 2, delay) {}

bool ShiftUserStatisticsJob::runImpl() {
    gSSOStatistics.shiftUserStatistics();
    Submit<ShiftUserStatisticsJob>(plugin, &PluginHostInterface::addDelayJob,
                                   SecondsUntilMidnight(Utilities::DateTime::LocalNow()));
    return true;
}

ShiftUTMStatisticsJob::ShiftUTMStatisticsJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay)
    : PluginDelayJob(plugin, id, "ShiftUTMStatisticsJob", 2, delay) {}

bool ShiftUTMStatisticsJob::runImpl() {
    gSSOStatistics.shiftUTMStatistics();
    Submit<ShiftUTMStatisticsJob>(plugin, &PluginHostInterface::addDelayJob,
                                  SecondsUntilNextHour(Utilities::DateTime::LocalNow()));
    return true;
}

// ---------------------------------------------------------------------------
// Jobs whose work comes with their subsystems

DCConfigChangedJob::DCConfigChangedJob(Plugin* plugin, std::uint32_t id)
    : PluginBlockingJob(plugin, id, "DCConfigChangedJob", 1, 0) {}
bool DCConfigChangedJob::doWork() {
    return true;
}

TerminalServerConfigChangedJob::TerminalServerConfigChangedJob(Plugin* plugin, std::uint32_t id)
    : PluginBlockingJob(plugin, id, "TerminalServerConfigChangedJob", 1, 0) {}
bool TerminalServerConfigChangedJob::doWork() {
    return true;
}

ExchangeConfigChangedJob::ExchangeConfigChangedJob(Plugin* plugin, std::uint32_t id)
    : PluginBlockingJob(plugin, id, "ExchangeConfigChangedJob", 1, 0) {}
bool ExchangeConfigChangedJob::doWork() {
    return true;
}

ApplianceConfigChangedJob::ApplianceConfigChangedJob(Plugin* plugin, std::uint32_t id)
    : PluginJob(plugin, id, "ApplianceConfigChangedJob", 1) {}
bool ApplianceConfigChangedJob::runImpl() {
    return true;
}

eDirectoryConfigChangedJob::eDirectoryConfigChangedJob(Plugin* plugin, std::uint32_t id)
    : PluginJob(plugin, id, "eDirectoryConfigChangedJob", 1) {}
bool eDirectoryConfigChangedJob::runImpl() {
    return true;
}

RemoteAgentConfigChangedJob::RemoteAgentConfigChangedJob(Plugin* plugin, std::uint32_t id)
    : PluginJob(plugin, id, "RemoteAgentConfigChangedJob", 2) {}
bool RemoteAgentConfigChangedJob::runImpl() {
    return true;
}

StaticCsvFilePollingJob::StaticCsvFilePollingJob(Plugin* plugin, std::uint32_t id, const DualString& path)
    : PluginDelayJob(plugin, id, "StaticCsvFilePollingJob", 2, 60), path(path) {}
bool StaticCsvFilePollingJob::runImpl() {
    Submit<StaticCsvFilePollingJob>(plugin, &PluginHostInterface::addDelayJob, path);
    return true;
}

UserCacheRefreshJob::UserCacheRefreshJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay)
    : PluginDelayJob(plugin, id, "UserCacheRefreshJob", 2, delay) {}
bool UserCacheRefreshJob::runImpl() {
    return true;
}
bool UserCacheRefreshJob::runImplAfter(bool) {
    Submit<UserCacheRefreshJob>(plugin, &PluginHostInterface::addDelayJob, delay);
    return true;
}

UserCacheScanJob::UserCacheScanJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay)
    : PluginDelayJob(plugin, id, "UserCacheScanJob", 2, delay) {}
bool UserCacheScanJob::runImpl() {
    return true;
}
bool UserCacheScanJob::runImplAfter(bool) {
    std::uint32_t interval = 0;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        interval = gVeldrakeConfig.ScanUsersInterval;
    }
    Submit<UserCacheScanJob>(plugin, &PluginHostInterface::addDelayJob, interval);
    return true;
}

InstallationInfoSendingJob::InstallationInfoSendingJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay)
    : PluginBlockingJob(plugin, id, "InstallationInfoSendingJob", 2, delay) {}
bool InstallationInfoSendingJob::doWork() {
    return true;
}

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
    : PluginBlockingJob(plugin, id, "VeldrakeIncrSyncJob", 1, 0) {}
bool VeldrakeIncrSyncJob::doWork() {
    return true;
}

VeldrakeRpcInitJob::VeldrakeRpcInitJob(std::uint32_t id)
    : PluginJob(gPlugin.load(), id, "VeldrakeRpcInitJob", 1) {}

bool VeldrakeRpcInitJob::runImpl() {
    Submit<RpcInitJob>(plugin, &PluginHostInterface::addJob,
                       std::shared_ptr<RpcServer>(VeldrakeRpcServer::getInstance()));
    return true;
}
