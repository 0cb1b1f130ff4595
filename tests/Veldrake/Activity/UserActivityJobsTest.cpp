// The user-activity job, cache expiry and the re-scan of workstations, on a
// recording host with the agent's table, configuration and log channels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>

#include "../../Utilities/CapturedLog.h"
#include "../../Utilities/TimeZone.h"
#include "../../support/FakeHost.h"
#include "../RecordingHost.h"
#include "SSOCore/AgentLog.h"
#include "SSOCore/SSOPacket.h"
#include "Veldrake/Activity/UserActivityJobs.h"
#include "Veldrake/Appliance/NotificationJobs.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Table/SSOStatistics.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakeLog.h"

using Utilities::DualString;

namespace {

constexpr const char* kWorkstation = "10.20.30.40";

// UserActivity.log's records, from one capture added to the channel for the
// whole test program (the channel owns its storages).
CapturingLogStorage& ActivityStorage() {
    // The lambda runs once per program, so one capture is added to gUserActivityLog and stays
    // there for every later test. Records therefore pile up, and each test reads only those after
    // its own mark.
    static CapturingLogStorage* storage = [] {
        auto* capture = new CapturingLogStorage;
        gUserActivityLog.addStorage(capture);
        return capture;
    }();
    return *storage;
}

// Whole seconds, the unit of the table's RefreshTime, so ages computed from it match what the jobs
// compute.
std::uint64_t Now() {
    return static_cast<std::uint64_t>(std::time(nullptr));
}

// LoginTime and SourceIp are fixed so the scan tests can check that a refresh keeps LoginTime.
UserInfo Entry(const char* ip, const char* name, std::uint32_t mechanism, std::uint32_t session,
               std::uint64_t refreshTime) {
    UserInfo info;
    info.Ip = ip;
    info.UserName = name;
    info.SessionId = session;
    info.IdentifyMechanism = mechanism;
    info.LoginTime = 1700000000;
    info.RefreshTime = refreshTime;
    info.SourceIp = "10.0.0.1";
    return info;
}

// The agent's process-wide state these jobs use, emptied for a test and put
// back after it: table, configuration fields, verbosity, agent log.
class UserActivityTest : public testing::Test {
protected:
    // agentLog_ is declared before previousAgentLog_, so it is already built when its channel is
    // swapped in here. The previous log is kept for the destructor.
    UserActivityTest() : previousAgentLog_(gAgentLog.exchange(agentLog_.channel())) {
        // The level is raised to 8 for the test so activity lines get written; the "warning" test
        // shows that a lower level writes none.
        previousLevel_ = Utilities::gLogLevel.exchange(8);
        // The capture's current size marks where this test's activity lines start.
        activityMark_ = ActivityStorage().records().size();
        Utilities::SyncLock lock(gVeldrakeConfig);
        savedDuration_ = gVeldrakeConfig.CacheDuration;
        savedInterval_ = gVeldrakeConfig.ScanUsersInterval;
        savedOrder_ = gVeldrakeConfig.UserQueryMethodsOrder;
        // The appliance list is emptied so only appliances a test adds receive notifications.
        savedAppliances_ = std::exchange(gVeldrakeConfig.Appliances, {});
        // Entries left by an earlier test would otherwise be expired, scanned or reported here.
        clearTable();
    }
    // Clears the table, then restores the configuration under its lock, the log level and the
    // agent log. Being a destructor, it also runs after a failed ASSERT.
    ~UserActivityTest() override {
        clearTable();
        {
            Utilities::SyncLock lock(gVeldrakeConfig);
            gVeldrakeConfig.CacheDuration = savedDuration_;
            gVeldrakeConfig.ScanUsersInterval = savedInterval_;
            gVeldrakeConfig.UserQueryMethodsOrder = savedOrder_;
            gVeldrakeConfig.Appliances = savedAppliances_;
        }
        Utilities::gLogLevel = previousLevel_;
        gAgentLog = previousAgentLog_;
    }

