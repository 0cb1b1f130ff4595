// Logons in the event logs of a domain controller and a terminal server,
// played by host fixtures, read by the agent under the real host and told
// to an appliance on loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "../Utilities/TestDirectory.h"
#include "../support/FakeHost.h"
#include "AgentInstallation.h"
#include "ApplianceSocket.h"

using namespace SystemTest;

namespace {

constexpr const char* kDC = "10.7.0.1";
constexpr const char* kTS = "10.7.0.2";
constexpr const char* kTSVIP = "Microsoft-Windows-TerminalServices-TSAppSrv-TSVIP/Admin";

std::uint32_t U32Of(const std::vector<std::uint8_t>& packet, std::uint16_t type) {
    for (const SSOTlvView& attribute : ReadSSOAttributes(packet))
        if (attribute.type == type) return attribute.readU32();
    return 0;
}

std::string TextOf(const std::vector<std::uint8_t>& packet, std::uint16_t type) {
    for (const SSOTlvView& attribute : ReadSSOAttributes(packet))
        if (attribute.type == type) return Text(attribute);
    return "<none>";
}

std::string IpOf(const std::vector<std::uint8_t>& packet, std::uint16_t type) {
    for (const SSOTlvView& attribute : ReadSSOAttributes(packet))
        if (attribute.type == type) return attribute.readIp();
    return "<none>";
}

bool Holds(const std::vector<std::uint8_t>& packet, std::uint16_t type) {
    for (const SSOTlvView& attribute : ReadSSOAttributes(packet))
        if (attribute.type == type) return true;
    return false;
}

// The first line of the text that holds the part, with its end.
std::string LineWith(const std::string& text, const std::string& part) {
    const size_t at = text.find(part);
    if (at == std::string::npos) return "";
    const size_t start = text.rfind('\n', at);
    const size_t begin = start == std::string::npos ? 0 : start + 1;
    return text.substr(begin, text.find('\n', at) - begin + 1);
}

size_t Count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// An agent whose one appliance is the test's socket, with a fixture folder
// that journals the remote calls.
class EventLogSystemTest : public AgentTest {
protected:
    EventLogSystemTest() { fixtures_.enableJournal(); }

    // Starts the agent; its first datagram is the reset, which moves the
    // verify id by one. Then version 5, so that logouts are told too.
    int startWithAppliance(const std::string& attributes, const std::string& lists = "") {
        writeConfig(attributes, "<Appliances><Appliance Index=\"1\" Ip=\"127.0.0.1\" Port=\"" +
                                    std::to_string(appliance_.port) + "\" SharedKey=\"" + kApplianceKey +
                                    "\"/></Appliances>" + lists);
        const int pid = startAgent();
        const std::vector<std::uint8_t> reset =
            appliance_.packet(kSSONotification, 0, kApplianceKey, TestSupport::GuardFromNow());
        EXPECT_TRUE(Holds(reset, SSOTlvType::kReset)) << host_.agentLog();
        verifyId_ = PacketId(reset);
        EXPECT_EQ(verifyId_, U32Of(reset, SSOTlvType::kVerifyId) + 1);
        bool negotiated = false;
        const auto deadline = TestSupport::GuardDeadline();
        while (!negotiated && std::chrono::steady_clock::now() < deadline) {
            appliance_.send(Datagram(5, 1, 5, {SSOTlvType::kProtocolVersion}), udpPort_);
            negotiated = !appliance_.response(1, kApplianceKey, 250ms).empty();
        }
        EXPECT_TRUE(negotiated) << host_.agentLog();
        return pid;
    }

    // The next notification that holds the attribute, acknowledged. Each
    // takes the verify id after the last one's.
    std::vector<std::uint8_t> notification(std::uint16_t type) {
        const auto deadline = TestSupport::GuardDeadline();
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<std::uint8_t> packet = appliance_.packet(kSSONotification, 0, kApplianceKey, 500ms);
            if (packet.empty()) continue;
            appliance_.acknowledge(packet, udpPort_);
            if (!Holds(packet, type)) continue;
            EXPECT_EQ(U32Of(packet, SSOTlvType::kVerifyId), verifyId_);
            EXPECT_EQ(PacketId(packet), verifyId_ + 1);
            verifyId_ = PacketId(packet);
            return packet;
        }
        ADD_FAILURE() << "no notification with attribute " << type << host_.agentLog();
        return {};
    }

