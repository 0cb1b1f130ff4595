// Session-table and eDirectory polling against the agent's table and
// configuration on a recording host: the session table over the NetAPI
// stand-in, eDirectory against a private slapd.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldap.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../Utilities/CapturedLog.h"
#include "../../Utilities/TempFolder.h"
#include "../../Utilities/TestDirectory.h"
#include "../../support/FakeHost.h"
#include "../AgentLogCapture.h"
#include "../RecordingHost.h"
#include "../UserRecords.h"
#include "Utilities/ActiveDirectory.h"
#include "Utilities/LDAPConnection.h"
#include "Veldrake/Appliance/NotificationJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/ConfigChangedJobs.h"
#include "Veldrake/Sources/ServerPollingJobs.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakeLog.h"

using Utilities::DualString;

namespace {

constexpr const char* kDC = "10.0.0.1";
constexpr const char* kJdoeDn = "CN=jdoe,DC=alpha,DC=test";

// Created once per process on first call and attached to gSessionTableLog for good, so its records
// pile up across tests; each fixture notes the record count when it is built and reads only what
// follows. The static lambda initialiser runs exactly once even if several threads call first.
CapturingLogStorage& SessionTableStorage() {
    static CapturingLogStorage* storage = [] {
        auto* capture = new CapturingLogStorage;
        gSessionTableLog.addStorage(capture);
        return capture;
    }();
    return *storage;
}

UserInfo Held(const char* ip, const char* name, std::uint32_t mechanism) {
    return MakeUser(ip, name, mechanism, 1000);
}

// The agent's configuration emptied of servers for one test, its table
// cleared, the agent log captured and a fixture folder in place.
class PollingTest : public testing::Test {
protected:
    // The session-log mark is taken first, so only this test's lines count. The six configuration
    // fields are swapped into saved_ under the configuration lock, then set for the test. The
    // "*\\svc-*" pattern is what later makes CORP\svc-backup skipped. PrefixNameType 1 gives the
    // NetBIOS prefix, as the prefix test shows. A single appliance gives the notification jobs a
    // target. The registry is emptied so the config-changed job treats each enabled server as new.
    PollingTest() {
        sessionMark_ = SessionTableStorage().records().size();
        Utilities::SyncLock lock(gVeldrakeConfig);
        swapSaved();
        VeldrakeConfig& c = gVeldrakeConfig;
        c.ExcludedUserNames = {"*\\svc-*"};
        c.ServiceUserNames.clear();
        c.PrefixNameType = 1;
        c.DomainControllers.clear();
        c.eDirectories.clear();
        ApplianceInfo appliance;
        appliance.Ip = "127.0.0.9";
        appliance.ProtocolVersion = 5;
        c.Appliances = {appliance};
        clearTable();
        Utilities::SyncLock registry(geDirectoryConfigRegistry.mutex);
        geDirectoryConfigRegistry.addresses.clear();
    }
    // The table is cleared before the fields are swapped back, so no entry outlives the test.
    ~PollingTest() override {
        clearTable();
        Utilities::SyncLock lock(gVeldrakeConfig);
        swapSaved();
    }

    // std::swap is its own inverse: called once by the constructor and once by the destructor, it
    // puts the original values back. Callers must hold the configuration lock. Only these six
    // fields move; saved_'s other fields play no part.
    void swapSaved() {
        VeldrakeConfig& c = gVeldrakeConfig;
        std::swap(c.Appliances, saved_.Appliances);
        std::swap(c.ExcludedUserNames, saved_.ExcludedUserNames);
        std::swap(c.ServiceUserNames, saved_.ServiceUserNames);
        std::swap(c.PrefixNameType, saved_.PrefixNameType);
        std::swap(c.DomainControllers, saved_.DomainControllers);
        std::swap(c.eDirectories, saved_.eDirectories);
    }

    static UserLookupTable& table() { return UserLookupTable::getInstance(); }
    static void clearTable() { ClearUserTable(); }
    // Returns nullopt when findUser reports no entry at the address, so tests can check both
    // presence and contents.
    static std::optional<UserInfo> stored(const std::string& ip) {
        UserInfo info;
        if (!table().findUser(ip, info)) return std::nullopt;
        return info;
    }
    // "ip=user/mechanism" for every table entry, in address order.
    static std::vector<std::string> entries() {
        std::deque<UserInfo> users;
        table().getAllUsers(users);
        std::vector<std::string> out;
        for (const UserInfo& u : users)
            out.push_back(u.Ip.str() + "=" + u.UserName.str() + "/" + std::to_string(u.IdentifyMechanism));
        return out;
    }
    // Replaces the whole controller list with one entry, so getDCAt(0) in dc() reads back exactly
    // this controller.
    static void setDC(const DCInfo& dc) {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.DomainControllers = {dc};
    }
    // Replaces the whole list, so an empty vector leaves no eDirectory server configured.
    static void setEDirectories(const std::vector<eDirectoryInfo>& list) {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.eDirectories = list;
    }
    // The controller kDC, named, with session polling every 30 s.
    static void setPollingDC() {
        DCInfo info;
        info.Ip = kDC;
        info.DomainName = "corp.example";
        info.NetBIOSName = "CORP";
        // In the re-arming cases, values with this bit (4, 5) keep session polling going and
        // values without it (1, 3) do not.
        info.MonitorMethods = 4;
        info.SessionTablePollingInterval = 30;
        setDC(info);
    }
    // Reads the controller back from the configuration, where the jobs write HealthStatus and
    // Hint. EXPECT is used because gtest's ASSERT macros only work in functions returning void.
    static DCInfo dc() {
        DCInfo info;
        EXPECT_TRUE(gVeldrakeConfig.getDCAt(0, info));
        return info;
    }
    // Same as dc() for the eDirectory list, at the given position.
    static eDirectoryInfo eDirectory(std::uint32_t position = 0) {
        eDirectoryInfo info;
        EXPECT_TRUE(gVeldrakeConfig.geteDirectoryAt(position, info));
        return info;
    }

