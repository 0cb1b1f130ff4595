/*
 * Drives the per-user, per-IP and UTM statistics RPC methods against the shared gSSOStatistics
 * object, then compares the JSON text of each reply. Tests feed it logins through addLogin, or
 * write UTM buckets straight into its map under its lock, before calling execute. The fixture
 * empties all four statistics maps before and after each test, so counts and page totals come only
 * from what a test adds. Cases cover paging and its clamping, refused sort categories and orders,
 * type errors on missing or mistyped members, counter sorting in both orders and the full layout
 * of an entry.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../JsonText.h"
#include "Veldrake/Management/StatisticsMethods.h"
#include "Veldrake/Table/SSOStatistics.h"

using Utilities::JsonValue;

namespace {

// The agent's statistics emptied for each test.
class StatisticsMethodsTest : public testing::Test {
protected:
    // Emptying in both the constructor and the destructor keeps each test from seeing another's
    // logins, whichever order the tests run in.
    StatisticsMethodsTest() { clear(); }
    ~StatisticsMethodsTest() override { clear(); }

    // The statistics lock is held while emptying so no other thread updates the maps meanwhile;
    // all four maps are emptied so no earlier entry reaches a page count.
    static void clear() {
        Utilities::SyncLock lock(gSSOStatistics);
        gSSOStatistics.userStatistics.clear();
        gSSOStatistics.ipStatistics.clear();
        gSSOStatistics.utmStatistics.clear();
        gSSOStatistics.userIps.clear();
    }
    static void logins(const std::string& user, const std::string& ip, std::uint32_t mechanism, int count) {
        // Each call records one login, so count repeats the same user, address and mechanism;
        // three mechanism 2 logins for ann later read as WMI 3.
        for (int i = 0; i < count; ++i) gSSOStatistics.addLogin(user, ip, mechanism);
    }

    struct Reply {
        bool result;
        std::string message;
        std::string output;
    };
    // Parses the request text, runs the method and returns its result flag, the message it set and
    // the output written back as text, so a refused call shows as the text null.
    static Reply call(RpcMethod& method, const std::string& input) {
        JsonValue in = Json(input);
        JsonValue out;
        const bool result = method.execute(in, out);
        return {result, method.getMessage().str(), Text(out)};
    }
    // The key member ("userName" or "ip") of each entry of a reply.
    static std::vector<std::string> keys(const std::string& output, const char* key) {
        JsonValue value = Json(output);
        std::vector<std::string> out;
        JsonValue& data = value["Data"];
        // asCString is called on each entry's key member, so callers pass the member their method
        // emits.
        for (size_t i = 0; i < data.size(); ++i) out.push_back(data[i][key].asCString());
        return out;
    }

    GetStatisticsByUserMethod byUser;
    GetStatisticsByIPMethod byIp;
};

using Keys = std::vector<std::string>;

// Builds the request from raw text pieces, so size, page and order can be given as non-numbers
// such as true to see how the method takes them.
std::string Paging(const std::string& category, const std::string& size, const std::string& page,
                   const std::string& order) {
    return R"({"sortCategory":")" + category + R"(","size":)" + size + R"(,"page":)" + page + R"(,"order":)" +
           order + "}";
}

TEST_F(StatisticsMethodsTest, PagesOfUsers) {
    for (const char* category : {"userName", "wmi"}) {
        SCOPED_TRACE(category);
        // Empty statistics give zero pages and current 0 whatever page is asked for.
        EXPECT_EQ(call(byUser, Paging(category, "10", "3", "1")).output, R"({"Data":[],"current":0,"totalPage":0})");
    }
    EXPECT_EQ(call(byIp, Paging("ip", "10", "0", "0")).output, R"({"Data":[],"current":0,"totalPage":0})");

    Keys all;
    for (int i = 0; i < 25; ++i) {
        char name[16];
        // Two-digit numbers make the names sort as text in the order they are added, so the
        // ascending list equals all.
        std::snprintf(name, sizeof name, "CORP\\u%02d", i);
        logins(name, "10.0.1." + std::to_string(i), 2, 1);
        all.push_back(name);
    }
    struct Case {
        const char* name;
        std::string size, page;
        int totalPage, current;
        size_t first, count;
    };
    // With 25 users and size 10 there are three pages, and a page past the end is clamped to the
    // last (page 9 gives current 2 and users 20 to 24). Size true counts as 1, giving 25 pages
    // with user 7 on page 7. The largest 32-bit unsigned size puts all 25 on one page, and any
    // page is then clamped to 0.
    const Case cases[] = {
        {"first page", "10", "0", 3, 0, 0, 10},
        {"last page", "10", "2", 3, 2, 20, 5},
        {"clamped", "10", "9", 3, 2, 20, 5},
        {"size true", "true", "7", 25, 7, 7, 1},
        {"the largest size", "4294967295", "0", 1, 0, 0, 25},
        {"the largest size, far page", "4294967295", "4294967295", 1, 0, 0, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // USERNAME in capitals shows the sort category is matched without regard to case.
        const Reply reply = call(byUser, Paging("USERNAME", c.size, c.page, "1"));
        ASSERT_TRUE(reply.result);
        JsonValue output = Json(reply.output);
        EXPECT_EQ(output["totalPage"].asInt(), c.totalPage);
        EXPECT_EQ(output["current"].asInt(), c.current);
        EXPECT_EQ(keys(reply.output, "userName"), Keys(all.begin() + c.first, all.begin() + c.first + c.count));
    }
}

TEST_F(StatisticsMethodsTest, RefusedInputAndMistypedKeys) {
    logins("CORP\\ann", "10.0.0.1", 2, 1);
    struct Case {
        RpcMethod* method;
        std::string input;
    };
    // Size 0, orders other than 0 and 1, and categories that belong to the other method or to
    // neither are each refused with the same message; size false is refused too, although size
    // true is taken as 1.
    const Case cases[] = {
        {&byUser, Paging("wmi", "0", "0", "1")},
        {&byUser, Paging("wmi", "10", "0", "2")},
        {&byUser, Paging("wmi", "10", "0", "-1")},
        {&byUser, Paging("ip", "10", "0", "1")},
        {&byUser, Paging("IP", "10", "0", "1")},
        {&byIp, Paging("userName", "10", "0", "1")},
        {&byIp, Paging("USERNAME", "10", "0", "1")},
        {&byIp, Paging("IPS", "10", "0", "1")},
        {&byIp, Paging("ip", "false", "0", "1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method->getName().str() + " " + c.input);
        const Reply reply = call(*c.method, c.input);
        EXPECT_FALSE(reply.result);
        EXPECT_EQ(reply.message, " input data is not valid!");
        EXPECT_EQ(reply.output, "null");
    }
    // A missing order, a fractional size and a numeric sort category fail type checking, so the
    // message differs from the refusals above.
    for (const std::string& input :
         {std::string(R"({"sortCategory":"ip","size":10,"page":0})"),
          std::string(R"({"sortCategory":"ip","size":1.5,"page":0,"order":1})"),
          std::string(R"({"sortCategory":2,"size":10,"page":0,"order":1})")}) {
        SCOPED_TRACE(input);
        const Reply reply = call(byIp, input);
        EXPECT_FALSE(reply.result);
        EXPECT_EQ(reply.message, "Type mismatch");
        EXPECT_EQ(reply.output, "null");
    }
}

TEST_F(StatisticsMethodsTest, CountersSortInBothOrdersAndEntriesCarryEveryCounter) {
    // ann has three WMI logins from one address and one mechanism 1024 login from another, bob
    // five WMI logins and cid one mechanism 4 login, giving WMI totals of 3, 5 and 0.
    logins("CORP\\ann", "10.0.0.2", 2, 3);
    logins("CORP\\ann", "10.0.0.10", 1024, 1);
    logins("CORP\\bob", "10.0.0.3", 2, 5);
    logins("CORP\\cid", "10.0.0.4", 4, 1);
    for (const char* category : {"WMI", "wmi"}) {
        SCOPED_TRACE(category);
        // Order 0 sorts WMI counts high to low, bob (5), ann (3), cid (0); order 1 reverses it,
        // and the category is matched in either case.
        EXPECT_EQ(keys(call(byUser, Paging(category, "10", "0", "0")).output, "userName"),
                  (Keys{"CORP\\bob", "CORP\\ann", "CORP\\cid"}));
        EXPECT_EQ(keys(call(byUser, Paging(category, "10", "0", "1")).output, "userName"),
                  (Keys{"CORP\\cid", "CORP\\ann", "CORP\\bob"}));
    }
    // Only the head of the list sorted by ips in order 0 is checked; ann is the one user with two
    // addresses.
    EXPECT_EQ(keys(call(byUser, Paging("ips", "10", "0", "0")).output, "userName").front(), "CORP\\ann");
    EXPECT_EQ(keys(call(byIp, Paging("ip", "10", "0", "1")).output, "ip"),
              (Keys{"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.10"}));

    EXPECT_EQ(call(byUser, Paging("userName", "1", "0", "1")).output,
              R"({"Data":[{"DCLog":0,"ExchangeLog":0,"NetAPI":0,"PollingCSVFile":1,"PollingDCLog":0,)"
              R"("PollingDCSession":0,"PollingEDirectory":0,"PollingExchangeLog":0,"WMI":3,)"
              R"("ips":"10.0.0.10;10.0.0.2","userName":"CORP\\ann"}],"current":0,"totalPage":3})");
    EXPECT_EQ(call(byIp, Paging("ip", "1", "2", "1")).output,
              R"({"Data":[{"DCLog":1,"ExchangeLog":0,"NetAPI":0,"PollingCSVFile":0,"PollingDCLog":0,)"
              R"("PollingDCSession":0,"PollingEDirectory":0,"PollingExchangeLog":0,"WMI":0,)"
              R"("ip":"10.0.0.4"}],"current":2,"totalPage":4})");
}

TEST_F(StatisticsMethodsTest, UTMStatisticsOfTheApplianceWhoseTextSortsFirst) {
    GetUTMStatisticsMethod utm;
    // With no appliance recorded the reply is an empty Data array, and a null request is taken.
    EXPECT_EQ(call(utm, "null").output, R"({"Data":[]})");
    {
        // UTM buckets are written straight into the map under the statistics lock, as the test has
        // no login call for them.
        Utilities::SyncLock lock(gSSOStatistics);
        UTMStatisticsBucket older, newer, other;
        older.startTime = 1700000000;
        older.counters[0] = 4;
        older.counters[12] = 1;
        newer.startTime = 1700003600;
        newer.counters[5] = 2;
        other.startTime = 1700000000;
        other.counters[1] = 9;
        gSSOStatistics.utmStatistics["10.0.0.9"] = {other};
        gSSOStatistics.utmStatistics["10.0.0.10"] = {older, newer};
    }
    const Reply reply = call(utm, "{}");
    EXPECT_TRUE(reply.result);
    // Each bucket becomes one entry with its start time and thirteen named counters; counters[0]
    // shows as pingReq, counters[5] as userQueryByLogFalure and counters[12] as
    // userQueryFailedNotificationVerifyFalure.
    EXPECT_EQ(reply.output,
              R"({"Data":[{"loginNotify":0,"logoutNotify":0,"pingReq":4,"synReq":0,"time":1700000000,)"
              R"("userLoginNotificationVerifyFalure":0,"userLogoutNotificationVerifyFalure":0,)"
              R"("userQueryByLogFalure":0,"userQueryByLogSuccess":0,"userQueryByNetAPIFalure":0,)"
              R"("userQueryByNetAPISuccess":0,"userQueryByWMIFalure":0,"userQueryByWMISuccess":0,)"
              R"("userQueryFailedNotificationVerifyFalure":1},)"
              R"({"loginNotify":0,"logoutNotify":0,"pingReq":0,"synReq":0,"time":1700003600,)"
              R"("userLoginNotificationVerifyFalure":0,"userLogoutNotificationVerifyFalure":0,)"
              R"("userQueryByLogFalure":2,"userQueryByLogSuccess":0,"userQueryByNetAPIFalure":0,)"
              R"("userQueryByNetAPISuccess":0,"userQueryByWMIFalure":0,"userQueryByWMISuccess":0,)"
              R"("userQueryFailedNotificationVerifyFalure":0}]})");
}

}  // namespace
