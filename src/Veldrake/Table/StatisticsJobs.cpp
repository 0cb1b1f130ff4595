#include "Veldrake/Table/StatisticsJobs.h"

#include <cstdint>

#include "Plugin/PluginJob.h"
#include "Rpc/RpcJobs.h"
#include "Utilities/DateTime.h"
#include "Veldrake/Appliance/SSONotificationHandlers.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Sources/ServerPollingJobs.h"
#include "Veldrake/SubmitJob.h"
#include "Veldrake/Sync/VeldrakeSync.h"
#include "Veldrake/Table/SSOStatistics.h"
#include "Veldrake/VeldrakePlugin.h"

std::uint32_t SecondsUntilMidnight(const Utilities::DateTime& now) {
    return 86400u - now.hour * 3600u - now.minute * 60u - now.second;
}

std::uint32_t SecondsUntilNextHour(const Utilities::DateTime& now) {
    return 3600u - now.minute * 60u - now.second;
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
