#pragma once

#include <cstdint>

#include "Plugin/PluginJob.h"
#include "Utilities/DateTime.h"

// Delays of the statistics shifts, in whole seconds from the local time given:
// to the next local midnight and to the next full hour.
std::uint32_t SecondsUntilMidnight(const Utilities::DateTime& now);
std::uint32_t SecondsUntilNextHour(const Utilities::DateTime& now);

// Daily shift of the per-user and per-IP statistics, at local midnight.
class ShiftUserStatisticsJob : public PluginDelayJob {
public:
    ShiftUserStatisticsJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay);
    bool runImpl() override;
};

// Hourly shift of the per-appliance statistics, at the full hour.
class ShiftUTMStatisticsJob : public PluginDelayJob {
public:
    ShiftUTMStatisticsJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay);
    bool runImpl() override;
};