    // Appliance notifications and successors queued since the last call:
    // "login <user>", "logout <user>[ for <new user>]", "<job name> <delay>".
    std::vector<std::string> queued() {
        // take() drains the host's queue, so each call sees only what came after the previous one.
        // Tests call queued() and discard the result to start from an empty queue. A logout whose
        // login user is empty is a plain logout; otherwise it names the replacing user.
        std::vector<std::string> out;
        for (const auto& s : agent_.host.take()) {
            if (auto* in = dynamic_cast<UserLoginNotificationJob*>(s.job)) {
                out.push_back("login " + in->login.UserName.str());
            } else if (auto* gone = dynamic_cast<UserLogoutNotificationJob*>(s.job)) {
                out.push_back("logout " + gone->logout.UserName.str() +
                              (gone->login.UserName.empty() ? "" : " for " + gone->login.UserName.str()));
            } else {
                out.push_back(s.queue + " " + s.name + " " + std::to_string(s.delay));
            }
        }
        return out;
    }
    // The logins and logouts of queued(), without the successors.
    std::vector<std::string> announced() {
        // rfind with position 0 is a prefix test. Successor lines start with the queue name, so
        // they are dropped.
        std::vector<std::string> out;
        for (const std::string& line : queued())
            if (line.rfind("login ", 0) == 0 || line.rfind("logout ", 0) == 0) out.push_back(line);
        return out;
    }
    // The successor queued since the last call to queued(), still owned by
    // the host.
    template <typename Job>
    Job* successor() {
        // Reads submissions() without draining, so it must run before queued() empties the list.
        // It keeps the last matching job and returns nullptr if there is none. The job stays owned
        // by the host and is not freed here.
        Job* found = nullptr;
        for (const auto& s : agent_.host.submissions())
            if (auto* job = dynamic_cast<Job*>(s.job)) found = job;
        return found;
    }
    std::vector<std::string> sessionLines() {
        // The capture is process-wide, so lines written before this fixture was built are cut off
        // at sessionMark_.
        const auto all = SessionTableStorage().messages();
        return {all.begin() + static_cast<std::ptrdiff_t>(sessionMark_), all.end()};
    }

    CapturedLog log_;  // the library's records, verbosity debug
    AgentLogCapture agentLog_;
    AgentOnRecordingHost agent_;
    FixtureFolder fixtures_;

private:
    // Holds the swapped-out configuration fields while a test runs.
    VeldrakeConfig saved_{VeldrakeConfig::BuiltInOnly{}};
    size_t sessionMark_ = 0;
};

using Lines = std::vector<std::string>;

// Matches whole lines only; a substring of a line does not count.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---------------------------------------------------------------------------
// Login rules

TEST_F(PollingTest, LoginKeepsLogEntriesRefreshesItsOwnAndReplacesOthers) {
    struct Case {
        const char* name;
        std::optional<UserInfo> held;
        const char* found;
        const char* user;            // the entry afterwards
        std::uint32_t mechanism;     // its mechanism afterwards
        bool refreshedOnly;          // same session, RefreshTime moved
        std::vector<std::string> announced;
    };
    const Case cases[] = {
        {"absent", std::nullopt, "CORP\\jdoe", "CORP\\jdoe", 64, false, {"login CORP\\jdoe"}},
        {"DC log keeps its user", Held("10.1.2.3", "CORP\\alice", 4), "CORP\\jdoe", "CORP\\alice", 4, true, {}},
        {"DC log polling keeps its user", Held("10.1.2.3", "CORP\\alice", 16), "CORP\\jdoe", "CORP\\alice", 16,
         true, {}},
        {"static user kept", Held("10.1.2.3", "CORP\\alice", 1024), "CORP\\jdoe", "CORP\\alice", 1024, true, {}},
        {"same poll kind refreshes", Held("10.1.2.3", "corp\\JDOE", 64), "CORP\\jdoe", "corp\\JDOE", 64, true, {}},
        {"same user from eDirectory refreshes", Held("10.1.2.3", "CORP\\jdoe", 128), "CORP\\jdoe", "CORP\\jdoe",
         128, true, {}},
        {"NetAPI entry of the same user is a new login", Held("10.1.2.3", "CORP\\jdoe", 1), "CORP\\jdoe",
         "CORP\\jdoe", 64, false, {"login CORP\\jdoe"}},
        {"another user from WMI is replaced", Held("10.1.2.3", "CORP\\alice", 2), "CORP\\jdoe", "CORP\\jdoe", 64,
         false, {"logout CORP\\alice for CORP\\jdoe"}},
        {"another user of the same poll kind is replaced", Held("10.1.2.3", "CORP\\alice", 64), "CORP\\jdoe",
         "CORP\\jdoe", 64, false, {"logout CORP\\alice for CORP\\jdoe"}},
        {"an entry without a user is no one's", Held("10.1.2.3", "", 4), "CORP\\jdoe", "CORP\\jdoe", 64, false,
         {"login CORP\\jdoe"}},
    };
    // Each case starts from an empty table and a drained queue. It uses a fresh job, so the
    // snapshot holds only this case's address.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearTable();
        queued();
        if (c.held) table().addOrUpdateUser(c.held->Ip, *c.held, false);
        SessionTablePollingJob job(&agent_.plugin, 1, 0, kDC);
        EXPECT_TRUE(job.login("10.1.2.3", c.found));
        const auto entry = stored("10.1.2.3");
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->UserName, c.user);
        EXPECT_EQ(entry->IdentifyMechanism, c.mechanism);
        // A refresh keeps the held SessionId, LoginTime and SourceIp and moves RefreshTime past
        // 1100. A new or replaced entry gets LoginTime equal to RefreshTime and the controller as
        // its source. Example: held corp\JDOE/64 with found CORP\jdoe stays corp\JDOE, so the user
        // match ignores case and the stored spelling wins.
        if (c.refreshedOnly) {
            EXPECT_EQ(entry->SessionId, 12u);
            EXPECT_EQ(entry->LoginTime, 1000u);
            EXPECT_GT(entry->RefreshTime, 1100u);
            EXPECT_EQ(entry->SourceIp, "10.1.1.1");
        } else {
            EXPECT_NE(entry->SessionId, 12u);
            EXPECT_EQ(entry->LoginTime, entry->RefreshTime);
            EXPECT_EQ(entry->SourceIp, kDC);
        }
        EXPECT_EQ(queued(), c.announced);
        // Found this poll, whatever became of the entry.
        EXPECT_EQ(job.currentSnapshot->count(DualString("10.1.2.3")), 1u);
    }
}

