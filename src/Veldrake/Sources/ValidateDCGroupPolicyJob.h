#pragma once

#include "Plugin/PluginJob.h"
#include "Utilities/DualString.h"

class VeldrakeConfig;

// Checks once that a domain controller's Default Domain Policy audits what
// the agent reads from its Security log, and says so in the agent log. Queued
// after a domain controller is added or changed; nothing depends on it.
class ValidateDCGroupPolicyJob : public PluginBlockingJob {
public:
    ValidateDCGroupPolicyJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& dcIp,
                             VeldrakeConfig& config);
    ~ValidateDCGroupPolicyJob() override;

    // True when the policy is right.
    bool doWork() override;

private:
    Utilities::DualString dcIp_;
    VeldrakeConfig& config_;
};
