#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "../../Utilities/TempFolder.h"
#include "../RecordingHost.h"
#include "Utilities/System.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/StaticCsvFilePollingJob.h"
#include "Veldrake/Table/StaticCsv.h"
#include "Veldrake/Table/UserLookupTable.h"

namespace {

// Counts what the agent's table tells its watchers while a test listens.
// Watchers cannot be taken off the table, so one lives for the process.
struct CountingWatcher : UserLookupTableWatcher {
    void onUserAdded(const UserInfo& info) override { note("added ", info); }
    void onUserRemoved(const UserInfo& info) override { note("removed ", info); }
    void onUserUpdated(const UserInfo& info) override { note("updated ", info); }
    void note(const char* what, const UserInfo& info) {
        if (listening) told.push_back(what + info.Ip.str());
    }
    bool listening = false;
    std::vector<std::string> told;
};

CountingWatcher& TableWatcher() {
    static CountingWatcher* watcher = [] {
        auto* made = new CountingWatcher;
        UserLookupTable::getInstance().addWatcher(made);
        return made;
    }();
    return *watcher;
}

UserInfo MakeStatic(const char* ip, const char* name) {
    UserInfo info;
    info.Ip = ip;
    info.UserName = name;
    info.IdentifyMechanism = kStaticUserMechanism;
    info.LoginTime = info.RefreshTime = 1700000000;
    return info;
}

UserInfo Stored(const char* ip) {
    UserInfo info;
    EXPECT_TRUE(UserLookupTable::getInstance().getUser(ip, info)) << ip;
    return info;
}

class StaticCsvPollTest : public testing::Test {
protected:
    StaticCsvPollTest() {
        gStaticCsvPollState = StaticCsvPollState();
        clearTable();
        Utilities::SyncLock lock(gVeldrakeConfig);
        savedScanUsers_ = gVeldrakeConfig.ScanUsers;
        savedLoaded_ = gVeldrakeConfig.StaticCsvLoaded;
        gVeldrakeConfig.ScanUsers = false;
        gVeldrakeConfig.StaticCsvLoaded = false;
        TableWatcher().told.clear();
        TableWatcher().listening = true;
    }
    ~StaticCsvPollTest() override {
        TableWatcher().listening = false;
        clearTable();
        gStaticCsvPollState = StaticCsvPollState();
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.ScanUsers = savedScanUsers_;
        gVeldrakeConfig.StaticCsvLoaded = savedLoaded_;
    }

    static UserLookupTable& table() { return UserLookupTable::getInstance(); }
    static void clearTable() {
        std::deque<UserInfo> users;
        table().getAllUsers(users);
        for (const UserInfo& user : users) table().removeUser(user.Ip);
    }
    // Every record as "ip|name|mechanism".
    static std::vector<std::string> entries() {
        std::deque<UserInfo> users;
        table().getAllUsers(users);
        std::vector<std::string> out;
        for (const UserInfo& u : users)
            out.push_back(u.Ip.str() + "|" + u.UserName.str() + "|" + std::to_string(u.IdentifyMechanism));
        return out;
    }
    static bool loaded() {
        Utilities::SyncLock lock(gVeldrakeConfig);
        return gVeldrakeConfig.StaticCsvLoaded;
    }

    // Writes the file with a last-write time of its own, so that two writes
    // in one clock tick still read as different versions.
    void write(const std::string& content) {
        WriteFileBytes(path(), content);
        const timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++stamp_, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
    }
    // One check as the host runs it; its re-queued successor is checked and
    // dropped.
    bool check() {
        StaticCsvFilePollingJob job(&agent_.plugin, 1, path());
        const bool result = job.run();
        const auto queued = agent_.host.take();
        EXPECT_EQ(queued.size(), 1u);
        for (const auto& s : queued) {
            EXPECT_EQ(s.queue, "addDelayJob");
            EXPECT_EQ(s.name, "StaticCsvFilePollingJob");
            EXPECT_EQ(s.delay, 60u);
            auto* next = dynamic_cast<StaticCsvFilePollingJob*>(s.job);
            EXPECT_TRUE(next != nullptr && next->path == path());
        }
        return result;
    }
    std::string path() const { return folder_ / "static.csv"; }

