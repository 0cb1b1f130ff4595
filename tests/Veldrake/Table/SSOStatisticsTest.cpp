/*
 * Tests SSOStatistics, which counts logins in hourly buckets kept per user, per address and per
 * appliance, and also records how many logins each user made from each address. Time comes only
 * from the fixture's clock function, so tests move now and call the shift methods to roll
 * histories forward. The tests show that user and address histories keep seven buckets, appliance
 * histories keep 168, and users leave after seven shifts without a login. The last tests cover how
 * StatisticsComparator orders summaries and how the getStatistics methods sum and sort histories.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "Veldrake/Table/SSOStatistics.h"

using Utilities::DualString;

namespace {

using Counts = std::map<DualString, std::uint32_t>;

// The nine counters of a bucket or a summary, in their order, as one text.
template <typename T>
std::string Counters(const T& b) {
    // The digits are joined with no separator, so strings such as "001000000" read correctly only
    // while every counter is a single digit.
    std::string out;
    for (std::uint32_t v : {b.wmi, b.netAPI, b.dcLog, b.exchangeLog, b.pollingDCLog, b.pollingExchangeLog,
                            b.pollingDCSession, b.pollingEDirectory, b.pollingCSVFile}) {
        out += std::to_string(v);
    }
    return out;
}

// Keeps the summaries' order, so the sort result can be compared as a list of keys.
std::vector<std::string> Keys(const std::vector<StatisticsSummary>& summaries) {
    std::vector<std::string> keys;
    for (const StatisticsSummary& s : summaries) keys.push_back(s.key.str());
    return keys;
}

class SSOStatisticsTest : public testing::Test {
protected:
    // The lambda reads now on every call, so a test moves the statistics' clock just by assigning
    // to now.
    std::int64_t now = 1700000000 + 1234;  // the clock the statistics read
    SSOStatistics stats{[this] { return now; }};
};

TEST_F(SSOStatisticsTest, BucketsStartAtTheCurrentLocalHour) {
    // The second moment is the last second of an hour. The bucket must still start at that hour's
    // minute zero, not the next one.
    for (std::int64_t moment : {std::int64_t{1700000000}, std::int64_t{1711846800 + 59 * 60 + 59}}) {
        now = moment;
        const std::uint64_t start = stats.currentHourStart();
        const time_t t = static_cast<time_t>(start);
        std::tm local{};
        localtime_r(&t, &local);
        EXPECT_EQ(local.tm_min, 0);
        EXPECT_EQ(local.tm_sec, 0);
        EXPECT_LE(start, static_cast<std::uint64_t>(moment));
        EXPECT_LT(static_cast<std::uint64_t>(moment) - start, 3600u);
    }
}

// Mechanism 4 lands in the third counter, dcLog. A login sets the user's idle count to 7, the
// number of daily shifts it can survive without another login.
TEST_F(SSOStatisticsTest, FirstLoginCreatesOneBucketPerUserAndIp) {
    ASSERT_TRUE(stats.addLogin("alice", "10.0.0.5", 4));
    const std::uint64_t hour = stats.currentHourStart();
    ASSERT_EQ(stats.userStatistics["alice"].size(), 1u);
    EXPECT_EQ(Counters(stats.userStatistics["alice"][0]), "001000000");
    EXPECT_EQ(stats.userStatistics["alice"][0].startTime, hour);
    ASSERT_EQ(stats.ipStatistics["10.0.0.5"].size(), 1u);
    EXPECT_EQ(Counters(stats.ipStatistics["10.0.0.5"][0]), "001000000");
    EXPECT_EQ(stats.ipStatistics["10.0.0.5"][0].startTime, hour);
    EXPECT_EQ(stats.getUserIps("alice"), (Counts{{"10.0.0.5", 1}}));
    EXPECT_EQ(stats.userIps["alice"].idle, 7u);

    // Terminal-server codes count no source but still make histories and count the address.
    now += 7200;  // later logins add to the newest bucket, wherever the clock is
    ASSERT_TRUE(stats.addLogin("bob", "10.0.0.6", 256));
    ASSERT_TRUE(stats.addLogin("alice", "10.0.0.6", 512));
    ASSERT_TRUE(stats.addLogin("alice", "10.0.0.5", 4));
    EXPECT_EQ(Counters(stats.userStatistics["bob"][0]), "000000000");
    EXPECT_EQ(Counters(stats.ipStatistics["10.0.0.6"][0]), "000000000");
    EXPECT_EQ(stats.getUserIps("alice"), (Counts{{"10.0.0.5", 2}, {"10.0.0.6", 1}}));
    EXPECT_EQ(stats.userStatistics["alice"].size(), 1u);
    EXPECT_EQ(Counters(stats.userStatistics["alice"][0]), "002000000");
    // joinIps joins the map's keys in key order with ';' and gives an empty string for an empty
    // map.
    EXPECT_EQ(SSOStatistics::joinIps(stats.getUserIps("alice")), "10.0.0.5;10.0.0.6");
    EXPECT_EQ(SSOStatistics::joinIps({}), "");
    EXPECT_TRUE(stats.getUserIps("nobody").empty());
}

TEST_F(SSOStatisticsTest, EachMechanismCountsInItsOwnCounter) {
    // Each single-bit code selects one counter in Counters' order, except that 2 comes before 1. A
    // code of zero, a code with two bits set (3) and a bit beyond the table (2048) are still
    // accepted but count nothing.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {2, "100000000"},    {1, "010000000"},  {4, "001000000"},  {8, "000100000"},
        {16, "000010000"},   {32, "000001000"}, {64, "000000100"}, {128, "000000010"},
        {1024, "000000001"}, {0, "000000000"},  {3, "000000000"},  {2048, "000000000"},
    };
    for (const auto& [mechanism, expected] : cases) {
        SCOPED_TRACE(mechanism);
        // A separate user for each case gives each check a fresh bucket, so only that case's login
        // is seen.
        const DualString user = "user" + std::to_string(mechanism);
        ASSERT_TRUE(stats.addLogin(user, "10.0.0.1", mechanism));
        EXPECT_EQ(Counters(stats.userStatistics[user][0]), expected);
    }
}

TEST_F(SSOStatisticsTest, UnusableLoginsAndAppliancesRecordNothing) {
    struct Case {
        const char* user;
        const char* ip;
    };
    // An empty user, a lone backslash or slash, and an empty address are all rejected, and so is
    // an appliance with an empty address. Not one of these leaves a map entry behind.
    for (const Case& c :
         {Case{"", "10.0.0.1"}, Case{"\\", "10.0.0.1"}, Case{"/", "10.0.0.1"}, Case{"alice", ""}}) {
        SCOPED_TRACE(std::string(c.user) + "@" + c.ip);
        EXPECT_FALSE(stats.addLogin(c.user, c.ip, 4));
    }
    EXPECT_FALSE(stats.addUTMStatistic("", 0));
    EXPECT_TRUE(stats.userStatistics.empty());
    EXPECT_TRUE(stats.ipStatistics.empty());
    EXPECT_TRUE(stats.userIps.empty());
    EXPECT_TRUE(stats.utmStatistics.empty());
    // A domain and a name are a name.
    EXPECT_TRUE(stats.addLogin("\\\\", "10.0.0.1", 4));
}

// Each shift appends an empty bucket and lowers idle by one. After six shifts with no login, idle
// has gone from 7 to 1. busy's login after every shift puts its idle back to 7.
TEST_F(SSOStatisticsTest, IdleUsersLeaveAfterSevenDailyShiftsIpHistoriesStay) {
    stats.addLogin("idle", "10.0.0.1", 4);
    stats.addLogin("busy", "10.0.0.2", 4);
    for (int day = 1; day <= 6; ++day) {
        now += 86400;
        stats.shiftUserStatistics();
        stats.addLogin("busy", "10.0.0.2", 1);
    }
    ASSERT_EQ(stats.userStatistics.count("idle"), 1u);
    EXPECT_EQ(stats.userIps["idle"].idle, 1u);
    const auto& history = stats.userStatistics["idle"];
    ASSERT_EQ(history.size(), 7u);
    EXPECT_EQ(history.back().startTime, stats.currentHourStart());
    EXPECT_EQ(Counters(stats.userStatistics["busy"].back()), "010000000");

    // A full history stays at seven, losing its oldest bucket.
    const std::uint64_t secondOldest = stats.userStatistics["busy"][1].startTime;
    now += 86400;
    stats.shiftUserStatistics();
    EXPECT_EQ(stats.userStatistics.count("idle"), 0u);
    EXPECT_EQ(stats.userIps.count("idle"), 0u);
    EXPECT_TRUE(stats.getUserIps("idle").empty());
    ASSERT_EQ(stats.userStatistics["busy"].size(), 7u);
    EXPECT_EQ(stats.userStatistics["busy"][0].startTime, secondOldest);
    EXPECT_EQ(stats.userIps["busy"].idle, 6u);
    EXPECT_EQ(stats.ipStatistics["10.0.0.1"].size(), 7u);
    EXPECT_EQ(Counters(stats.ipStatistics["10.0.0.1"].back()), "000000000");
}

TEST_F(SSOStatisticsTest, ApplianceHistoriesKeep168HourlyBuckets) {
    // An appliance code is an index into 13 counters. Code 13 and 0xFFFFFFFF still create the
    // bucket and return true, but count nothing; only 0 and 12 increment slots.
    EXPECT_TRUE(stats.addUTMStatistic("10.0.0.254", 13));
    ASSERT_EQ(stats.utmStatistics["10.0.0.254"].size(), 1u);
    EXPECT_EQ(stats.utmStatistics["10.0.0.254"][0].counters, (std::array<std::uint32_t, 13>{}));
    EXPECT_TRUE(stats.addUTMStatistic("10.0.0.254", 12));
    EXPECT_TRUE(stats.addUTMStatistic("10.0.0.254", 0));
    EXPECT_TRUE(stats.addUTMStatistic("10.0.0.254", 0xFFFFFFFFu));
    EXPECT_EQ(stats.utmStatistics["10.0.0.254"][0].counters,
              (std::array<std::uint32_t, 13>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

    // 1 bucket plus 170 shifts would make 171. The cap of 168 drops the three oldest, so the front
    // bucket is an hourly one with counters[8] set.
    for (int hour = 1; hour <= 170; ++hour) {
        now += 3600;
        stats.shiftUTMStatistics();
        stats.addUTMStatistic("10.0.0.254", 8);
    }
    const auto& history = stats.utmStatistics["10.0.0.254"];
    ASSERT_EQ(history.size(), 168u);
    EXPECT_EQ(history.back().startTime, stats.currentHourStart());
    EXPECT_EQ(history.front().counters[8], 1u);
    EXPECT_EQ(history.front().counters[0], 0u);  // the first bucket was dropped
}

// For each of the nine categories, the named counter is 1 against 2 while every other counter and
// the key favour the other summary. A correct result therefore proves that only the named counter
// decides. The same counter at 1 and 1 must tie, with neither summary less, even though the keys
// differ.
TEST(StatisticsComparatorTest, EveryCategoryBothWaysWithTies) {
    const char* counters[] = {"wmi",
                              "netAPI",
                              "dcLog",
                              "exchangeLog",
                              "pollingDCLog",
                              "pollingExchangeLog",
                              "pollingDCSession",
                              "pollingEDirectory",
                              "pollingCSVFile"};
    std::uint32_t StatisticsSummary::*fields[] = {&StatisticsSummary::wmi,
                                                  &StatisticsSummary::netAPI,
                                                  &StatisticsSummary::dcLog,
                                                  &StatisticsSummary::exchangeLog,
                                                  &StatisticsSummary::pollingDCLog,
                                                  &StatisticsSummary::pollingExchangeLog,
                                                  &StatisticsSummary::pollingDCSession,
                                                  &StatisticsSummary::pollingEDirectory,
                                                  &StatisticsSummary::pollingCSVFile};

    struct Case {
        std::string category;
        StatisticsSummary smaller;
        StatisticsSummary larger;
        bool tie;
    };
    std::vector<Case> cases;
    // Sets all nine counters to one value, so a case only has to change the counter under test.
    auto summary = [](const char* key, std::uint32_t fill) {
        StatisticsSummary s;
        s.key = key;
        s.wmi = s.netAPI = s.dcLog = s.exchangeLog = s.pollingDCLog = s.pollingExchangeLog =
            s.pollingDCSession = s.pollingEDirectory = s.pollingCSVFile = fill;
        return s;
    };
    // Every other counter and the key point the other way.
    for (size_t i = 0; i < std::size(counters); ++i) {
        StatisticsSummary smaller = summary("z", 9);
        StatisticsSummary larger = summary("a", 0);
        smaller.*fields[i] = 1;
        larger.*fields[i] = 2;
        cases.push_back({counters[i], smaller, larger, false});
        larger.*fields[i] = 1;
        cases.push_back({counters[i], smaller, larger, true});
    }
    // The mixed-case category names behave like their lower-case forms. "ips" ranks users by the
    // callback's address count: zed 1, amy 3, and bob 1 gives a tie.
    cases.push_back({"PollingCsvFile", summary("z", 1), summary("a", 2), false});
    cases.push_back({"ips", summary("zed", 9), summary("amy", 0), false});
    cases.push_back({"IPS", summary("zed", 9), summary("bob", 0), true});
    cases.push_back({"ip", summary("10.0.0.9", 9), summary("10.0.0.10", 0), false});
    cases.push_back({"ip", summary("fe80::1", 9), summary("1.2.3.4", 0), false});
    cases.push_back({"ip", summary("10.0.0.1", 9), summary("10.0.0.1", 0), true});
    cases.push_back({"name", summary("alice", 9), summary("Bob", 0), false});
    cases.push_back({"", summary("ALICE", 9), summary("alice", 0), true});

    // Users not in the map have zero addresses.
    const std::map<std::string, std::uint32_t> ipCounts = {{"zed", 1}, {"amy", 3}, {"bob", 1}};
    auto ipCount = [&](const DualString& user) {
        const auto found = ipCounts.find(user.str());
        return found == ipCounts.end() ? 0u : found->second;
    };
    for (const Case& c : cases) {
        // Ascending 1 puts the smaller value first; ascending 0 reverses the order, and ties stay
        // ties either way.
        for (int ascending : {1, 0}) {
            SCOPED_TRACE(c.category + (ascending ? " ascending " : " descending ") + c.smaller.key.str());
            const StatisticsComparator less(ascending, c.category, ipCount);
            EXPECT_FALSE(less(c.smaller, c.smaller));
            EXPECT_EQ(less(c.smaller, c.larger), !c.tie && ascending != 0);
            EXPECT_EQ(less(c.larger, c.smaller), !c.tie && ascending == 0);
        }
    }
}

TEST_F(SSOStatisticsTest, SummariesAreSortedByTheRequestedCategory) {
    std::vector<StatisticsSummary> none;
    // With no recorded logins, the output vector is left empty.
    stats.getStatisticsByUser("dcLog", 1, none);
    EXPECT_TRUE(none.empty());

    stats.addLogin("carol", "10.0.0.10", 1024);
    stats.addLogin("carol", "10.0.0.10", 1024);
    stats.addLogin("alice", "10.0.0.9", 1024);
    stats.addLogin("alice", "10.0.0.11", 4);
    stats.addLogin("alice", "10.0.0.12", 4);
    stats.addLogin("Bob", "10.0.0.9", 2);
    stats.addLogin("carol", "10.0.0.9", 64);
    now += 86400;
    stats.shiftUserStatistics();
    stats.addLogin("Bob", "10.0.0.9", 1024);
    stats.addLogin("Bob", "10.0.0.9", 1024);
    stats.addLogin("Bob", "10.0.0.9", 1024);

    std::vector<StatisticsSummary> byUser;
    // Buckets are summed over both days: Bob has one wmi login and three pollingCSVFile logins,
    // giving "100000003". Sorted descending by pollingCSVFile (Bob 3, carol 2, alice 1).
    stats.getStatisticsByUser("pollingCSVFile", 0, byUser);
    EXPECT_EQ(Keys(byUser), (std::vector<std::string>{"Bob", "carol", "alice"}));
    EXPECT_EQ(Counters(byUser[0]), "100000003");  // summed over both days
    byUser.clear();
    // Distinct addresses: alice 3, carol 2, Bob 1.
    stats.getStatisticsByUser("ips", 0, byUser);
    EXPECT_EQ(Keys(byUser), (std::vector<std::string>{"alice", "carol", "Bob"}));
    byUser.clear();
    // An unknown category falls back to names in ascending order, ignoring case.
    stats.getStatisticsByUser("anything", 1, byUser);
    EXPECT_EQ(Keys(byUser), (std::vector<std::string>{"alice", "Bob", "carol"}));

    std::vector<StatisticsSummary> byIp;
    stats.getStatisticsByIP("ip", 1, byIp);
    EXPECT_EQ(Keys(byIp), (std::vector<std::string>{"10.0.0.9", "10.0.0.10", "10.0.0.11", "10.0.0.12"}));
    EXPECT_EQ(Counters(byIp[0]), "100000104");
}

}  // namespace
