/*
 * Keeps the statistics shifts running: each job shifts gSSOStatistics and then submits a new job
 * of its own kind, delayed until the next local midnight (user statistics) or the next hour
 * (appliance statistics).
 */
#include "Veldrake/Table/StatisticsJobs.h"

#include <cstdint>

#include "Plugin/PluginJob.h"
#include "Utilities/DateTime.h"
#include "Veldrake/Table/SSOStatistics.h"

// At 23:59:30, 86400 - 82800 - 3540 - 30 = 30 seconds; at exactly midnight it gives a full 86400.
std::uint32_t SecondsUntilMidnight(const Utilities::DateTime& now) {
    return 86400u - now.hour * 3600u - now.minute * 60u - now.second;
}

// At 10:15:20, 3600 - 900 - 20 = 2680 seconds.
std::uint32_t SecondsUntilNextHour(const Utilities::DateTime& now) {
    return 3600u - now.minute * 60u - now.second;
}

// ---------------------------------------------------------------------------
// Statistics shifts

ShiftUserStatisticsJob::ShiftUserStatisticsJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay)
    : PluginDelayJob(plugin, id, "ShiftUserStatisticsJob", 2, delay) {}

bool ShiftUserStatisticsJob::runImpl() {
    gSSOStatistics.shiftUserStatistics();
    // The delay is taken from the local time after the shift, so the next run lands on the coming
    // midnight.
    SubmitNewJob<ShiftUserStatisticsJob>(plugin, &PluginHostInterface::addDelayJob,
                                         SecondsUntilMidnight(Utilities::DateTime::LocalNow()));
    return true;
}

ShiftUTMStatisticsJob::ShiftUTMStatisticsJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay)
    : PluginDelayJob(plugin, id, "ShiftUTMStatisticsJob", 2, delay) {}

bool ShiftUTMStatisticsJob::runImpl() {
    gSSOStatistics.shiftUTMStatistics();
    SubmitNewJob<ShiftUTMStatisticsJob>(plugin, &PluginHostInterface::addDelayJob,
                                        SecondsUntilNextHour(Utilities::DateTime::LocalNow()));
    return true;
}
