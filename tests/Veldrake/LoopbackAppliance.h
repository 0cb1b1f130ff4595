#pragma once

#include <cstdint>
#include <vector>

#include "Veldrake/Config/VeldrakeConfig.h"

// 127.0.0.1 configured as an appliance with this key (and the protocol
// version it has negotiated) while it lives: the receiving job queues only
// appliances' datagrams.
class LoopbackAppliance {
public:
    static constexpr const char* kKey = "0123456789ABCDEF";

    explicit LoopbackAppliance(std::uint32_t protocolVersion = 1) {
        Utilities::SyncLock lock(gVeldrakeConfig);
        previous_ = gVeldrakeConfig.Appliances;
        ApplianceInfo appliance;
        appliance.Ip = "127.0.0.1";
        appliance.Port = 2258;
        appliance.SharedKey = kKey;
        appliance.ProtocolVersion = protocolVersion;
        gVeldrakeConfig.addAppliance(appliance);
    }
    ~LoopbackAppliance() {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.Appliances = previous_;
    }
    LoopbackAppliance(const LoopbackAppliance&) = delete;
    LoopbackAppliance& operator=(const LoopbackAppliance&) = delete;

private:
    std::vector<ApplianceInfo> previous_;
};
