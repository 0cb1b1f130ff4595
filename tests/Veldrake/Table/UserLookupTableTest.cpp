/*
 * Checks UserLookupTable as its callers see it: which changes reach the registered watchers and in
 * what order, how lookups fill or leave their output, how address keys and logon ids are kept, how
 * a field-wise update merges into a record that has since moved on, which users count as static,
 * and how the comparator and the paged getSortedUsers order users. The fixture gives its table two
 * RecordingWatcher objects that share one journal, so one list shows both which events fired and
 * which watcher heard each first. The free-standing tests build their own tables, and the last one
 * drives a table from several threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../UserRecords.h"
#include "Veldrake/Table/UserLookupTable.h"

using Utilities::DualString;

namespace {

// Keeps the deque's order, so comparing the result with a list checks both which users came back
// and the order the table gave them in.
std::vector<std::string> Ips(const std::deque<UserInfo>& users) {
    std::vector<std::string> ips;
    for (const UserInfo& u : users) ips.push_back(u.Ip.str());
    return ips;
}

// Writes "<tag> <event> <ip> <user>" for every call into a shared journal.
class RecordingWatcher : public UserLookupTableWatcher {
public:
    // Holds a reference to the journal, so the journal has to outlive the watcher.
    RecordingWatcher(const char* tag, std::vector<std::string>& journal) : tag_(tag), journal_(journal) {}
    void onUserAdded(const UserInfo& info) override { note("added", info); }
    void onUserRemoved(const UserInfo& info) override { note("removed", info); }
    void onUserUpdated(const UserInfo& info) override { note("updated", info); }

private:
    void note(const char* event, const UserInfo& info) {
        journal_.push_back(std::string(tag_) + " " + event + " " + info.Ip.str() + " " + info.UserName.str());
    }
    const char* tag_;
    std::vector<std::string>& journal_;
};

class UserLookupTableTest : public testing::Test {
protected:
    // The registration order here is the order the journal shows: each event appears under "1"
    // before "2".
    UserLookupTableTest() {
        table.addWatcher(&first);
        table.addWatcher(&second);
    }

    // Declared before the watchers that refer to it, so it is built before them and destroyed
    // after them.
    std::vector<std::string> journal;
    RecordingWatcher first{"1", journal};
    RecordingWatcher second{"2", journal};
    // Declared last, so it is destroyed before the two watchers whose addresses it holds.
    UserLookupTable table;
};

TEST_F(UserLookupTableTest, WatchersHearNotifiedChangesInRegistrationOrder) {
    // The key is the address argument; the watchers get the caller's record.
    EXPECT_TRUE(table.addOrUpdateUser("10.0.0.1", MakeUser("10.0.0.99", "alice"), true));
    // The same key with notify true counts as an update: both watchers hear "updated" with the new
    // record.
    EXPECT_TRUE(table.addOrUpdateUser("10.0.0.1", MakeUser("10.0.0.1", "bob"), true));
    // Notify false adds and replaces without a word to the watchers; the journal holds nothing for
    // carol or dave.
    EXPECT_TRUE(table.addOrUpdateUser("10.0.0.2", MakeUser("10.0.0.2", "carol"), false));
    EXPECT_TRUE(table.addOrUpdateUser("10.0.0.2", MakeUser("10.0.0.2", "dave"), false));
    // Removal reports the record stored at the key, bob's; the second removal finds nothing and
    // reports nothing.
    EXPECT_TRUE(table.removeUser("10.0.0.1"));
    EXPECT_FALSE(table.removeUser("10.0.0.1"));
    UserInfo out;
    // Extraction with notify false hands back the removed record without telling the watchers, and
    // leaves the table empty as checked below.
    EXPECT_TRUE(table.extractUser("10.0.0.2", out, false));
    EXPECT_EQ(out.UserName, "dave");

    EXPECT_EQ(journal, (std::vector<std::string>{
                           "1 added 10.0.0.99 alice",
                           "2 added 10.0.0.99 alice",
                           "1 updated 10.0.0.1 bob",
                           "2 updated 10.0.0.1 bob",
                           "1 removed 10.0.0.1 bob",
                           "2 removed 10.0.0.1 bob",
                       }));
    std::deque<UserInfo> all;
    table.getAllUsers(all);
    EXPECT_TRUE(all.empty());
}

TEST_F(UserLookupTableTest, LookupsCopyAndLeaveTheOutputAloneWhenMissing) {
    table.addOrUpdateUser("10.0.0.1", MakeUser("10.0.0.1", "alice"), false);
    // A sentinel record: each failed lookup must leave every field of it as it was.
    UserInfo out = MakeUser("1.1.1.1", "untouched");
    EXPECT_FALSE(table.getUser("10.0.0.2", out));
    EXPECT_FALSE(table.findUser("10.0.0.2", out));
    EXPECT_FALSE(table.getUserByLogonId("0x1", out));
    EXPECT_EQ(out.UserName, "untouched");

    // A hit copies the whole stored record over the sentinel, not just the name.
    EXPECT_TRUE(table.findUser("10.0.0.1", out));
    EXPECT_EQ(Fields(out), Fields(MakeUser("10.0.0.1", "alice")));
    // A miss with notify true still tells no watcher, and the add above used notify false, so the
    // journal stays empty.
    EXPECT_FALSE(table.extractUser("10.0.0.2", out, true));
    EXPECT_TRUE(journal.empty());
}

TEST_F(UserLookupTableTest, AddressTextsDifferingInZerosOrCaseAreSeparateEntries) {
    for (const char* ip : {"10.0.0.1", "010.0.0.1", "fe80::a", "FE80::A"}) {
        // The key text is stored as given; no form of address is normalized, so the four texts
        // make four entries.
        table.addOrUpdateUser(ip, MakeUser(ip, ip), false);
    }
    std::deque<UserInfo> all;
    // Byte-wise, '0' comes before '1' and 'F' before 'f', which puts the zero-padded and the
    // upper-case texts first.
    table.getAllUsers(all);
    // Byte-wise key order.
    EXPECT_EQ(Ips(all), (std::vector<std::string>{"010.0.0.1", "10.0.0.1", "FE80::A", "fe80::a"}));
}

// A logon id is kept only for the user held at its address: one for an
// address without a user is not mapped, and a user who leaves takes its ids.
TEST_F(UserLookupTableTest, LogonIdsGoWithTheirUsers) {
    table.addOrUpdateUser("10.0.0.1", MakeUser("10.0.0.1", "alice"), false);
    // Refused because no user is held at 10.0.0.9.
    EXPECT_FALSE(table.addLogonId("0x3e7", "10.0.0.9"));
    EXPECT_TRUE(table.addLogonId("0x3e7", "10.0.0.1"));
    // A name given with the id has to match the user held at the address, and bob does not match
    // alice.
    EXPECT_FALSE(table.addLogonId("0x3e8", "10.0.0.1", "bob"));  // not the user there
    UserInfo out;
    EXPECT_TRUE(table.getUserByLogonId("0x3e7", out));
    EXPECT_EQ(out.UserName, "alice");
    EXPECT_FALSE(table.getUserByLogonId("0x3e8", out));

    // Removing the user takes the id: removing by it then finds nothing and
    // tells nobody.
    EXPECT_TRUE(table.removeUser("10.0.0.1"));
    // Only events after this point count, so the failed removals by id below must add nothing.
    journal.clear();
    EXPECT_FALSE(table.removeLogonId("0x3e7"));
    EXPECT_FALSE(table.removeUserByLogonId("0x3e7", out));
    EXPECT_TRUE(journal.empty());

    table.addOrUpdateUser("10.0.0.2", MakeUser("10.0.0.2", "bob"), false);
    table.addLogonId("0x10", "10.0.0.2");
    UserInfo removed;
    // Removing by id hands back the user and tells the watchers, as the journal below shows.
    EXPECT_TRUE(table.removeUserByLogonId("0x10", removed));
    EXPECT_EQ(removed.UserName, "bob");
    EXPECT_FALSE(table.getUser("10.0.0.2", out));
    // The id went with its user, so removing it again finds nothing.
    EXPECT_FALSE(table.removeLogonId("0x10"));
    EXPECT_EQ(journal, (std::vector<std::string>{"1 removed 10.0.0.2 bob", "2 removed 10.0.0.2 bob"}));
    EXPECT_FALSE(table.removeUserByLogonId("unknown", out));
}

// The ids of a user replaced at its address go with it, however the record
// changed (a login, a peer's record, a field-wise update); the same user,
// whatever the case of its name, keeps them. A logoff of a gone id then
// takes nobody out.
TEST_F(UserLookupTableTest, TheIdsOfAUserReplacedAtItsAddressGoWithIt) {
    // kept says whether the ids mapped for alice survive the change.
    struct Case {
        const char* how;
        std::function<void(UserLookupTable&)> change;
        bool kept;
    };
    const Case cases[] = {
        {"login of another",
         [](UserLookupTable& t) { t.addOrUpdateUser("10.0.0.7", MakeUser("10.0.0.7", "CORP\\bob"), true); },
         false},
        {"peer's record of another",
         [](UserLookupTable& t) {
             t.addOrUpdateUser("10.0.0.7", MakeUser("10.0.0.7", "CORP\\bob"), false, UserOrigin::kReceived);
         },
         false},
        {"update to another",
         [](UserLookupTable& t) {
             UserInfo now;
             t.getUser("10.0.0.7", now);
             UserInfo changed = now;
             changed.UserName = "CORP\\bob";
             // The record as read and a changed copy differ only in UserName, so only the name
             // changes at the address.
             t.updateUser(now, changed, UserOrigin::kReceived);
         },
         false},
        {"same user refreshed",
         [](UserLookupTable& t) { t.addOrUpdateUser("10.0.0.7", MakeUser("10.0.0.7", "corp\\ALICE"), true); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // A table of its own per case, with no watchers, so no case sees another's ids or users.
        UserLookupTable t;
        t.addOrUpdateUser("10.0.0.7", MakeUser("10.0.0.7", "CORP\\alice"), false);
        // The name given here differs from the stored one only in case, and the id is still
        // accepted.
        ASSERT_TRUE(t.addLogonId("0xa", "10.0.0.7", "corp\\alice"));
        ASSERT_TRUE(t.addLogonId("0xa2", "10.0.0.7"));
        // After the change either both ids are gone or both still resolve.
        c.change(t);
        UserInfo out;
        EXPECT_EQ(t.getUserByLogonId("0xa", out), c.kept);
        EXPECT_EQ(t.removeLogonId("0xa2"), c.kept) << "the id itself is gone from the map";
        EXPECT_EQ(t.removeUserByLogonId("0xa", out), c.kept);
        // When the ids were kept, removing by id took the user out; when they were dropped, the
        // replacement user is still there.
        EXPECT_EQ(t.getUser("10.0.0.7", out), !c.kept);
    }
}

TEST_F(UserLookupTableTest, UpdateMergesOnlyTheFieldsTheCallerChanged) {
    // By the expected Fields string below, the two numbers land as IdentifyMechanism 4 and
    // LoginTime 100.
    const UserInfo seen = MakeUser("10.0.0.1", "alice", 4, 100);
    table.addOrUpdateUser("10.0.0.1", seen, false);
    // Someone else refreshes the entry after the caller took its copy.
    UserInfo meanwhile = seen;
    meanwhile.RefreshTime = 500;
    meanwhile.SourceIp = "10.9.9.9";
    table.addOrUpdateUser("10.0.0.1", meanwhile, false);

    UserInfo wanted = seen;
    wanted.UserName = "ALICE";
    wanted.SessionId = 8;
    wanted.Ip = "10.0.0.5";  // the field changes, the key does not
    // Fields where wanted differs from seen (name, session id, Ip) are written; the rest keep what
    // the table holds now, so the other writer's refresh survives.
    EXPECT_TRUE(table.updateUser(seen, wanted));

    UserInfo out;
    ASSERT_TRUE(table.getUser("10.0.0.1", out));
    // Read as Ip|UserName|SessionId|IdentifyMechanism|LoginTime|RefreshTime|SourceIp: the caller's
    // three changes next to the other writer's RefreshTime 500 and SourceIp.
    EXPECT_EQ(Fields(out), "10.0.0.5|ALICE|8|4|100|500|10.9.9.9");
    EXPECT_FALSE(table.getUser("10.0.0.5", out));

    // Identical records change nothing; an unknown address is refused.
    EXPECT_TRUE(table.updateUser(seen, seen));
    ASSERT_TRUE(table.getUser("10.0.0.1", out));
    EXPECT_EQ(Fields(out), "10.0.0.5|ALICE|8|4|100|500|10.9.9.9");
    // updateUser finds its entry by the Ip of the first record, and nothing is held at 10.0.0.7.
    EXPECT_FALSE(table.updateUser(MakeUser("10.0.0.7", "x"), MakeUser("10.0.0.7", "y")));
    // Neither updateUser nor the notify-false adds told the watchers anything.
    EXPECT_TRUE(journal.empty());
}

TEST_F(UserLookupTableTest, StaticUsersAreExactlyMechanism1024) {
    table.addOrUpdateUser("10.0.0.3", MakeUser("10.0.0.3", "a", 1024), false);
    // 1024 | 1 is 1025, which does not count as static: the mechanism has to equal 1024 exactly.
    table.addOrUpdateUser("10.0.0.1", MakeUser("10.0.0.1", "b", 1024 | 1), false);
    table.addOrUpdateUser("10.0.0.2", MakeUser("10.0.0.2", "c", 4), false);
    table.addOrUpdateUser("10.0.0.10", MakeUser("10.0.0.10", "d", 1024), false);
    std::deque<UserInfo> users;
    table.getStaticUsers(users);
    EXPECT_EQ(Ips(users), (std::vector<std::string>{"10.0.0.10", "10.0.0.3"}));
}

TEST_F(UserLookupTableTest, KeyOrderIsByteWiseWhileSortingByIpIsNumeric) {
    table.addOrUpdateUser("10.0.0.9", MakeUser("10.0.0.9", "a"), false);
    table.addOrUpdateUser("10.0.0.10", MakeUser("10.0.0.10", "b"), false);
    table.addOrUpdateUser("::1", MakeUser("::1", "c"), false);
    std::deque<UserInfo> users;
    table.getAllUsers(users);
    // '1' sorts before '9' at the first differing byte, and ':' sorts after every digit, so "::1"
    // comes last.
    EXPECT_EQ(Ips(users), (std::vector<std::string>{"10.0.0.10", "10.0.0.9", "::1"}));
    // The "ip" category orders by address value rather than text: 9 before 10, and here "::1"
    // before both IPv4 addresses.
    std::sort(users.begin(), users.end(), UserInfoComparator(1, "ip"));
    EXPECT_EQ(Ips(users), (std::vector<std::string>{"::1", "10.0.0.9", "10.0.0.10"}));
    // Ascending 0 reverses that order, and "UserIp" names the same category as "ip".
    std::sort(users.begin(), users.end(), UserInfoComparator(0, "UserIp"));
    EXPECT_EQ(Ips(users), (std::vector<std::string>{"10.0.0.10", "10.0.0.9", "::1"}));
}

// The rows also show that category names match in any case, that "UserName" puts alice before Bob
// regardless of case, and that an empty category makes ALICE and alice equal although their
// addresses and times differ.
TEST(UserInfoComparatorTest, EveryCategoryBothWaysWithTies) {
    struct Case {
        const char* category;
        UserInfo smaller;
        UserInfo larger;  // equal key to smaller when tie
        bool tie;
    };
    // Every test user has IdentifyMechanism 4; only address, name, login and refresh times vary
    // per row.
    auto user = [](const char* ip, const char* name, std::uint64_t login, std::uint64_t refresh) {
        UserInfo u = MakeUser(ip, name, 4, login);
        u.RefreshTime = refresh;
        return u;
    };
    // Each row makes the other keys point the opposite way, so a comparator
    // that reads the wrong field fails.
    const Case cases[] = {
        {"ip", user("10.0.0.9", "z", 9, 9), user("10.0.0.10", "a", 1, 1), false},
        {"UserIp", user("fe80::1", "z", 9, 9), user("1.2.3.4", "a", 1, 1), false},
        {"USERIP", user("10.0.0.1", "a", 1, 1), user("10.0.0.1", "z", 9, 9), true},
        {"LoginTime", user("10.0.0.9", "z", 5, 9), user("10.0.0.1", "a", 6, 1), false},
        {"logintime", user("10.0.0.9", "z", 5, 9), user("10.0.0.1", "a", 5, 1), true},
        {"RefreshTime", user("10.0.0.9", "z", 9, 5), user("10.0.0.1", "a", 1, 6), false},
        {"REFRESHTIME", user("10.0.0.9", "z", 9, 5), user("10.0.0.1", "a", 1, 5), true},
        {"UserName", user("10.0.0.9", "alice", 9, 9), user("10.0.0.1", "Bob", 1, 1), false},
        {"", user("10.0.0.9", "ALICE", 9, 9), user("10.0.0.1", "alice", 1, 1), true},
    };
    for (const Case& c : cases) {
        // 1 asks for ascending and 0 for descending; each row is checked both ways.
        for (int ascending : {1, 0}) {
            SCOPED_TRACE(std::string(c.category) + (ascending ? " ascending" : " descending"));
            const UserInfoComparator less(ascending, c.category);
            // No record may be less than itself, in either direction.
            EXPECT_FALSE(less(c.smaller, c.smaller));
            // A tied pair compares false both ways; otherwise ascending puts the smaller first and
            // descending the larger.
            EXPECT_EQ(less(c.smaller, c.larger), !c.tie && ascending != 0);
            EXPECT_EQ(less(c.larger, c.smaller), !c.tie && ascending == 0);
        }
    }
}

// Every category both ways, page by page, against a full sort of the users
// with the comparator: same key sequence, and together every user once.
void ExpectPagesFollowTheComparator(UserLookupTable& table, bool staticOnly) {
    // The reference set: all users, or only the static ones when staticOnly, the same selection
    // the paged calls ask for.
    std::deque<UserInfo> all;
    if (staticOnly) {
        table.getStaticUsers(all);
    } else {
        table.getAllUsers(all);
    }
    for (const char* category : {"ip", "LoginTime", "RefreshTime", "UserName"}) {
        for (int ascending : {1, 0}) {
            SCOPED_TRACE(std::string(category) + (ascending ? " ascending" : " descending") +
                         (staticOnly ? ", static users" : ""));
            const UserInfoComparator order(ascending, category);
            // A full sort with the same comparator is what the pages are held to.
            std::deque<UserInfo> sorted = all;
            std::sort(sorted.begin(), sorted.end(), order);
            std::deque<UserInfo> paged;
            // Pages of eight until past the end: with 60 users the offsets run 0, 8, ..., 64, the
            // page at 56 holds 4 users and the one at 64 none.
            for (std::size_t offset = 0; offset < all.size() + 10; offset += 8) {
                std::deque<UserInfo> page;
                // The return value is the size of the whole selection, whatever part the page
                // covers.
                EXPECT_EQ(table.getSortedUsers(order, offset, 8, page, staticOnly), all.size());
                EXPECT_EQ(page.size(), offset < all.size() ? std::min<std::size_t>(8, all.size() - offset) : 0u);
                paged.insert(paged.end(), page.begin(), page.end());
            }
            ASSERT_EQ(paged.size(), sorted.size());
            for (std::size_t i = 0; i < sorted.size(); ++i) {
                // Users with equal keys may come in another order than std::sort gave them, so the
                // check is that neither is less than the other, not that they are the same user.
                EXPECT_FALSE(order(paged[i], sorted[i]) || order(sorted[i], paged[i])) << i;
            }
            std::vector<std::string> ips = Ips(paged);
            // Comparing the sorted address lists catches a user missing from one page and repeated
            // in another.
            std::sort(ips.begin(), ips.end());
            std::vector<std::string> expected = Ips(all);
            EXPECT_EQ(ips, expected) << "each user once";
            std::deque<UserInfo> whole;
            // Within equal keys, one call for everything must give the order the pages gave
            // together.
            table.getSortedUsers(order, 0, all.size(), whole, staticOnly);
            EXPECT_EQ(Ips(whole), Ips(paged)) << "one call for the whole list sorts as the pages do";
        }
    }
}

// Names that agree in their first 24 letters, addresses written in several
// ways, equal times; then the index is checked again after removals (the
// last row moves into the freed place), replacements and field-wise updates.
TEST(UserLookupTablePageTest, SortedPagesFollowTheComparatorThroughEveryChange) {
    UserLookupTable table;
    const char* names[] = {"alice", "Bob", "ALICE", "carol", "bob", "Local:admin", "dave",
                           "CORP\\a-very-long-account-name-1", "corp\\A-VERY-LONG-ACCOUNT-NAME-2", ""};
    // Sixty users: every seventh gets an fe80:: address, the rest 10.0.(i%3).i, so i = 5 gives
    // 10.0.2.5.
    for (std::uint32_t i = 0; i < 60; ++i) {
        std::string ip = i % 7 == 0 ? "fe80::" + std::to_string(i) : "10.0." + std::to_string(i % 3) + "." +
                                                                           std::to_string(i);
        // Key texts that are no address or carry a leading zero have to sort as well.
        if (i == 13) ip = "not-an-address";
        if (i == 22) ip = "10.0.1.022";
        // Names repeat every ten, every fourth user is static, and LoginTime takes only five
        // values, so each category has many ties.
        UserInfo user = MakeUser(ip.c_str(), names[i % 10], i % 4 == 0 ? kStaticUserMechanism : 4, 1000 + i % 5);
        // (i*7)%4 gives only four RefreshTime values, again with ties.
        user.RefreshTime = 2000 + (i * 7) % 4;
        // The key is the record's own Ip text, so key and field agree here.
        table.addOrUpdateUser(user.Ip, user, false);
    }
    ExpectPagesFollowTheComparator(table, false);
    ExpectPagesFollowTheComparator(table, true);

    UserInfo removed;
    // All four exist from the loop above (i = 3, 0, 59 and 13), so each extraction succeeds.
    for (const char* ip : {"10.0.0.3", "fe80::0", "10.0.2.59", "not-an-address"})
        EXPECT_TRUE(table.extractUser(ip, removed, false)) << ip;
    UserInfo renamed = MakeUser("10.0.1.1", "Zed", 4, 5);
    table.addOrUpdateUser(renamed.Ip, renamed, false);
    UserInfo before;
    ASSERT_TRUE(table.getUser("10.0.2.2", before));
    UserInfo after = before;
    after.UserName = "aaron";
    after.LoginTime = 1;
    after.IdentifyMechanism = kStaticUserMechanism;
    // One field-wise update changes name, login time and static status at once, so the user moves
    // in several orders and into the static selection.
    EXPECT_TRUE(table.updateUser(before, after));
    // A new key, so the table ends with 60 − 4 + 1 = 57 users.
    UserInfo added = MakeUser("::1", "mallory", kStaticUserMechanism, 7);
    table.addOrUpdateUser(added.Ip, added, false);
    ExpectPagesFollowTheComparator(table, false);
    ExpectPagesFollowTheComparator(table, true);

    std::deque<UserInfo> none;
    // A page of size zero still reports the full count.
    EXPECT_EQ(table.getSortedUsers(UserInfoComparator(1, "ip"), 3, 0, none), 57u);
    EXPECT_TRUE(none.empty());
    std::deque<UserInfo> first;
    table.getSortedUsers(UserInfoComparator(1, "UserName"), 0, 1, first);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].UserName, "") << "the empty name sorts first";
}

// Writers on their own addresses, a reader and a lister at the same time:
// every listing is a whole, consistent page, and the table ends as the
// writers left it. Run under the thread sanitizer as well.
TEST(UserLookupTableConcurrencyTest, WritersReadersAndListingsMeetOnlyUnderTheLock) {
    UserLookupTable table;
    constexpr int kWriters = 3;
    constexpr int kPerWriter = 300;
    // n/200 and n%200 keep each octet below 256: writer 2's user 250 is 10.2.1.50.
    auto ipOf = [](int writer, int n) { return "10." + std::to_string(writer) + "." + std::to_string(n / 200) + "." +
                                               std::to_string(n % 200); };
    std::atomic<bool> done{false};
    std::atomic<int> badPages{0};
    std::vector<std::thread> threads;
    for (int writer = 0; writer < kWriters; ++writer) {
        // Each writer owns the addresses under 10.<writer>., so writers never touch each other's
        // keys.
        threads.emplace_back([&, writer] {
            for (int round = 0; round < 3; ++round) {
                for (int n = 0; n < kPerWriter; ++n) {
                    const std::string ip = ipOf(writer, n);
                    table.addOrUpdateUser(ip, MakeUser(ip.c_str(), ("user" + std::to_string(n)).c_str(), 4,
                                                       1000 + round),
                                          false);
                }
                UserInfo removed;
                // Each round removes n = 0, 3, ..., 297, a hundred users, which the next round
                // adds back; after the last round 200 of each writer's 300 remain.
                for (int n = 0; n < kPerWriter; n += 3) table.extractUser(ipOf(writer, n), removed, false);
            }
        });
    }
    threads.emplace_back([&] {
        UserInfo user;
        while (!done) table.getUser(ipOf(1, 7), user);
    });
    threads.emplace_back([&] {
        while (!done) {
            std::deque<UserInfo> page;
            // Offset 10, up to 50 users, by LoginTime descending; the total and the page come from
            // the same call, so they must agree.
            const std::size_t total = table.getSortedUsers(UserInfoComparator(0, "LoginTime"), 10, 50, page);
            const std::size_t expected = total > 10 ? std::min<std::size_t>(50, total - 10) : 0;
            // A page whose size does not fit the count returned with it counts as bad.
            if (page.size() != expected) ++badPages;
            for (std::size_t k = 1; k < page.size(); ++k)
                if (page[k - 1].LoginTime < page[k].LoginTime) ++badPages;
        }
    });
    // Writers are joined before done is set, so the reader and lister run for as long as the table
    // changes.
    for (int writer = 0; writer < kWriters; ++writer) threads[writer].join();
    done = true;
    // The reader and lister sit after the writers in threads.
    for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(badPages, 0);
    std::deque<UserInfo> all;
    table.getAllUsers(all);
    // 3 writers × (300 − 100) = 600 users.
    EXPECT_EQ(all.size(), std::size_t(kWriters * (kPerWriter - kPerWriter / 3)));
    std::deque<UserInfo> sorted;
    // One call for the whole table returns every user and the same count.
    EXPECT_EQ(table.getSortedUsers(UserInfoComparator(1, "ip"), 0, all.size(), sorted), all.size());
    EXPECT_EQ(sorted.size(), all.size());
}

}  // namespace
