/*
 * This file tracks which enabled appliances have been sent a reset notification. A run snapshots
 * the appliance list and queues a VeldrakeResetNotificationJob for each enabled "ip:port" missing
 * from gApplianceConfigRegistry. It then replaces the registry with the enabled set, so an
 * appliance that is disabled or removed and later returns is reset again.
 * SendResetToEnabledAppliances resets every enabled appliance without reading or changing the
 * registry.
 */
#include "Veldrake/Appliance/ApplianceConfigChangedJob.h"

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Veldrake/Appliance/NotificationJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"

namespace {

std::vector<ApplianceInfo> Appliances() {
    std::vector<ApplianceInfo> entries;
    const std::uint32_t count = gVeldrakeConfig.getApplianceCount();
    for (std::uint32_t i = 0; i < count; ++i) {
        ApplianceInfo entry;
        if (gVeldrakeConfig.getApplianceAt(i, entry)) entries.push_back(std::move(entry));  // else the list became shorter
    }
    return entries;
}

}  // namespace

ApplianceConfigChangedJob::ApplianceConfigChangedJob(Plugin* plugin, std::uint32_t id)
    : PluginJob(plugin, id, "ApplianceConfigChangedJob", 1) {}

bool ApplianceConfigChangedJob::runImpl() {
    // The registry lock covers the whole compare-and-replace, so two runs cannot both treat one
    // address as new.
    Utilities::SyncLock lock(gApplianceConfigRegistry.mutex);
    const std::vector<ApplianceInfo> entries = Appliances();
    std::set<std::string> enabled;
    for (const ApplianceInfo& entry : entries) {
        if (entry.Disabled) continue;
        char key[256];
        std::snprintf(key, sizeof key, "%s:%u", entry.Ip.c_str(), unsigned(entry.Port));
        enabled.insert(key);
        if (gApplianceConfigRegistry.addresses.count(key) == 0)
            SubmitNewJob<VeldrakeResetNotificationJob>(plugin, &PluginHostInterface::addJob, entry.Ip);
    }
    gApplianceConfigRegistry.addresses = std::move(enabled);
    return true;
}

void SendResetToEnabledAppliances(Plugin* plugin) {
    for (const ApplianceInfo& entry : Appliances()) {
        if (!entry.Disabled)
            SubmitNewJob<VeldrakeResetNotificationJob>(plugin, &PluginHostInterface::addJob, entry.Ip);
    }
}