    static void clearTable() {
        // Users are copied out first and removed one by one by Ip, so the table is never changed
        // while it is being walked.
        std::deque<UserInfo> users;
        table().getAllUsers(users);
        for (const UserInfo& user : users) table().removeUser(user.Ip);
    }
    static UserLookupTable& table() { return UserLookupTable::getInstance(); }
    // Gives nullopt when the address holds no entry, so a test can check presence and read fields
    // in one call.
    static std::optional<UserInfo> stored(const char* ip) {
        UserInfo info;
        if (!table().findUser(ip, info)) return std::nullopt;
        return info;
    }
    static void addAppliance(ApplianceInfo info) { ASSERT_TRUE(gVeldrakeConfig.addAppliance(info)); }

    // Lines written to UserActivity.log during this test.
    std::vector<std::string> activityLines() {
        // Skips the records written before this test's constructor took its mark.
        const auto all = ActivityStorage().messages();
        return {all.begin() + static_cast<std::ptrdiff_t>(activityMark_), all.end()};
    }

    // The jobs submitted so far with that name, in order.
    template <typename Job>
    std::vector<Job*> submitted(const std::string& name) {
        // The dynamic_cast gives a null pointer for a job of another type submitted under the same
        // name.
        std::vector<Job*> jobs;
        for (const auto& submission : agent_.host.submissions())
            if (submission.name == name) jobs.push_back(dynamic_cast<Job*>(submission.job));
        return jobs;
    }
    std::vector<UserActivityNotificationJob*> logouts() {
        return submitted<UserActivityNotificationJob>("UserActivityNotificationJob");
    }

    // Sets the table up and runs the job within one second of the clock, so
    // ages measured by the test are the ages the job sees; a second boundary
    // crossed meanwhile starts over (each try on a clean table and host).
    template <typename Setup, typename Run>
    void withinOneSecond(Setup setup, Run run) {
        // Example: setup at second 100 stores an entry with age 7199. If the job ran at second 101
        // it would see age 7200 and remove it, so the attempt is thrown away and repeated.
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Each try starts from an empty table, and take() drops the previous try's
            // submissions, so only the last try's jobs are checked.
            clearTable();
            agent_.host.take();
            const std::uint64_t now = Now();
            setup(now);
            run();
            if (Now() == now) return;
        }
        FAIL() << "the clock kept crossing second boundaries";
    }

    AgentOnRecordingHost agent_;
    // UTC makes the local times in activity lines equal the UTC times of the expected strings.
    TimeZone zone_{"UTC"};
    CapturedLog agentLog_{false};

private:
    Utilities::Log* previousAgentLog_;
    std::uint32_t previousLevel_ = 0;
    size_t activityMark_ = 0;
    std::uint32_t savedDuration_ = 0;
    std::uint32_t savedInterval_ = 0;
    DualString savedOrder_;
    std::vector<ApplianceInfo> savedAppliances_;
};

// The fields appear in the login line in this order: activity, record number, address, user,
// session, mechanism, source.
UserLoginActivity Login(const char* ip) {
    UserLoginActivity login;
    login.Activity = "[Domain Controller] User login";
    login.RecordNumber = 4242;
    login.Ip = ip;
    login.UserName = "CORP\\bob";
    login.SessionId = 18;
    login.LoginTime = 1797191299;  // 12/13/2026 19:48:19 UTC
    login.IdentifyMechanism = 4;
    login.SourceIp = "10.0.0.9";
    return login;
}

// No record number is set here, and the logout line shows 0 in that place.
UserLogoutActivity Logout(const char* ip) {
    UserLogoutActivity logout;
    logout.Activity = "[Cache Refresh] User logout";
    logout.Ip = ip;
    logout.UserName = "CORP\\alice";
    logout.SessionId = 17;
    logout.LogoutTime = 1797191299;
    return logout;
}

// ---------------------------------------------------------------------------
// User activity