    // The next count notifications, acknowledged, in the order they came.
    // Jobs running side by side may send them in either order, but together
    // they take the verify ids after the last one's, none left out.
    std::vector<std::vector<std::uint8_t>> notifications(size_t count) {
        std::vector<std::vector<std::uint8_t>> received;
        std::set<std::uint32_t> verifyIds;
        const auto deadline = TestSupport::GuardDeadline();
        while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::vector<std::uint8_t> packet = appliance_.packet(kSSONotification, 0, kApplianceKey, 500ms);
            if (packet.empty()) continue;
            appliance_.acknowledge(packet, udpPort_);
            const std::uint32_t verifyId = U32Of(packet, SSOTlvType::kVerifyId);
            EXPECT_EQ(PacketId(packet), verifyId + 1);
            verifyIds.insert(verifyId);
            received.push_back(std::move(packet));
        }
        EXPECT_EQ(received.size(), count) << host_.agentLog();
        std::set<std::uint32_t> following;
        for (std::uint32_t step = 0; step < count; ++step) following.insert(verifyId_ + step);
        EXPECT_EQ(verifyIds, following);
        verifyId_ += static_cast<std::uint32_t>(count);
        return received;
    }

    // The name and mechanism the table gives the address.
    std::pair<std::string, std::uint32_t> ask(std::uint32_t id, const char* ip) {
        appliance_.send(TableQuery(id, ip, 4), udpPort_);
        const std::vector<std::uint8_t> answer =
            appliance_.response(id, kApplianceKey, TestSupport::GuardFromNow());
        EXPECT_FALSE(answer.empty()) << host_.agentLog();
        return {TextOf(answer, SSOTlvType::kUserName), U32Of(answer, SSOTlvType::kIdentifyMechanisms)};
    }

    // Whether the journal comes to hold a call that passes the check.
    bool journaled(const std::string& call, const std::function<bool(Utilities::JsonValue&)>& check) {
        return TestSupport::WaitForEvent([&] {
            for (Utilities::JsonValue& record : fixtures_.journal(call))
                if (check(record)) return true;
            std::this_thread::sleep_for(50ms);
            return false;
        });
    }
    bool readAt(int record, const char* result) {
        return journaled("ReadEventLog", [&](Utilities::JsonValue& r) {
            return r["record"].asInt() == record && std::string(r["result"].asCString()) == result;
        });
    }
    bool subscribed(const char* host, const char* channel) {
        return journaled("EvtSubscribe", [&](Utilities::JsonValue& r) {
            return std::string(r["host"].asCString()) == host && std::string(r["channel"].asCString()) == channel;
        });
    }

    // Starts the agent with the domain controller polled from its classic
    // Security log every second (its names from the test's directory) and
    // waits until the poll has read the log to its end (next: the number
    // after its last record).
    int startPollingTheDC(const std::string& attributes, int next) {
        if (!directory_) {
            directory_ = std::make_unique<TestDirectory>(TestDirectory::CrossRefEntry("ALPHA", "ALPHA"));
            EXPECT_TRUE(directory_->running());
            redirect_ = std::make_unique<ScopedEnv>("QUILLMARK_CONNECT_TO", "alpha.test:389:127.0.0.1:" +
                                                                                std::to_string(directory_->port()));
            fixtures_.addDomain({"ALPHA", "alpha.test", "", {"dc1.alpha.test"}, -1, {}});
        }
        const int pid = startWithAppliance(
            "LoggingLevel=\"info\" " + attributes, std::string("<DomainControllers><DomainController Index=\"1\" Ip=\"") + kDC +
                            "\" UserName=\"" + TestDirectory::kAdminDn + "\" Passwd=\"" +
                            StoredSecret(host_, TestDirectory::kAdminPassword) +
                            "\" MonitorMethods=\"2\" EventPollingInterval=\"1\"/></DomainControllers>");
        EXPECT_TRUE(readAt(next, "38")) << host_.agentLog();
        return pid;
    }
    FakeHost polledDC() {
        FakeHost dc(kDC);
        dc.osVersion("6.1.7601").domain("ALPHA").wmiAccount(TestDirectory::kAdminDn, TestDirectory::kAdminPassword);
        return dc;
    }

    FixtureFolder fixtures_;
    ApplianceSocket appliance_;
    std::uint32_t verifyId_ = 0;
    std::unique_ptr<TestDirectory> directory_;
    std::unique_ptr<ScopedEnv> redirect_;
};