TEST_F(PollingTest, ExcludedAndEmptyUsersAreSkippedAndAnAddressKeepsItsFirstUser) {
    eDirectoryPollingJob job(&agent_.plugin, 1, 0, "127.0.0.1");
    job.previousSnapshot = std::make_unique<ServerPollingJob::Snapshot>();
    (*job.previousSnapshot)["10.1.2.3"] = "CN=old";
    (*job.previousSnapshot)["10.1.2.4"] = "CN=old";
    EXPECT_TRUE(job.login("10.1.2.5", "CORP\\svc-backup"));
    EXPECT_TRUE(job.login("10.1.2.6", ""));
    EXPECT_TRUE(job.login("10.1.2.3", "CN=first"));
    // A second user at an address already found this poll is logged and dropped: the entry, the
    // snapshot and the single announcement all keep CN=first.
    EXPECT_TRUE(job.login("10.1.2.3", "CN=second"));
    EXPECT_TRUE(Contains(agentLog_.messages(), "Skipping user name(CORP\\svc-backup)"));
    EXPECT_EQ(entries(), (Lines{"10.1.2.3=CN=first/128"})) << "the first user found is the one applied";
    EXPECT_EQ(announced(), (Lines{"login CN=first"}));
    EXPECT_TRUE(Contains(agentLog_.messages(),
                         "Skipping user name(CN=second) at ip(10.1.2.3), this poll keeps user name(CN=first)"));
    ASSERT_EQ(job.currentSnapshot->size(), 1u);
    EXPECT_EQ(job.currentSnapshot->at("10.1.2.3"), "CN=first");
    EXPECT_EQ(job.previousSnapshot->size(), 1u) << "found again, so not to be logged out";
}

// ---------------------------------------------------------------------------
// Session table

class SessionTableTest : public PollingTest {
protected:
    SessionTableTest() {
        fixtures_.addName("PC42", {"10.1.2.6"});
        fixtures_.addName("PC99", {"127.0.0.1"});  // nothing usable
        FakeHost(kDC)
            .session("\\\\10.1.2.3", "jdoe")
            .session("\\\\10.1.2.4", "HOST$")
            .session("\\\\10.1.2.5", "")
            .session("PC42", "alice")
            .session("PC99", "bob")
            .session("\\\\fe80::1", "carol")
            .writeTo(fixtures_);
        setPollingDC();
    }
    // Takes the configuration lock, as the job reads the field while polling.
    void setPrefixType(std::uint32_t type) {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.PrefixNameType = type;
    }
};

TEST_F(SessionTableTest, EachSessionBecomesALoginPrefixedByTheChosenDomainName) {
    struct Case {
        std::uint32_t prefixType;
        const char* prefix;
    };
    // Prefix type 1 uses the NetBIOS name and 2 the DNS name of the controller configured by
    // setPollingDC.
    for (const Case& c : {Case{1, "CORP"}, Case{2, "corp.example"}}) {
        SCOPED_TRACE(c.prefix);
        clearTable();
        queued();
        setPrefixType(c.prefixType);
        // Taken per case, so the session-log comparison sees only this iteration's lines, in the
        // form "controller,client,user".
        const auto mark = sessionLines().size();
        const std::string p = c.prefix;
        SessionTablePollingJob job(&agent_.plugin, 1, 0, kDC);
        EXPECT_TRUE(job.doWork());
        EXPECT_EQ(entries(), (Lines{"10.1.2.3=" + p + "\\jdoe/64", "10.1.2.6=" + p + "\\alice/64"}));
        EXPECT_EQ(queued(), (Lines{"login " + p + "\\jdoe", "login " + p + "\\alice"}));
        const auto lines = sessionLines();
        EXPECT_EQ(Lines(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end()),
                  (Lines{"10.0.0.1,10.1.2.3," + p + "\\jdoe", "10.0.0.1,10.1.2.6," + p + "\\alice"}));
        EXPECT_EQ(stored("10.1.2.3")->SourceIp, kDC);
    }
    EXPECT_TRUE(Contains(agentLog_.messages(), "HostNameToIp returned, hostName(PC42), ip(10.1.2.6)"));
    EXPECT_TRUE(Contains(agentLog_.messages(), "HostNameToIp failed, hostName(PC99)"));
    EXPECT_EQ(dc().HealthStatus, 1u);
    EXPECT_EQ(dc().Hint, "Connected");
}

// The same job object is reused across the four steps; each doWork reads the controller from the
// configuration afresh.
TEST_F(SessionTableTest, FailuresMarkTheControllerAndDisabledOrSwitchedOffOnesAreNotQueried) {
    SessionTablePollingJob job(&agent_.plugin, 1, 0, kDC);

    // NetSessionEnum is made to fail, which makes doWork return false and marks the controller
    // Disconnected with HealthStatus 2.
    FakeHost(kDC).netapi("NetSessionEnum", 5).writeTo(fixtures_);
    EXPECT_FALSE(job.doWork());
    EXPECT_TRUE(Contains(agentLog_.messages(), "GetAllConnectedUser failed"));
    EXPECT_EQ(dc().HealthStatus, 2u);
    EXPECT_EQ(dc().Hint, "Disconnected");

    // Session polling switched off: nothing asked, nothing changed.
    DCInfo off = dc();
    // Only the session-polling bit is dropped. HealthStatus is reset to 0, so an unchanged 0
    // afterwards shows the job did not touch it.
    off.MonitorMethods = 1;
    off.HealthStatus = 0;
    setDC(off);
    // The journal starts here, so the failed call above is not in it; an empty journal means no
    // NetSessionEnum was made.
    fixtures_.enableJournal();
    EXPECT_TRUE(job.doWork());
    EXPECT_TRUE(fixtures_.journal("NetSessionEnum").empty());
    EXPECT_EQ(dc().HealthStatus, 0u);

    DCInfo disabled = dc();
    disabled.MonitorMethods = 4;
    // Unlike switching polling off, disabling is reported: HealthStatus becomes 2 with the Hint
    // Disabled, and still nothing is queried.
    disabled.Disabled = true;
    setDC(disabled);
    EXPECT_TRUE(job.doWork());
    EXPECT_TRUE(fixtures_.journal("NetSessionEnum").empty());
    EXPECT_EQ(dc().HealthStatus, 2u);
    EXPECT_EQ(dc().Hint, "Disabled");

    // No controller with this address is configured, so doWork fails and adds nothing.
    SessionTablePollingJob unknown(&agent_.plugin, 2, 0, "10.0.0.77");
    EXPECT_FALSE(unknown.doWork());
    EXPECT_TRUE(entries().empty());
}

