/*
 * Runs the agent's administration RPC methods on JSON input and checks their result flag, message,
 * output text and log lines. The methods covered are user and workstation queries over address
 * ranges, the DC, terminal server and eDirectory connection tests, DC auto discovery, the excluded
 * user names and the service logon credential. The fixture swaps the global agent log for a
 * captured one and overwrites some gVeldrakeConfig fields under its lock, restoring both on
 * teardown. Remote hosts are FakeHost records written into a fixture folder, and tests go through
 * call(), which parses the input and collects the three results.
 */
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../../Utilities/CapturedLog.h"
#include "../../Utilities/TempFolder.h"
#include "../../Utilities/TestDirectory.h"
#include "../../support/FakeHost.h"
#include "../JsonText.h"
#include "../RecordingHost.h"
#include "../WritableConfigXml.h"
#include "SSOCore/AgentLog.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/AdministrationMethods.h"
#include "Veldrake/Management/QueryMethods.h"

using Utilities::DualString;
using Utilities::JsonValue;

namespace {

// The agent on a recording host, its log captured at debug, remote hosts
// played by a fixture folder, the service logon account CORP\agent, config.xml
// in the test's folder.
class AdministrationMethodTest : public testing::Test {
protected:
    // Initialisers run in declaration order, not list order: root_ exists before env_ reads its
    // path, and log_ exists before its channel is exchanged into gAgentLog.
    AdministrationMethodTest()
        : env_("QUILLMARK_APPDATA", root_.path()), previousLog_(gAgentLog.exchange(log_.channel())) {
        // All fields are read and written under the config lock. ExcludedUserNames is only saved
        // here, because a test sets it itself. DomainControllers and eDirectories are emptied, so
        // only servers a test adds with addDC or addeDirectory are known.
        Utilities::SyncLock lock(gVeldrakeConfig);
        savedUser_ = gVeldrakeConfig.ServiceLogonUserName;
        savedPasswd_ = gVeldrakeConfig.ServiceLogonPasswd;
        savedExcluded_ = gVeldrakeConfig.ExcludedUserNames;
        savedDCs_ = gVeldrakeConfig.DomainControllers;
        saveddirectories_ = gVeldrakeConfig.eDirectories;
        gVeldrakeConfig.ServiceLogonUserName = "CORP\\agent";
        gVeldrakeConfig.ServiceLogonPasswd = "agent-pw";
        gVeldrakeConfig.DomainControllers.clear();
        gVeldrakeConfig.eDirectories.clear();
    }
    // The log goes back first, then every saved config field is restored under the lock, including
    // what addDC, addeDirectory and the set methods changed.
    ~AdministrationMethodTest() override {
        gAgentLog = previousLog_;
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.ServiceLogonUserName = savedUser_;
        gVeldrakeConfig.ServiceLogonPasswd = savedPasswd_;
        gVeldrakeConfig.ExcludedUserNames = savedExcluded_;
        gVeldrakeConfig.DomainControllers = savedDCs_;
        gVeldrakeConfig.eDirectories = saveddirectories_;
    }

    // What one execute call gives back: its boolean, the method's message after the call, and the
    // output value.
    struct Reply {
        bool result;
        std::string message;
        JsonValue output;
        std::string text() const { return Text(output); }
    };
    // Uses the two-argument execute, so the message is read back through getMessage. A syntax
    // error in the input fails the test inside Json.
    Reply call(RpcMethod& method, const std::string& input) {
        JsonValue in = Json(input), out;
        const bool result = method.execute(in, out);
        return {result, method.getMessage().str(), out};
    }
    // Checks whether the captured agent log holds this message.
    bool logged(const std::string& message) { return log_.contains(message); }

