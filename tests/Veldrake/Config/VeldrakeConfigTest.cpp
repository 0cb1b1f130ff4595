/*
 * Exercises VeldrakeConfig and its per-server record types through their public methods. The tests
 * cover built-in defaults, Index assignment on add, refusal of incomplete records, exact and
 * case-blind lookups, field-wise update merging, the verify counter, parsing of the user-query
 * order, name patterns and the authentication-server list. Each test builds its own
 * VeldrakeConfig. Several write the public vectors such as Appliances directly, to reach states
 * the add methods would not produce. The last test drives one config from four threads and checks
 * that no added entry or counter step is lost.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "../ConfigFixture.h"
#include "Veldrake/Table/UserInfo.h"

using Utilities::DualString;

namespace {

// Pins every constructor default in one place, so a changed default shows up here before it
// reaches a deployment.
TEST_F(ConfigTest, FreshConfigurationHasTheBuiltInDefaults) {
    VeldrakeConfig c;
    EXPECT_EQ(c.BindIp, "0.0.0.0");
    EXPECT_EQ(c.Port, 2258);
    EXPECT_EQ(c.SyncPort, 2260);
    EXPECT_EQ(c.RpcIp, "127.0.0.1");
    EXPECT_EQ(c.RpcPort, 12348);
    EXPECT_EQ(c.SSOHttpServerPort, 8080);
    EXPECT_EQ(c.CurrentProtocolVersion, 5u);
    EXPECT_EQ(c.LoggingLevel, "warning");
    EXPECT_EQ(c.ThreadMaxCount, 100u);
    EXPECT_EQ(c.CacheDuration, 7200u);
    EXPECT_FALSE(c.SaveUsers);
    EXPECT_TRUE(c.ScanUsers);
    EXPECT_EQ(c.ScanUsersInterval, 60u);
    EXPECT_EQ(c.UserQueryMethodsOrder, "1,2");
    EXPECT_EQ(c.PrefixNameType, 1u);
    EXPECT_EQ(c.EventLogSeekBackOffset, 50000u);
    EXPECT_FALSE(c.StaticCsvLoaded);
    EXPECT_TRUE(c.NetAPIRetry);
    EXPECT_FALSE(c.InstallationInfoSent);
    EXPECT_TRUE(c.ServiceLogonUserName.empty());
    EXPECT_TRUE(c.ServiceLogonPasswd.empty());
    EXPECT_EQ(c.SharedAPIKey, kTestApiKey) << "the installation's key, not a built-in one";
    EXPECT_FALSE(c.EnableDoubleCheck);
    // All six server lists start empty, so the first add to any of them gets Index 1.
    EXPECT_TRUE(c.Appliances.empty() && c.DomainControllers.empty() && c.TerminalServers.empty() &&
                c.eDirectories.empty() && c.RemoteAgents.empty() && c.ExchangeServers.empty());
    EXPECT_TRUE(c.ServiceUserNames.empty());
    EXPECT_TRUE(c.ExcludedUserNames.empty());
}

// A plain TEST without the fixture: records need no config. Run-time fields such as VerifyId,
// HealthStatus and Hint must survive copying, not only the configured ones.
TEST(RecordTest, DefaultsAndCopiesCarryRunTimeFields) {
    const ApplianceInfo a;
    EXPECT_EQ(a.Index, 0u);
    EXPECT_EQ(a.Port, 2258);
    EXPECT_EQ(a.ProtocolVersion, 1u);
    EXPECT_EQ(a.SourceCount, 1u);
    EXPECT_EQ(a.VerifyId, 0u);
    EXPECT_EQ(a.HealthStatus, 0u);
    EXPECT_EQ(a.Hint, "Connecting");
    EXPECT_FALSE(a.Disabled);
    const DCInfo dc;
    EXPECT_EQ(dc.MonitorMethods, 1u);
    EXPECT_EQ(dc.EventPollingInterval, 10u);
    EXPECT_EQ(dc.SessionTablePollingInterval, 10u);
    EXPECT_EQ(dc.Hint, "Connecting");
    const TerminalServerInfo ts;
    EXPECT_EQ(ts.MonitorMethods, 1u);
    EXPECT_EQ(ts.EventPollingInterval, 10u);
    const ExchangeServerInfo ex;
    EXPECT_EQ(ex.MonitorMethod, 1u);
    EXPECT_EQ(ex.EventPollingInterval, 15u);
    const eDirectoryInfo ed;
    EXPECT_EQ(ed.Port, 636);
    EXPECT_EQ(ed.PollingInterval, 10u);
    EXPECT_TRUE(ed.UsingSSL);
    const RemoteAgentInfo ra;
    EXPECT_EQ(ra.Port, 2260);
    EXPECT_EQ(ra.PeerStartTime, 0u);
    const UserInfo user;
    EXPECT_TRUE(user.Ip.empty() && user.UserName.empty() && user.SourceIp.empty());
    // The four numeric fields are checked together through their sum.
    EXPECT_EQ(user.SessionId + user.IdentifyMechanism + user.LoginTime + user.RefreshTime, 0u);

    ApplianceInfo source;
    source.VerifyId = 9;
    source.SerialNumber = "SN-1";
    source.HealthStatus = 1;
    source.Hint = "Connected";
    ApplianceInfo copy = source;
    EXPECT_EQ(copy.VerifyId, 9u);
    EXPECT_EQ(copy.SerialNumber, "SN-1");
    EXPECT_EQ(copy.Hint, "Connected");
    TerminalServerInfo server;
    server.DomainName = "corp.example";
    server.NetBIOSName = "CORP";
    server.ComputerName = "TS01";
    const TerminalServerInfo serverCopy(server);
    EXPECT_EQ(serverCopy.ComputerName, "TS01");
    EXPECT_EQ(serverCopy.NetBIOSName, "CORP");
    // Self-assignment must leave the strings intact.
    copy = *&copy;
    EXPECT_EQ(copy.SerialNumber, "SN-1");
}

// Fills the fields addAppliance requires: Ip, SharedKey, and Port at its default 2258. Every test
// that needs an accepted appliance starts from here.
ApplianceInfo Appliance(const char* ip) {
    ApplianceInfo info;
    info.Ip = ip;
    info.SharedKey = "0123456789abcdef";
    return info;
}

// A new Index is the highest existing Index plus one, whatever the caller set. The chosen value is
// written back into the argument.
TEST_F(ConfigTest, NewIndexIsOneMoreThanTheHighest) {
    VeldrakeConfig c;
    DCInfo dc;
    dc.Index = 77;  // ignored: the list assigns it
    ASSERT_TRUE(c.addDC(dc));
    // In an empty list the highest Index counts as 0, so the first entry gets 1.
    EXPECT_EQ(dc.Index, 1u);

    // Pushed directly, bypassing addAppliance, so the list holds Indexes 1, 5 and 2 out of order.
    // The next add must still find 5 as the highest and give 6.
    for (std::uint32_t index : {1u, 5u, 2u}) {
        ApplianceInfo a = Appliance("10.0.0.1");
        a.Index = index;
        c.Appliances.push_back(a);
    }
    ApplianceInfo added = Appliance("10.0.0.9");
    ASSERT_TRUE(c.addAppliance(added));
    EXPECT_EQ(added.Index, 6u);
    // Removing 6 leaves 1, 2 and 5, so the highest is 5 again and the next add gets 6 once more.
    ASSERT_TRUE(c.removeAppliance(6));
    added.Index = 0;
    ASSERT_TRUE(c.addAppliance(added));
    EXPECT_EQ(added.Index, 6u) << "a freed highest Index is given again";
    // Removing 2 leaves 1, 5 and 6. The highest is still 6, so the gap at 2 is not reused and the
    // new entry gets 7.
    ASSERT_TRUE(c.removeAppliance(2));
    ASSERT_TRUE(c.addAppliance(added));
    EXPECT_EQ(added.Index, 7u) << "a freed lower Index is not";
    // Removing an Index no longer present returns false.
    EXPECT_FALSE(c.removeAppliance(2));

    // No Index beyond the largest: refused rather than wrapped to a duplicate.
    RemoteAgentInfo top;
    top.Index = 0xFFFFFFFFu;
    c.RemoteAgents.push_back(top);
    RemoteAgentInfo next;
    EXPECT_FALSE(c.addRemoteAgent(next));
    // On refusal the record's Index is left as it was and nothing is appended.
    EXPECT_EQ(next.Index, 0u);
    EXPECT_EQ(c.RemoteAgents.size(), 1u);
}

// Each row empties one required field. A refused add must neither overwrite the caller's Index 42
// nor grow the list.
TEST_F(ConfigTest, ApplianceWithoutAddressPortOrKeyIsRefused) {
    VeldrakeConfig c;
    // Captureless lambdas convert to the plain function pointer in each row.
    const struct {
        const char* name;
        void (*spoil)(ApplianceInfo&);
    } cases[] = {
        {"no Ip", [](ApplianceInfo& a) { a.Ip = ""; }},
        {"Port 0", [](ApplianceInfo& a) { a.Port = 0; }},
        {"no SharedKey", [](ApplianceInfo& a) { a.SharedKey = ""; }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        ApplianceInfo a = Appliance("10.0.0.1");
        a.Index = 42;
        row.spoil(a);
        EXPECT_FALSE(c.addAppliance(a));
        EXPECT_EQ(a.Index, 42u);
        EXPECT_EQ(c.getApplianceCount(), 0u);
    }
}

TEST_F(ConfigTest, LookupsAreExactByAddressAndCaseBlindByDomain) {
    VeldrakeConfig c;
    for (const char* ip : {"10.0.0.1 ", "010.0.0.1"}) {
        ApplianceInfo a = Appliance(ip);
        ASSERT_TRUE(c.addAppliance(a));
    }
    ApplianceInfo out;
    out.FriendlyName = "untouched";
    // A failed lookup leaves the output record untouched.
    EXPECT_FALSE(c.getApplianceByIp("10.0.0.1", out));
    EXPECT_EQ(out.FriendlyName, "untouched");
    EXPECT_TRUE(c.getApplianceByIp("010.0.0.1", out));
    EXPECT_EQ(out.Index, 2u);
    // getApplianceAt takes a zero-based position, not an Index. With two entries, position 2 is
    // out of range and position 1 is the second one added.
    EXPECT_FALSE(c.getApplianceAt(2, out));
    EXPECT_TRUE(c.getApplianceAt(1, out));
    EXPECT_EQ(out.Ip, "010.0.0.1");

    DCInfo dc;
    dc.Ip = "10.1.1.1";
    dc.DomainName = "corp";
    dc.NetBIOSName = "CoRp";
    ASSERT_TRUE(c.addDC(dc));
    DCInfo disabled;
    disabled.Ip = "10.1.1.2";
    disabled.Disabled = true;
    ASSERT_TRUE(c.addDC(disabled));
    DCInfo found;
    // Domain and NetBIOS names match whole and case-blind. "corp" is not found by "corp.example".
    EXPECT_TRUE(c.getDCByDomainName("CORP", found));
    EXPECT_EQ(found.Ip, "10.1.1.1");
    EXPECT_TRUE(c.getDCByNetBIOSName("corp", found));
    EXPECT_FALSE(c.getDCByDomainName("corp.example", found));
    EXPECT_TRUE(c.getDCByIndex(2, found)) << "disabled entries are found like any other";
    EXPECT_EQ(found.Ip, "10.1.1.2");
    EXPECT_FALSE(c.getDCByIndex(3, found));
    // Passing true counts only enabled entries; false counts all of them.
    EXPECT_EQ(c.getDCCount(true), 1u);
    EXPECT_EQ(c.getDCCount(false), 2u);

    TerminalServerInfo ts;
    ts.Ip = "10.2.2.2";
    ts.Disabled = true;
    ASSERT_TRUE(c.addTerminalServer(ts));
    // The check ignores Disabled and matches the whole address, not a prefix.
    EXPECT_TRUE(c.isTerminalServerIp("10.2.2.2"));
    EXPECT_FALSE(c.isTerminalServerIp("10.2.2.20"));
}

// updateAppliance(old, new) copies into the stored entry only the fields where new differs from
// old. Two callers holding the same snapshot therefore keep each other's edits: the stored entry
// ends with Health 1 and "Connected" from one caller and "edge-2" from the other.
TEST_F(ConfigTest, UpdatesMergeOnlyWhatEachCallerChanged) {
    VeldrakeConfig c;
    ApplianceInfo a = Appliance("10.0.0.1");
    a.FriendlyName = "edge";
    ASSERT_TRUE(c.addAppliance(a));

    ApplianceInfo readByProtocol, readByConsole;
    ASSERT_TRUE(c.getApplianceByIndex(1, readByProtocol));
    ASSERT_TRUE(c.getApplianceByIndex(1, readByConsole));
    ApplianceInfo healthy = readByProtocol;
    healthy.HealthStatus = 1;
    healthy.Hint = "Connected";
    ApplianceInfo renamed = readByConsole;
    renamed.FriendlyName = "edge-2";
    EXPECT_TRUE(c.updateAppliance(readByProtocol, healthy));
    EXPECT_TRUE(c.updateAppliance(readByConsole, renamed));

    ApplianceInfo stored;
    ASSERT_TRUE(c.getApplianceByIndex(1, stored));
    EXPECT_EQ(stored.HealthStatus, 1u);
    EXPECT_EQ(stored.Hint, "Connected");
    EXPECT_EQ(stored.FriendlyName, "edge-2");

    // Even with no differing field the call succeeds, because the Index is found.
    EXPECT_TRUE(c.updateAppliance(stored, stored)) << "no change, known Index";

    ASSERT_TRUE(c.removeAppliance(1));
    // Once the Index is gone, the update fails and does not re-add the entry.
    EXPECT_FALSE(c.updateAppliance(readByConsole, renamed));
    EXPECT_EQ(c.getApplianceCount(), 0u);
}

// Every field but Index reaches the stored entry when it changed.
TEST_F(ConfigTest, UpdateWritesEveryChangedField) {
    VeldrakeConfig c;
    DCInfo dc;
    ASSERT_TRUE(c.addDC(dc));
    DCInfo changed = dc;
    // The comma operator chains the assignments within one statement.
    changed.Ip = "1.1.1.1", changed.FriendlyName = "f", changed.DomainName = "d", changed.NetBIOSName = "n";
    changed.UserName = "u", changed.Passwd = "p", changed.MonitorMethods = 7,
    changed.EventPollingInterval = 3;
    changed.SessionTablePollingInterval = 4, changed.HealthStatus = 2, changed.Hint = "Disabling";
    changed.Disabled = true;
    ASSERT_TRUE(c.updateDC(dc, changed));
    DCInfo s;
    ASSERT_TRUE(c.getDCByIndex(1, s));
    EXPECT_EQ(s.Ip, "1.1.1.1");
    EXPECT_EQ(s.FriendlyName, "f");
    EXPECT_EQ(s.DomainName, "d");
    EXPECT_EQ(s.NetBIOSName, "n");
    EXPECT_EQ(s.UserName, "u");
    EXPECT_EQ(s.Passwd, "p");
    EXPECT_EQ(s.MonitorMethods, 7u);
    EXPECT_EQ(s.EventPollingInterval, 3u);
    EXPECT_EQ(s.SessionTablePollingInterval, 4u);
    EXPECT_EQ(s.HealthStatus, 2u);
    EXPECT_EQ(s.Hint, "Disabling");
    EXPECT_TRUE(s.Disabled);

    TerminalServerInfo ts;
    ASSERT_TRUE(c.addTerminalServer(ts));
    TerminalServerInfo tsNew = ts;
    tsNew.ComputerName = "TS01";
    tsNew.MonitorMethods = 2;
    tsNew.Index = 99;  // never written
    ASSERT_TRUE(c.updateTerminalServer(ts, tsNew));
    TerminalServerInfo tsStored;
    ASSERT_TRUE(c.getTerminalServerByIndex(1, tsStored));
    EXPECT_EQ(tsStored.ComputerName, "TS01");
    EXPECT_EQ(tsStored.MonitorMethods, 2u);

    RemoteAgentInfo ra;
    ASSERT_TRUE(c.addRemoteAgent(ra));
    RemoteAgentInfo raNew = ra;
    raNew.PeerStartTime = 1234, raNew.Port = 1;
    ASSERT_TRUE(c.updateRemoteAgent(ra, raNew));
    // Position 0 is the only remote agent.
    ASSERT_TRUE(c.getRemoteAgentAt(0, ra));
    EXPECT_EQ(ra.PeerStartTime, 1234u);
    EXPECT_EQ(ra.Port, 1);

    eDirectoryInfo ed;
    ASSERT_TRUE(c.addeDirectory(ed));
    eDirectoryInfo edNew = ed;
    edNew.UsingSSL = false, edNew.BaseDN = "o=corp";
    ASSERT_TRUE(c.updateeDirectory(ed, edNew));
    ASSERT_TRUE(c.geteDirectoryByIndex(1, ed));
    EXPECT_FALSE(ed.UsingSSL);
    EXPECT_EQ(ed.BaseDN, "o=corp");

    ExchangeServerInfo ex;
    ASSERT_TRUE(c.addExchangeServer(ex));
    ExchangeServerInfo exNew = ex;
    exNew.MonitorMethod = 2, exNew.NetBIOSName = "MAIL";
    ASSERT_TRUE(c.updateExchangeServer(ex, exNew));
    // The Exchange NetBIOS name is matched case-blind, like the DC lookups.
    ASSERT_TRUE(c.getExchangeServerByNetBIOSName("mail", ex));
    EXPECT_EQ(ex.MonitorMethod, 2u);
}

// getNextVerifyId increments the stored counter of the appliance with that address and reports
// both values. Traced here, 7 becomes 8 and is written back. After a reset to 0, the next call
// reports 0 then 1.
TEST_F(ConfigTest, VerifyIdCountsAndResets) {
    VeldrakeConfig c;
    ApplianceInfo a = Appliance("10.0.0.1");
    a.VerifyId = 7;
    ASSERT_TRUE(c.addAppliance(a));
    std::uint32_t after = 0, before = 0;
    ASSERT_TRUE(c.getNextVerifyId("10.0.0.1", after, before));
    EXPECT_EQ(before, 7u);
    EXPECT_EQ(after, 8u);
    ASSERT_TRUE(c.getApplianceByIndex(1, a));
    EXPECT_EQ(a.VerifyId, 8u);
    ASSERT_TRUE(c.resetVerifyId("10.0.0.1"));
    ASSERT_TRUE(c.getNextVerifyId("10.0.0.1", after, before));
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(after, 1u);

    after = before = 55;
    // An unknown address fails and leaves both outputs at their prior 55.
    EXPECT_FALSE(c.getNextVerifyId("10.0.0.2", after, before));
    EXPECT_EQ(after, 55u);
    EXPECT_EQ(before, 55u);
    EXPECT_FALSE(c.resetVerifyId("10.0.0.2"));

    // Set directly to the largest unsigned value; the increment wraps to 0.
    c.Appliances[0].VerifyId = 0xFFFFFFFFu;
    ASSERT_TRUE(c.getNextVerifyId("10.0.0.1", after, before));
    EXPECT_EQ(after, 0u) << "wraps";
}

// At most two numbers are read and a 0 is dropped. Leading spaces, signs and letters yield
// nothing. A separator other than a comma stops after the first number. An oversized number wraps
// modulo 2^32: 99999999999 - 23 * 4294967296 = 1215752191.
TEST_F(ConfigTest, UserQueryMethodsScanLikeTwoUnsignedNumbers) {
    const struct {
        const char* order;
        std::vector<std::uint32_t> expected;
    } cases[] = {
        {"1,2", {1, 2}}, {"2,1", {2, 1}},
        {"2", {2}},      {"", {}},
        {"0,2", {2}},    {"1,1", {1, 1}},
        {"x1", {}},      {" 1", {}},
        {"-1", {}},      {"1;2", {1}},
        {"1,x", {1}},    {"2,1,1", {2, 1}},
        {"7,3", {7, 3}}, {"99999999999,1", {1215752191, 1}},
    };
    VeldrakeConfig c;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.order);
        EXPECT_EQ(c.setUserQueryMethodsOrder(row.order), c.getUserQueryMethodsOrder());
        // Seeded with 9 because getUserQueryMethods appends to the vector.
        std::vector<std::uint32_t> methods = {9};
        c.getUserQueryMethods(methods);
        std::vector<std::uint32_t> expected = {9};  // the list is not cleared first
        expected.insert(expected.end(), row.expected.begin(), row.expected.end());
        EXPECT_EQ(methods, expected);
    }
}

TEST_F(ConfigTest, SingleSettingOperations) {
    VeldrakeConfig c;
    // The setter returns the previous order, here the default "1,2", and the getter then reports
    // the new one.
    EXPECT_EQ(c.setUserQueryMethodsOrder("2,1"), "1,2");
    EXPECT_EQ(c.getUserQueryMethodsOrder(), "2,1");
    c.setInstallationInfoSent();
    EXPECT_TRUE(c.InstallationInfoSent);
    c.ServiceLogonUserName = "CORP\\svc";
    c.ServiceLogonPasswd = "pw";
    DualString user, password;
    c.getServiceLogonCredential(user, password);
    EXPECT_EQ(user, "CORP\\svc");
    EXPECT_EQ(password, "pw");
    c.PrefixNameType = 2;
    std::uint32_t type = 0;
    c.getPrefixNameType(type);
    EXPECT_EQ(type, 2u);
    EXPECT_EQ(c.getBindIp(), "0.0.0.0");
    EXPECT_EQ(c.getLoggingLevel(), "warning");
}

TEST_F(ConfigTest, UserNamePatterns) {
    VeldrakeConfig c;
    EXPECT_FALSE(c.isExcludedUserName("anyone")) << "an empty list matches nothing";
    c.ExcludedUserNames = {"IUSR_*", "McAfeeMVSUser"};
    c.ServiceUserNames = {"svc_??"};
    const struct {
        const char* name;
        bool excluded;
        bool service;
    } cases[] = {
        {"iusr_web01", true, false},      {"WEB_IUSR", false, false}, {"MCAFEEMVSUSER", true, false},
        {"McAfeeMVSUser2", false, false}, {"SVC_ab", false, true},    {"svc_abc", false, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(c.isExcludedUserName(row.name), row.excluded);
        EXPECT_EQ(c.isServiceUserName(row.name), row.service);
    }
}

// Only enabled DCs, Exchange servers and terminal servers are listed, grouped in that order
// regardless of the order they were added. Each is paired with a per-kind type: 4, 16 and 32 here.
// Appliances, remote agents and the disabled DC are left out.
TEST_F(ConfigTest, AuthenticationServersAreEnabledOnesInKindOrder) {
    VeldrakeConfig c;
    TerminalServerInfo ts;
    ts.Ip = "10.0.0.32";
    c.addTerminalServer(ts);
    ExchangeServerInfo ex;
    ex.Ip = "10.0.0.16";
    c.addExchangeServer(ex);
    DCInfo on, off;
    on.Ip = "10.0.0.4";
    off.Ip = "10.0.0.5";
    off.Disabled = true;
    c.addDC(off);
    c.addDC(on);
    ApplianceInfo a = Appliance("10.0.0.1");
    c.addAppliance(a);
    RemoteAgentInfo ra;
    ra.Ip = "10.0.0.2";
    c.addRemoteAgent(ra);

    // Both vectors are appended to, so the seeded "keep" and 0 stay in front.
    std::vector<DualString> ips = {"keep"};
    std::vector<std::uint32_t> types = {0};
    c.getAuthenticationServers(ips, types);
    EXPECT_EQ(ips, (std::vector<DualString>{"keep", "10.0.0.4", "10.0.0.16", "10.0.0.32"}));
    EXPECT_EQ(types, (std::vector<std::uint32_t>{0, 4, 16, 32}));
}

// Run under the sanitizers: concurrent adders and updaters never lose an
// entry or a counter step.
TEST_F(ConfigTest, ConcurrentAddsAndUpdatesUnderTheLock) {
    // Four threads each run 100 rounds. Each round adds a DC, steps the shared appliance's
    // VerifyId, rewrites its SerialNumber and reads the server list.
    VeldrakeConfig c;
    ApplianceInfo shared = Appliance("10.9.9.9");
    ASSERT_TRUE(c.addAppliance(shared));
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&c, t] {
            for (int i = 0; i < kRounds; ++i) {
                DCInfo dc;
                // The address differs for every thread and round. It is built as std::string and
                // passed through c_str() into DualString.
                dc.Ip = ("10.0." + std::to_string(t) + "." + std::to_string(i)).c_str();
                c.addDC(dc);
                std::uint32_t after, before;
                c.getNextVerifyId("10.9.9.9", after, before);
                ApplianceInfo read;
                if (c.getApplianceByIndex(1, read)) {
                    ApplianceInfo changed = read;
                    changed.SerialNumber = std::to_string(t).c_str();
                    c.updateAppliance(read, changed);
                }
                std::vector<DualString> ips;
                std::vector<std::uint32_t> types;
                c.getAuthenticationServers(ips, types);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 * 100 adds must all land.
    EXPECT_EQ(c.getDCCount(false), static_cast<std::uint32_t>(kThreads * kRounds));
    std::vector<std::uint32_t> indexes;
    for (const DCInfo& dc : c.DomainControllers) indexes.push_back(dc.Index);
    std::sort(indexes.begin(), indexes.end());
    // After sorting, equal neighbours would mean one Index was handed out twice.
    EXPECT_EQ(std::adjacent_find(indexes.begin(), indexes.end()), indexes.end()) << "no Index given twice";
    ApplianceInfo a;
    ASSERT_TRUE(c.getApplianceByIndex(1, a));
    // The appliance starts at VerifyId 0 and each of the 400 getNextVerifyId calls adds exactly
    // one step, so it ends at 400.
    EXPECT_EQ(a.VerifyId, static_cast<std::uint32_t>(kThreads * kRounds));
}

}  // namespace