    AgentOnRecordingHost agent_;

private:
    TempFolder folder_;
    long stamp_ = 0;
    bool savedScanUsers_ = true;
    bool savedLoaded_ = false;
};

using Entries = std::vector<std::string>;

TEST_F(StaticCsvPollTest, LinesBecomeStaticUsers) {
    const std::string longName(100000, 'n');
    struct Case {
        const char* name;
        std::string content;
        Entries expected;
    };
    const Case cases[] = {
        {"blanks and tabs around both sides", " \t10.0.0.1 \t, \tCORP\\ann\t \r\n", {"10.0.0.1|CORP\\ann|1024"}},
        {"a later line for an IP wins", "10.0.0.1,first\n10.0.0.2,other\n10.0.0.1,second\n",
         {"10.0.0.1|second|1024", "10.0.0.2|other|1024"}},
        {"a header line is no address", "ip,user\r\n10.0.0.1,ann\r\n", {"10.0.0.1|ann|1024"}},
        {"a byte-order mark is no part of the first address", "\xEF\xBB\xBF" "10.5.0.1,CORP\\ann\r\n",
         {"10.5.0.1|CORP\\ann|1024"}},
        {"addresses that are none", "not-an-ip,CORP\\word\n10.5.0.300,CORP\\x\n::1,CORP\\six\n",
         {"::1|CORP\\six|1024"}},
        {"no comma, or an empty side", "10.0.0.1 ann\n,bob\n10.0.0.2, \t\n \t,\t\n\n10.0.0.3,cid\n",
         {"10.0.0.3|cid|1024"}},
        {"further commas belong to the name", "10.0.0.1,Doe, John,Jr\n", {"10.0.0.1|Doe, John,Jr|1024"}},
        {"a last line without line end", "10.0.0.1,ann\n10.0.0.2,bob", {"10.0.0.1|ann|1024", "10.0.0.2|bob|1024"}},
        {"a line of any length", "10.0.0.1," + longName + "\n", {"10.0.0.1|" + longName + "|1024"}},
        {"an empty file", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gStaticCsvPollState = StaticCsvPollState();
        clearTable();
        write(c.content);
        EXPECT_TRUE(check());
        EXPECT_EQ(entries(), c.expected);
        EXPECT_TRUE(loaded());
    }
}

TEST_F(StaticCsvPollTest, AMissingFileChangesNothingAndIsTriedAgain) {
    table().addOrUpdateUser("10.0.0.1", MakeStatic("10.0.0.1", "ann"), false);
    EXPECT_FALSE(check());
    EXPECT_EQ(entries(), Entries{"10.0.0.1|ann|1024"});
    EXPECT_FALSE(loaded());
}

TEST_F(StaticCsvPollTest, AnUnchangedFileIsNotReadAgainAndTheAgentsOwnRewriteChangesNothing) {
    write("10.0.0.1,ann\n10.0.0.2,bob\n");
    ASSERT_TRUE(check());
    EXPECT_EQ(TableWatcher().told, (Entries{"added 10.0.0.1", "added 10.0.0.2"}));

    // The table changed meanwhile, the file did not: the file is not read.
    table().removeUser("10.0.0.2");
    TableWatcher().told.clear();
    EXPECT_TRUE(check());
    EXPECT_EQ(entries(), Entries{"10.0.0.1|ann|1024"});
    EXPECT_TRUE(TableWatcher().told.empty());

    // The agent rewrites the file from the table: read again, nothing to do.
    table().addOrUpdateUser("10.0.0.2", MakeStatic("10.0.0.2", "bob"), false);
    const UserInfo before = Stored("10.0.0.1");
    {
        StaticCsvRewrite rewrite(path());
        ASSERT_TRUE(rewrite.write());
    }
    ASSERT_EQ(ReadFileBytes(path()), "10.0.0.1,ann\r\n10.0.0.2,bob\r\n");
    Utilities::FileState now;
    ASSERT_TRUE(Utilities::GetFileState(path(), now));
    EXPECT_EQ(gStaticCsvPollState.version, now) << "the agent's own version counts as read";
    EXPECT_TRUE(check());
    EXPECT_TRUE(TableWatcher().told.empty());
    EXPECT_EQ(Stored("10.0.0.1").LoginTime, before.LoginTime) << "times are not refreshed";
}

// A change of the file's entry alone applies nothing, whether a check read
// the version known or the agent wrote it, and whether a check or a rewrite
// meets the change: a newer logon a peer put at a listed IP stays, and the
// file is not read again at each check. An edit that kept the size and put
// the time back is still taken in.
TEST_F(StaticCsvPollTest, AChangeOfTheFileEntryAloneAppliesNothing) {
    const struct Case {
        const char* name;
        std::function<bool(const std::string& known)> change;
        bool edit;
    } cases[] = {
        {"its mode changed", [this](const std::string&) { return chmod(path().c_str(), 0640) == 0; }, false},
        {"its last-write time set to now",
         [this](const std::string&) {
             const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
             return utimensat(AT_FDCWD, path().c_str(), times, 0) == 0;
         },
         false},
        {"the same bytes written again, the time put back",
         [this](const std::string& known) { return EditKeepingSizeAndTime(path(), known); }, false},
        {"an edit of the same size, the time put back",
         [this](const std::string& known) {
             std::string edited = known;
             edited.replace(edited.find("CORP\\ann"), 8, "CORP\\bob");
             return EditKeepingSizeAndTime(path(), edited);
         },
         true},
    };
    const auto rewrite = [this] {
        StaticCsvRewrite rewrite(path());
        return rewrite.write().saved;
    };
    UserInfo roaming = MakeStatic("10.0.0.50", "CORP\\roaming");
    roaming.IdentifyMechanism = 4;
    for (const Case& c : cases) {
        for (const bool agentWrote : {false, true}) {
            for (const bool byRewrite : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (agentWrote ? ", the agent's own version" : ", a version read") +
                             (byRewrite ? ", met by a rewrite" : ", met by a check"));
                gStaticCsvPollState = StaticCsvPollState();
                clearTable();
                write("10.0.0.50,CORP\\static\n10.0.0.51,CORP\\ann\n");
                ASSERT_TRUE(check());
                if (agentWrote) {
                    ASSERT_TRUE(rewrite());
                }
                table().addOrUpdateUser("10.0.0.50", roaming, false);
                TableWatcher().told.clear();
                const std::string known = ReadFileBytes(path());
                Utilities::FileState now;
                ASSERT_TRUE(TestSupport::WaitForEvent([&] {
                    return c.change(known) && Utilities::GetFileState(path(), now) &&
                           !(now == gStaticCsvPollState.version);
                })) << "the file's entry changed";

                if (byRewrite) {
                    ASSERT_TRUE(rewrite());
                } else {
                    EXPECT_TRUE(check());
                }
                if (c.edit) {
                    EXPECT_EQ(Stored("10.0.0.51").UserName.str(), "CORP\\bob");
                    const Entries& told = TableWatcher().told;
                    EXPECT_NE(std::find(told.begin(), told.end(), "updated 10.0.0.51"), told.end());
                    continue;
                }
                EXPECT_EQ(entries(), (Entries{"10.0.0.50|CORP\\roaming|4", "10.0.0.51|CORP\\ann|1024"}));
                EXPECT_TRUE(TableWatcher().told.empty());
                ASSERT_TRUE(Utilities::GetFileState(path(), now));
                EXPECT_EQ(gStaticCsvPollState.version, now) << "the new entry is known, not read at each check";
            }
        }
    }
}

TEST_F(StaticCsvPollTest, ADroppedLineRemovesItsIpWhateverHoldsItAndADeletedFileRemovesNothing) {
    write("10.0.0.1,ann\n10.0.0.2,bob\n10.0.0.3,cid\n");
    ASSERT_TRUE(check());
    // A domain controller reports another user at a listed address, and one
    // at an address the file names with another source.
    UserInfo dcUser = MakeStatic("10.0.0.2", "CORP\\eve");
    dcUser.IdentifyMechanism = 4;
    table().addOrUpdateUser("10.0.0.2", dcUser, false);
    dcUser.Ip = "10.0.0.3";
    dcUser.UserName = "cid";
    table().addOrUpdateUser("10.0.0.3", dcUser, false);

    write("10.0.0.1,ann\n10.0.0.3,cid\n");
    TableWatcher().told.clear();
    EXPECT_TRUE(check());
    EXPECT_EQ(entries(), (Entries{"10.0.0.1|ann|1024", "10.0.0.3|cid|1024"}));
    EXPECT_EQ(TableWatcher().told, (Entries{"updated 10.0.0.3", "removed 10.0.0.2"}));

    std::remove(path().c_str());
    EXPECT_FALSE(check());
    EXPECT_EQ(entries(), (Entries{"10.0.0.1|ann|1024", "10.0.0.3|cid|1024"}));
    EXPECT_TRUE(loaded());
}

TEST_F(StaticCsvPollTest, ARewriteTakesInWhatNobodyReadYetBeforeTheTableChanges) {
    const auto staticCount = [] {
        std::deque<UserInfo> users;
        table().getStaticUsers(users);
        return users.size();
    };
    const auto lineCount = [this] {
        const std::string text = ReadFileBytes(path());
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    // A long list the poller has not read yet, as just after start (some
    // 110 KB: longer than one read; a longer one only makes the case slow).
    std::string content;
    for (int i = 0; i < 5000; ++i)
        content += "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ",CORP\\u" + std::to_string(i) + "\n";
    write(content);
    {
        StaticCsvRewrite rewrite(path());
        EXPECT_TRUE(PutStaticUser("10.9.9.9", "CORP\\new", false));
        ASSERT_TRUE(rewrite.write());
    }
    EXPECT_EQ(lineCount(), 5001u);
    EXPECT_EQ(staticCount(), 5001u);
    EXPECT_TRUE(loaded());
    // The agent's own write counts as read: the next check changes nothing.
    TableWatcher().told.clear();
    EXPECT_TRUE(check());
    EXPECT_TRUE(TableWatcher().told.empty());
    EXPECT_EQ(staticCount(), 5001u);
    EXPECT_EQ(lineCount(), 5001u);

    // A line added by hand since is taken in before the change and kept by
    // the write; the method's own change of an IP the edit also names wins.
    write(ReadFileBytes(path()) + "10.9.9.8,CORP\\hand\r\n10.9.9.9,CORP\\edited\r\n");
    {
        StaticCsvRewrite rewrite(path());
        table().removeUser("10.9.9.9");
        rewrite.drops("10.9.9.9");
        ASSERT_TRUE(rewrite.write());
    }
    const std::string text = ReadFileBytes(path());
    EXPECT_NE(text.find("\n10.9.9.8,CORP\\hand\r\n"), std::string::npos);
    EXPECT_EQ(text.find("10.9.9.9"), std::string::npos);
    EXPECT_EQ(Stored("10.9.9.8").UserName.str(), "CORP\\hand");
    TableWatcher().told.clear();
    EXPECT_TRUE(check());
    EXPECT_TRUE(TableWatcher().told.empty());
    EXPECT_EQ(staticCount(), 5001u);
}

// static.csv.known remembers the pairs across restarts: the first version
// known after a start, read or written anew by a method, tells the removal
// of each remembered static user it lacks, unless a record holds the IP by
// then; without the record nothing is told.
TEST_F(StaticCsvPollTest, TheFirstVersionAfterAStartTellsTheStaticUsersThatWentWhileStopped) {
    const std::string known = path() + ".known";
    const auto restart = [] {
        gStaticCsvPollState = StaticCsvPollState();
        clearTable();
        TableWatcher().told.clear();
    };
    write("10.0.0.1,ann\n10.0.0.2,bob\n10.0.0.3,cid\n");
    ASSERT_TRUE(check());
    EXPECT_EQ(ReadFileBytes(known), "10.0.0.1,ann\r\n10.0.0.2,bob\r\n10.0.0.3,cid\r\n");

    restart();
    write("10.0.0.1,ann\n");
    table().addOrUpdateUser("10.0.0.3", MakeStatic("10.0.0.3", "CORP\\other"), false, UserOrigin::kReceived);
    ASSERT_TRUE(check());
    EXPECT_EQ(TableWatcher().told, (std::vector<std::string>{"added 10.0.0.1", "removed 10.0.0.2"}));
    EXPECT_EQ(ReadFileBytes(known), "10.0.0.1,ann\r\n");

    // Gone while stopped: nothing changes until a method writes it anew.
    restart();
    std::remove(path().c_str());
    EXPECT_FALSE(check());
    EXPECT_TRUE(TableWatcher().told.empty());
    {
        StaticCsvRewrite rewrite(path());
        EXPECT_TRUE(PutStaticUser("10.0.0.9", "CORP\\dan", false));
        ASSERT_TRUE(rewrite.write());
    }
    EXPECT_EQ(TableWatcher().told, (std::vector<std::string>{"added 10.0.0.9", "removed 10.0.0.1"}));
    EXPECT_EQ(ReadFileBytes(known), "10.0.0.9,CORP\\dan\r\n");

    restart();
    std::remove(known.c_str());
    write("10.0.0.5,eve\n");
    ASSERT_TRUE(check());
    EXPECT_EQ(TableWatcher().told, std::vector<std::string>{"added 10.0.0.5"});
}

TEST_F(StaticCsvPollTest, SessionIdsComeFromTheCounterOnlyWhenScanUsersIsOn) {
    write("10.0.0.1,ann\n");
    ASSERT_TRUE(check());
    EXPECT_EQ(Stored("10.0.0.1").SessionId, 0u);
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    EXPECT_LE(Stored("10.0.0.1").LoginTime, now);
    EXPECT_EQ(Stored("10.0.0.1").LoginTime, Stored("10.0.0.1").RefreshTime);
    EXPECT_TRUE(Stored("10.0.0.1").SourceIp.empty());

    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.ScanUsers = true;
    }
    Utilities::SetActivityIdCounter(41);
    write("10.0.0.1,bob\n");
    ASSERT_TRUE(check());
    EXPECT_EQ(Stored("10.0.0.1").SessionId, 42u);
}

}  // namespace