    TempFolder root_;
    ScopedEnv env_;
    FixtureFolder fixtures_;
    CapturedLog log_;
    Utilities::Log* previousLog_;
    AgentOnRecordingHost agent_;
    // Built after root_, so config.xml sits in the test's folder; the set methods' writes can be
    // read back from config_.path().
    WritableConfigXml config_{root_.path()};
    DualString savedUser_, savedPasswd_;
    std::vector<DualString> savedExcluded_;
    std::vector<DCInfo> savedDCs_;
    std::vector<eDirectoryInfo> saveddirectories_;
};

// Only .1 and .2 get FakeHost records, so .3 stands for an address with no machine behind it.
TEST_F(AdministrationMethodTest, RangeQueriesAskConsecutiveAddressesAndReportEachOne) {
    // .1 has a user logged on, .2 answers with nobody, .3 does not exist.
    FakeHost("10.4.0.1")
        .logon("alice", "CORP", "DC1")
        .consoleUser("CORP\\alice")
        .wmiAccount("CORP\\agent", "agent-pw")
        .writeTo(fixtures_);
    FakeHost("10.4.0.2").wmiAccount("CORP\\agent", "agent-pw").writeTo(fixtures_);
    // Every entry's TimeSpent must be digits, a dot and exactly two digits.
    const std::regex timeSpent(R"(^\d+\.\d\d$)");
    const std::string unreachable = "The network path was not found";

    QueryUserByNetAPIMethod netapi;
    QueryUserByWMIMethod wmi;
    // The same range input goes to both methods; the name in `by` builds the log lines each is
    // expected to write.
    for (RpcMethod* method : {static_cast<RpcMethod*>(&netapi), static_cast<RpcMethod*>(&wmi)}) {
        const std::string by = method == &netapi ? "NetAPI" : "WMI";
        SCOPED_TRACE(by);
        Reply reply = call(*method, R"({"StartIp":"10.4.0.1","Range":3})");
        ASSERT_TRUE(reply.result);
        ASSERT_EQ(reply.output.size(), 3u) << reply.text();
        const char* ips[] = {"10.4.0.1", "10.4.0.2", "10.4.0.3"};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(std::string(reply.output[i]["Ip"].asCString()), ips[i]);
            EXPECT_TRUE(std::regex_match(std::string(reply.output[i]["TimeSpent"].asCString()), timeSpent))
                << reply.text();
        }
        // A plain literal 0 could also convert to a pointer, so the first index is written as a
        // size_t; 1 and 2 have no such ambiguity.
        EXPECT_EQ(std::string(reply.output[std::size_t{0}]["Result"].asCString()), "CORP\\alice");
        EXPECT_NE(std::string(reply.output[1]["Result"].asCString()), "") << "nobody there: the error text";
        EXPECT_EQ(std::string(reply.output[2]["Result"].asCString()), unreachable);
        EXPECT_TRUE(logged("Querying user by " + by + ", ip(10.4.0.3)"));
        EXPECT_TRUE(logged("Succeeded in querying user by " + by + ", ip(10.4.0.1), result(CORP\\alice)"));
    }
    // NetAPI's failure line is checked without a result part, while WMI's carries the error text.
    EXPECT_TRUE(logged("Failed to query user by NetAPI, ip(10.4.0.3)"));
    EXPECT_TRUE(logged("Failed to query user by WMI, ip(10.4.0.3), result(" + unreachable + ")"));

