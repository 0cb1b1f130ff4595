#pragma once

#include <cstdint>

#include "Plugin/PluginJob.h"

// Makes the management RPC server listen.
class VeldrakeRpcInitJob : public PluginJob {
public:
    explicit VeldrakeRpcInitJob(std::uint32_t id);
    bool runImpl() override;
};