TEST_F(UserActivityTest, ActivityLinesComeLogoutFirstInLocalTimeAndTheLoginIsCounted) {
    // The statistics are process-wide and keep counts from earlier tests, so the test compares
    // against the value read before it runs.
    const std::uint32_t before = gSSOStatistics.getUserIps("CORP\\bob")["10.0.0.5"];
    // Built with both a login and a logout; the description "activityType(3)" shows the type this
    // makes.
    UserActivityNotificationJob job(&agent_.plugin, 1, Login("10.0.0.5"), Logout("10.0.0.5"));
    EXPECT_TRUE(job.run());

    // A logout with session 0 is still written; its line ends in ", 0".
    UserLogoutActivity quiet = Logout("10.0.0.6");
    quiet.SessionId = 0;
    UserActivityNotificationJob(&agent_.plugin, 2, quiet).run();

    // The job with both activities writes the logout line before the login line. Logout lines have
    // no mechanism or source fields.
    EXPECT_EQ(activityLines(),
              (std::vector<std::string>{
                  "12/13/2026 19:48:19.000 [Cache Refresh] User logout, 0, 10.0.0.5, CORP\\alice, 17",
                  "12/13/2026 19:48:19.000 [Domain Controller] User login, 4242, 10.0.0.5, CORP\\bob, 18, 4, "
                  "10.0.0.9",
                  "12/13/2026 19:48:19.000 [Cache Refresh] User logout, 0, 10.0.0.6, CORP\\alice, 0"}));
    EXPECT_EQ(gSSOStatistics.getUserIps("CORP\\bob")["10.0.0.5"], before + 1);
    EXPECT_EQ(job.description(), "activityType(3)");
}

TEST_F(UserActivityTest, AtTheDefaultLevelNothingIsWrittenButTheLoginIsStillCounted) {
    // Lowers the level that the fixture raised; the destructor restores the saved level.
    Utilities::Log::SetLevelByName("warning");
    const std::uint32_t before = gSSOStatistics.getUserIps("CORP\\bob")["10.0.0.7"];
    UserActivityNotificationJob(&agent_.plugin, 1, Login("10.0.0.7")).run();
    UserActivityNotificationJob(&agent_.plugin, 2, Logout("10.0.0.7")).run();
    EXPECT_TRUE(activityLines().empty());
    // Counting the login does not depend on the log level.
    EXPECT_EQ(gSSOStatistics.getUserIps("CORP\\bob")["10.0.0.7"], before + 1);
}

// ---------------------------------------------------------------------------
// Fan-out to the appliances

ApplianceInfo Appliance(const char* ip, std::uint32_t version, bool disabled = false) {
    ApplianceInfo info;
    info.Ip = ip;
    info.SharedKey = "00112233";
    info.ProtocolVersion = version;
    info.Disabled = disabled;
    return info;
}