    struct Case {
        const char* input;
        bool result;
        std::size_t entries;
        const char* first;
        const char* last;
    };
    // Range 0 gives no entries and null output. Range true counts as one. From .250, a range of
    // 300 stops at .255, giving six entries (250 to 255). Range -1 still gives one entry. An IPv6
    // address or a host name as StartIp makes execute return false.
    const Case cases[] = {
        {R"({"StartIp":"10.4.0.1","Range":0})", true, 0, nullptr, nullptr},
        {R"({"StartIp":"10.4.0.7","Range":true})", true, 1, "10.4.0.7", "10.4.0.7"},
        {R"({"StartIp":"10.4.0.250","Range":300})", true, 6, "10.4.0.250", "10.4.0.255"},
        {R"({"StartIp":"10.4.0.255","Range":-1})", true, 1, "10.4.0.255", "10.4.0.255"},
        {R"({"StartIp":"::1","Range":1})", false, 0, nullptr, nullptr},
        {R"({"StartIp":"pc7.corp","Range":1})", false, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Reply reply = call(netapi, c.input);
        EXPECT_EQ(reply.result, c.result);
        // With no entries expected, the output must still be the untouched null value.
        if (c.entries == 0) {
            EXPECT_EQ(reply.text(), "null");
            continue;
        }
        EXPECT_EQ(reply.output.size(), c.entries) << reply.text();
        EXPECT_EQ(std::string(reply.output[std::size_t{0}]["Ip"].asCString()), c.first);
        EXPECT_EQ(std::string(reply.output[c.entries - 1]["Ip"].asCString()), c.last);
    }
    EXPECT_TRUE(logged("Invalid startIp(::1)"));
    EXPECT_TRUE(logged("Invalid startIp(pc7.corp)"));
    // A boolean Range is accepted, but a floating-point one is refused as a type mismatch.
    EXPECT_EQ(call(netapi, R"({"StartIp":"10.4.0.1","Range":1.0})").message, "Type mismatch");
}

TEST_F(AdministrationMethodTest, QueryWorkstationReportsTheTargetAsGiven) {
    FakeHost("10.4.0.9").computerName("PC9").domain("CORP").writeTo(fixtures_);
    fixtures_.addName("pc9.corp.test", {"10.4.0.9"});
    QueryWorkstationMethod method;
    for (const char* target : {"10.4.0.9", "pc9.corp.test"}) {
        SCOPED_TRACE(target);
        Reply reply = call(method, std::string(R"({"StartIp":")") + target + "\"}");
        ASSERT_TRUE(reply.result);
        ASSERT_EQ(reply.output.size(), 1u);
        EXPECT_EQ(std::string(reply.output[std::size_t{0}]["Ip"].asCString()), target);
        EXPECT_EQ(std::string(reply.output[std::size_t{0}]["Result"].asCString()), "CORP\\PC9");
    }
    Reply absent = call(method, R"({"StartIp":"10.4.0.10"})");
    EXPECT_EQ(std::string(absent.output[std::size_t{0}]["Result"].asCString()), "The network path was not found");
    EXPECT_TRUE(logged("Failed to query workstation info, ip(10.4.0.10), errCode(53), "
                       "errMsg(The network path was not found)"));
}

// Each connection test returns true from execute; whether the server passed is carried in the
// output's Result and Message.
TEST_F(AdministrationMethodTest, ServerTestsReportTheOutcomeInTheirOutput) {
    const std::string tsKey = "SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\TSAppSrv";
    FakeHost("10.5.0.1").domainRole(5).wmiAccount("CORP\\admin", "dc-pw").writeTo(fixtures_);
    FakeHost("10.5.0.2").domainRole(3).wmiAccount("CORP\\agent", "agent-pw").writeTo(fixtures_);
    FakeHost("10.5.0.3")
        .registryDword(tsKey + "\\VirtualIP", "EnableVirtualIP", 1)
        .wmiAccount("CORP\\agent", "agent-pw")
        .writeTo(fixtures_);
    FakeHost("10.5.0.4")
        .registryDword(tsKey + "\\VirtualIP", "EnableVirtualIP", 0)
        .wmiAccount("CORP\\agent", "agent-pw")
        .writeTo(fixtures_);
    FakeHost("10.5.0.5").wmiAccount("CORP\\agent", "agent-pw").writeTo(fixtures_);
    {
        DCInfo dc;
        dc.Ip = "10.5.0.1";
        dc.UserName = "CORP\\admin";
        dc.Passwd = "dc-pw";
        gVeldrakeConfig.addDC(dc);
    }
    TestDCConnectionMethod dcTest;
    TestTSConnectionMethod tsTest;
    struct Case {
        RpcMethod* method;
        const char* input;
        const char* output;
    };
    // The three terminal server cases differ only in the EnableVirtualIP value: 1, 0, or no key at
    // all.
    const Case cases[] = {
        {&dcTest, R"({"DCIp":"10.5.0.1","UserName":"CORP\\admin","Passwd":"dc-pw"})",
         R"({"Message":"","Result":true})"},
        // The placeholder stands for the password stored for that server.
        {&dcTest, R"({"DCIp":"10.5.0.1","UserName":"CORP\\admin","Passwd":"********"})",
         R"({"Message":"","Result":true})"},
        // An empty password: the service logon account for both.
        {&dcTest, R"({"DCIp":"10.5.0.2","UserName":"CORP\\admin","Passwd":""})", R"({"Message":"","Result":false})"},
        {&tsTest, R"({"TSIp":"10.5.0.3","UserName":"","Passwd":""})", R"({"Message":"","Result":true})"},
        {&tsTest, R"({"TSIp":"10.5.0.4","UserName":"","Passwd":""})",
         R"({"Message":"VirtualIP is not enabled in Remote Desktop Services","Result":false})"},
        {&tsTest, R"({"TSIp":"10.5.0.5","UserName":"","Passwd":""})",
         R"({"Message":"Remote Desktop Services are not installed on the Terminal Server","Result":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Reply reply = call(*c.method, c.input);
        EXPECT_TRUE(reply.result);
        EXPECT_EQ(reply.text(), c.output);
    }
    // A wrong password still makes execute succeed, with Result false and a non-empty reason in
    // Message.
    Reply refused = call(dcTest, R"({"DCIp":"10.5.0.1","UserName":"CORP\\admin","Passwd":"wrong"})");
    EXPECT_TRUE(refused.result);
    EXPECT_FALSE(refused.output["Result"].asBool());
    EXPECT_NE(std::string(refused.output["Message"].asCString()), "");
    EXPECT_TRUE(logged("Connected to 10.5.0.1"));
    // Sending DCIp where TSIp is expected is refused as a type mismatch.
    EXPECT_EQ(call(tsTest, R"({"DCIp":"10.5.0.3","UserName":"","Passwd":""})").message, "Type mismatch");
}

TEST_F(AdministrationMethodTest, TheeDirectoryTestBindsAndSearches) {
    // Two users the search finds: more than the limited account may read.
    std::string people;
    // Two entries in LDIF form, each ending in a blank line, under the test directory's suffix.
    for (const char* cn : {"alice", "bob"}) {
        people += std::string("dn: CN=") + cn + "," + TestDirectory::kSuffix + "\nobjectClass: testPerson\ncn: " + cn +
                  "\nsn: " + cn + "\nnetworkAddress: x\n\n";
    }
    TestDirectory directory(people);
    ASSERT_TRUE(directory.running());
    const std::string port = std::to_string(directory.port());
    // Port goes in as a bare JSON number. UserDN defaults to the directory's admin DN.
    auto input = [&](const std::string& password, const std::string& base,
                     const std::string& userDn = TestDirectory::kAdminDn) {
        return R"({"Ip":"127.0.0.1","Port":)" + port + R"(,"UserDN":")" + userDn +
               R"(","Passwd":")" + password + R"(","BaseDN":")" + base + R"(","UsingSSL":false})";
    };
    TesteDirectoryConnectionMethod method;
    Reply reply = call(method, input(TestDirectory::kAdminPassword, TestDirectory::kSuffix));
    EXPECT_TRUE(reply.result);
    EXPECT_EQ(reply.text(), R"({"Message":"","Result":true})");
    EXPECT_TRUE(logged("Connected to eDirectory server(127.0.0.1:" + port + ")"));

    // A search cut short by the server's size limit still passes.
    reply = call(method, input(TestDirectory::kLimitedPassword, TestDirectory::kSuffix, TestDirectory::kLimitedDn));
    EXPECT_EQ(reply.text(), R"({"Message":"","Result":true})");

    reply = call(method, input("wrong", TestDirectory::kSuffix));
    EXPECT_TRUE(reply.result);
    EXPECT_EQ(reply.text(), R"({"Message":"Invalid credentials","Result":false})");
    // A base DN the directory does not hold fails with the server's own error text, which is also
    // logged.
    reply = call(method, input(TestDirectory::kAdminPassword, "DC=nowhere,DC=test"));
    EXPECT_EQ(reply.text(), R"({"Message":"No such object","Result":false})");
    EXPECT_TRUE(logged("Failed to connect to eDirectory server(127.0.0.1:" + port + "), errMsg(No such object)"));

    // The placeholder stands for the password stored for that server.
    eDirectoryInfo stored;
    stored.Ip = "127.0.0.1";
    stored.Passwd = TestDirectory::kAdminPassword;
    gVeldrakeConfig.addeDirectory(stored);
    EXPECT_EQ(call(method, input("********", TestDirectory::kSuffix)).text(), R"({"Message":"","Result":true})");
    // No log message may contain the admin password, including from the placeholder call.
    for (const std::string& message : log_.messages())
        EXPECT_EQ(message.find(TestDirectory::kAdminPassword), std::string::npos) << message;
}