// A domain controller polled from its classic Security log. Its names come
// from the directory, bound to with a DN as account, through the domain's
// LDAP port redirected to the test's directory.
TEST_F(EventLogSystemTest, ATicketPolledFromADomainControllerIsToldToTheAppliance) {
    using namespace SSOTlvType;
    const TestDirectory directory(TestDirectory::CrossRefEntry("ALPHA", "ALPHA"));
    ASSERT_TRUE(directory.running());
    ScopedEnv redirect("QUILLMARK_CONNECT_TO", "alpha.test:389:127.0.0.1:" + std::to_string(directory.port()));
    fixtures_.addDomain({"ALPHA", "alpha.test", "", {"dc1.alpha.test"}, -1, {}});
    FakeHost dc(kDC);
    dc.osVersion("6.1.7601").domain("ALPHA").wmiAccount(TestDirectory::kAdminDn, TestDirectory::kAdminPassword);
    dc.eventLogRange(1000, 1).writeTo(fixtures_);

    const int pid = startWithAppliance(
        "LoggingLevel=\"debug\"",
        std::string("<DomainControllers><DomainController Index=\"1\" Ip=\"") + kDC + "\" UserName=\"" +
            TestDirectory::kAdminDn + "\" Passwd=\"" + StoredSecret(host_, TestDirectory::kAdminPassword) +
            "\" MonitorMethods=\"2\" EventPollingInterval=\"1\"/></DomainControllers>");
    // The poll has read the log to its end.
    ASSERT_TRUE(readAt(1001, "38")) << host_.agentLog();

    dc.ticket4768(1001, "alice", "ALPHA", "::ffff:10.0.0.5").writeTo(fixtures_);
    const std::vector<std::uint8_t> login = notification(kUserName);
    EXPECT_EQ(IpOf(login, kUserIp), "10.0.0.5");
    EXPECT_EQ(TextOf(login, kUserName), "ALPHA\\alice");
    EXPECT_EQ(U32Of(login, kIdentifyMechanisms), 4u) << "the domain-controller bit";
    EXPECT_EQ(ask(100, "10.0.0.5"), std::make_pair(std::string("ALPHA\\alice"), 4u));
    // The table holds the entry as polled from the log (16) from the DC.
    EXPECT_TRUE(Installation::waitForText(host_.agentFolder() + "/UserActivity.log", "[Domain Controller] User login"))
        << host_.agentLog("UserActivity.log");
    const std::string session = std::to_string(U32Of(login, kLoginSessionId));
    EXPECT_NE(LineWith(host_.agentLog("UserActivity.log"), "[Domain Controller] User login")
                  .find(", 1001, 10.0.0.5, ALPHA\\alice, " + session + ", 16, 10.7.0.1\r"),
              std::string::npos)
        << host_.agentLog("UserActivity.log");
    const std::string securityLog = host_.agentFolder() + "/SecurityEvent.log";
    EXPECT_TRUE(Installation::waitForText(securityLog, "[DC Log], 1001,")) << host_.agentLog("SecurityEvent.log");

    // An IPv6 client leaves no trace.
    dc.ticket4768(1002, "bob", "ALPHA", "fe80::5").writeTo(fixtures_);
    ASSERT_TRUE(readAt(1003, "38")) << host_.agentLog();
    EXPECT_EQ(Count(host_.agentLog("SecurityEvent.log"), "[DC Log]"), 1u) << host_.agentLog("SecurityEvent.log");
    EXPECT_EQ(host_.agentLog("UserActivity.log").find("bob"), std::string::npos);

    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

// A terminal server subscribed to through its TSVIP channel: an address
// given to a session is a login, its release a logout.
TEST_F(EventLogSystemTest, TheTerminalServersAddressesGivenAndReleasedAreToldToTheAppliance) {
    using namespace SSOTlvType;
    FakeHost ts(kTS);
    ts.osVersion("6.1.7601").wmiAccount("CORP\\svcagent", "pw").computerName("TS01");
    ts.channel("Security").channel(kTSVIP).writeTo(fixtures_);

    const int pid = startWithAppliance("LoggingLevel=\"info\"");
    ASSERT_TRUE(Succeeded(call("AddTerminalServer", std::string(R"({"Ip":")") + kTS +
                                                        R"(","FriendlyName":"ts","UserName":"CORP\\svcagent",)"
                                                        R"("Passwd":"pw","MonitorMethods":1,)"
                                                        R"("EventPollingInterval":10,"Disabled":false})")));
    ASSERT_TRUE(subscribed(kTS, kTSVIP)) << host_.agentLog();

    ts.tsvip(1, 103, "10.0.0.6", "bob", "CORP", 2).writeTo(fixtures_);
    const std::vector<std::uint8_t> login = notification(kUserName);
    EXPECT_EQ(IpOf(login, kUserIp), "10.0.0.6");
    EXPECT_EQ(TextOf(login, kUserName), "CORP\\bob");
    EXPECT_EQ(U32Of(login, kIdentifyMechanisms), 32u) << "the terminal-server bit";

    ts.tsvip(2, 104, "10.0.0.6", "bob", "CORP", 2).writeTo(fixtures_);
    const std::vector<std::uint8_t> logout = notification(kUserLogout);
    EXPECT_EQ(IpOf(logout, kUserLogout), "10.0.0.6");
    EXPECT_EQ(TextOf(logout, kLogoutUserName), "CORP\\bob");
    EXPECT_EQ(ask(200, "10.0.0.6").first, "");

    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

// A domain controller that cannot be read for a while: the logon it logged
// meanwhile is told once it is back, as the replacement of the user told
// before at that address, and nothing told before is told again.
TEST_F(EventLogSystemTest, ALogonLoggedWhileTheControllerWasUnreadableIsToldOnceItIsBack) {
    using namespace SSOTlvType;
    FakeHost dc = polledDC();
    dc.eventLogRange(1000, 2).writeTo(fixtures_);
    const int pid = startPollingTheDC("", 1002);
    dc.ticket4768(1002, "bob", "ALPHA", "10.0.0.8").writeTo(fixtures_);
    EXPECT_EQ(TextOf(notification(kUserName), kUserName), "ALPHA\\bob");

    // Unreachable for two polls or more.
    std::remove((fixtures_.path() + "/" + kDC + ".json").c_str());
    EXPECT_TRUE(TestSupport::WaitForEvent([&] {
        return Count(host_.agentLog(), std::string("Failed to start event puller, ip(") + kDC + ")") >= 2;
    })) << host_.agentLog();
    dc.ticket4768(1003, "erin", "ALPHA", "10.0.0.8").writeTo(fixtures_);
    const std::vector<std::uint8_t> replaced = notification(kUserLogout);
    EXPECT_EQ(IpOf(replaced, kUserLogout), "10.0.0.8");
    EXPECT_EQ(TextOf(replaced, kLogoutUserName), "ALPHA\\bob");
    EXPECT_EQ(TextOf(replaced, kUserName), "ALPHA\\erin");
    EXPECT_EQ(ask(300, "10.0.0.8").first, "ALPHA\\erin");

    // The next one told is the next logon: its verify id follows erin's.
    dc.ticket4768(1004, "frank", "ALPHA", "10.0.0.9").writeTo(fixtures_);
    EXPECT_EQ(TextOf(notification(kUserName), kUserName), "ALPHA\\frank");
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

// A domain controller read through its Security subscription, whose run
// fails when the subscription breaks: what it logged until the run after
// (its job's, 60 s later) is announced by that run's catch-up, once, and
// nothing its subscription delivered is told again. The account is a
// directory name holding a slash, so the names look-up binds with it whole
// and the readers split it as DOMAIN/user.
TEST_F(EventLogSystemTest, LogonsLoggedWhileASubscribedControllerWasUnreadableAreToldOnceItIsBack) {
    using namespace SSOTlvType;
    static constexpr const char* kAccount = "CN=ALPHA/svc,DC=alpha,DC=test";
    static constexpr const char* kPassword = "Svc-Pw1";
    const TestDirectory directory(TestDirectory::CrossRefEntry("ALPHA", "ALPHA") + "dn: " + kAccount +
                                  "\nobjectClass: person\ncn: ALPHA/svc\nsn: svc\nuserPassword: " + kPassword +
                                  "\n\n");
    ASSERT_TRUE(directory.running());
    ScopedEnv redirect("QUILLMARK_CONNECT_TO", "alpha.test:389:127.0.0.1:" + std::to_string(directory.port()));
    fixtures_.addDomain({"ALPHA", "alpha.test", "", {"dc1.alpha.test"}, -1, {}});
    FakeHost dc(kDC);
    dc.osVersion("6.1.7601").domain("ALPHA").wmiAccount(kAccount, kPassword).channel("Security").eventLogRange(1000, 2);
    dc.writeTo(fixtures_);
    const int pid = startWithAppliance(
        "LoggingLevel=\"debug\"", std::string("<DomainControllers><DomainController Index=\"1\" Ip=\"") + kDC +
                                      "\" UserName=\"" + kAccount + "\" Passwd=\"" + StoredSecret(host_, kPassword) +
                                      "\" MonitorMethods=\"1\"/></DomainControllers>");
    ASSERT_TRUE(subscribed(kDC, "Security")) << host_.agentLog();
    dc.ticket4768(1002, "bob", "ALPHA", "10.0.0.8").writeTo(fixtures_);
    EXPECT_EQ(TextOf(notification(kUserName), kUserName), "ALPHA\\bob");
    ASSERT_TRUE(TestSupport::WaitForEvent([&] {
        return Count(host_.agentLog("SecurityEvent.log"), "[DC Log], 1002,") == 1;
    })) << host_.agentLog("SecurityEvent.log");
    const std::string failed = std::string("Failed to start event monitor, ip(") + kDC + ")";
    ASSERT_EQ(Count(host_.agentLog(), failed), 0u) << host_.agentLog();

    // The subscription breaks; the run ends.
    FakeHost broken = dc;
    broken.subscriptionError(1722).writeTo(fixtures_);
    ASSERT_TRUE(TestSupport::WaitForEvent([&] { return Count(host_.agentLog(), failed) == 1; })) << host_.agentLog();
    dc.ticket4768(1003, "erin", "ALPHA", "10.0.0.8").ticket4768(1004, "carol", "ALPHA", "10.0.0.9");
    dc.writeTo(fixtures_);

    // The next run, its job's retry a minute later, catches up.
    const auto resubscribed = [&] { return fixtures_.journal("EvtSubscribe").size() >= 2; };
    ASSERT_TRUE(TestSupport::WaitForEvent(resubscribed, std::chrono::seconds(60) + TestSupport::kHangGuard))
        << host_.agentLog();
    // Two addresses: their notifications may come in either order.
    std::vector<std::vector<std::uint8_t>> told = notifications(2);
    ASSERT_EQ(told.size(), 2u);
    if (!Holds(told[0], kUserLogout)) std::swap(told[0], told[1]);
    const std::vector<std::uint8_t>& replaced = told[0];
    EXPECT_EQ(IpOf(replaced, kUserLogout), "10.0.0.8");
    EXPECT_EQ(TextOf(replaced, kLogoutUserName), "ALPHA\\bob");
    EXPECT_EQ(TextOf(replaced, kUserName), "ALPHA\\erin");
    const std::vector<std::uint8_t>& added = told[1];
    EXPECT_FALSE(Holds(added, kUserLogout));
    EXPECT_EQ(IpOf(added, kUserIp), "10.0.0.9");
    EXPECT_EQ(TextOf(added, kUserName), "ALPHA\\carol");
    EXPECT_EQ(ask(500, "10.0.0.8").first, "ALPHA\\erin");

    // The next one told is the next logon, delivered by the new subscription:
    // its verify id follows the last one's, so nothing was told between.
    dc.ticket4768(1005, "dave", "ALPHA", "10.0.0.10").writeTo(fixtures_);
    EXPECT_EQ(TextOf(notification(kUserName), kUserName), "ALPHA\\dave");
    EXPECT_EQ(Count(host_.agentLog("SecurityEvent.log"), "[DC Log], 1002,"), 1u)
        << host_.agentLog("SecurityEvent.log");
    EXPECT_EQ(Count(host_.agentLog(), failed), 1u) << host_.agentLog();
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

// With SaveUsers, a logoff logged after a restart removes its user and is
// told, though its logon lies before the seek-back window of the start.
TEST_F(EventLogSystemTest, ALogoffAfterARestartIsToldWithSaveUsers) {
    using namespace SSOTlvType;
    const std::string attributes = "SaveUsers=\"1\" EventLogSeekBackOffset=\"3\"";
    FakeHost dc = polledDC();
    dc.eventLogRange(1000, 2).writeTo(fixtures_);
    int pid = startPollingTheDC(attributes, 1002);
    dc.ticket4768(1002, "alice", "ALPHA", "10.0.0.7").logon4624(1003, "alice", "ALPHA", "10.0.0.7", 0xa11ce);
    dc.writeTo(fixtures_);
    EXPECT_EQ(TextOf(notification(kUserName), kUserName), "ALPHA\\alice");
    ASSERT_TRUE(readAt(1004, "38")) << host_.agentLog();
    EXPECT_TRUE(stop(pid)) << host_.agentLog();

    // The log grows past the window; the start reads only its last three.
    dc.eventLogRange(1000, 10).writeTo(fixtures_);
    pid = startPollingTheDC(attributes, 1010);
    EXPECT_EQ(ask(400, "10.0.0.7").first, "ALPHA\\alice");
    dc.domainAccess4661(1010, "alice", "ALPHA", 0xa11ce).writeTo(fixtures_);
    const std::vector<std::uint8_t> logout = notification(kUserLogout);
    EXPECT_EQ(IpOf(logout, kUserLogout), "10.0.0.7");
    EXPECT_EQ(TextOf(logout, kLogoutUserName), "ALPHA\\alice");
    EXPECT_EQ(ask(401, "10.0.0.7").first, "");
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

}  // namespace