// Appliances of versions 3, 4 and 5 are enabled, plus a version-5 appliance that is disabled. Per
// the table, a login reaches only version 5 and only from an IPv4 address. Logouts reach versions
// 4 and 5 for either address family, including type 3. The version-3 and disabled appliances
// receive nothing.
TEST_F(UserActivityTest, EachActivityReachesTheAppliancesWhoseVersionKnowsItsNotification) {
    addAppliance(Appliance("192.0.2.3", 3));
    addAppliance(Appliance("192.0.2.4", 4));
    addAppliance(Appliance("192.0.2.5", 5));
    addAppliance(Appliance("192.0.2.6", 5, true));
    struct Case {
        const char* name;
        std::uint32_t type;
        const char* ip;
        std::vector<std::string> sent;  // "<job> <appliance>"
    };
    const Case cases[] = {
        {"login", 1, "10.0.0.5", {"UserLoginNotificationJob 192.0.2.5"}},
        {"login at an IPv6 address", 1, "fd00::5", {}},
        {"logout",
         2,
         "10.0.0.5",
         {"UserLogoutNotificationJob 192.0.2.4", "UserLogoutNotificationJob 192.0.2.5"}},
        {"logout at an IPv6 address",
         2,
         "fd00::5",
         {"UserLogoutNotificationJob 192.0.2.4", "UserLogoutNotificationJob 192.0.2.5"}},
        {"logout due to login",
         3,
         "10.0.0.5",
         {"UserLogoutNotificationJob 192.0.2.4", "UserLogoutNotificationJob 192.0.2.5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's submissions so each case sees only its own.
        agent_.host.take();
        // Passes the activity type explicitly, so the same login and logout pair can be sent as
        // types 1, 2 and 3.
        UserActivityNotificationJob(&agent_.plugin, 1, c.type, Login(c.ip), Logout(c.ip)).run();
        std::vector<std::string> sent;
        for (const auto& s : agent_.host.submissions()) {
            EXPECT_EQ(s.queue, "addJob");
            if (auto* login = dynamic_cast<UserLoginNotificationJob*>(s.job)) {
                EXPECT_EQ(login->port, VerifiedNotificationJob::kConfiguredPort);
                EXPECT_EQ(login->login.UserName, "CORP\\bob");
            }
            if (auto* logout = dynamic_cast<UserLogoutNotificationJob*>(s.job)) {
                EXPECT_EQ(logout->logout.UserName, "CORP\\alice");
                // Only a logout due to a login carries the login.
                EXPECT_EQ(logout->login.UserName, c.type == 3 ? "CORP\\bob" : "");
            }
            // Both notification kinds derive from VerifiedNotificationJob, which holds the target
            // appliance's address.
            sent.push_back(s.name + " " + dynamic_cast<VerifiedNotificationJob*>(s.job)->applianceIp.str());
        }
        EXPECT_EQ(sent, c.sent);
    }
}

// ---------------------------------------------------------------------------
// Cache expiry

TEST_F(UserActivityTest, ExpiryRemovesAgedEntriesExceptLogMonitoredAndStaticOnes) {
    struct Case {
        const char* ip;
        std::uint32_t mechanism;
        std::uint32_t session;
        std::int64_t age;  // negative: refreshed in the future
        bool removed;
    };
    // The rows put the expiry limit between ages 7199 and 7200. The mechanisms 4, 16 and 1024 stay
    // however old they are.
    const Case cases[] = {
        {"10.0.0.1", 32, 5, 7200, true},       // Exchange log polling, just old enough
        {"10.0.0.2", 32, 5, 7199, false},      // one second short
        {"10.0.0.3", 4, 5, 100000, false},     // domain-controller log monitor
        {"10.0.0.4", 16, 5, 100000, false},    // domain-controller log polling
        {"10.0.0.5", 1024, 5, 100000, false},  // static user
        {"10.0.0.6", 2, 0, 7200, true},        // no session: removed silently
        {"10.0.0.7", 1, 5, -3600, false},      // refresh time in the future
    };
    // Runs inside one clock second so the one-second gap between the first two rows is exact.
    withinOneSecond(
        [&](std::uint64_t now) {
            for (const Case& c : cases)
                table().addOrUpdateUser(c.ip, Entry(c.ip, "CORP\\alice", c.mechanism, c.session, now - c.age),
                                        false);
        },
        [&] { UserCacheRefreshJob(&agent_.plugin, 1, 60).run(); });

    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(!stored(c.ip).has_value(), c.removed);
    }
    // One logout, for the entry with a session; its line comes when it runs.
    const auto jobs = logouts();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->activityType, 2u);
    EXPECT_EQ(jobs[0]->logout.Activity, "[Cache Refresh] User logout");
    EXPECT_EQ(jobs[0]->logout.Ip, "10.0.0.1");
    EXPECT_EQ(jobs[0]->logout.UserName, "CORP\\alice");
    EXPECT_EQ(jobs[0]->logout.SessionId, 5u);
    EXPECT_EQ(jobs[0]->logout.RecordNumber, 0u);
    // The logout time is the moment of expiry, taken as now within two seconds.
    EXPECT_NEAR(double(jobs[0]->logout.LogoutTime), double(Now()), 2.0);
    // The chain goes on every 60 seconds.
    const auto next = submitted<UserCacheRefreshJob>("UserCacheRefreshJob");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0]->delay, 60u);
}