// A call refused because too many wait on remote hosts is answered in the
// method's own error form, without asking anyone.
TEST_F(AdministrationMethodTest, RefusedCallsAnswerBusyInTheirOwnErrorForm) {
    // The journal records every host the fixtures are asked about, so an empty file at the end
    // shows no host was contacted.
    fixtures_.enableJournal();
    const std::string busy = kRpcBusyMessage;
    struct Case {
        std::unique_ptr<RpcMethod> method;
        const char* input;
        bool result;
        std::string message;
        std::string output;
    };
    // The connection tests return true with message "success" and put the busy text in their
    // output. QueryWorkstation puts it in each entry with TimeSpent 0.00. The range query and
    // discovery return false with the busy text as message. Input with no StartIp is refused as a
    // type mismatch even when busy.
    Case cases[] = {
        {std::make_unique<TesteDirectoryConnectionMethod>(), "{}", true, "success",
         R"({"Message":")" + busy + R"(","Result":false})"},
        {std::make_unique<TestDCConnectionMethod>(), "{}", true, "success",
         R"({"Message":")" + busy + R"(","Result":false})"},
        {std::make_unique<TestTSConnectionMethod>(), "{}", true, "success",
         R"({"Message":")" + busy + R"(","Result":false})"},
        {std::make_unique<QueryWorkstationMethod>(), R"({"StartIp":"10.4.0.9"})", true, "success",
         R"([{"Ip":"10.4.0.9","Result":")" + busy + R"(","TimeSpent":"0.00"}])"},
        {std::make_unique<QueryWorkstationMethod>(), "{}", false, "Type mismatch", "null"},
        {std::make_unique<QueryUserByNetAPIMethod>(), R"({"StartIp":"10.4.0.9","Range":3})", false, busy,
         "null"},
        {std::make_unique<DCAutoDiscoveryMethod>(), "null", false, busy, "null"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.method->getName().str() + " " + c.input);
        JsonValue input = Json(c.input), output;
        // The three-argument execute takes the busy flag from the context and leaves its message
        // there.
        RpcCallContext context;
        context.busy = true;
        EXPECT_EQ(c.method->execute(input, output, context), c.result);
        EXPECT_EQ(context.message.str(), c.message);
        EXPECT_EQ(Text(output), c.output);
    }
    EXPECT_EQ(ReadFileBytes(fixtures_.path() + "/_journal.jsonl"), "") << "no host was asked";
}