TEST_F(SessionTableTest, MissingDomainNamesAreLookedUpFirst) {
    // The directory holds a cross-reference entry that maps the domain ALPHA to its names.
    // QUILLMARK_CONNECT_TO sends LDAP for alpha.test:389 to the private slapd.
    const TestDirectory directory(TestDirectory::CrossRefEntry("ALPHA", "ALPHA"));
    ASSERT_TRUE(directory.running());
    fixtures_.addDomain({"ALPHA", "alpha.test", "", {"dc1.alpha.test"}, -1, {}});
    FakeHost(kDC).domain("ALPHA").session("\\\\10.1.2.3", "jdoe").writeTo(fixtures_);
    ScopedEnv redirect("QUILLMARK_CONNECT_TO", "alpha.test:389:127.0.0.1:" + std::to_string(directory.port()));

    struct Case {
        const char* name;
        const char* password;
        bool ok;
        const char* user;
        const char* dns;
        const char* netbios;
        std::uint32_t health;
        const char* hint;
    };
    const Case cases[] = {
        {"names found", TestDirectory::kAdminPassword, true, "ALPHA\\jdoe", "alpha.test", "ALPHA", 1, "Connected"},
        {"look-up refused", "wrong-Pw-1", false, nullptr, "", "", 2, "Disconnected"},
    };
    // The controller has neither DomainName nor NetBIOSName, so the job must look them up with the
    // given bind credentials before polling. A refused bind leaves both empty, fails the run and
    // adds no user.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearTable();
        DCInfo info;
        info.Ip = kDC;
        info.UserName = TestDirectory::kAdminDn;
        info.Passwd = c.password;
        info.MonitorMethods = 4;
        setDC(info);
        SessionTablePollingJob job(&agent_.plugin, 1, 0, kDC);
        EXPECT_EQ(job.doWork(), c.ok);
        EXPECT_EQ(dc().DomainName, c.dns);
        EXPECT_EQ(dc().NetBIOSName, c.netbios);
        EXPECT_EQ(dc().HealthStatus, c.health);
        EXPECT_EQ(dc().Hint, c.hint);
        if (c.user != nullptr) {
            ASSERT_TRUE(stored("10.1.2.3"));
            EXPECT_EQ(stored("10.1.2.3")->UserName, c.user);
        } else {
            EXPECT_TRUE(entries().empty());
            EXPECT_TRUE(Contains(agentLog_.messages(),
                                 "Failed to get domain controller's netbios name and domain name, ip(10.0.0.1), "
                                 "errMsg(Invalid credentials)"));
        }
    }
}

// ---------------------------------------------------------------------------
// Re-arming

