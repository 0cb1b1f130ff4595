/*
 * Binds the appliances' UDP port through the base init job. On success it queues the
 * configuration-changed jobs, the first cache refresh and scan, and the first statistics shifts. A
 * failed bind is retried by queuing a fresh job of the same kind with the retry count carried
 * forward. Once the count reaches kMaxRetries the job gives up, logs the failure and tells the
 * host the agent did not start.
 */
#include "Veldrake/VeldrakeInitJob.h"

#include <cstdint>
#include <cstdio>

#include "Plugin/PluginJob.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/DateTime.h"
#include "Utilities/DualString.h"
#include "Utilities/Log.h"
#include "Utilities/Socket.h"
#include "Utilities/Sync.h"
#include "Veldrake/Activity/UserActivityJobs.h"
#include "Veldrake/Appliance/ApplianceConfigChangedJob.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/ConfigChangedJobs.h"
#include "Veldrake/Table/StatisticsJobs.h"
#include "Veldrake/VeldrakeLog.h"

using Utilities::DualString;

// ---------------------------------------------------------------------------
// VeldrakeInitJob

VeldrakeInitJob::VeldrakeInitJob(Plugin* plugin, std::uint32_t id, const DualString& bindIp,
                                 std::uint16_t port, std::uint32_t retryCount)
    : SSOInitJob(plugin, id, bindIp, port), retryCount(retryCount) {}

VeldrakeInitJob::~VeldrakeInitJob() = default;

bool VeldrakeInitJob::runImpl() {
    // A failed bind queues nothing here; runImplAfter decides on the retry.
    if (!SSOInitJob::runImpl()) return false;
    using Host = PluginHostInterface;
    SubmitNewJob<ApplianceConfigChangedJob>(plugin, &Host::addJob);
    SubmitNewJob<DCConfigChangedJob>(plugin, &Host::addBlockingJob);
    SubmitNewJob<TerminalServerConfigChangedJob>(plugin, &Host::addBlockingJob);
    SubmitNewJob<eDirectoryConfigChangedJob>(plugin, &Host::addJob);
    SubmitNewJob<ExchangeConfigChangedJob>(plugin, &Host::addBlockingJob);
    // The first cache refresh waits 60. The scan waits one ScanUsersInterval, which is read under
    // the configuration lock because other threads may change it.
    SubmitNewJob<UserCacheRefreshJob>(plugin, &Host::addDelayJob, 60u);
    std::uint32_t scanInterval = 0;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        scanInterval = gVeldrakeConfig.ScanUsersInterval;
    }
    SubmitNewJob<UserCacheScanJob>(plugin, &Host::addDelayJob, scanInterval);
    const Utilities::DateTime now = Utilities::DateTime::LocalNow();
    // Both shifts are aligned to the local clock. At 14:30:15 the daily shift waits 34185 and the
    // hourly one waits 1785.
    SubmitNewJob<ShiftUserStatisticsJob>(plugin, &Host::addDelayJob, SecondsUntilMidnight(now));
    SubmitNewJob<ShiftUTMStatisticsJob>(plugin, &Host::addDelayJob, SecondsUntilNextHour(now));
    return true;
}

bool VeldrakeInitJob::runImplAfter(bool result) {
    if (result) return true;
    // retryCount counts the jobs queued before this one. Jobs with counts 0 through kMaxRetries
    // each try the bind, so the port is tried kMaxRetries + 1 times in all.
    if (retryCount >= kMaxRetries) {
        // Without the port no appliance can reach the agent; say so once.
        const DualString reason = Utilities::SocketErrorMessage(bindError);
        QLOG_ERROR(gAgentLog.load(), "Gave up binding ip(%s), port(%u) after %u retries, message(%s)",
                   bindIp.c_str(), unsigned(port), unsigned(retryCount), reason.c_str());
        TellHostNotStarted(HostOf(plugin), "Veldrake's appliance UDP port is not bound, ip(%s), port(%u), message(%s)",
                           bindIp.c_str(), unsigned(port), reason.c_str());
        // True ends this job normally; the failure has been logged and reported, and no successor
        // is queued.
        return true;
    }
    // The successor carries the incremented count, so the limit check above sees how many retries
    // came before it.
    ++retryCount;
    SubmitNewJob<VeldrakeInitJob>(plugin, &PluginHostInterface::addDelayJob, bindIp, port, retryCount);
    QLOG_DEBUG(gAgentLog.load(), "VeldrakeInitJob failed, retry(%u)", unsigned(retryCount));
    return true;
}

DualString VeldrakeInitJob::description() {
    char text[128];
    std::snprintf(text, sizeof text, "bindIp(%s), port(%u)", bindIp.c_str(), unsigned(port));
    return text;
}
