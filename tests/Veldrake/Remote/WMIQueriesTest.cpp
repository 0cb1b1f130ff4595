/*
 * Tests the WMI queries against hosts written by the WmiTest fixture. Covered are the user query,
 * the domain controller, group policy and terminal server checks, the OS version and computer name
 * queries, and the event log subscription. Each case writes a host, builds a query for kWmiHost
 * and runs it, mostly through RunQuery. It then checks the success flag, the reported text and
 * code, and the value the query exposes afterwards. The journal of ExecQuery and
 * ExecNotificationQuery calls lets tests check the exact WQL sent, count the category queries, and
 * confirm nothing was subscribed on failure.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../WmiFixture.h"

using Utilities::DualString;

namespace {

// Registry key read by the terminal server check; its VirtualIP subkey holds EnableVirtualIP.
constexpr const char* kTSAppSrv = "SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\TSAppSrv";
// The GPO id given to the Default Domain Policy in most group policy cases.
constexpr const char* kGpo = "{31B2F340-016D-11D2-945F-00C04FB984F9}";

TEST_F(WmiTest, UserQuery) {
    // Names starting with svc are excluded; machine accounts ending in $ do not match and are
    // reported as they are.
    config_.ExcludedUserNames = {"svc*"};
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> build;
        bool ok;
        std::string text;  // the user when ok
        int code;
    };
    // A user whose domain equals the computer name, ignoring case, is reported as Local: plus the
    // computer name as the host spells it. So console user PC7\alice on pc7 gives Local:pc7\alice,
    // and shell owner pc7\bob on PC7 gives Local:PC7\bob.
    const Case cases[] = {
        {"console user", [](FakeHost& h) { h.computerName("PC7").consoleUser("CORP\\alice"); }, true,
         "CORP\\alice", 0},
        {"local console user", [](FakeHost& h) { h.computerName("pc7").consoleUser("PC7\\alice"); }, true,
         "Local:pc7\\alice", 0},
        {"empty console: shell owner",
         [](FakeHost& h) {
             // The SYSTEM-owned explorer.exe in session 0 is passed over, and bob is reported
             // rather than carol.
             h.computerName("PC7").process("explorer.exe", 4, 0, "SYSTEM", "NT AUTHORITY");
             h.process("explorer.exe", 40, 1, "bob", "CORP").process("explorer.exe", 41, 2, "carol", "CORP");
         },
         true, "CORP\\bob", 0},
        {"local shell owner",
         [](FakeHost& h) { h.computerName("PC7").process("explorer.exe", 40, 1, "bob", "pc7"); }, true,
         "Local:PC7\\bob", 0},
        {"nobody", [](FakeHost& h) { h.computerName("PC7").process("winlogon.exe", 40, 1, "bob", "CORP"); },
         false, "No user found", 0},
        {"a name outside the configured patterns is reported",
         [](FakeHost& h) { h.computerName("PC7").consoleUser("CORP\\PC7$"); }, true, "CORP\\PC7$", 0},
        {"excluded at the console, nobody else",
         [](FakeHost& h) { h.computerName("PC7").consoleUser("CORP\\svcbackup"); }, false, "No user found",
         0},
        {"excluded at the console and as shell owner",
         [](FakeHost& h) {
             // When the console user is excluded, the query falls back to explorer.exe owners. If
             // the owner is excluded too, the text is svcbackup is bypassed., and the skip line
             // checked after the loop is logged.
             h.computerName("PC7").consoleUser("CORP\\svcbackup");
             h.process("explorer.exe", 40, 1, "svcbackup", "CORP");
         },
         false, "svcbackup is bypassed.", 0},
        {"excluded console, shell owner reported",
         [](FakeHost& h) {
             h.computerName("PC7")
                 .consoleUser("CORP\\svcbackup")
                 .process("explorer.exe", 40, 1, "bob", "CORP");
         },
         true, "CORP\\bob", 0},
        {"owner unknown", [](FakeHost& h) { h.computerName("PC7").process("explorer.exe", 40, 1); }, false,
         "getFields failed", 0},
        {"console user without account", [](FakeHost& h) { h.computerName("PC7").consoleUser("CORP\\"); },
         false, "No user found", 0},
        {"user name of another type",
         [](FakeHost& h) {
             // A UserName that is not a string counts as an empty console, so the query falls back
             // to bob's shell.
             h.wmiClass("Win32_ComputerSystem", R"([{"Name": "PC7", "UserName": 12}])");
             h.process("explorer.exe", 40, 1, "bob", "CORP").computerName("PC7");
         },
         true, "CORP\\bob", 0},
        {"computer name of another type",
         [](FakeHost& h) {
             // With a computer name that is not a string, the console user is not reported and the
             // result is No user found.
             h.wmiClass("Win32_ComputerSystem", R"([{"Name": 12, "UserName": "CORP\\alice"}])");
         },
         false, "No user found", 0},
        {"process id of another type",
         [](FakeHost& h) {
             // A ProcessId given as a string makes the field read fail.
             h.wmiClass("Win32_Process",
                        R"([{"Name": "explorer.exe", "SessionId": 1, "CSName": "PC7", "ProcessId": "40"}])");
         },
         false, "getFields failed", 0},
        {"query refused",
         [](FakeHost& h) { h.consoleUser("CORP\\alice").wmiFault("ExecQuery", WBEM_E_INVALID_CLASS); }, false,
         "executeWQL failed", WBEM_E_INVALID_CLASS},
        {"next fails", [](FakeHost& h) { h.consoleUser("CORP\\alice").wmiFault("Next", WBEM_E_FAILED); },
         false, "Failed to get class object", WBEM_E_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every host also accepts the account CORP\agent with pw, the same one the query logs in
        // with.
        writeHost([&](FakeHost& host) { c.build(host.wmiAccount("CORP\\agent", "pw")); });
        WMIUserQuery query("CORP\\agent", "pw", kWmiHost, config_);
        // -7 shows whether execute wrote code. Failing rows without a WMI fault expect 0, and
        // faulted rows expect the WBEM status the fake returned.
        int code = -7;
        DualString text;
        EXPECT_EQ(c.ok, query.execute(code, text));
        if (c.ok) {
            EXPECT_EQ(c.text, query.getUserName().str());
        } else {
            EXPECT_EQ(c.text, text.str());
            EXPECT_EQ(c.code, code);
            EXPECT_EQ("", query.getUserName().str());
        }
    }
    // Skipping svcbackup as a shell owner must be recorded in the agent log.
    EXPECT_TRUE(agentLog_.contains("[WMIUserQueryImpl::queryExplorerOwner] query skip user(svcbackup)"));
}

TEST_F(WmiTest, UserQueryOfUnreachableWorkstation) {
    WMIUserQuery query("", "", "10.9.9.9", config_);
    int code = 0;
    DualString text;
    EXPECT_FALSE(query.execute(code, text));
    // An address with no fixture file gives code 53 and the network path text.
    EXPECT_EQ(53, code);
    EXPECT_EQ("The network path was not found", text.str());
}

TEST_F(WmiTest, DomainControllerCheck) {
    struct Case {
        std::function<void(FakeHost&)> build;
        bool ok;
        bool flag;
        std::string text;
    };
    // Roles 4 and 5 set the domain controller flag and 3 does not; 0x10005 sets it as well. A
    // string role and an empty class both fail and leave the flag false.
    const Case cases[] = {
        {[](FakeHost& h) { h.domainRole(5); }, true, true, ""},
        {[](FakeHost& h) { h.domainRole(4); }, true, true, ""},
        {[](FakeHost& h) { h.domainRole(3); }, true, false, ""},
        {[](FakeHost& h) { h.domainRole(0x10005); }, true, true, ""},  // the role is 16 bits
        {[](FakeHost& h) { h.wmiClass("Win32_ComputerSystem", R"([{"DomainRole": "5"}])"); }, false, false,
         "Failed to get 'DomainRole' property"},
        {[](FakeHost& h) { h.wmiClass("Win32_ComputerSystem", "[]"); }, false, false, "No information found"},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row++);
        writeHost(c.build);
        WMIValidateDCQueryImpl query("", "", kWmiHost);
        const Outcome outcome = RunQuery(query);
        EXPECT_EQ(c.ok, outcome.ok);
        EXPECT_EQ(c.flag, query.isDomainController());
        if (!c.ok) {
            EXPECT_EQ(c.text, outcome.text);
        }
    }
}

// A domain controller whose Default Domain Policy audits the given
// categories; "-" leaves a category undefined, "F" audits failures only.
FakeHost PolicyHost(const std::string& gpoId, const char* accountLogon, const char* dsAccess,
                    const char* logonEvents, const char* objectAccess) {
    // Two GPOs are written, but only the one named Default Domain Policy carries the audit
    // settings.
    FakeHost host(kWmiHost);
    host.gpo("{6AC1786C-016F-11D2-945F-00C04FB984F9}", "Default Domain Controllers Policy");
    host.gpo(gpoId, "Default Domain Policy");
    const std::pair<const char*, const char*> settings[] = {{"AuditAccountLogon", accountLogon},
                                                            {"AuditDSAccess", dsAccess},
                                                            {"AuditLogonEvents", logonEvents},
                                                            {"AuditObjectAccess", objectAccess}};
    for (const auto& setting : settings) {
        if (std::string(setting.second) == "-") continue;
        // S passes true as the third argument and F passes false; the fourth argument is true in
        // both.
        host.auditPolicy(setting.first, gpoId, std::string(setting.second) == "S", true);
    }
    return host;
}

TEST_F(WmiTest, GroupPolicyCheck) {
    struct Case {
        const char* name;
        FakeHost host;
        int major;
        bool ok;
        std::string text;
        int code;
        size_t categoryQueries;
    };
    // Below major version 6 only three categories are queried and object access is skipped. An
    // undefined category gives WBEM_S_FALSE, while a failures-only category gives code 0 with a
    // not set Success text. Several messages are joined with no separator, and on success code
    // stays at -7.
    const Case cases[] = {
        {"all set, version 6", PolicyHost(kGpo, "S", "S", "S", "S"), 6, true, "", -7, 4},
        {"object access ignored before version 6", PolicyHost(kGpo, "S", "S", "S", "-"), 5, true, "", -7, 3},
        {"object access missing on version 6", PolicyHost(kGpo, "S", "S", "S", "-"), 6, false,
         "Audit object access is not defined.", WBEM_S_FALSE, 4},
        {"mixed", PolicyHost(kGpo, "F", "S", "-", "-"), 5, false,
         "Audit account logon events is not set Success.Audit logon events is not defined.", WBEM_S_FALSE, 3},
        {"failures only", PolicyHost(kGpo, "S", "F", "S", "S"), 6, false,
         "Audit directory service access is not set Success.", 0, 4},
        {"GPO id holding a quote and a backslash", PolicyHost("{it's\\odd}", "S", "S", "S", "S"), 6, true, "",
         -7, 4},
        {"no Default Domain Policy", FakeHost(kWmiHost).gpo(kGpo, "Other"), 6, false,
         "No Default Domain Policy found", WBEM_S_FALSE, 0},
        {"GPO id of another type",
         FakeHost(kWmiHost).wmiClass("RSOP_GPO", R"([{"name": "Default Domain Policy", "id": 3}])"), 6, false,
         "No information found", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.host.writeTo(fixtures_);
        // Each case enables the journal after writing its host and counts the RSOP_AuditPolicy
        // queries it sent.
        fixtures_.enableJournal();
        WMIValidateGroupPolicyQueryImpl query("", "", kWmiHost, c.major);
        const Outcome outcome = RunQuery(query);
        EXPECT_EQ(c.ok, outcome.ok);
        EXPECT_EQ(c.text, outcome.text);
        EXPECT_EQ(c.code, outcome.code);
        size_t categoryQueries = 0;
        for (auto& record : fixtures_.journal("ExecQuery")) {
            const std::string text = record["query"].asCString();
            if (text.find("RSOP_AuditPolicy") != std::string::npos) ++categoryQueries;
        }
        EXPECT_EQ(c.categoryQueries, categoryQueries);
    }
    auto queries = fixtures_.journal("ExecQuery");
    ASSERT_FALSE(queries.empty());
    // The first journaled query is the lookup of the Default Domain Policy by name; its text ends
    // in a space.
    EXPECT_EQ("Select id from RSOP_GPO Where name='Default Domain Policy' ",
              std::string(queries[0]["query"].asCString()));
}

TEST_F(WmiTest, GroupPolicyQuotesTheGpoId) {
    // The id holds a single quote and one backslash.
    PolicyHost("{it's\\odd}", "S", "S", "S", "S").writeTo(fixtures_);
    WMIValidateGroupPolicyQueryImpl query("", "", kWmiHost, 6);
    ASSERT_TRUE(RunQuery(query).ok);
    auto queries = fixtures_.journal("ExecQuery");
    // One GPO lookup plus four category queries at version 6.
    ASSERT_EQ(5u, queries.size());
    // Inside the WQL string the quote becomes \' and the backslash is doubled, so {it's\odd} is
    // sent as {it\'s\\odd}.
    EXPECT_EQ("Select * From RSOP_AuditPolicy Where Category='AuditAccountLogon' AND GPOID='{it\\'s\\\\odd}'",
              std::string(queries[1]["query"].asCString()));
}

TEST_F(WmiTest, TerminalServerCheck) {
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> build;
        bool ok;
        bool flag;
        std::string text;
        int code;
    };
    // Full path of the subkey that holds EnableVirtualIP.
    const std::string virtualIp = std::string(kTSAppSrv) + "\\VirtualIP";
    // A missing role key and a disabled virtual IP are both successful runs that explain
    // themselves in the text, with code left at -7. Only a missing value fails, with code 2 from
    // the registry call.
    const Case cases[] = {
        {"role missing", [](FakeHost& h) { h.registryKey("SYSTEM\\CurrentControlSet"); }, true, false,
         "Remote Desktop Services are not installed on the Terminal Server", -7},
        {"virtual IP off", [&](FakeHost& h) { h.registryDword(virtualIp, "EnableVirtualIP", 0); }, true,
         false, "VirtualIP is not enabled in Remote Desktop Services", -7},
        {"value missing", [](FakeHost& h) { h.registryKey(kTSAppSrv); }, false, false,
         "ReturnValue is not 0 with GetRegistrykey execution failed.", 2},
        {"virtual IP on", [&](FakeHost& h) { h.registryDword(virtualIp, "EnableVirtualIP", 1); }, true, true,
         "", -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeHost(c.build);
        WMIValidateTSQueryImpl query("", "", kWmiHost);
        const Outcome outcome = RunQuery(query);
        EXPECT_EQ(c.ok, outcome.ok);
        EXPECT_EQ(c.flag, query.isVirtualIPEnabled());
        EXPECT_EQ(c.text, outcome.text);
        EXPECT_EQ(c.code, outcome.code);
    }
}

TEST_F(WmiTest, VersionQuery) {
    struct Case {
        std::function<void(FakeHost&)> build;
        bool ok;
        int major;
        std::string text;
    };
    // The major version is the number before the first dot: 10.0.14393 gives 10 and v.1 gives 0. A
    // string with no dot, such as 6 or the empty string, gives -1, and 99999999999 saturates at
    // 2147483647. A fault in Next here reports executeWQL failed, not the user query's Failed to
    // get class object.
    const Case cases[] = {
        {[](FakeHost& h) { h.osVersion("10.0.14393"); }, true, 10, ""},
        {[](FakeHost& h) { h.osVersion("6.3.9600"); }, true, 6, ""},
        {[](FakeHost& h) { h.osVersion("6"); }, true, -1, ""},
        {[](FakeHost& h) { h.osVersion("v.1"); }, true, 0, ""},
        {[](FakeHost& h) { h.osVersion(""); }, true, -1, ""},
        {[](FakeHost& h) { h.osVersion("99999999999.1"); }, true, 2147483647, ""},
        {[](FakeHost& h) { h.osVersion("6.1").wmiFault("Next", WBEM_E_FAILED); }, false, -1,
         "executeWQL failed"},
        {[](FakeHost& h) { h.wmiClass("Win32_OperatingSystem", R"([{"Version": 6.1}])"); }, false, -1,
         "No information found"},
        {[](FakeHost& h) { h.wmiClass("Win32_OperatingSystem", "[]"); }, false, -1, "No information found"},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row++);
        writeHost(c.build);
        WMIRemoteOSVersionQueryImpl query("", "", kWmiHost);
        const Outcome outcome = RunQuery(query);
        EXPECT_EQ(c.ok, outcome.ok);
        EXPECT_EQ(c.major, query.getMajorVersion());
        if (!c.ok) {
            EXPECT_EQ(c.text, outcome.text);
        }
    }
}

TEST_F(WmiTest, ComputerNameQuery) {
    FakeHost(kWmiHost).computerName("pc7").writeTo(fixtures_);
    WMIComputerNameQueryImpl query("", "", kWmiHost);
    ASSERT_TRUE(RunQuery(query).ok);
    EXPECT_EQ("pc7", query.getComputerName().str());

    // A null Name makes the property read fail instead of yielding an empty name.
    FakeHost(kWmiHost).wmiClass("Win32_ComputerSystem", R"([{"Name": null}])").writeTo(fixtures_);
    WMIComputerNameQueryImpl nameless("", "", kWmiHost);
    const Outcome outcome = RunQuery(nameless);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ("Failed to get 'Name' property", outcome.text);
}

TEST_F(WmiTest, EventLogQuery) {
    // The unreachable host fails with 53 before any subscription is made.
    WMIEventLogQueryImpl unreachable("", "", "10.9.9.9");
    const Outcome failed = RunQuery(unreachable);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(53, failed.code);
    EXPECT_TRUE(fixtures_.journal("ExecNotificationQuery").empty());

    FakeHost host(kWmiHost);
    // Record 1 exists before the subscription is made.
    host.computerName("DC1").wmiAccount("CORP\\admin", "pw").eventRecord("Security", 1, 540, "old");
    host.writeTo(fixtures_);
    WMIEventLogQueryImpl query("CORP\\admin", "pw", kWmiHost);
    ASSERT_TRUE(RunQuery(query).ok);
    ASSERT_NE(nullptr, query.getEnumerator());
    auto subscriptions = fixtures_.journal("ExecNotificationQuery");
    ASSERT_EQ(1u, subscriptions.size());
    // The subscription's WQL is pinned by its length of 407 characters.
    EXPECT_EQ(407u, std::string(subscriptions[0]["query"].asCString()).size());

    // The first event delivered must be record 5, so neither record 1 nor records 2 to 4 pass the
    // subscription. Records 2 to 4 are from another source, an audit failure and event code 4624.
    host.eventRecord("Security", 2, 540, "wrong source", "Other")
        .eventRecord("Security", 3, 540, "failure", "Security", "Audit Failure")
        .eventRecord("Security", 4, 4624, "newer code")
        .eventRecord("Security", 5, 672, "ticket");
    host.writeTo(fixtures_);
    IWbemClassObject* event = nullptr;
    ULONG returned = 0;
    // Waits up to 5000 ms for one event.
    ASSERT_EQ(S_OK, query.getEnumerator()->Next(5000, 1, &event, &returned));
    VARIANT target;
    VariantInit(&target);
    // The event carries the record as its TargetInstance object, which QueryInterface turns into
    // an IWbemClassObject.
    ASSERT_EQ(S_OK, event->Get(u"TargetInstance", 0, &target, nullptr, nullptr));
    IWbemClassObject* record = nullptr;
    ASSERT_EQ(S_OK, target.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&record)));
    VARIANT number;
    VariantInit(&number);
    record->Get(u"RecordNumber", 0, &number, nullptr, nullptr);
    EXPECT_EQ(5, number.lVal);
    // The record, the TargetInstance variant and the event each hold a COM reference, and each is
    // released here.
    record->Release();
    VariantClear(&target);
    event->Release();
}

}  // namespace