TEST_F(SessionTableTest, AfterEachRunTheChainGoesOnOnlyWhileTheControllerWantsIt) {
    // Each case sets the configuration, logs one user in so the job has a snapshot to hand over,
    // then calls runImplAfter. Only a present, enabled controller with the session-polling bit
    // queues a delayed successor after SessionTablePollingInterval (30) seconds. A disabled
    // controller is the only case that changes health.
    struct Case {
        const char* name;
        bool present;
        bool disabled;
        std::uint32_t methods;
        std::vector<std::string> queuedAfter;
        std::uint32_t health;
        const char* hint;
    };
    const Case cases[] = {
        {"entry gone", false, false, 4, {}, 0, "Connecting"},
        {"disabled", true, true, 4, {}, 2, "Disabled"},
        {"session polling off", true, false, 3, {}, 0, "Connecting"},
        {"wanted", true, false, 5, {"addDelayJob SessionTablePollingJob 30"}, 0, "Connecting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        queued();
        DCInfo info;
        // Putting another address in the list makes kDC missing, the "entry gone" case.
        info.Ip = c.present ? kDC : "10.0.0.2";
        info.Disabled = c.disabled;
        info.MonitorMethods = c.methods;
        info.SessionTablePollingInterval = 30;
        setDC(info);
        SessionTablePollingJob job(&agent_.plugin, 1, 0, kDC);
        job.login("10.1.2.3", "CORP\\jdoe");
        // Drains the login notification so that queued() after runImplAfter shows only the
        // successor.
        queued();
        job.runImplAfter(false);
        // Must come before queued(), which drains the submissions successor() reads.
        auto* next = successor<SessionTablePollingJob>();
        EXPECT_EQ(queued(), c.queuedAfter);
        EXPECT_EQ(dc().HealthStatus, c.health);
        EXPECT_EQ(dc().Hint, c.hint);
        if (!c.queuedAfter.empty()) {
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(next->dcIp, kDC);
            ASSERT_TRUE(next->previousSnapshot);
            EXPECT_EQ(next->previousSnapshot->at("10.1.2.3"), "CORP\\jdoe") << "the snapshot is handed over";
            EXPECT_NE(next->id, job.id);
        }
    }
}

TEST_F(PollingTest, DescriptionsAreCutToTheirField) {
    SessionTablePollingJob session(&agent_.plugin, 1, 0, "10.0.0.1");
    EXPECT_EQ(session.description(), "dcIp(10.0.0.1)");
    const std::string longIp = "fe80:0000:0000:0000:0202:b3ff:fe1e:8329";
    eDirectoryPollingJob edir(&agent_.plugin, 1, 0, longIp);
    EXPECT_EQ(edir.description(), ("eDirIp(" + longIp).substr(0, 31));
    EXPECT_EQ(edir.name, "eDirectoryPollingJob");
    EXPECT_EQ(edir.priority, 1u);
    EXPECT_EQ(edir.mechanism, 128u);
}

// ---------------------------------------------------------------------------
// eDirectory

const std::string kJdoeValue("\x00\x09\x0a\x01\x02\x03", 6);  // ends in 10.1.2.3
// Three bytes only. The person "nobody" has just this value and yields no table entry, while
// multi's copy of it adds nothing beyond its other two values.
const std::string kShortValue("\x0a\x01\x02", 3);

// A single slapd serves the whole suite, created in SetUpTestSuite and deleted in
// TearDownTestSuite. Because it outlives each test, the destructor puts jdoe's value back for the
// next one.
class eDirectoryTest : public PollingTest {
protected:
    static void SetUpTestSuite() {
        directory_ = new TestDirectory(TestDirectory::PersonEntry("jdoe", {kJdoeValue}) +
                                       TestDirectory::PersonEntry("multi", {std::string("\x0a\x01\x02\x04", 4),
                                                        std::string("\x01\x02\x0a\x01\x02\x05", 6), kShortValue}) +
                                       TestDirectory::PersonEntry("nobody", {kShortValue}));
    }
    static void TearDownTestSuite() {
        delete directory_;
        directory_ = nullptr;
    }
    eDirectoryTest() {
        EXPECT_TRUE(directory_->running());
        setServer(TestDirectory::kAdminDn, TestDirectory::kAdminPassword);
    }
    ~eDirectoryTest() override { setValues("jdoe", {kJdoeValue}); }

    // The port follows the ssl flag. PollingInterval 20 is the delay seen on each successor as
    // "addDelayJob eDirectoryPollingJob 20".
    void setServer(const char* userDn, const char* password, bool ssl = false) {
        eDirectoryInfo info;
        info.Ip = "127.0.0.1";
        info.Port = static_cast<std::uint16_t>(ssl ? directory_->sslPort() : directory_->port());
        info.UsingSSL = ssl;
        info.UserDN = userDn;
        info.Passwd = password;
        info.BaseDN = TestDirectory::kSuffix;
        info.PollingInterval = 20;
        setEDirectories({info});
    }
    // Replaces the person's networkAddress values, as the directory's admin.
    static void setValues(const char* cn, const std::vector<std::string>& values) {
        // Binds as the directory admin on the plain port each time, independent of the server
        // entry under test, so it works even while a test sets a wrong password.
        DualString error;
        auto admin = Utilities::LDAPConnection::Connect("127.0.0.1", directory_->port(), TestDirectory::kAdminDn,
                                                        TestDirectory::kAdminPassword, 0, error);
        ASSERT_TRUE(admin) << error.str();
        // The bervals point into the strings of values, which outlive the modify call. The pointer
        // list must end in nullptr, as ldap_modify_ext_s expects. An empty values vector makes
        // REPLACE remove the attribute, so the person no longer has an address.
        std::vector<berval> bervals;
        for (const std::string& value : values)
            bervals.push_back({static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())});
        std::vector<berval*> pointers;
        for (berval& b : bervals) pointers.push_back(&b);
        pointers.push_back(nullptr);
        char type[] = "networkAddress";
        LDAPMod mod{};
        // LDAP_MOD_BVALUES tells libldap to read mod_bvalues, so values containing zero bytes are
        // sent as they are.
        mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
        mod.mod_type = type;
        mod.mod_bvalues = pointers.data();
        LDAPMod* mods[] = {&mod, nullptr};
        const std::string dn = std::string("CN=") + cn + "," + TestDirectory::kSuffix;
        EXPECT_EQ(ldap_modify_ext_s(admin->getSession(), dn.c_str(), mods, nullptr, nullptr), LDAP_SUCCESS);
    }
    // Runs one poll and its re-arming; the next job of the chain.
    eDirectoryPollingJob* poll(eDirectoryPollingJob& job) {
        // run() does the poll and the re-arming. successor() does not drain, so the following
        // queued() still lists the successor line.
        job.run();
        return successor<eDirectoryPollingJob>();
    }

    static TestDirectory* directory_;
};
TestDirectory* eDirectoryTest::directory_ = nullptr;

// The users are the entries' DNs as the server gives them.
TEST_F(eDirectoryTest, PersonsWithAnAddressBecomeUsersAndVanishedAddressesAreLoggedOut) {
    // The first poll of a chain: three entries from two persons, three logins plus the successor,
    // four lines in all. The stored names are the lower-case DNs the server returns, not the
    // mixed-case ones in the fixture.
    eDirectoryPollingJob first(&agent_.plugin, 1, 0, "127.0.0.1");
    eDirectoryPollingJob* second = poll(first);
    EXPECT_EQ(entries(), (Lines{"10.1.2.3=cn=jdoe,dc=alpha,dc=test/128", "10.1.2.4=cn=multi,dc=alpha,dc=test/128",
                                "10.1.2.5=cn=multi,dc=alpha,dc=test/128"}));
    const auto entry = stored("10.1.2.3");
    EXPECT_EQ(entry->SourceIp, "127.0.0.1");
    EXPECT_EQ(eDirectory().Hint, "Connected");
    const Lines firstQueued = queued();
    EXPECT_EQ(firstQueued.size(), 4u);
    EXPECT_TRUE(Contains(firstQueued, "login cn=jdoe,dc=alpha,dc=test"));
    EXPECT_EQ(firstQueued.back(), "addDelayJob eDirectoryPollingJob 20");
    ASSERT_NE(second, nullptr);

    // jdoe's value goes.
    setValues("jdoe", {});
    eDirectoryPollingJob* third = poll(*second);
    EXPECT_EQ(entries(), (Lines{"10.1.2.4=cn=multi,dc=alpha,dc=test/128", "10.1.2.5=cn=multi,dc=alpha,dc=test/128"}));
    EXPECT_EQ(queued(), (Lines{"logout cn=jdoe,dc=alpha,dc=test", "addDelayJob eDirectoryPollingJob 20"}));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->previousSnapshot->size(), 2u);
}

