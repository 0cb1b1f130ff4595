#pragma once

#include <cstdint>

#include "Utilities/DualString.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"

// Binds the appliances' UDP port, then submits the configuration-changed,
// cache and statistics-shift jobs. A failed bind is tried again one second
// later by a new job, at most five times.
class VeldrakeInitJob : public SSOInitJob {
public:
    static constexpr std::uint32_t kMaxRetries = 5;

    VeldrakeInitJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& bindIp, std::uint16_t port,
                    std::uint32_t retryCount = 0);
    ~VeldrakeInitJob() override;

    bool runImpl() override;
    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;

    std::uint32_t retryCount;
};