TEST_F(UserActivityTest, CacheDurationZeroExpiresNothing) {
    gVeldrakeConfig.CacheDuration = 0;
    // RefreshTime 1 makes the entry as old as possible, yet duration 0 still keeps it.
    table().addOrUpdateUser("10.0.0.1", Entry("10.0.0.1", "CORP\\alice", 32, 5, 1), false);
    UserCacheRefreshJob(&agent_.plugin, 1, 60).run();
    EXPECT_TRUE(stored("10.0.0.1"));
    EXPECT_TRUE(logouts().empty());
    EXPECT_TRUE(agentLog_.contains("CacheDuration setting is 0, just skip the cache refreshing"));
}

// The whole road of an expiry: the entry's logout reaches the appliance's
// configured port as a logout notification, and UserActivity.log has its line.
TEST_F(UserActivityTest, AnExpiredEntryEndsAsALogoutDatagramAtTheConfiguredPort) {
    std::unique_ptr<SSOPacketRecord> stale;
    // Drops packets queued by earlier tests, so the pops below see only this test's datagram.
    while (gOutboundPacketQueue.pop(stale)) {
    }
    ApplianceInfo appliance = Appliance("127.0.0.87", 5);
    appliance.Port = 40123;
    // The same key is used below to decrypt the datagram.
    appliance.SharedKey = "0123456789ABCDEF";
    addAppliance(appliance);
    table().addOrUpdateUser("10.0.0.1", Entry("10.0.0.1", "CORP\\alice", 32, 17, 1), false);

    // Each take() removes what it returns, so each round runs only the jobs the previous round
    // queued. Delay jobs, such as the next refresh, are not run, so the chain stops.
    UserCacheRefreshJob(&agent_.plugin, 1, 60).run();
    // Run what each step queued, in order, until only delay jobs are left.
    for (int step = 0; step < 3; ++step)
        for (const auto& s : agent_.host.take())
            if (s.queue == "addJob") s.job->run();

    std::unique_ptr<SSOPacketRecord> sent;
    // Exactly one datagram is expected; the pop after the type check confirms there is no second
    // one.
    ASSERT_TRUE(gOutboundPacketQueue.pop(sent));
    DualString ip;
    std::uint32_t port = 0;
    Utilities::Socket::SocketAddressToIpPort(sent->peer, ip, port);
    EXPECT_EQ(ip, "127.0.0.87");
    EXPECT_EQ(port, 40123u);
    std::vector<std::uint8_t> plain;
    ASSERT_TRUE(decryptSSOPacket(sent->data.get(), sent->length, "0123456789ABCDEF", plain));
    std::vector<std::uint16_t> types;
    for (const SSOTlvView& a : ReadSSOAttributes(plain)) types.push_back(a.type);
    EXPECT_EQ(types, (std::vector<std::uint16_t>{19, 20, 21, 18}));  // a plain logout
    EXPECT_FALSE(gOutboundPacketQueue.pop(sent));

    const auto lines = activityLines();
    ASSERT_EQ(lines.size(), 1u);
    // The line begins with the run's local time, so only its fixed tail is matched.
    EXPECT_NE(lines[0].find(" [Cache Refresh] User logout, 0, 10.0.0.1, CORP\\alice, 17"), std::string::npos)
        << lines[0];
}

