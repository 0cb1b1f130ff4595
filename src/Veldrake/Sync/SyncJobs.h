#pragma once

#include <cstdint>

#include "Plugin/PluginJob.h"
#include "Veldrake/AddressRegistry.h"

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

// Reconciles the remote agents taken in hand with the configured ones.
class RemoteAgentConfigChangedJob : public PluginJob {
public:
    RemoteAgentConfigChangedJob(Plugin* plugin, std::uint32_t id);
    bool runImpl() override;
};

// The remote agents taken in hand, as "ip:port".
extern AddressRegistry gRemoteAgentConfigRegistry;
