#pragma once

#include <cstdint>

#include "Plugin/PluginJob.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"

// ---------------------------------------------------------------------------
// Agent synchronisation

// Makes the sync RPC server listen and starts the incremental sync.
class VeldrakeSyncInitJob : public PluginJob {
public:
    explicit VeldrakeSyncInitJob(std::uint32_t id);
    bool runImpl() override;
};

// Sends the change list's items to the remote agents.
class VeldrakeIncrSyncJob : public PluginBlockingJob {
public:
    VeldrakeIncrSyncJob(Plugin* plugin, std::uint32_t id);
    bool doWork() override;
    bool runImplAfter(bool result) override;
};