TEST_F(AdministrationMethodTest, DiscoveryListsEachControllerWithItsFirstIPv4Address) {
    DCAutoDiscoveryMethod method;
    // With no local domain set in the fixtures, discovery succeeds with an empty list.
    Reply reply = call(method, "null");
    EXPECT_TRUE(reply.result);
    EXPECT_EQ(reply.text(), "[]") << "outside any domain";

    // dc2 resolves only to loopback and dc3 only to an IPv6 address; both are left out of the
    // reply, and a line for each is logged.
    fixtures_.addName("dc1.alpha.test", {"9.1.1.1", "10.1.1.1", "::1"});
    fixtures_.addName("dc2.alpha.test", {"127.0.0.1"});
    fixtures_.addName("dc3.alpha.test", {"fe80::3"});
    fixtures_.addDomain({"ALPHA", "alpha.test", "", {"dc1.alpha.test", "10.1.1.7", "dc2.alpha.test", "dc3.alpha.test", "dc9.invalid"}, -1, {}});
    fixtures_.setLocalDomain("ALPHA");
    reply = call(method, "null");
    EXPECT_TRUE(reply.result);
    // An entry given as an address is listed with that address as its FriendlyName. dc9.invalid
    // has no fixture and is logged as not resolved.
    EXPECT_EQ(reply.text(), R"([{"FriendlyName":"dc1.alpha.test","Ip":"10.1.1.1"},)"
                            R"({"FriendlyName":"10.1.1.7","Ip":"10.1.1.7"}])");
    EXPECT_TRUE(logged("No valid ipv4 address for hostname(dc2.alpha.test)"));
    EXPECT_TRUE(logged("No valid ipv4 address for hostname(dc3.alpha.test)"));
    EXPECT_TRUE(logged("Failed to get dc9.invalid's ip")) << "not in the fixtures: never looked up";
}

