#pragma once

#include <cstdint>

#include "Plugin/PluginJob.h"
#include "Veldrake/AddressRegistry.h"

// Sends the reset notification to every enabled appliance not seen before.
class ApplianceConfigChangedJob : public PluginJob {
public:
    ApplianceConfigChangedJob(Plugin* plugin, std::uint32_t id);
    bool runImpl() override;
};

// Sends the reset notification to every enabled appliance, as the start does:
// what the agent told them can no longer be relied on.
void SendResetToEnabledAppliances(Plugin* plugin);

// The enabled appliances already sent the reset notification.
extern AddressRegistry gApplianceConfigRegistry;