// An expiry or a scan judges a copy; a login that replaced the entry since
// must neither be removed nor announced as a logout.
TEST_F(UserActivityTest, ConditionalRemovalAndRefreshLeaveAReplacedEntryAlone) {
    // The copy a job would hold: mechanism 2, session 5, refreshed at 1000.
    const UserInfo judged = Entry("10.0.0.1", "CORP\\alice", 2, 5, 1000);
    struct Case {
        const char* name;
        std::function<void(UserInfo&)> change;
        bool judgedByScan;    // still the record for a scan's refresh or removal
        bool judgedByExpiry;  // still the record for an expiry
    };
    // Any change to the user name (the letter case counts), the session or the mechanism makes the
    // entry a different record for both checks. A newer RefreshTime only stops an expiry.
    const Case cases[] = {
        {"unchanged", [](UserInfo&) {}, true, true},
        {"letter case of the name", [](UserInfo& u) { u.UserName = "corp\\alice"; }, false, false},
        {"other user", [](UserInfo& u) { u.UserName = "CORP\\bob"; }, false, false},
        {"new session", [](UserInfo& u) { u.SessionId = 6; }, false, false},
        {"other source", [](UserInfo& u) { u.IdentifyMechanism = 4; }, false, false},
        {"refreshed since", [](UserInfo& u) { u.RefreshTime = 2000; }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserInfo current = judged;
        c.change(current);
        table().addOrUpdateUser(judged.Ip, current, false);
        // On a match, the stored entry takes RefreshTime 5000 and mechanism 1, as the next lines
        // check; otherwise it keeps the current values.
        EXPECT_EQ(table().refreshUserIfUnchanged(judged, 1, 5000), c.judgedByScan);
        const auto after = stored("10.0.0.1");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->RefreshTime, c.judgedByScan ? 5000u : current.RefreshTime);
        EXPECT_EQ(after->IdentifyMechanism, c.judgedByScan ? 1u : current.IdentifyMechanism);

        for (const bool expiry : {false, true}) {
            // Puts the entry back before each removal, since the previous pass may have removed
            // it.
            table().addOrUpdateUser(judged.Ip, current, false);
            const bool judgedHere = expiry ? c.judgedByExpiry : c.judgedByScan;
            // The second argument picks the expiry check, which also compares RefreshTime.
            EXPECT_EQ(table().removeUserIfUnchanged(judged, expiry), judgedHere);
            EXPECT_EQ(stored("10.0.0.1").has_value(), !judgedHere);
        }
    }
    clearTable();
    // On an empty table both calls return false, and the refresh does not create an entry.
    EXPECT_FALSE(table().removeUserIfUnchanged(judged, false));
    EXPECT_FALSE(table().refreshUserIfUnchanged(judged, 1, 5000));
    EXPECT_FALSE(stored("10.0.0.1"));
}

// ---------------------------------------------------------------------------
// Re-scan

TEST_F(UserActivityTest, ScanJobSchedulesEachQueriedEntryWhenItReachesTheInterval) {
    gVeldrakeConfig.ScanUsersInterval = 60;
    withinOneSecond(
        [&](std::uint64_t now) {
            table().addOrUpdateUser("10.0.0.1", Entry("10.0.0.1", "CORP\\a", 1, 9, now - 20), false);
            table().addOrUpdateUser("10.0.0.2", Entry("10.0.0.2", "CORP\\b", 2, 9, now - 60), false);
            table().addOrUpdateUser("10.0.0.3", Entry("10.0.0.3", "CORP\\c", 2, 0, now - 90), false);
            table().addOrUpdateUser("10.0.0.4", Entry("10.0.0.4", "CORP\\d", 4, 9, now - 90), false);
            table().addOrUpdateUser("10.0.0.5", Entry("10.0.0.5", "CORP\\e", 1, 9, now + 600), false);
        },
        [&] { UserCacheScanJob(&agent_.plugin, 1, 60).run(); });

    std::vector<std::string> scheduled;
    for (const auto& s : agent_.host.take()) {
        if (auto* startup = dynamic_cast<PluginJobStartupJob*>(s.job)) {
            scheduled.push_back(s.queue + " after " + std::to_string(s.delay) + " " +
                                dynamic_cast<UserScanJob*>(startup->job)->userIp.str());
            // After take() the host holds nothing else, so names() below shows only what this
            // startup job submitted.
            startup->run();  // hands the scan job to the host, which owns it then
        } else if (auto* scan = dynamic_cast<UserScanJob*>(s.job)) {
            scheduled.push_back(s.queue + " " + scan->userIp.str());
        } else {
            scheduled.push_back(s.queue + " " + s.name + " after " + std::to_string(s.delay));
        }
    }
    EXPECT_EQ(scheduled,
              (std::vector<std::string>{"addDelayJob after 40 10.0.0.1", "addBlockingJob 10.0.0.2",
                                        "addBlockingJob 10.0.0.5", "addDelayJob UserCacheScanJob after 60"}));
    // A delayed scan, when it starts, goes to the same blocking queue as the immediate ones.
    EXPECT_EQ(agent_.host.names(), (std::vector<std::string>{"addBlockingJob UserScanJob"}));
}

