/*
 * Checks a domain controller's group policy over WMI in two steps: it first asks for the remote OS
 * version, then runs the policy query for that major version. A failure at either step is logged
 * with the server's error and ends the job with false; only a policy query that succeeds gives
 * true and a debug line.
 */
#include "Veldrake/Sources/ValidateDCGroupPolicyJob.h"

#include "SSOCore/AgentLog.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Remote/Posix/WMIQueryImpl.h"

using Utilities::DualString;

ValidateDCGroupPolicyJob::ValidateDCGroupPolicyJob(Plugin* plugin, std::uint32_t id, const DualString& dcIp,
                                                   VeldrakeConfig& config)
    : PluginBlockingJob(plugin, id, "ValidateDCGroupPolicyJob", 2, 0), dcIp_(dcIp), config_(config) {}

ValidateDCGroupPolicyJob::~ValidateDCGroupPolicyJob() = default;

bool ValidateDCGroupPolicyJob::doWork() {
    // A controller no longer configured is asked without credentials.
    DCInfo info;
    config_.getDCByIp(dcIp_, info);

    int errorCode = 0;
    DualString errorText;
    WMIRemoteOSVersionQueryImpl version(info.UserName, info.Passwd, dcIp_);
    if (!version.execute(errorCode, errorText)) {
        QLOG_ERROR(gAgentLog.load(), "Could not get remote server's version, errCode(%u), errMsg(%s)",
                   static_cast<unsigned>(errorCode), errorText.c_str());
        return false;
    }
    const int majorVersion = version.getMajorVersion();
    // A major version of -1 comes with a version string that could not be read, and the policy
    // query needs that number, so the job stops here.
    if (majorVersion == -1) {
        QLOG_ERROR(gAgentLog.load(), "Invalid remote server's version string(%s)",
                   version.getVersion().c_str());
        return false;
    }

    // The major version from the first query is passed on, so the policy query depends on the
    // version step having succeeded.
    WMIValidateGroupPolicyQueryImpl policy(info.UserName, info.Passwd, dcIp_, majorVersion);
    if (!policy.execute(errorCode, errorText)) {
        QLOG_ERROR(gAgentLog.load(), "Group policy validation failed, serverIp(%s), %s", dcIp_.c_str(),
                   errorText.c_str());
        return false;
    }
    QLOG_DEBUG(gAgentLog.load(), "Group policy settings is correct");
    return true;
}