// The logout pass takes out an address only while the entry there is the
// one this poller put there; another source's user stays and is not told.
TEST_F(eDirectoryTest, AVanishedAddressLogsOutOnlyThePollersOwnEntry) {
    const char* jdoe = "cn=jdoe,dc=alpha,dc=test";
    struct Case {
        const char* name;
        std::optional<UserInfo> before;   // at 10.1.2.3 before the first poll
        std::optional<UserInfo> between;  // put there after it
        Lines announced;                  // by the poll that no longer finds jdoe
        const char* left;                 // the user at 10.1.2.3 then, "" for none
    };
    const Case cases[] = {
        {"static user", Held("10.1.2.3", "ALPHA\\kiosk", 1024), std::nullopt, {}, "ALPHA\\kiosk"},
        {"controller log", Held("10.1.2.3", "CORP\\alice", 4), std::nullopt, {}, "CORP\\alice"},
        {"eDirectory, the same user", std::nullopt, std::nullopt, {std::string("logout ") + jdoe}, ""},
        {"eDirectory, another user", std::nullopt, Held("10.1.2.3", "cn=carol,dc=beta,dc=test", 128), {},
         "cn=carol,dc=beta,dc=test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearTable();
        // The value is set each iteration because the previous one removed it.
        setValues("jdoe", {kJdoeValue});
        if (c.before) table().addOrUpdateUser(c.before->Ip, *c.before, false);
        eDirectoryPollingJob first(&agent_.plugin, 1, 0, "127.0.0.1");
        eDirectoryPollingJob* second = poll(first);
        ASSERT_NE(second, nullptr);
        ASSERT_TRUE(stored("10.1.2.3"));
        // A held entry keeps its user through the first poll, so the later vanishing of jdoe has
        // nothing of this poller's to remove.
        EXPECT_EQ(stored("10.1.2.3")->UserName, c.before ? c.before->UserName : DualString(jdoe));
        queued();

        if (c.between) table().addOrUpdateUser(c.between->Ip, *c.between, false);
        setValues("jdoe", {});
        poll(*second);
        EXPECT_EQ(announced(), c.announced);
        const auto entry = stored("10.1.2.3");
        EXPECT_EQ(entry ? entry->UserName.str() : "", c.left);
        if (entry) {
            // Whatever stays is the untouched held entry, so its mechanism is the one it was put
            // in with.
            EXPECT_EQ(entry->IdentifyMechanism, (c.before ? c.before : c.between)->IdentifyMechanism);
        }
    }
}

// A failed poll hands on the last good poll's snapshot: an address gone
// during an outage is logged out by the first good poll after it, once; an
// outage over which nothing changed tells nothing.
TEST_F(eDirectoryTest, WhatVanishedDuringAnOutageIsLoggedOutByTheFirstGoodPollAfterIt) {
    // Three logins from the first good poll. The steps set reachability through the password
    // alone, so the server entry keeps its live status between polls.
    const Lines logins{"login cn=jdoe,dc=alpha,dc=test", "login cn=multi,dc=alpha,dc=test",
                       "login cn=multi,dc=alpha,dc=test"};
    struct Step {
        bool reachable;
        bool jdoeListed;
        Lines announced;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"gone during the outage",
         {{true, true, logins},
          {false, false, {}},
          {true, false, {"logout cn=jdoe,dc=alpha,dc=test"}},
          {true, false, {}}}},
        {"nothing changed", {{true, true, logins}, {false, true, {}}, {false, true, {}}, {true, true, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearTable();
        queued();
        eDirectoryPollingJob first(&agent_.plugin, 1, 0, "127.0.0.1");
        eDirectoryPollingJob* job = &first;
        // Each poll's successor becomes the next job, so the snapshot chain runs across the steps.
        // A failed poll leaves the table as it was: jdoe stays stored when unreachable even after
        // the value is gone.
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("poll " + std::to_string(i + 1));
            // The password alone changes: the entry keeps its live status.
            eDirectoryInfo server = eDirectory();
            server.Passwd = step.reachable ? TestDirectory::kAdminPassword : "Wrong-Pw-77";
            setEDirectories({server});
            setValues("jdoe", step.jdoeListed ? std::vector<std::string>{kJdoeValue} : std::vector<std::string>{});
            job = poll(*job);
            EXPECT_EQ(announced(), step.announced);
            ASSERT_NE(job, nullptr) << "the chain goes on";
            EXPECT_EQ(stored("10.1.2.3").has_value(), step.jdoeListed || !step.reachable);
            // A good poll after an outage shows the server connected again.
            EXPECT_EQ(eDirectory().HealthStatus, step.reachable ? 1u : 2u);
            EXPECT_EQ(eDirectory().Hint, step.reachable ? "Connected" : "Disconnected");
        }
    }
    EXPECT_TRUE(Contains(agentLog_.messages(),
                         "Could not create ldap connection to eDirectory server, ip(127.0.0.1), port(" +
                             std::to_string(directory_->port()) + "), userDN(CN=admin,DC=alpha,DC=test)"));
    // The wrong password must appear in neither the agent log nor the library log, though the
    // failure message quotes ip, port and user DN.
    for (const std::string& line : agentLog_.messages()) EXPECT_EQ(line.find("Wrong-Pw-77"), std::string::npos);
    for (const std::string& line : log_.messages()) EXPECT_EQ(line.find("Wrong-Pw-77"), std::string::npos);
}

// A chain's first poll (after a restart, users.xml restored) compares with
// what this server put in the table, so a user gone while the agent was
// stopped is logged out; another server's users are not its to judge.
TEST_F(eDirectoryTest, TheFirstPollLogsOutRestoredUsersOfThisServerItNoLongerFinds) {
    // jdoe and gone carry this server's address as source; elsewhere has the same DN as gone but
    // another source. Saving and loading users.xml stands in for a restart.
    UserInfo jdoe = Held("10.1.2.3", "cn=jdoe,dc=alpha,dc=test", 128);
    UserInfo gone = Held("10.1.2.9", "cn=gone,dc=alpha,dc=test", 128);
    UserInfo elsewhere = Held("10.1.2.8", "cn=gone,dc=alpha,dc=test", 128);
    jdoe.SourceIp = gone.SourceIp = "127.0.0.1";
    elsewhere.SourceIp = "127.0.0.2";
    for (const UserInfo& user : {jdoe, gone, elsewhere}) table().addOrUpdateUser(user.Ip, user, false);
    const TempFolder folder;
    ASSERT_TRUE(table().saveToFile(folder / "users.xml"));
    clearTable();
    ASSERT_TRUE(table().loadFromFile(folder / "users.xml"));
    // A peer polling the same server sent its user: the peer's to log out.
    UserInfo peers = Held("10.1.2.7", "cn=peer,dc=alpha,dc=test", 128);
    peers.SourceIp = "127.0.0.1";
    // An entry received from a peer with this server's source is not logged out by this chain's
    // first poll; the peer handles it.
    table().addOrUpdateUser(peers.Ip, peers, false, UserOrigin::kReceived);
    ASSERT_EQ(entries().size(), 4u);
    queued();

    eDirectoryPollingJob first(&agent_.plugin, 1, 0, "127.0.0.1");
    ASSERT_NE(poll(first), nullptr);
    EXPECT_EQ(announced(), (Lines{"login cn=multi,dc=alpha,dc=test", "login cn=multi,dc=alpha,dc=test",
                                  "logout cn=gone,dc=alpha,dc=test"}));
    EXPECT_EQ(entries(), (Lines{"10.1.2.3=cn=jdoe,dc=alpha,dc=test/128", "10.1.2.4=cn=multi,dc=alpha,dc=test/128",
                                "10.1.2.5=cn=multi,dc=alpha,dc=test/128", "10.1.2.7=cn=peer,dc=alpha,dc=test/128",
                                "10.1.2.8=cn=gone,dc=alpha,dc=test/128"}));
    // Still the held entry's SessionId, so jdoe's restored entry was refreshed, not recreated.
    EXPECT_EQ(stored("10.1.2.3")->SessionId, 12u) << "found again: refreshed only";
}

// Two users at one address in one poll (a machine listed by address and by
// name in a session table, two persons with one networkAddress): the first
// found is logged in and told once; the poll after it tells nothing.
TEST_F(eDirectoryTest, AnAddressTakesOneUserOfAPollAndThePollAfterItTellsNothing) {
    const std::string jdoe = "cn=jdoe,dc=alpha,dc=test";
    const std::string multi = "cn=multi,dc=alpha,dc=test";
    fixtures_.addName("PC42", {"10.1.2.6"});
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> sessions;  // none: the eDirectory server is polled
        std::string jdoeValue;
        Lines told;
        Lines entries;
        std::string passedOver;  // the debug record of the user passed over
    };
    const Case cases[] = {
        {"session table: one machine by address and by name",
         {{"\\\\10.1.2.6", "jdoe"}, {"PC42", "alice"}},
         "",
         {"login CORP\\jdoe"},
         {"10.1.2.6=CORP\\jdoe/64"},
         "Skipping user name(CORP\\alice) at ip(10.1.2.6), this poll keeps user name(CORP\\jdoe)"},
        {"session table: one user", {{"\\\\10.1.2.6", "jdoe"}}, "", {"login CORP\\jdoe"}, {"10.1.2.6=CORP\\jdoe/64"}, ""},
        {"eDirectory: two persons at one address",
         {},
         std::string("\x0a\x01\x02\x04", 4),
         {"login " + jdoe, "login " + multi},
         {"10.1.2.4=" + jdoe + "/128", "10.1.2.5=" + multi + "/128"},
         "Skipping user name(" + multi + ") at ip(10.1.2.4), this poll keeps user name(" + jdoe + ")"},
        {"eDirectory: one user per address",
         {},
         kJdoeValue,
         {"login " + jdoe, "login " + multi, "login " + multi},
         {"10.1.2.3=" + jdoe + "/128", "10.1.2.4=" + multi + "/128", "10.1.2.5=" + multi + "/128"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearTable();
        queued();
        // Held through the base class, so both job kinds share one run path and
        // successor<ServerPollingJob> finds either kind's successor.
        std::unique_ptr<ServerPollingJob> first;
        if (!c.sessions.empty()) {
            FakeHost host(kDC);
            for (const auto& [client, user] : c.sessions) host.session(client, user);
            host.writeTo(fixtures_);
            setPollingDC();
            first = std::make_unique<SessionTablePollingJob>(&agent_.plugin, 1, 0, kDC);
        } else {
            setValues("jdoe", {c.jdoeValue});
            first = std::make_unique<eDirectoryPollingJob>(&agent_.plugin, 1, 0, "127.0.0.1");
        }
        // Records are counted from here, so an earlier iteration's "Skipping" line cannot satisfy
        // this one.
        const auto mark = agentLog_.messages().size();
        first->run();
        ServerPollingJob* second = successor<ServerPollingJob>();
        EXPECT_EQ(announced(), c.told);
        EXPECT_EQ(entries(), c.entries);
        const auto messages = agentLog_.messages();
        const Lines records(messages.begin() + static_cast<std::ptrdiff_t>(mark), messages.end());
        if (!c.passedOver.empty()) {
            EXPECT_TRUE(Contains(records, c.passedOver));
        }

        ASSERT_NE(second, nullptr);
        // The successor compares with the handed-over snapshot. A second run that finds the same
        // users announces nothing and leaves the entries as they were.
        second->run();
        EXPECT_EQ(announced(), Lines{}) << "found as last time";
        EXPECT_EQ(entries(), c.entries);
    }
}

TEST_F(eDirectoryTest, ConnectionAndSearchOutcomes) {
    struct Case {
        const char* name;
        const char* userDn;
        const char* password;
        bool ssl;
        bool trustCa;
        const char* baseDn;
        bool ok;
        size_t users;
        const char* hint;
    };
    // The limited account stops at one entry, yet the truncated search still counts as success and
    // adds one user. ldaps works only when QUILLMARK_CA_FILE names the directory's CA. A base DN
    // the server does not hold fails the search with "No such object".
    const Case cases[] = {
        {"plain", TestDirectory::kAdminDn, TestDirectory::kAdminPassword, false, false, TestDirectory::kSuffix, true,
         3, "Connected"},
        {"size limit is success", TestDirectory::kLimitedDn, TestDirectory::kLimitedPassword, false, false,
         TestDirectory::kSuffix, true, 1, "Connected"},
        {"ldaps with the CA trusted", TestDirectory::kAdminDn, TestDirectory::kAdminPassword, true, true,
         TestDirectory::kSuffix, true, 3, "Connected"},
        {"ldaps with an untrusted CA", TestDirectory::kAdminDn, TestDirectory::kAdminPassword, true, false,
         TestDirectory::kSuffix, false, 0, "Disconnected"},
        {"search refused", TestDirectory::kAdminDn, TestDirectory::kAdminPassword, false, false,
         "CN=nowhere,DC=alpha,DC=test", false, 0, "Disconnected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearTable();
        // The optional scopes the CA variable to one iteration; it is destroyed at the end of the
        // loop body, so later cases do not trust the CA.
        std::optional<ScopedEnv> ca;
        if (c.trustCa) ca.emplace("QUILLMARK_CA_FILE", directory_->caFile());
        setServer(c.userDn, c.password, c.ssl);
        eDirectoryInfo info = eDirectory();
        info.BaseDN = c.baseDn;
        setEDirectories({info});
        eDirectoryPollingJob job(&agent_.plugin, 1, 0, "127.0.0.1");
        EXPECT_EQ(job.doWork(), c.ok);
        EXPECT_EQ(entries().size(), c.users);
        EXPECT_EQ(eDirectory().Hint, c.hint);
        EXPECT_EQ(eDirectory().HealthStatus, c.ok ? 1u : 2u);
    }
    EXPECT_TRUE(Contains(agentLog_.messages(), "No such object"));
    EXPECT_TRUE(Contains(agentLog_.messages(),
                         "Failed to search eDirectory server through ldap, ip(127.0.0.1), "
                         "baseDN(CN=nowhere,DC=alpha,DC=test)"));
}

TEST_F(eDirectoryTest, AfterEachRunTheChainGoesOnWhileTheServerIsEnabled) {
    eDirectoryPollingJob job(&agent_.plugin, 1, 0, "127.0.0.1");
    job.login("10.1.2.3", kJdoeDn);
    queued();

    eDirectoryInfo info = eDirectory();
    info.Disabled = true;
    setEDirectories({info});
    // A disabled eDirectory server ends the chain with HealthStatus 0 and the Hint Disabled. The
    // session-table job reports 2 in the same situation.
    job.runImplAfter(true);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(eDirectory().Hint, "Disabled");
    EXPECT_EQ(eDirectory().HealthStatus, 0u);

    EXPECT_FALSE(job.doWork()) << "a disabled server is not polled";
    // With the server gone from the list, doWork fails and logs that the info was not found; the
    // chain again ends without a successor.
    setEDirectories({});
    EXPECT_FALSE(job.doWork());
    EXPECT_TRUE(Contains(agentLog_.messages(), "Could not get eDirectory info, ip(127.0.0.1)"));
    job.runImplAfter(true);
    EXPECT_TRUE(queued().empty());
}

TEST_F(PollingTest, TheConfigurationChangedJobStartsOneChainPerNewlyEnabledServer) {
    // a starts enabled and b disabled. Each run builds a fresh config-changed job and lists what
    // it queued: the blocking queue, the server address and delay 0 for each new chain.
    eDirectoryInfo a;
    a.Ip = "127.0.0.1";
    eDirectoryInfo b;
    b.Ip = "127.0.0.2";
    b.Disabled = true;
    setEDirectories({a, b});
    auto run = [&] {
        eDirectoryConfigChangedJob job(&agent_.plugin, 1);
        EXPECT_TRUE(job.runImpl());
        Lines out;
        for (const auto& s : agent_.host.take()) {
            auto* poll = dynamic_cast<eDirectoryPollingJob*>(s.job);
            out.push_back(s.queue + " " + (poll ? poll->eDirIp.str() + " " + std::to_string(poll->delay) : s.name));
        }
        return out;
    };
    EXPECT_EQ(run(), (Lines{"addBlockingJob 127.0.0.1 0"}));
    EXPECT_TRUE(run().empty()) << "already polled";
    b.Disabled = false;
    setEDirectories({a, b});
    EXPECT_EQ(run(), (Lines{"addBlockingJob 127.0.0.2 0"}));
    // Disabling a server drops it from what the job has started, so enabling it later starts a new
    // chain.
    a.Disabled = true;
    setEDirectories({a, b});
    EXPECT_TRUE(run().empty());
    a.Disabled = false;
    setEDirectories({a, b});
    EXPECT_EQ(run(), (Lines{"addBlockingJob 127.0.0.1 0"})) << "enabled again: a new chain";
}

// A directory that takes the connection and never answers holds its caller
// only as long as the operation limit: the eDirectory poll's connection and
// the domain-name look-up of the monitor and polling jobs alike.
TEST(LDAPTimeLimitTest, ABindThatIsNeverAnsweredEndsAtTheOperationLimit) {
    // The socket listens but never accepts or answers. The kernel completes the TCP handshake into
    // the backlog, so the client connects and then waits for a bind reply that never arrives. Port
    // 0 asks for a free port, and getsockname reads back the one assigned.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    // This machine belongs to alpha.test, whose LDAP port is the silent one.
    FixtureFolder fixtures;
    fixtures.addDomain({"ALPHA", "alpha.test", "", {"dc1.alpha.test"}, -1, {}});
    // GetDomainNames is given an empty server, so it goes through the local domain ALPHA, which
    // the redirect below points at the silent port.
    fixtures.setLocalDomain("ALPHA");
    ScopedEnv redirect("QUILLMARK_CONNECT_TO", "alpha.test:389:127.0.0.1:" + port);

    struct Case {
        const char* name;
        std::function<bool(DualString& error)> call;
    };
    const Case cases[] = {
        {"eDirectory connection",
         [&](DualString& error) {
             // The trailing arguments pass limits of their own, so the call ends quickly; the
             // checks after the loop cover the defaults used without them.
             return Utilities::LDAPConnection::Connect("127.0.0.1", ntohs(address.sin_port), kJdoeDn, "pw", 0,
                                                       error, 1, 1) != nullptr;
         }},
        {"domain names",
         [](DualString& error) {
             DualString dns, netbios;
             return Utilities::ActiveDirectory::GetDomainNames("", kJdoeDn, "pw", dns, netbios, error, 1, 1);
         }},
    };
    // Both calls must fail with the LDAP timeout text rather than block; a CapturedLog per case
    // keeps their records apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        DualString error;
        EXPECT_FALSE(c.call(error));
        EXPECT_EQ(error, ldap_err2string(LDAP_TIMEOUT));
    }
    // Without limits of their own they get the agent's.
    EXPECT_EQ(eDirectoryPollingJob::kConnectSeconds, Utilities::LDAPConnection::kConnectSeconds);
    EXPECT_EQ(eDirectoryPollingJob::kOperationSeconds, Utilities::LDAPConnection::kOperationSeconds);
    ::close(listener);
}

}  // namespace