class UserScanTest : public UserActivityTest {
protected:
    // The workstation answers what the case sets; the stored entry came from
    // NetAPI with session 9, refreshed at 1000.
    void scan(const std::function<void(FakeHost&)>& build) {
        // The workstation's answers are written into fixtures_ before the job runs, and the entry
        // is stored after them.
        FakeHost host(kWorkstation);
        build(host);
        host.writeTo(fixtures_);
        table().addOrUpdateUser(kWorkstation, Entry(kWorkstation, "CORP\\alice", 1, 9, 1000), false);
        UserScanJob job(&agent_.plugin, 7, kWorkstation);
        EXPECT_EQ(job.description(), std::string("userIp(") + kWorkstation + ")");
        EXPECT_TRUE(job.run());
    }

    FixtureFolder fixtures_;
};

TEST_F(UserScanTest, TheSameUserInAnyLetterCaseRefreshesTheEntry) {
    struct Case {
        const char* order;
        std::function<void(FakeHost&)> build;
        std::uint32_t mechanism;
    };
    // In the first row NetAPI reports "ALICE" in domain "corp", which matches "CORP\\alice"
    // ignoring letter case. The entry keeps its stored name, and only RefreshTime, and in the
    // second row the mechanism, change.
    const Case cases[] = {
        {"1,2", [](FakeHost& h) { h.logon("ALICE", "corp", "DC1"); }, 1},
        // NetAPI finds nobody; WMI finds her, and the entry is WMI's now.
        {"1,2", [](FakeHost& h) { h.computerName("PC7").consoleUser("CORP\\alice"); }, 2},
    };
    for (const Case& c : cases) {
        gVeldrakeConfig.setUserQueryMethodsOrder(c.order);
        scan(c.build);
        const auto entry = stored(kWorkstation);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->UserName, "CORP\\alice");
        EXPECT_EQ(entry->IdentifyMechanism, c.mechanism);
        EXPECT_EQ(entry->SessionId, 9u);
        EXPECT_EQ(entry->LoginTime, 1700000000u);
        EXPECT_NEAR(double(entry->RefreshTime), double(Now()), 2.0);
        EXPECT_TRUE(logouts().empty());
    }
}

TEST_F(UserScanTest, AnyOtherAnswerLogsTheStoredUserOut) {
    struct Case {
        const char* name;
        const char* order;
        std::function<void(FakeHost&)> build;
        const char* agentLine;
    };
    // Even the order "0,0", with alice logged on, ends in a logout: with no query method the
    // stored user is not confirmed.
    const Case cases[] = {
        {"nobody", "1,2", [](FakeHost&) {},
         "[Scanner] Failed to query user by NetAPI, userIp(10.20.30.40), errCode(0), errMsg(No user found)"},
        {"another user", "1", [](FakeHost& h) { h.logon("bob", "CORP", "DC1"); }, nullptr},
        {"unreachable", "1", [](FakeHost& h) { h.ports({}); },
         "[Scanner] Failed to query user by NetAPI, userIp(10.20.30.40), errCode(53), errMsg(The network "
         "path was not found)"},
        {"both methods off", "0,0", [](FakeHost& h) { h.logon("alice", "CORP", "DC1"); },
         "Scanner couldn't work when NetAPI/WMI is disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's logout jobs so exactly one is counted.
        agent_.host.take();
        gVeldrakeConfig.setUserQueryMethodsOrder(c.order);
        scan(c.build);
        // When another user answers, that user is not stored in place of the old one.
        EXPECT_FALSE(stored(kWorkstation));  // nor is another user stored
        const auto jobs = logouts();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0]->logout.Activity, "[Scanner] User logout");
        EXPECT_EQ(jobs[0]->logout.UserName, "CORP\\alice");
        EXPECT_EQ(jobs[0]->logout.SessionId, 9u);
        if (c.agentLine != nullptr) {
            EXPECT_TRUE(agentLog_.contains(c.agentLine)) << c.agentLine;
        }
    }
}

