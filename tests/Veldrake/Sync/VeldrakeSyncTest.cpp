/*
 * Checks the receiving side of agent sync: the sync method applying a peer's change records to the
 * user lookup table, the ping method, and the reconciliation job that starts full syncs.
 * SyncFixture empties the table and the remote agent list, captures the log and puts everything
 * back afterwards. Each applied record may queue user activity jobs on the recording host.
 * activities() drains those jobs so each case compares only its own. ReconciliationTest also
 * clears the remote agent registry's remembered addresses, so every test starts from "nothing
 * known".
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "../../Utilities/TempFolder.h"
#include "../AgentLogCapture.h"
#include "../JsonText.h"
#include "../RecordingHost.h"
#include "../UserRecords.h"
#include "Utilities/Log.h"
#include "Utilities/System.h"
#include "Veldrake/Activity/UserActivityJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/ConfigChangedJobs.h"
#include "Veldrake/Sync/SyncJobs.h"
#include "Veldrake/Sync/VeldrakeSync.h"
#include "Veldrake/Table/UserInfoChangingList.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakeLog.h"
#include "Veldrake/Sync/TableChangeWatcher.h"

using Utilities::JsonValue;

namespace {

// Leaves Index at its default; these tests replace the whole agent list and never update an entry
// by Index.
RemoteAgentInfo Agent(const char* ip, std::uint16_t port = 2260, bool disabled = false) {
    RemoteAgentInfo agent;
    agent.Ip = ip;
    agent.Port = port;
    agent.Disabled = disabled;
    return agent;
}

// The agent on a recording host with an empty table, its log captured and
// the given remote agents configured; all put back afterwards.
class SyncFixture : public testing::Test {
protected:
    // The previous log level is kept for the destructor. The table is cleared only after the agent
    // list is taken out.
    SyncFixture() {
        previousLevel_ = Utilities::gLogLevel.exchange(8);
        Utilities::SyncLock lock(gVeldrakeConfig);
        savedAgents_ = std::exchange(gVeldrakeConfig.RemoteAgents, {});
        clearTable();
    }
    // Clears the table before the agents come back, so no record from these tests outlives the
    // fixture.
    ~SyncFixture() override {
        clearTable();
        setAgents(savedAgents_);
        Utilities::gLogLevel = previousLevel_;
    }

    // Replaces the whole list under the config lock, the same lock the sync method reads the
    // agents under.
    static void setAgents(std::vector<RemoteAgentInfo> agents) {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.RemoteAgents = std::move(agents);
    }
    // Works from a snapshot, because extracting while iterating the table itself would change what
    // is iterated; each removed record lands in the shared scratch user_ and is dropped.
    static void clearTable() {
        std::deque<UserInfo> users;
        table().getAllUsers(users);
        for (const UserInfo& user : users) table().extractUser(user.Ip, user_, false);
    }
    static UserLookupTable& table() { return UserLookupTable::getInstance(); }
    // nullopt for an absent address lets a case compare "gone" and "these fields" in one
    // expectation.
    static std::optional<UserInfo> stored(const char* ip) {
        UserInfo info;
        if (!table().findUser(ip, info)) return std::nullopt;
        return info;
    }

    // One activity job as "type|login user/session/text|logout user/session/time/text".
    std::vector<std::string> activities() {
        // take() empties the host's record, so a later call sees only jobs queued since this one.
        // A job that is not an activity job shows as "other <name>" and makes any comparison fail.
        std::vector<std::string> out;
        for (const auto& s : agent_.host.take()) {
            auto* job = dynamic_cast<UserActivityNotificationJob*>(s.job);
            if (job == nullptr) {
                out.push_back("other " + s.name);
                continue;
            }
            std::string line = std::to_string(job->activityType);
            // A logout-only job has no login part and a login-only job no logout part. A job of
            // the third kind carries both, e.g. "3|corp\\bob/N/...|corp\\ann/40/1000/...".
            if (job->activityType != UserActivityNotificationJob::kLogout)
                line += "|" + job->login.UserName.str() + "/" + std::to_string(job->login.SessionId) + "/" +
                        job->login.Activity.str();
            if (job->activityType != UserActivityNotificationJob::kLogin)
                line += "|" + job->logout.UserName.str() + "/" + std::to_string(job->logout.SessionId) + "/" +
                        std::to_string(job->logout.LogoutTime) + "/" + job->logout.Activity.str();
            out.push_back(line);
        }
        return out;
    }

    AgentOnRecordingHost agent_;
    AgentLogCapture log_;

private:
    // Only a sink for extractUser's output; nothing reads it.
    static inline UserInfo user_;
    std::vector<RemoteAgentInfo> savedAgents_;
    int previousLevel_ = 0;
};

// The one configured peer is disabled on purpose: the method still admits a disabled agent's
// address, as the admission cases show.
class VeldrakeSyncMethodTest : public SyncFixture {
protected:
    VeldrakeSyncMethodTest() { setAgents({Agent("127.0.0.9", 2260, true)}); }

    // Runs the method as a call from peer, which defaults to the configured agent. The method's
    // output comes back as JSON text, together with the context's message.
    bool call(const std::string& input, std::string& output, std::string& message,
              const char* peer = "127.0.0.9") {
        JsonValue in = Json(input);
        JsonValue out;
        RpcCallContext context;
        context.peerIp = peer;
        const bool result = method_.execute(in, out, context);
        output = Text(out);
        message = context.message.str();
        return result;
    }

    VeldrakeSyncMethod method_;
};

UserInfo Stored(const char* name, std::uint64_t login, std::uint64_t refresh) {
    UserInfo info = MakeUser("10.0.0.5", name, 16, login);
    info.RefreshTime = refresh;
    info.SessionId = 40;
    info.SourceIp = "10.0.0.1";
    return info;
}

// One add record in the order code, ip, user, session id, mechanism, login, refresh, source. The
// sender's session id 7 is never stored: the receiver gives the entry its own new id, shown as N
// below.
const char* const kBob = R"([0,"10.0.0.5","corp\\bob",7,4,1000,1200,"10.0.0.9"])";

TEST_F(VeldrakeSyncMethodTest, AppliesChangeRecordsByTheReceiversRules) {
    struct Case {
        const char* what;
        std::optional<UserInfo> before;
        std::string input;
        bool result;
        std::string output;                // or the message when the call fails
        std::optional<std::string> after;  // fields of 10.0.0.5; "new" session id shown as N
        std::vector<std::string> jobs;
    };
    // Type 1 is a login-only job; the new entry's session id appears in it.
    const std::string login = "1|corp\\bob/N/[Agent Sync] User login";
    const Case cases[] = {
        {"empty array", std::nullopt, "[]", true, "0", std::nullopt, {}},
        {"null input", Stored("corp\\ann", 1, 1), "null", true, "0", Fields(Stored("corp\\ann", 1, 1)), {}},
        {"removal of a present address",
         Stored("corp\\ann", 1, 1),
         R"([[1,"10.0.0.5"]])",
         true,
         "1",
         std::nullopt,
         {"2|corp\\ann/40/NOW/[Agent Sync] User logout"}},
        {"removal of an absent address",
         std::nullopt,
         R"([[1,"10.0.0.5"],[1,"10.0.0.6"]])",
         true,
         "2",
         std::nullopt,
         {}},
        {"add on an empty table",
         std::nullopt,
         std::string("[") + kBob + "]",
         true,
         "1",
         "10.0.0.5|corp\\bob|N|4|1000|1200|10.0.0.9",
         {login}},
        {"update code on an entry without a user",
         Stored("", 5000, 5000),
         R"([[2,"10.0.0.5","corp\\bob",7,4,1000,1200,"10.0.0.9"]])",
         true,
         "1",
         "10.0.0.5|corp\\bob|N|4|1000|1200|10.0.0.9",
         {login}},
        {"same user in another case refreshes",
         Stored("CORP\\BOB", 900, 1100),
         std::string("[") + kBob + "]",
         true,
         "1",
         "10.0.0.5|corp\\bob|40|4|1000|1200|10.0.0.9",
         {}},
        {"same user, older refresh ignored",
         Stored("CORP\\BOB", 900, 1300),
         std::string("[") + kBob + "]",
         true,
         "1",
         Fields(Stored("CORP\\BOB", 900, 1300)),
         {}},
        {"other user with a newer login ignored",
         Stored("corp\\ann", 1500, 1500),
         std::string("[") + kBob + "]",
         true,
         "1",
         Fields(Stored("corp\\ann", 1500, 1500)),
         {}},
        {"other user with an equal login replaced",
         Stored("corp\\ann", 1000, 1500),
         std::string("[") + kBob + "]",
         true,
         "1",
         "10.0.0.5|corp\\bob|N|4|1000|1200|10.0.0.9",
         {"3|corp\\bob/N/[Agent Sync] User login|corp\\ann/40/1000/[Agent Sync] User logout due to user "
          "login"}},
        {"unknown code is skipped and counted",
         std::nullopt,
         std::string(R"([[5,"10.0.0.5"],)") + kBob + "]",
         true,
         "2",
         "10.0.0.5|corp\\bob|N|4|1000|1200|10.0.0.9",
         {login}},
        {"a short record fails after the earlier ones",
         std::nullopt,
         std::string("[") + kBob + R"(,[0,"10.0.0.6"]])",
         false,
         "Type mismatch",
         "10.0.0.5|corp\\bob|N|4|1000|1200|10.0.0.9",
         {login}},
        {"a string login time",
         std::nullopt,
         R"([[0,"10.0.0.5","corp\\bob",7,4,"1000",1200,"10.0.0.9"]])",
         false,
         "Type mismatch",
         std::nullopt,
         {}},
        {"a boolean login time reads as 1",
         std::nullopt,
         R"([[0,"10.0.0.5","corp\\bob",7,4,true,1200,"10.0.0.9"]])",
         true,
         "1",
         "10.0.0.5|corp\\bob|N|4|1|1200|10.0.0.9",
         {"1|corp\\bob/N/[Agent Sync] User login"}},
        {"a record that is not an array",
         std::nullopt,
         R"(["10.0.0.5"])",
         false,
         "Type mismatch",
         std::nullopt,
         {}},
        {"an input that is an object", std::nullopt, R"({"a":1})", false, "Type mismatch", std::nullopt, {}},
    };
    // Each case starts from an empty table and its own optional earlier record, so no case depends
    // on another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearTable();
        if (c.before) table().addOrUpdateUser(c.before->Ip, *c.before, false);
        // Read just before the call: the new session id the cases expect is the next one after
        // this counter, e.g. counter 41 gives N = 42.
        const std::uint32_t counter = Utilities::NextActivityId();
        // A removal's logout time is the receiver's current time in seconds, matched through NOW.
        const std::string now = std::to_string(std::time(nullptr));
        std::string output, message;
        EXPECT_EQ(call(c.input, output, message), c.result);
        EXPECT_EQ(c.result ? output : message, c.output);
        const std::string newId = std::to_string(counter + 1);
        auto expand = [&](std::string text) {
            // Searching again from the start after each replacement is safe: the replacement text
            // holds digits, never another placeholder.
            for (auto at = text.find("/N/"); at != std::string::npos; at = text.find("/N/"))
                text.replace(at, 3, "/" + newId + "/");
            for (auto at = text.find("|N|"); at != std::string::npos; at = text.find("|N|"))
                text.replace(at, 3, "|" + newId + "|");
            if (auto at = text.find("NOW"); at != std::string::npos) text.replace(at, 3, now);
            return text;
        };
        const auto after = stored("10.0.0.5");
        EXPECT_EQ(after ? std::optional<std::string>(Fields(*after)) : std::nullopt,
                  c.after ? std::optional<std::string>(expand(*c.after)) : std::nullopt);
        std::vector<std::string> jobs;
        for (const std::string& job : c.jobs) jobs.push_back(expand(job));
        EXPECT_EQ(activities(), jobs);
    }
    // Code 5 is skipped yet counted in the output, so the skip shows only through this error-level
    // log record.
    bool unknownLogged = false;
    for (const auto& record : log_.records())
        unknownLogged |= record.getMessage().str() == "Unknown changing type(5)" &&
                         record.getLevel() == Utilities::kLogError;
    EXPECT_TRUE(unknownLogged);
}

// The second agent is written in upper case with a compressed IPv6 form, to show that matching
// compares addresses, not text.
TEST_F(VeldrakeSyncMethodTest, OnlyConfiguredRemoteAgentsMayChangeTheTable) {
    setAgents({Agent("127.0.0.9", 2260, true), Agent("FE80::1:A")});
    struct Case {
        const char* peer;
        bool admitted;
    };
    const Case cases[] = {
        {"127.0.0.9", true},         {"::ffff:127.0.0.9", true}, {"fe80::1:a", true},
        {"fe80:0::1:a", true},       {"127.0.0.5", false},       {"", false},
        {"::ffff:127.0.0.5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        clearTable();
        std::string output, message;
        EXPECT_EQ(call(std::string("[") + kBob + "]", output, message, c.peer), c.admitted);
        EXPECT_EQ(stored("10.0.0.5").has_value(), c.admitted);
        if (!c.admitted) {
            EXPECT_EQ(message, "Remote agent is not configured");
        }
        // Drains the activity jobs of an admitted case so the next case's host starts empty.
        activities();
    }
}

// Applied records must not be queued as changes, or a peer's records would be sent on to other
// agents.
TEST_F(VeldrakeSyncMethodTest, AppliedRecordsNeverReachTheChangeList) {
    // The agent's table with the agent's watcher, as in a running agent. The
    // table keeps the pointer, so the watcher lives as long as the process.
    static UserLookupTableWatcherImpl watcher;
    // The comma expression runs addWatcher once per process, so a repeated test run does not add
    // the same watcher twice.
    static const bool added = (table().addWatcher(&watcher), true);
    (void)added;
    // Emptied first, so a size of zero reflects only this call's three records.
    gUserInfoChangingList.clear();
    std::string output, message;
    EXPECT_TRUE(
        call(std::string("[") + kBob + R"(,[2,"10.0.0.5","corp\\bob",7,4,1000,1300,"x"],[1,"10.0.0.5"]])",
             output, message));
    EXPECT_EQ(gUserInfoChangingList.size(), 0u);
    activities();
}

// What a peer sends is the peer's here, also where it replaced one of this
// agent's own records; a peer's copy of what this agent's own source saw,
// and the same static user, which this agent's static.csv holds, stay this
// agent's own. A copy that makes a static user of it, or none, is the peer's.
TEST_F(VeldrakeSyncMethodTest, AppliedRecordsAreMarkedReceivedButACopyOfAnOwnOneStaysOwn) {
    struct Case {
        const char* what;
        std::optional<UserInfo> before;  // this agent's own
        const char* record;
        UserOrigin after;
    };
    // A static user of this agent's own; the cases whose records use mechanism 1024 are the ones
    // named as static users.
    const UserInfo ownStatic = MakeUser("10.0.0.5", "corp\\bob", kStaticUserMechanism, 1000);
    const Case cases[] = {
        {"a new record", std::nullopt, kBob, UserOrigin::kReceived},
        {"another user replacing an own one", Stored("corp\\ann", 900, 900), kBob, UserOrigin::kReceived},
        {"the same user refreshing an own one", Stored("CORP\\BOB", 900, 900), kBob, UserOrigin::kOwn},
        {"the same user as a static user over an own one", Stored("CORP\\BOB", 900, 900),
         R"([0,"10.0.0.5","corp\\bob",7,1024,1000,1200,""])", UserOrigin::kReceived},
        {"the same static user", ownStatic, R"([0,"10.0.0.5","corp\\bob",7,1024,1000,1200,""])", UserOrigin::kOwn},
        {"the same user, no static user", ownStatic, kBob, UserOrigin::kReceived},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearTable();
        if (c.before) table().addOrUpdateUser("10.0.0.5", *c.before, false);
        std::string output, message;
        ASSERT_TRUE(call(std::string("[") + c.record + "]", output, message)) << message;
        activities();
        UserInfo info;
        // The getUser assertion below ensures this default is overwritten, so a kOwn expectation
        // is not met by the initial value.
        UserOrigin origin = UserOrigin::kOwn;
        ASSERT_TRUE(table().getUser("10.0.0.5", info, origin));
        // Every case applies the record, so origin is the only thing the cases vary.
        EXPECT_EQ(info.RefreshTime, 1200u) << "applied";
        EXPECT_EQ(origin, c.after);
    }
}

TEST_F(VeldrakeSyncMethodTest, APeersUserNameCannotForgeAUserActivityLine) {
    // UserActivity.log opened as the agent opens it, in a folder that lasts
    // as long as the channel keeps writing there.
    static TempFolder root;
    // Opened once per process, with the app data folder pointed into a static temp folder that
    // outlives every write of the channel.
    static const bool opened = [] {
        ScopedEnv env("QUILLMARK_APPDATA", root.path());
        return gUserActivityLog.open();
    }();
    ASSERT_TRUE(opened);
    const std::string file = root / "Quillmark/Veldrake/UserActivity.log";
    // Only bytes written after this offset are examined, since the log file persists across tests.
    const std::size_t before = ReadFileBytes(file).size();

    std::string output, message;
    ASSERT_TRUE(call(R"([[0,"10.0.0.5","corp\\bob\r\n12/13/2026 19:48:19.000 [Agent Sync] User login, 0, )"
                     R"(10.0.0.6, corp\\eve, 1, 4, ",7,4,1000,1200,"10.0.0.9"]])",
                     output, message));
    // The recording host only records jobs, so they are run here to write the log lines.
    for (const auto& s : agent_.host.take()) s.job->run();
    const std::string lines = ReadFileBytes(file).substr(before);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    // CR and LF in the peer's user name are written escaped, which keeps the forged text on the
    // same single line.
    EXPECT_NE(lines.find("corp\\bob\\x0d\\x0a12/13/2026"), std::string::npos) << lines;
}

// Any peer address gets an answer; the output is the plugin's start time, which senders compare to
// decide on a full sync.
TEST_F(SyncFixture, PingAnswersAnyoneWithTheStartTime) {
    agent_.plugin.startTime = 123456;
    VeldrakeSyncPingMethod ping;
    JsonValue in, out;
    RpcCallContext context;
    context.peerIp = "192.0.2.1";
    EXPECT_TRUE(ping.execute(in, out, context));
    EXPECT_EQ(Text(out), "123456");
    EXPECT_EQ(context.message, "success");
}

}  // namespace

namespace {

class ReconciliationTest : public SyncFixture {
protected:
    // Addresses remembered by an earlier test would otherwise suppress or cause starts here.
    ReconciliationTest() {
        Utilities::SyncLock lock(gRemoteAgentConfigRegistry.mutex);
        gRemoteAgentConfigRegistry.addresses.clear();
    }
    ~ReconciliationTest() override {
        Utilities::SyncLock lock(gRemoteAgentConfigRegistry.mutex);
        gRemoteAgentConfigRegistry.addresses.clear();
    }
    // The agents the run started a full sync for, as "ip:port".
    std::vector<std::string> reconcile() {
        // Each reconcile runs the job once, and every job it queues must go through
        // addBlockingJob. Only full sync jobs are reported.
        RemoteAgentConfigChangedJob job(&agent_.plugin, 1);
        EXPECT_TRUE(job.runImpl());
        std::vector<std::string> started;
        for (const auto& s : agent_.host.take()) {
            auto* sync = dynamic_cast<VeldrakeFullSyncJob*>(s.job);
            EXPECT_EQ(s.queue, "addBlockingJob");
            if (sync != nullptr)
                started.push_back(sync->remoteAgentIp.str() + ":" + std::to_string(sync->port));
        }
        return started;
    }
};

// Agents are told apart by address and port: two ports on one address each start a sync. A changed
// port counts as a new agent.
TEST_F(ReconciliationTest, StartsAFullSyncForEachNewlyEnabledAgent) {
    using Started = std::vector<std::string>;
    setAgents({Agent("127.0.0.2", 3000), Agent("127.0.0.2", 3001), Agent("127.0.0.3", 3000, true)});
    EXPECT_EQ(reconcile(), (Started{"127.0.0.2:3000", "127.0.0.2:3001"})) << "two agents on one address";
    EXPECT_EQ(reconcile(), Started{}) << "no change";
    setAgents({Agent("127.0.0.2", 3000, true), Agent("127.0.0.2", 3001), Agent("127.0.0.3", 3000, true)});
    EXPECT_EQ(reconcile(), Started{}) << "disabled";
    setAgents({Agent("127.0.0.2", 3000), Agent("127.0.0.2", 3002), Agent("127.0.0.3", 3000, true)});
    EXPECT_EQ(reconcile(), (Started{"127.0.0.2:3000", "127.0.0.2:3002"})) << "enabled again; port changed";
}

TEST_F(ReconciliationTest, AChainEndsWhenItsAgentIsGoneDisabledOrTakenOverByANewerChain) {
    setAgents({Agent("127.0.0.2", 3000)});
    reconcile();
    // Run after one reconcile, a job of this earlier generation queues nothing, so its chain of
    // runs stops.
    VeldrakeFullSyncJob stale(&agent_.plugin, 5, "127.0.0.2", 3000, 0);
    stale.runImplAfter(true);
    EXPECT_TRUE(agent_.host.take().empty()) << "a chain of an older generation ends";

    // Disable and enable within one pause: only the newest chain goes on.
    setAgents({Agent("127.0.0.2", 3000, true)});
    reconcile();
    setAgents({Agent("127.0.0.2", 3000)});
    ASSERT_EQ(reconcile().size(), 1u);
    // Disabled again after the newest chain started: that chain now ends as well.
    setAgents({Agent("127.0.0.2", 3000, true)});
    reconcile();
    RemoteAgentInfo stored;
    VeldrakeFullSyncJob disabled(&agent_.plugin, 6, "127.0.0.2", 3000, 0);
    disabled.runImplAfter(true);
    EXPECT_TRUE(agent_.host.take().empty());
    // Ending for a disabled agent leaves a mark on its config entry: status 2 with the hint
    // "Disabled".
    ASSERT_TRUE(gVeldrakeConfig.getRemoteAgentAt(0, stored));
    EXPECT_EQ(stored.HealthStatus, 2u);
    EXPECT_EQ(stored.Hint, "Disabled");
}

}  // namespace
