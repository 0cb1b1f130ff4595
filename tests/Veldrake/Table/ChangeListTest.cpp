/*
 * Tests the change list that queues per-address user changes and the table watcher that feeds the
 * shared global list. The first two tests use a local list: they cover how pushes merge, how
 * popping works, and what clear does. The fixture tests send table calls through a watcher
 * registered on a table. Whether anything reaches the global list depends on the remote agents in
 * the global configuration. The configuration, the list and its event are globals shared by every
 * test, so the fixture resets them on both entry and exit.
 */
#include <gtest/gtest.h>

#include "Utilities/Sync.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Table/UserInfoChangingList.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/Sync/TableChangeWatcher.h"

namespace {

// Sets only the address and the name, which are the two fields Drain reports and the list's
// merging reads; every other field keeps its default.
UserInfo User(const char* ip, const char* name = "alice") {
    UserInfo info;
    info.Ip = ip;
    info.UserName = name;
    return info;
}

// Flattens each popped change into a (type, "ip/name") pair so whole sequences compare with one
// EXPECT_EQ. The cap of 100 stops a list that never empties from hanging the test.
std::vector<std::pair<std::uint32_t, std::string>> Drain(UserInfoChangingList& list) {
    std::vector<std::pair<std::uint32_t, std::string>> items;
    UserInfoChanging change;
    for (int i = 0; i < 100 && list.pop(change); ++i)
        items.emplace_back(change.type, change.info.Ip.str() + "/" + change.info.UserName.str());
    return items;
}

TEST(UserInfoChangingListTest, OnlyTheNewestItemMergesWithAChangeOfTheSameIp) {
    using Items = std::vector<std::pair<std::uint32_t, std::string>>;
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, UserInfo>> pushes;
        Items expected;
    };
    // A push replaces the newest item only when both addresses match exactly. The later type and
    // info win, so login then logout leaves just the logout. An older item with the same address
    // is not merged, and addresses differing only in letter case count as different.
    const Case cases[] = {
        {"same address twice", {{0, User("10.0.0.1")}, {2, User("10.0.0.1", "bob")}}, {{2, "10.0.0.1/bob"}}},
        {"login then logout", {{0, User("10.0.0.1")}, {1, User("10.0.0.1")}}, {{1, "10.0.0.1/alice"}}},
        {"separated by another address",
         {{0, User("10.0.0.1")}, {0, User("10.0.0.2")}, {1, User("10.0.0.1")}},
         {{0, "10.0.0.1/alice"}, {0, "10.0.0.2/alice"}, {1, "10.0.0.1/alice"}}},
        {"letter case differs",
         {{0, User("fe80::a")}, {1, User("FE80::A")}},
         {{0, "fe80::a/alice"}, {1, "FE80::A/alice"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UserInfoChangingList list;
        for (const auto& [type, info] : c.pushes) list.push({type, info});
        // Pushing alone never sets the event; whoever pushes must signal it.
        EXPECT_FALSE(list.event.isSignalled()) << "the pusher signals, not the list";
        EXPECT_EQ(Drain(list), c.expected);
    }
}

// On an empty list, pop returns false and leaves its out-argument exactly as it was, so callers
// can't mistake a stale value for a popped one.
TEST(UserInfoChangingListTest, PopOnEmptyLeavesItsArgumentAndClearDropsEverything) {
    UserInfoChangingList list;
    UserInfoChanging out{2, User("10.9.9.9")};
    EXPECT_FALSE(list.pop(out));
    EXPECT_EQ(out.type, 2u);
    EXPECT_EQ(out.info.Ip, "10.9.9.9");
    list.push({0, User("10.0.0.1")});
    list.push({0, User("10.0.0.2")});
    list.clear();
    EXPECT_EQ(list.size(), 0u);
}

// The agent's table watcher feeding the agent's change list, with the remote
// agents of the agent's configuration.
class TableWatcherTest : public testing::Test {
protected:
    // The reset happens before the watcher is registered, so leftovers from an earlier test cannot
    // show up as this test's changes.
    TableWatcherTest() {
        setRemoteAgents({});
        gUserInfoChangingList.clear();
        gUserInfoChangingList.event.reset();
        table_.addWatcher(&watcher_);
    }
    ~TableWatcherTest() override {
        setRemoteAgents({});
        gUserInfoChangingList.clear();
        gUserInfoChangingList.event.reset();
    }

    void setRemoteAgents(std::vector<RemoteAgentInfo> agents) {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.RemoteAgents = std::move(agents);
    }
    void addUpdateRemove() {
        table_.addOrUpdateUser("10.0.0.1", User("10.0.0.1"), true);
        table_.addOrUpdateUser("10.0.0.2", User("10.0.0.2"), true);
        table_.addOrUpdateUser("10.0.0.2", User("10.0.0.2", "bob"), true);
        table_.removeUser("10.0.0.1");
    }

    UserLookupTable table_;
    UserLookupTableWatcherImpl watcher_;
};

// With an empty remote-agent list the watcher drops every change, even though four table calls
// were made.
TEST_F(TableWatcherTest, WithoutARemoteAgentNothingIsQueuedOrSignalled) {
    addUpdateRemove();
    EXPECT_EQ(gUserInfoChangingList.size(), 0u);
    EXPECT_FALSE(gUserInfoChangingList.event.isSignalled());
}

TEST_F(TableWatcherTest, ADisabledRemoteAgentStillGetsTheChanges) {
    RemoteAgentInfo agent;
    agent.Ip = "127.0.0.2";
    agent.Disabled = true;
    setRemoteAgents({agent});
    addUpdateRemove();
    EXPECT_TRUE(gUserInfoChangingList.event.isSignalled());
    const std::vector<std::pair<std::uint32_t, std::string>> expected = {
        {0, "10.0.0.1/alice"}, {2, "10.0.0.2/bob"}, {1, "10.0.0.1/alice"}};
    EXPECT_EQ(Drain(gUserInfoChangingList), expected);

    table_.addOrUpdateUser("10.0.0.3", User("10.0.0.3"), true);
    table_.removeUser("10.0.0.3");
    const std::vector<std::pair<std::uint32_t, std::string>> merged = {{1, "10.0.0.3/alice"}};
    EXPECT_EQ(Drain(gUserInfoChangingList), merged)
        << "a login and a logout before the sync leave the logout";
}

}  // namespace
