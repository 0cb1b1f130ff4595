/*
 * Tests a job that checks a domain controller's audit group policy over WMI against a fake host
 * written into fixtures_. Each test writes a FakeHost, runs the job on kWmiHost through runJob,
 * and checks the result and the agent log's last line. The fixture registers the controller's
 * account in config_, so the job connects as that account; once the controller is removed from
 * config_, the job connects as the service instead.
 */
#include <gtest/gtest.h>

#include <string>

#include "../WmiFixture.h"
#include "Veldrake/Sources/ValidateDCGroupPolicyJob.h"

namespace {

constexpr const char* kGpo = "{31B2F340-016D-11D2-945F-00C04FB984F9}";

// A domain controller that lets in only its configured account.
FakeHost Controller(const char* version) {
    FakeHost host(kWmiHost);
    host.serviceIdentity(false).wmiAccount("CORP\\admin", "secret").osVersion(version);
    host.gpo(kGpo, "Default Domain Policy");
    // Each of the four categories is audited for success only, which is what lets the "policy
    // right" case pass.
    for (const char* category :
         {"AuditAccountLogon", "AuditDSAccess", "AuditLogonEvents", "AuditObjectAccess"})
        host.auditPolicy(category, kGpo, true, false);
    return host;
}

class ValidateDCGroupPolicyJobTest : public WmiTest {
protected:
    ValidateDCGroupPolicyJobTest() {
        DCInfo dc;
        dc.Ip = kWmiHost;
        dc.UserName = "CORP\\admin";
        dc.Passwd = "secret";
        // Same account that Controller lets in. Without it, the job asks as the service, which
        // serviceIdentity(false) refuses, as the second half of
        // PolicyFailureNamesTheServerAndTheTexts shows.
        config_.addDC(dc);
    }

    // The job's name, priority 2 and zero delay are checked on every run before its result is
    // returned.
    bool runJob(const char* address = kWmiHost) {
        ValidateDCGroupPolicyJob job(nullptr, 7, address, config_);
        EXPECT_EQ("ValidateDCGroupPolicyJob", job.name.str());
        EXPECT_EQ(2u, job.priority);
        EXPECT_EQ(0u, job.delay);
        return job.run();
    }
};

TEST_F(ValidateDCGroupPolicyJobTest, OneLinePerOutcome) {
    struct Case {
        const char* name;
        const char* version;  // null: no host file
        bool ok;
        std::string line;
    };
    const Case cases[] = {
        {"unreachable", nullptr, false,
         "Could not get remote server's version, errCode(53), errMsg(The network path was not found)"},
        {"version without a dot", "6", false, "Invalid remote server's version string(6)"},
        {"policy right", "10.0.17763", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no host file, the connection fails as a missing network path (errCode 53).
        if (c.version != nullptr) Controller(c.version).writeTo(fixtures_);
        const size_t before = agentLog_.messages().size();
        EXPECT_EQ(c.ok, runJob());
        const auto messages = agentLog_.messages();
        if (c.ok) {
            // A passing run logs nothing at the default level; a failing one adds exactly one
            // line.
            EXPECT_EQ(before, messages.size()) << "debug records are off";
        } else {
            ASSERT_EQ(before + 1, messages.size());
            EXPECT_EQ(c.line, messages.back());
        }
    }
}

TEST_F(ValidateDCGroupPolicyJobTest, PolicyFailureNamesTheServerAndTheTexts) {
    FakeHost(kWmiHost)
        .serviceIdentity(false)
        .wmiAccount("CORP\\admin", "secret")
        .osVersion("5.2.3790")
        .gpo(kGpo, "Default Domain Policy")
        .auditPolicy("AuditDSAccess", kGpo, false, true)
        .writeTo(fixtures_);
    EXPECT_FALSE(runJob());
    // Categories absent from the host file read as "not defined", and a failure-only setting reads
    // as "not set Success". The texts follow one another with no separator between them.
    EXPECT_EQ(
        "Group policy validation failed, serverIp(10.1.2.3), Audit account logon events is not defined."
        "Audit directory service access is not set Success.Audit logon events is not defined.",
        agentLog_.messages().back());

    // A controller no longer configured is asked as the service, which this
    // one refuses.
    DCInfo info;
    ASSERT_TRUE(config_.getDCByIp(kWmiHost, info));
    ASSERT_TRUE(config_.removeDC(info.Index));
    EXPECT_FALSE(runJob());
    EXPECT_EQ(
        "Could not get remote server's version, errCode(2147942405), errMsg(Failed to connect to WMI server)",
        agentLog_.messages().back());
}

TEST_F(ValidateDCGroupPolicyJobTest, CorrectPolicyIsReportedAtDebugLevel) {
    Controller("6.1.7601").writeTo(fixtures_);
    // Level 8 lets the debug line through; it is put back before the checks so later tests see the
    // old level.
    const std::uint32_t previous = Utilities::gLogLevel.exchange(8);
    const bool ok = runJob();
    Utilities::gLogLevel = previous;
    EXPECT_TRUE(ok);
    EXPECT_TRUE(agentLog_.contains("Group policy settings is correct"));
}

}  // namespace