TEST_F(AdministrationMethodTest, ExcludedUserNamesAreStoredAsGivenAndListedEscaped) {
    SetExcludedUserNamesMethod set;
    GetExcludedUserNamesMethod get;
    // The duplicate is kept, and the names are stored unescaped.
    Reply reply = call(set, R"(["svc_*","a&b","a&b"])");
    EXPECT_TRUE(reply.result);
    EXPECT_EQ(reply.text(), "null");
    EXPECT_EQ(gVeldrakeConfig.ExcludedUserNames, (std::vector<DualString>{"svc_*", "a&b", "a&b"}));
    // Get returns each name with & written as &amp;.
    EXPECT_EQ(call(get, "null").text(), R"(["svc_*","a&amp;b","a&amp;b"])");
    EXPECT_NE(ReadFileBytes(config_.path()).find("<ExcludedUserName>svc_*</ExcludedUserName>"), std::string::npos);

    // A pattern that would not read back the same from config.xml.
    for (const char* bad : {R"(["x","a\rb"])", R"(["\n"])", R"(["x\f"])"}) {
        SCOPED_TRACE(bad);
        reply = call(set, bad);
        EXPECT_FALSE(reply.result);
        EXPECT_EQ(reply.text(), R"({"Message":"Excluded User Name should not contain control characters. "})");
        EXPECT_EQ(gVeldrakeConfig.ExcludedUserNames.size(), 3u);
    }

    // A non-string element, a bare string or an object are type mismatches and also leave the list
    // unchanged.
    for (const char* bad : {R"(["x",1])", R"("x")", R"({"0":"x"})"}) {
        SCOPED_TRACE(bad);
        reply = call(set, bad);
        EXPECT_FALSE(reply.result);
        EXPECT_EQ(reply.message, "Type mismatch");
        EXPECT_EQ(gVeldrakeConfig.ExcludedUserNames.size(), 3u);
    }
    // A null list is accepted and clears the names, so Get returns an empty array.
    EXPECT_TRUE(call(set, "null").result);
    EXPECT_EQ(call(get, "null").text(), "[]") << "no built-in list comes back";
}

TEST_F(AdministrationMethodTest, TheServiceLogonPasswordIsNeverShownAndThePlaceholderKeepsIt) {
    GetServiceLogonCredentialMethod get;
    SetServiceLogonCredentialMethod set;
    // A stored password is shown only as the placeholder.
    EXPECT_EQ(call(get, "null").text(), R"({"ServiceLogonPasswd":"********","ServiceLogonUserName":"CORP\\agent"})");

    const std::string password10240(10240, 'p');
    struct Case {
        std::string user, password;
        const char* refusal;  // null: accepted
    };
    // Refusals join every failed rule in one message, as the first case shows. 10241 characters
    // are refused, 10240 accepted. The placeholder keeps the previously set new-pw. A real
    // carriage return in the user name is refused.
    const Case cases[] = {
        {"agent", "", "The format of domain user name should be domain\\username. "
                      "Service Logon Password should not be empty. "},
        {"CORP\\x", "p" + password10240, "The length of Service Logon Password should not be more than 10240. "},
        {"CORP\\x", password10240, nullptr},
        {"CORP\\y", "new-pw", nullptr},
        {"CORP\\z", "********", nullptr},  // keeps new-pw
        {"CORP\\a\rb", "pw", "User Name should not contain control characters. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        // The input is built in code, so a control character reaches the method without JSON
        // escaping.
        JsonValue input, out;
        input["ServiceLogonUserName"] = c.user;
        input["ServiceLogonPasswd"] = c.password;
        const bool result = set.execute(input, out);
        if (c.refusal != nullptr) {
            EXPECT_FALSE(result);
            // The expected refusal is built the same way, so both sides are serialised by the same
            // Text call.
            JsonValue expected;
            expected["Message"] = c.refusal;
            EXPECT_EQ(Text(out), Text(expected));
            continue;
        }
        EXPECT_TRUE(result);
        EXPECT_EQ(Text(out), "null");
        EXPECT_EQ(gVeldrakeConfig.ServiceLogonUserName, c.user);
    }
    EXPECT_EQ(gVeldrakeConfig.ServiceLogonPasswd, "new-pw");
    EXPECT_EQ(call(get, "null").text(), R"({"ServiceLogonPasswd":"********","ServiceLogonUserName":"CORP\\z"})");

    // With the stored password emptied directly, Get shows an empty string instead of the
    // placeholder.
    gVeldrakeConfig.ServiceLogonPasswd = "";
    EXPECT_EQ(call(get, "null").text(), R"({"ServiceLogonPasswd":"","ServiceLogonUserName":"CORP\\z"})");
    // With nothing stored, the placeholder counts as an empty password and is refused.
    Reply reply = call(set, R"({"ServiceLogonUserName":"CORP\\z","ServiceLogonPasswd":"********"})");
    EXPECT_EQ(reply.text(), R"({"Message":"Service Logon Password should not be empty. "})")
        << "with none stored the placeholder is no password";
    // Leaving out the password key is a type mismatch.
    EXPECT_EQ(call(set, R"({"ServiceLogonUserName":"CORP\\z"})").message, "Type mismatch");
    // The password set earlier must not appear in any captured log message.
    for (const std::string& message : log_.messages()) EXPECT_EQ(message.find("new-pw"), std::string::npos);
}

}  // namespace