// A scan judges the entry it was made for. Whatever holds the address when
// it runs instead (an administrator's static user, a controller's login, a
// newer query's session of the same user) stays as it is, and no logout is
// told for it, whatever the workstation answers.
TEST_F(UserScanTest, OnlyTheEntryTheScanWasMadeForIsRefreshedOrLoggedOut) {
    gVeldrakeConfig.ScanUsersInterval = 60;
    gVeldrakeConfig.setUserQueryMethodsOrder("1");
    // The cache scan job creates the UserScanJob from this entry. Its RefreshTime of 1000 is far
    // past the interval, so the scan is queued at once.
    const UserInfo scanned = Entry(kWorkstation, "CORP\\alice", 1, 9, 1000);
    const std::string loggedOut = "removed, told [Scanner] User logout CORP\\alice 9";
    struct Case {
        const char* name;
        UserInfo atRun;  // the entry at the address when the scan runs
        std::string whileLoggedOn;  // alice still logged on at the workstation
        std::string whenNobody;     // nobody logged on there
    };
    const Case cases[] = {
        {"the scanned user", scanned, "refreshed", loggedOut},
        {"a static user", Entry(kWorkstation, "ALPHA\\kiosk", kStaticUserMechanism, 13, 1000), "kept", "kept"},
        {"a controller's user", Entry(kWorkstation, "CORP\\carol", 4, 12, 1000), "kept", "kept"},
        {"a newer query's session", Entry(kWorkstation, "CORP\\alice", 1, 10, 1000), "kept", "kept"},
    };
    // What became of the entry, and every logout told.
    const auto outcome = [&](const UserInfo& atRun) {
        std::string told;
        for (const auto* job : logouts())
            told += ", told " + job->logout.Activity.str() + " " + job->logout.UserName.str() + " " +
                    std::to_string(job->logout.SessionId);
        const auto entry = stored(kWorkstation);
        if (!entry) return "removed" + told;
        if (entry->UserName != atRun.UserName || entry->SessionId != atRun.SessionId ||
            entry->IdentifyMechanism != atRun.IdentifyMechanism || entry->LoginTime != atRun.LoginTime)
            return "replaced" + told;
        if (entry->RefreshTime == atRun.RefreshTime) return "kept" + told;
        return (entry->RefreshTime + 2 >= Now() ? "refreshed" : "moved") + told;
    };
    for (const bool loggedOn : {true, false}) {
        // One fixture per workstation state serves every case below.
        FakeHost workstation(kWorkstation);
        if (loggedOn) workstation.logon("alice", "CORP", "DC1");
        workstation.writeTo(fixtures_);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (loggedOn ? ", alice logged on" : ", nobody logged on"));
            clearTable();
            agent_.host.take();
            table().addOrUpdateUser(kWorkstation, scanned, false);
            UserCacheScanJob(&agent_.plugin, 1, 60).run();
            const auto scans = submitted<UserScanJob>("UserScanJob");
            ASSERT_EQ(scans.size(), 1u);
            // Swaps the entry after the scan was created, so the job runs against a record other
            // than the one it judged.
            table().addOrUpdateUser(kWorkstation, c.atRun, false);
            EXPECT_TRUE(scans[0]->run());
            EXPECT_EQ(outcome(c.atRun), loggedOn ? c.whileLoggedOn : c.whenNobody);
        }
    }
}

TEST_F(UserScanTest, AnEntryGoneBeforeTheScanRunsIsNotAskedFor) {
    // The table is empty, so the job finds nothing to check: it submits nothing and does not query
    // the workstation.
    UserScanJob job(&agent_.plugin, 7, kWorkstation);
    EXPECT_TRUE(job.run());
    EXPECT_TRUE(agent_.host.submissions().empty());
    EXPECT_FALSE(agentLog_.contains("Querying user by NetAPI, userIp(10.20.30.40)"));
}

}  // namespace
