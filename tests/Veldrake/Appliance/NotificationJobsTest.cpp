/*
 * Drives the agent's notification jobs against a recording host and checks what they leave:
 * packets on the process-wide outbound queue, jobs handed to the host, appliance config,
 * statistics counters and log lines. The fixture adds appliances, decrypts each outbound packet
 * into a Sent, and on teardown removes its appliances, drains the queue, erases their counters and
 * clears the service user names, since all of them are global. A test runs a job, then calls
 * Outbound() and agent.host.take(); verify jobs taken from the host are run by hand to drive
 * resends. The last tests feed appliance notifications and raw bytes to the handlers and the
 * attribute reader.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "../AgentLogCapture.h"
#include "../RecordingHost.h"
#include "Veldrake/Appliance/NotificationJobs.h"
#include "Veldrake/Appliance/SSONotificationHandlers.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Table/SSOStatistics.h"

namespace {

using Utilities::DualString;

// Key of every appliance AddAppliance adds by default; Outbound() decrypts and checks each packet
// with it.
constexpr const char* kKey = "0123456789ABCDEF";
// Passed as a port to mean the appliance's configured one; the tests then expect 2258, the Port
// AddAppliance sets.
constexpr std::uint32_t kNoPort = VerifiedNotificationJob::kConfiguredPort;

// One notification as the appliance would read it.
struct Sent {
    DualString ip;
    std::uint32_t port = 0;
    std::uint8_t version = 0;
    std::uint8_t kind = 0;
    std::uint32_t id = 0;
    std::vector<std::uint8_t> packet;  // plaintext, header's length

    // Reparsed on each call, so types() and attribute() each walk the whole packet again.
    std::vector<SSOTlvView> attributes() const { return ReadSSOAttributes(packet); }
    std::vector<std::uint16_t> types() const {
        std::vector<std::uint16_t> out;
        for (const SSOTlvView& a : attributes()) out.push_back(a.type);
        return out;
    }
    // Returns the first attribute of that type; when there is none it records a failure and
    // returns an empty view, so the test goes on.
    SSOTlvView attribute(std::uint16_t type) const {
        for (const SSOTlvView& a : attributes())
            if (a.type == type) return a;
        ADD_FAILURE() << "no attribute " << type;
        return {};
    }
};

// Copies an attribute's value so EXPECT_EQ can compare it with a vector.
std::vector<std::uint8_t> Bytes(std::span<const std::uint8_t> value) {
    return {value.begin(), value.end()};
}

// Appliances added for one test, its outbound packets and its counters; all
// of it is process-wide, so it is put back afterwards.
class NotificationTest : public testing::Test {
protected:
    // Drains packets left by earlier tests, so Outbound() in this test returns only its own.
    NotificationTest() { Outbound(); }
    ~NotificationTest() override {
        // Appliances go first, then the queue is drained again, so nothing this test sent reaches
        // the next test.
        for (std::uint32_t index : added_) gVeldrakeConfig.removeAppliance(index);
        Outbound();
        // The statistics lock and then the config lock are held until the destructor returns.
        Utilities::SyncLock lock(gSSOStatistics);
        for (const DualString& ip : ips_) gSSOStatistics.utmStatistics.erase(ip);
        Utilities::SyncLock configLock(gVeldrakeConfig);
        gVeldrakeConfig.ServiceUserNames.clear();
    }

    // Adds an appliance on port 2258, failing the test if the config refuses it, and records index
    // and IP for the destructor. verifyId is the last id used: with 0 the first notification has
    // id 1, with 40 two sends take 41 and 42.
    ApplianceInfo AddAppliance(const DualString& ip, std::uint32_t verifyId = 0, std::uint32_t version = 5,
                               const DualString& key = kKey) {
        ApplianceInfo info;
        info.Ip = ip;
        info.Port = 2258;
        info.SharedKey = key;
        info.ProtocolVersion = version;
        info.VerifyId = verifyId;
        EXPECT_TRUE(gVeldrakeConfig.addAppliance(info));
        added_.push_back(info.Index);
        ips_.push_back(ip);
        return info;
    }

    // An unknown IP fails the test and yields a default ApplianceInfo.
    static ApplianceInfo Appliance(const DualString& ip) {
        ApplianceInfo info;
        EXPECT_TRUE(gVeldrakeConfig.getApplianceByIp(ip, info));
        return info;
    }

    // Everything on the outbound queue, deciphered and checked.
    static std::vector<Sent> Outbound() {
        std::vector<Sent> out;
        std::unique_ptr<SSOPacketRecord> record;
        // pop hands over records until the queue is empty, so each call both reads and clears it.
        while (gOutboundPacketQueue.pop(record)) {
            Sent sent;
            // The record's peer gives the address and port the packet went to.
            Utilities::Socket::SocketAddressToIpPort(record->peer, sent.ip, sent.port);
            std::vector<std::uint8_t> plain;
            EXPECT_TRUE(decryptSSOPacket(record->data.get(), record->length, kKey, plain));
            EXPECT_TRUE(checkSSOPacket(plain, kKey));
            // Too short to hold a header: skipped, since the fields below read header bytes.
            if (plain.size() < kSSOHeaderSize) continue;
            // Byte 0 is the header's version and byte 1 the packet kind.
            sent.version = plain[0];
            sent.kind = plain[1];
            sent.id = ReadSSOPacketId(plain);
            // Bytes 2 and 3 hold the length, high byte first; 0x00 0x18 trims the plaintext to 24
            // bytes.
            plain.resize(std::size_t(plain[2]) << 8 | plain[3]);
            sent.packet = std::move(plain);
            out.push_back(std::move(sent));
        }
        return out;
    }

    // Sums that counter over all of the appliance's buckets under the statistics lock; an IP with
    // no statistics gives 0.
    static std::uint32_t Counter(const DualString& ip, std::uint32_t number) {
        Utilities::SyncLock lock(gSSOStatistics);
        std::uint32_t sum = 0;
        const auto found = gSSOStatistics.utmStatistics.find(ip);
        if (found != gSSOStatistics.utmStatistics.end())
            for (const auto& bucket : found->second) sum += bucket.counters[number];
        return sum;
    }

    // Counts exact matches, so a test can require a line to appear exactly once.
    std::size_t CountMessages(const std::string& message) {
        const auto all = log.messages();
        return std::size_t(std::count(all.begin(), all.end(), message));
    }

    // Its plugin is handed to the jobs, and its host records every job they submit.
    AgentOnRecordingHost agent;
    // The records above debug: the jobs' own lines without the host's.
    std::vector<std::string> Lines() {
        std::vector<std::string> out;
        for (const auto& r : log.records())
            if (r.getLevel() != int(Utilities::kLogDebug)) out.push_back(r.getMessage().str());
        return out;
    }

    // Captures the agent log for the whole test, so Lines() and CountMessages() see every job's
    // lines.
    AgentLogCapture log;

private:
    // What this test added, undone by the destructor.
    std::vector<std::uint32_t> added_;
    std::vector<DualString> ips_;
};

// The verify job a send left; fails the test when there is none.
SSOResponseVerifyJob* TakeVerifyJob(RecordingHost& host) {
    // Expects exactly one submission, a delayed job with delay 10; otherwise it fails the test and
    // returns null, and the cast also gives null for a job of another type.
    const auto submitted = host.take();
    EXPECT_EQ(submitted.size(), 1u);
    if (submitted.size() != 1) return nullptr;
    EXPECT_EQ(submitted[0].queue, "addDelayJob");
    EXPECT_EQ(submitted[0].delay, 10u);
    return dynamic_cast<SSOResponseVerifyJob*>(submitted[0].job);
}

// IdentifyMechanism 4 is read back from the kIdentifyMechanisms attribute of the full login; the
// incomplete login sets it to 0.
UserLoginActivity Login(const DualString& ip, const DualString& name, std::uint32_t sessionId = 0) {
    UserLoginActivity login;
    login.Ip = ip;
    login.UserName = name;
    login.SessionId = sessionId;
    login.IdentifyMechanism = 4;
    return login;
}

// ---------------------------------------------------------------------------

using JobMaker = std::function<PluginJob*(Plugin*, const DualString& applianceIp)>;

// Each case sends four times and runs the verify job after each send with no response recorded, so
// it resubmits the notification; the fifth run marks the appliance instead of sending.
TEST_F(NotificationTest, AnUnansweredNotificationIsSentFourTimesWithFreshIdsThenMarksTheAppliance) {
    struct Case {
        const char* name;
        JobMaker make;
        // Expected to reach 3, one per resend; sendCounter, unless -1, is expected to reach 4, one
        // per send.
        std::uint32_t resendCounter;
        int sendCounter;  // -1 none
        // Disables the appliance before the fifth run, which then leaves the hint Disabled instead
        // of Disconnected.
        bool disableMeanwhile;
        const char* hint;
    };
    const Case cases[] = {
        {"login",
         [](Plugin* p, const DualString& a) {
             return new UserLoginNotificationJob(p, 1, a, Login("10.1.1.1", "alice"), kNoPort);
         },
         10, 8, false, "Disconnected"},
        {"logout",
         [](Plugin* p, const DualString& a) {
             UserLogoutActivity logout;
             logout.Ip = "10.1.1.1", logout.UserName = "alice";
             return new UserLogoutNotificationJob(p, 1, a, logout);
         },
         11, 9, false, "Disconnected"},
        {"query failed",
         [](Plugin* p, const DualString& a) {
             return new UserQueryFailedNotificationJob(p, 1, "10.1.1.1", a, {3, "Request timed out"},
                                                       kNoPort);
         },
         12, -1, true, "Disabled"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DualString ip = "127.0.10." + std::to_string(++n);
        const ApplianceInfo appliance = AddAppliance(ip);
        // Only the first job is owned here; each resend is a new job the host holds, so job is
        // switched to it.
        std::unique_ptr<PluginJob> first(c.make(&agent.plugin, ip));
        PluginJob* job = first.get();  // then the copies, owned by the host
        for (std::uint32_t send = 0; send < 4; ++send) {
            SCOPED_TRACE(send);
            ASSERT_TRUE(job->run());
            const auto sent = Outbound();
            ASSERT_EQ(sent.size(), 1u);
            // The id rises by one per send, 1 to 4, while the verify-id attribute carries the one
            // before, 0 to 3.
            EXPECT_EQ(sent[0].id, send + 1);
            EXPECT_EQ(sent[0].attribute(SSOTlvType::kVerifyId).readU32(), send);
            EXPECT_EQ(sent[0].kind, kSSONotification);
            EXPECT_EQ(sent[0].version, 5);
            EXPECT_EQ(sent[0].port, 2258u);
            // The verify job waits on the id just sent; with no response recorded, running it
            // resubmits the notification through addJob.
            SSOResponseVerifyJob* verify = TakeVerifyJob(agent.host);
            ASSERT_NE(verify, nullptr);
            EXPECT_EQ(verify->responseId, send + 1);
            EXPECT_EQ(verify->description(), "responseId(" + std::to_string(send + 1) + ")");
            ASSERT_TRUE(verify->run());
            const auto resend = agent.host.take();
            ASSERT_EQ(resend.size(), 1u);
            EXPECT_EQ(resend[0].queue, "addJob");
            // retryCount counts the sends so far: 1 after the first, 4 after the fourth, the value
            // at which the next run stops sending.
            EXPECT_EQ(dynamic_cast<VerifiedNotificationJob*>(resend[0].job)->retryCount, send + 1);
            job = resend[0].job;
        }
        if (c.disableMeanwhile) {
            ApplianceInfo disabled = appliance;
            disabled.Disabled = true;
            gVeldrakeConfig.updateAppliance(appliance, disabled);
        }
        // The fifth run sends and submits nothing; it sets HealthStatus 2, the case's hint and
        // VerifyId 4, the last id used.
        EXPECT_TRUE(job->run());
        EXPECT_TRUE(Outbound().empty());
        EXPECT_TRUE(agent.host.take().empty());
        EXPECT_EQ(Appliance(ip).HealthStatus, 2u);
        EXPECT_EQ(Appliance(ip).Hint, c.hint);
        EXPECT_EQ(Appliance(ip).VerifyId, 4u);
        // Retries 1 to 3 each log their line once, and the fourth unanswered send logs the offline
        // line once.
        for (std::uint32_t retry = 1; retry <= 3; ++retry)
            EXPECT_EQ(CountMessages("Could not get response from appliance(" + ip.str() + "), retry(" +
                                    std::to_string(retry) + ")"),
                      1u);
        EXPECT_EQ(CountMessages("Could not get response from appliance(" + ip.str() +
                                "), the appliance may be offline"),
                  1u);
        // Three resends; the first send is not counted as one.
        EXPECT_EQ(Counter(ip, c.resendCounter), 3u);
        if (c.sendCounter >= 0) {
            EXPECT_EQ(Counter(ip, std::uint32_t(c.sendCounter)), 4u);
        }
        EXPECT_EQ(gSSOResponseIdCollector.size(), 0u) << "no key outlives its verify job";
    }
}

// Both appliances start at VerifyId 0, so both first sends take id 1; the collector tells them
// apart by appliance IP.
TEST_F(NotificationTest, AResponseReleasesOnlyTheNotificationOfTheApplianceThatSentIt) {
    AddAppliance("127.0.11.1");
    AddAppliance("127.0.11.2");
    UserLoginNotificationJob toFirst(&agent.plugin, 1, "127.0.11.1", Login("10.1.1.1", "alice"), kNoPort);
    UserLoginNotificationJob toSecond(&agent.plugin, 2, "127.0.11.2", Login("10.1.1.1", "alice"), kNoPort);
    ASSERT_TRUE(toFirst.run());
    SSOResponseVerifyJob* first = TakeVerifyJob(agent.host);
    ASSERT_TRUE(toSecond.run());
    SSOResponseVerifyJob* second = TakeVerifyJob(agent.host);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->responseId, 1u);
    ASSERT_EQ(second->responseId, 1u);

    SSOResponseDataFactory response;
    // Response packets for id 1, which both sends used, and for id 99, which neither did.
    const auto acknowledgement = response.encode(5, kKey, 1);
    const auto stray = response.encode(5, kKey, 99);
    ASSERT_TRUE(acknowledgement && stray);
    // From .1 id 1 is awaited; from .2 id 99 is not; .3 is not awaiting anything.
    EXPECT_TRUE(HandleApplianceResponse("127.0.11.1", *acknowledgement));
    EXPECT_TRUE(HandleApplianceResponse("127.0.11.2", *stray));
    EXPECT_TRUE(HandleApplianceResponse("127.0.11.3", *acknowledgement));
    EXPECT_EQ(gSSOResponseIdCollector.size(), 2u) << "responses nobody awaits are not kept";

    // The acknowledged job ends quietly, while .2's verify job resubmits its login; the collector
    // is empty afterwards.
    ASSERT_TRUE(first->run());
    EXPECT_TRUE(agent.host.take().empty()) << "acknowledged: no resend";
    ASSERT_TRUE(second->run());
    const auto resend = agent.host.take();
    ASSERT_EQ(resend.size(), 1u);
    EXPECT_EQ(resend[0].name, "UserLoginNotificationJob");
    EXPECT_EQ(gSSOResponseIdCollector.size(), 0u);

    // A late answer to the first send does not stop the resend, which has a
    // fresh id.
    EXPECT_TRUE(resend[0].job->run());
    // This answer to id 1 arrives after the resend took id 2, so it is not kept as a match for the
    // awaited id.
    EXPECT_TRUE(HandleApplianceResponse("127.0.11.2", *acknowledgement));
    SSOResponseVerifyJob* third = TakeVerifyJob(agent.host);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->responseId, 2u);
    EXPECT_FALSE(gSSOResponseIdCollector.contains("127.0.11.2", 2));
    EXPECT_EQ(gSSOResponseIdCollector.size(), 1u);
    // Counter 10 is the login resend counter of the first test: .2 resent once, .1 never.
    EXPECT_EQ(Counter("127.0.11.1", 10), 0u);
    EXPECT_EQ(Counter("127.0.11.2", 10), 1u);

    // A verify job without a retry job ends quietly.
    SSOResponseVerifyJob empty(&agent.plugin, 9, "127.0.11.1", 5, nullptr);
    EXPECT_TRUE(empty.run());
    EXPECT_TRUE(agent.host.take().empty());
}

// Each case expects attribute type codes in send order and a destination port: kNoPort gives the
// configured 2258, an explicit 4000 overrides it.
TEST_F(NotificationTest, AttributesComeInTheirOrderAndNotificationsGoToTheirPort) {
    AddAppliance("127.0.12.1");
    // Session id, login time, source IP and a Local: name each add to the bare login's four
    // attributes, giving eight.
    UserLoginActivity kiosk = Login("10.0.0.9", "Local:kiosk1", 77);
    kiosk.LoginTime = 1700000000;
    kiosk.SourceIp = "10.0.0.2";
    UserLoginActivity ipv6Login = Login("fe80::1", "bob", 12);
    UserLogoutActivity plain;
    plain.Ip = "10.0.0.9", plain.UserName = "carol";  // SessionId 0
    UserLogoutActivity ipv6Logout;
    ipv6Logout.Ip = "fe80::1", ipv6Logout.UserName = "carol", ipv6Logout.SessionId = 11;
    // The IPv6 login with IdentifyMechanism 0; given to a logout, it adds none of the login's
    // attributes, as its case below expects.
    UserLoginActivity incomplete = ipv6Login;
    incomplete.IdentifyMechanism = 0;

    struct Case {
        const char* name;
        PluginJob* job;
        std::vector<std::uint16_t> types;
        std::uint32_t port;
    };
    Plugin* p = &agent.plugin;
    const DualString a = "127.0.12.1";
    // The IPv6 cases start with 31 or 30 where the IPv4 logout starts with 19; a logout given a
    // complete login appends four more attributes.
    const Case cases[] = {
        {"bare login",
         new UserLoginNotificationJob(p, 1, a, Login("10.0.0.9", "alice"), kNoPort),
         {1, 2, 18, 23},
         2258},
        {"full local login",
         new UserLoginNotificationJob(p, 1, a, kiosk, 4000),
         {1, 2, 18, 23, 17, 27, 24, 13},
         4000},
        {"plain logout", new UserLogoutNotificationJob(p, 1, a, plain), {19, 20, 21, 18}, 2258},
        {"logout by an IPv6 login",
         new UserLogoutNotificationJob(p, 1, a, ipv6Logout, ipv6Login),
         {31, 20, 21, 18, 30, 2, 17, 23},
         2258},
        {"logout with an incomplete login",
         new UserLogoutNotificationJob(p, 1, a, ipv6Logout, incomplete),
         {31, 20, 21, 18},
         2258},
        {"query failed",
         new UserQueryFailedNotificationJob(p, 1, "fe80::2", a, {3, "Request timed out"}, 4000),
         {30, 2, 14, 18},
         4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Owned here; take() below discards the verify job each send submits.
        std::unique_ptr<PluginJob> job(c.job);
        ASSERT_TRUE(job->run());
        agent.host.take();
        const auto sent = Outbound();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].types(), c.types);
        EXPECT_EQ(sent[0].port, c.port);
    }
    EXPECT_EQ(cases[0].types.size(), 4u);

    // Values of the full login and of the failed query.
    UserLoginNotificationJob full(p, 1, a, kiosk, kNoPort);
    ASSERT_TRUE(full.run());
    auto sent = Outbound();
    ASSERT_EQ(sent.size(), 1u);
    // The name is sent as given, Local: prefix included, and the local-user attribute has an empty
    // value.
    EXPECT_EQ(sent[0].attribute(SSOTlvType::kUserName).readText(), "Local:kiosk1");
    EXPECT_EQ(sent[0].attribute(SSOTlvType::kLoginSessionId).readU32(), 77u);
    EXPECT_EQ(sent[0].attribute(SSOTlvType::kIdentifyMechanisms).readU32(), 4u);
    // The login's SourceIp travels in the domain controller attribute.
    EXPECT_EQ(sent[0].attribute(SSOTlvType::kDomainControllerIps).readIp(), "10.0.0.2");
    EXPECT_EQ(sent[0].attribute(SSOTlvType::kLocalUser).value.size(), 0u);

    UserQueryFailedNotificationJob failed(p, 1, "10.0.0.9", a, {3, "Request timed out"}, kNoPort);
    ASSERT_TRUE(failed.run());
    sent = Outbound();
    ASSERT_EQ(sent.size(), 1u);
    // The error value is the code as one byte followed by the message text, with no length or
    // terminator.
    const std::string timedOut = "\x03Request timed out";
    EXPECT_EQ(Bytes(sent[0].attribute(SSOTlvType::kErrorIndication).value),
              std::vector<std::uint8_t>(timedOut.begin(), timedOut.end()));
    // A failed query carries an empty user name attribute.
    EXPECT_EQ(sent[0].attribute(SSOTlvType::kUserName).value.size(), 0u);
    EXPECT_EQ(failed.description(), "userIp(10.0.0.9), applianceIp(127.0.12.1)");
}

// The reset takes id 8 from VerifyId 7 but has version 1 in its header, while its protocol-version
// attribute carries 5; it is sent once with no verify job.
TEST_F(NotificationTest, TheResetIsSentOnceWithVersionOne) {
    AddAppliance("127.0.13.1", 7, 5);
    VeldrakeResetNotificationJob reset(&agent.plugin, 1, "127.0.13.1");
    EXPECT_EQ(reset.description(), "applianceIp(127.0.13.1), retryTimes(0)");
    ASSERT_TRUE(reset.run());
    const auto sent = Outbound();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].version, 1);
    EXPECT_EQ(sent[0].kind, kSSONotification);
    EXPECT_EQ(sent[0].id, 8u);
    EXPECT_EQ(sent[0].port, 2258u);
    const auto attributes = sent[0].attributes();
    ASSERT_EQ(attributes.size(), 4u);
    EXPECT_EQ(attributes[0].type, SSOTlvType::kReset);
    EXPECT_TRUE(attributes[0].value.empty());
    EXPECT_EQ(attributes[1].type, SSOTlvType::kProtocolVersion);
    // Four bytes, high byte first, for version 5.
    EXPECT_EQ(Bytes(attributes[1].value), (std::vector<std::uint8_t>{0, 0, 0, 5}));
    EXPECT_EQ(attributes[2].type, SSOTlvType::kSendServiceUserNames);
    EXPECT_TRUE(attributes[2].value.empty());
    EXPECT_EQ(attributes[3].type, SSOTlvType::kVerifyId);
    EXPECT_EQ(attributes[3].readU32(), 7u);
    // Counter 1 counts the reset's one send.
    EXPECT_EQ(Counter("127.0.13.1", 1), 1u);
    EXPECT_TRUE(agent.host.take().empty()) << "no verify job";
    EXPECT_EQ(gSSOResponseIdCollector.size(), 0u);

    // For an unknown appliance the job still returns true, sends nothing and logs an info line.
    VeldrakeResetNotificationJob gone(&agent.plugin, 2, "127.0.13.9");
    EXPECT_TRUE(gone.run());
    EXPECT_TRUE(Outbound().empty());
    const auto records = log.records();
    const auto line = std::find_if(records.begin(), records.end(), [](const Utilities::LogRecord& r) {
        return r.getMessage() ==
               "Could not get the appliance(127.0.13.9) info, the appliance may have been removed";
    });
    ASSERT_NE(line, records.end());
    EXPECT_EQ(line->getLevel(), int(Utilities::kLogInfo));
}

TEST_F(NotificationTest, AChainEndsWithoutResendWhenTheApplianceOrThePacketFails) {
    AddAppliance("127.0.14.1", 0, 5, "zz");  // a key that does not decode
    // Not an address, so building the logout packet fails.
    AddAppliance("not-an-address");
    AddAppliance("127.0.14.3");
    Plugin* p = &agent.plugin;
    struct Case {
        const char* name;
        PluginJob* job;
        bool result;
        const char* line;  // null: none of this job's own
    };
    // With retry count 4 the login goes straight to marking, which for a gone appliance returns
    // true with no line of its own; port 70000 does not fit in 16 bits.
    const Case cases[] = {
        {"login, appliance gone",
         new UserLoginNotificationJob(p, 1, "127.0.14.9", Login("10.0.0.1", "a"), kNoPort), false,
         "Could not find the appliance info, applianeIp(127.0.14.9)"},
        {"query failed, appliance gone",
         new UserQueryFailedNotificationJob(p, 1, "10.0.0.1", "127.0.14.9", {2, "x"}, kNoPort), false,
         "Could not get appliance info, ip(127.0.14.9)"},
        {"marking, appliance gone",
         new UserLoginNotificationJob(p, 1, "127.0.14.9", Login("10.0.0.1", "a"), kNoPort, 4), true, nullptr},
        {"login, bad key", new UserLoginNotificationJob(p, 1, "127.0.14.1", Login("10.0.0.1", "a"), kNoPort),
         false, "Failed to create login notification data"},
        {"logout, bad address", new UserLogoutNotificationJob(p, 1, "not-an-address", UserLogoutActivity{}),
         false, "Failed to create logout notification packet"},
        {"query failed, bad key",
         new UserQueryFailedNotificationJob(p, 1, "10.0.0.1", "127.0.14.1", {2, "x"}, 9), false, nullptr},
        {"login, port out of range",
         new UserLoginNotificationJob(p, 1, "127.0.14.3", Login("10.0.0.1", "a"), 70000), false,
         "Failed to create login notification packet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the job runs, so only the lines it adds are checked.
        const std::size_t before = Lines().size();
        std::unique_ptr<PluginJob> job(c.job);
        EXPECT_EQ(job->run(), c.result);
        EXPECT_TRUE(Outbound().empty());
        EXPECT_TRUE(agent.host.take().empty());
        EXPECT_EQ(gSSOResponseIdCollector.size(), 0u);
        const auto messages = Lines();
        const std::vector<std::string> added(messages.begin() + std::ptrdiff_t(before), messages.end());
        if (c.line != nullptr) {
            EXPECT_NE(std::find(added.begin(), added.end(), c.line), added.end());
        }
        // A case that succeeds with no expected line must log nothing above debug; failing cases
        // without a line are not checked.
        if (c.line == nullptr && c.result) {
            EXPECT_TRUE(added.empty());
        }
    }
}

// Two threads send to one appliance at VerifyId 40; whatever their order, the ids are 41 and 42
// and each verify-id attribute is its packet's id minus one.
TEST_F(NotificationTest, SimultaneousNotificationsToOneApplianceTakeDistinctIds) {
    AddAppliance("127.0.15.1", 40);
    UserLoginNotificationJob one(&agent.plugin, 1, "127.0.15.1", Login("10.0.0.1", "a"), kNoPort);
    UserLogoutNotificationJob two(&agent.plugin, 2, "127.0.15.1", UserLogoutActivity{});
    std::thread first([&] { one.run(); });
    std::thread second([&] { two.run(); });
    first.join();
    second.join();
    auto sent = Outbound();
    ASSERT_EQ(sent.size(), 2u);
    // Sorted by id, since which thread sends first is not fixed.
    std::sort(sent.begin(), sent.end(), [](const Sent& x, const Sent& y) { return x.id < y.id; });
    EXPECT_EQ(sent[0].id, 41u);
    EXPECT_EQ(sent[1].id, 42u);
    for (const auto& s : sent) EXPECT_EQ(s.attribute(SSOTlvType::kVerifyId).readU32(), s.id - 1);
}

// ---------------------------------------------------------------------------
// The appliance's own notifications

std::vector<std::uint8_t> Notification(std::uint32_t id, std::vector<std::unique_ptr<SSOTlv>> attributes) {
    // Builds an appliance notification with that id and those attributes under the shared key, at
    // version 5.
    SSONotificationDataFactory factory;
    for (auto& a : attributes) factory.attributes.push_back(std::move(a));
    return factory.encode(5, kKey, id).value();
}

// The empty service user name is dropped, leaving only svc_*; the reply is a response echoing the
// notification's id 321.
TEST_F(NotificationTest, AnApplianceNotificationSetsTheServiceUserNamesAndIsAcknowledged) {
    AddAppliance("127.0.16.1", 0, 5);
    std::vector<std::unique_ptr<SSOTlv>> attributes;
    attributes.push_back(makeStringTlv(SSOTlvType::kServiceUserName, "svc_*"));
    attributes.push_back(makeStringTlv(SSOTlvType::kServiceUserName, ""));
    std::deque<std::vector<std::uint8_t>> replies;
    ASSERT_TRUE(
        HandleApplianceNotification("127.0.16.1", Notification(321, std::move(attributes)), {}, replies));
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        EXPECT_EQ(gVeldrakeConfig.ServiceUserNames, std::vector<DualString>{"svc_*"});
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].size(), 12u);
    EXPECT_EQ(replies[0][1], kSSOResponse);
    EXPECT_EQ(ReadSSOPacketId(replies[0]), 321u);
    EXPECT_TRUE(checkSSOPacket(replies[0], kKey));

    // Negotiation and serial number go to the shared item operations; the
    // acknowledgement carries the negotiated version.
    std::vector<std::string> calls;
    // Handlers for the version and serial number attributes; the attribute the version handler
    // returns becomes the reply's only attribute.
    SSONotificationItems items;
    items.protocolVersion = [&](const SSOTlvView& attribute) {
        calls.push_back("version");
        ApplianceInfo old = Appliance("127.0.16.1");
        ApplianceInfo negotiated = old;
        negotiated.ProtocolVersion = attribute.readU32();
        gVeldrakeConfig.updateAppliance(old, negotiated);
        return makeProtocolVersionTlv(attribute.readU32(), 5);
    };
    items.serialNumber = [&](const SSOTlvView& attribute) {
        calls.push_back("serial " + attribute.readText());
    };
    attributes.clear();
    attributes.push_back(makeStringTlv(SSOTlvType::kSerialNumber, "SN1"));
    // A four-byte value with only its last byte set: version 4.
    auto version = SSOTlv::Make(SSOTlvType::kProtocolVersion, 4);
    version->value()[3] = 4;
    attributes.push_back(std::move(version));
    replies.clear();
    ASSERT_TRUE(
        HandleApplianceNotification("127.0.16.1", Notification(7, std::move(attributes)), items, replies));
    EXPECT_EQ(calls, (std::vector<std::string>{"serial SN1", "version"}));
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        EXPECT_TRUE(gVeldrakeConfig.ServiceUserNames.empty()) << "no attribute 15 empties the list";
    }
    ASSERT_EQ(replies.size(), 1u);
    // The reply's header carries the negotiated version 4.
    EXPECT_EQ(replies[0][0], 4);
    const auto reply = ReadSSOAttributes(replies[0]);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].type, SSOTlvType::kProtocolVersion);
    // The value holds the appliance's version 4 and then 5, each as four bytes, high byte first.
    EXPECT_EQ(Bytes(reply[0].value), (std::vector<std::uint8_t>{0, 0, 0, 4, 0, 0, 0, 5}));

    // From an address that is no appliance: names still taken, no reply.
    attributes.clear();
    attributes.push_back(makeStringTlv(SSOTlvType::kServiceUserName, "backup"));
    replies.clear();
    // The handler returns false and queues no reply, yet the names are still replaced below.
    EXPECT_FALSE(
        HandleApplianceNotification("127.0.16.9", Notification(8, std::move(attributes)), {}, replies));
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(CountMessages("Could not get appliance info, ip(127.0.16.9)"), 1u);
    Utilities::SyncLock lock(gVeldrakeConfig);
    EXPECT_EQ(gVeldrakeConfig.ServiceUserNames, std::vector<DualString>{"backup"});
}

TEST(SSOAttributeWalkTest, StopsAtTheHeaderLengthAndAtAValueRunningPastIt) {
    // Header length 24: a 2-byte attribute, then a head claiming 9 bytes.
    std::vector<std::uint8_t> packet = {0, 0, 0, 24, 0,   0,   0, 1, 0, 0, 0, 0,  //
                                        0, 2, 0, 2,  'a', 'b',                    //
                                        0, 4, 0, 9,  'x', 'y',                    //
                                        0, 0, 0, 0};
    // The second head claims 9 bytes from byte 22, past the header's 24, so the walk stops after
    // ab.
    auto attributes = ReadSSOAttributes(packet);
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(attributes[0].readText(), "ab");
    // A length field beyond the buffer is cut to the buffer.
    packet[3] = 200;
    packet[21] = 2;
    attributes = ReadSSOAttributes(packet);
    ASSERT_EQ(attributes.size(), 3u);  // the zero bytes read as an empty attribute 0
    EXPECT_EQ(attributes[1].readText(), "xy");
    // Eleven bytes cannot hold a header, so there are no attributes.
    EXPECT_TRUE(ReadSSOAttributes(std::vector<std::uint8_t>(11, 0)).empty());
}

}  // namespace
