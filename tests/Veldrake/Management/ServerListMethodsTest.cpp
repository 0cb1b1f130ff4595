/*
 * Exercises the Get, Update, Add and Remove methods of six server-list kinds against the global
 * config, with the lists emptied and config.xml written in a temp folder. Each Kind entry bundles
 * one kind's four methods, an Add input that passes every check, and the names of the jobs a
 * change queues. Tests look a kind up by name, call its methods through call() and with(), and
 * read the stored state back through the kind's Get method. They check refusal sentences, listing
 * and masking, queued jobs and index reuse, type checks, Hint changes and escaping, the password
 * placeholder, and that an Update never undoes a status written concurrently.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../../Utilities/CapturedLog.h"
#include "../../Utilities/TempFolder.h"
#include "../JsonText.h"
#include "../RecordingHost.h"
#include "../WritableConfigXml.h"
#include "SSOCore/AgentLog.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/ServerListMethods.h"
#include "Veldrake/Sources/ConfigChangedJobs.h"

using Utilities::DualString;
using Utilities::JsonValue;

namespace {

// The server lists and the service logon credential, saved and restored
// around each test.
struct ServerLists {
    std::vector<ApplianceInfo> appliances;
    std::vector<DCInfo> dcs;
    std::vector<TerminalServerInfo> terminalServers;
    std::vector<eDirectoryInfo> eDirectories;
    std::vector<RemoteAgentInfo> remoteAgents;
    std::vector<ExchangeServerInfo> exchangeServers;
    DualString serviceUser, servicePasswd;

    // Copies every list and the logon credential under the config lock. The braces follow the
    // declaration order of the fields.
    static ServerLists From(VeldrakeConfig& c) {
        Utilities::SyncLock lock(c);
        return {c.Appliances,   c.DomainControllers, c.TerminalServers,      c.eDirectories,
                c.RemoteAgents, c.ExchangeServers,   c.ServiceLogonUserName, c.ServiceLogonPasswd};
    }
    // Writes all fields back under one lock, so no reader sees a mix of old and new lists.
    void to(VeldrakeConfig& c) const {
        Utilities::SyncLock lock(c);
        c.Appliances = appliances;
        c.DomainControllers = dcs;
        c.TerminalServers = terminalServers;
        c.eDirectories = eDirectories;
        c.RemoteAgents = remoteAgents;
        c.ExchangeServers = exchangeServers;
        c.ServiceLogonUserName = serviceUser;
        c.ServiceLogonPasswd = servicePasswd;
    }
};

// The four methods of one kind, an Add input every check accepts, and the
// follow-up jobs of a change.
struct Kind {
    // The name is the key that kind() searches for.
    const char* name;
    std::unique_ptr<RpcMethod> get, update, add, remove;
    std::string goodInput;
    // Entries have the form "queue job", as the host's names() reports them.
    std::vector<std::string> changeJobs;  // after Update and Add
    std::vector<std::string> removeJobs;
};

// Default-constructs each of the four method types, so a Kind owns its methods.
template <class Get, class Update, class Add, class Remove>
Kind MakeKind(const char* name, std::string goodInput, std::vector<std::string> changeJobs,
              std::vector<std::string> removeJobs) {
    return {name,        std::make_unique<Get>(),  std::make_unique<Update>(), std::make_unique<Add>(),
            std::make_unique<Remove>(), std::move(goodInput), std::move(changeJobs), std::move(removeJobs)};
}

// Each constant is an Add input that passes every check of its kind. A test case replaces only the
// keys it wants to probe.
const char* const kAppliance =
    R"({"Ip":"10.0.0.1","Port":2258,"SharedKey":"00112233AABBCCDD","FriendlyName":"fw","Disabled":false})";
const char* const kDC =
    R"({"Ip":"10.0.0.2","FriendlyName":"dc","UserName":"CORP\\svc","Passwd":"dc-secret","MonitorMethods":1,)"
    R"("EventPollingInterval":10,"SessionTablePollingInterval":10,"Disabled":false})";
const char* const kTerminalServer =
    R"({"Ip":"10.0.0.3","FriendlyName":"ts","UserName":"CORP\\svc","Passwd":"ts-secret","MonitorMethods":2,)"
    R"("EventPollingInterval":10,"Disabled":false})";
const char* const keDirectory =
    R"({"Ip":"10.0.0.4","Port":636,"UserDN":"cn=admin,o=corp","Passwd":"ed-secret","BaseDN":"o=corp",)"
    R"("PollingInterval":10,"UsingSSL":true,"Disabled":false})";
const char* const kRemoteAgent = R"({"FriendlyName":"peer","Ip":"10.0.0.5","Port":2260,"Disabled":false})";
const char* const kExchange =
    R"({"Ip":"10.0.0.6","FriendlyName":"mail","UserName":"CORP\\svc","Passwd":"ex-secret","MonitorMethod":1,)"
    R"("EventPollingInterval":15,"Disabled":false})";

// The agent on a recording host, its log captured at debug, the lists empty.
// config.xml lies in the test's folder.
class ServerListMethodTest : public testing::Test {
protected:
    // saved_ is read before anything changes. The lists are then emptied and the service logon
    // credential set to a known user and password, which the methods use in place of a server's
    // own missing credential. Six kinds are registered, each with its follow-up jobs.
    ServerListMethodTest()
        : env_("QUILLMARK_APPDATA", root_.path()),
          saved_(ServerLists::From(gVeldrakeConfig)),
          previousLog_(gAgentLog.exchange(log_.channel())) {
        // The config file lives in the test's folder, so saves succeed here, and a later check
        // reads the saved Ip back from it.
        config_ = std::make_unique<WritableConfigXml>(root_.path());
        ServerLists{{}, {}, {}, {}, {}, {}, "CORP\\agent", "agent-secret"}.to(gVeldrakeConfig);
        kinds_.push_back(MakeKind<GetApplianceListMethod, UpdateApplianceMethod, AddApplianceMethod,
                                  RemoveApplianceMethod>("appliance", kAppliance, {"addJob ApplianceConfigChangedJob"},
                                                         {"addJob ApplianceConfigChangedJob"}));
        // A DC change also queues a group-policy check after the config job. A removal queues only
        // the config job.
        kinds_.push_back(MakeKind<GetDCListMethod, UpdateDCMethod, AddDCMethod, RemoveDCMethod>(
            "DC", kDC, {"addBlockingJob DCConfigChangedJob", "addBlockingJob ValidateDCGroupPolicyJob"},
            {"addBlockingJob DCConfigChangedJob"}));
        kinds_.push_back(MakeKind<GetTerminalServerListMethod, UpdateTerminalServerMethod, AddTerminalServerMethod,
                                  RemoveTerminalServerMethod>("terminal server", kTerminalServer,
                                                              {"addBlockingJob TerminalServerConfigChangedJob"},
                                                              {"addBlockingJob TerminalServerConfigChangedJob"}));
        kinds_.push_back(MakeKind<GeteDirectoryListMethod, UpdateDirectoryMethod, AddeDirectoryMethod,
                                  RemoveDirectoryMethod>("eDirectory", keDirectory, {"addJob eDirectoryConfigChangedJob"},
                                                         {"addJob eDirectoryConfigChangedJob"}));
        kinds_.push_back(MakeKind<GetRemoteAgentListMethod, UpdateRemoteAgentMethod, AddRemoteAgentMethod,
                                  RemoveRemoteAgentMethod>("remote agent", kRemoteAgent,
                                                           {"addJob RemoteAgentConfigChangedJob"},
                                                           {"addJob RemoteAgentConfigChangedJob"}));
        kinds_.push_back(MakeKind<GetExchangeServerListMethod, UpdateExchangeServerMethod, AddExchangeServerMethod,
                                  RemoveExchangeServerMethod>("Exchange", kExchange,
                                                              {"addBlockingJob ExchangeConfigChangedJob"},
                                                              {"addBlockingJob ExchangeConfigChangedJob"}));
    }
    // Restores the log, then all saved lists and the credential.
    ~ServerListMethodTest() override {
        gAgentLog = previousLog_;
        saved_.to(gVeldrakeConfig);
    }

    // An unknown name records a test failure but returns the first kind, so the test can go on.
    Kind& kind(const char* name) {
        for (Kind& k : kinds_) {
            if (std::string(k.name) == name) return k;
        }
        ADD_FAILURE() << name;
        return kinds_.front();
    }

    struct Reply {
        bool result;
        std::string message;
        std::string output;
    };
    // The output is returned as JSON text, so expectations can compare whole strings.
    Reply call(RpcMethod& method, const JsonValue& input) {
        JsonValue in = input, out;
        const bool result = method.execute(in, out);
        return {result, method.getMessage().str(), Text(out)};
    }
    Reply call(RpcMethod& method, const std::string& input) { return call(method, Json(input)); }
    // The kind's good input with some keys replaced (and Index set when >= 0).
    JsonValue with(const Kind& k, const std::string& changes, long long index = -1) {
        JsonValue input = Json(k.goodInput);
        JsonValue change = Json(changes);
        for (const std::string& key : change.keys()) input[key.c_str()] = change[key.c_str()];
        if (index >= 0) input["Index"] = index;
        return input;
    }
    // Get is called with null input. A failed Get is flagged but its text is still returned.
    std::string list(Kind& k) {
        const Reply reply = call(*k.get, "null");
        EXPECT_TRUE(reply.result);
        return reply.output;
    }
    // The methods' own error records (a save that cannot be made here writes
    // others).
    std::vector<std::string> errorRecords() {
        std::vector<std::string> out;
        for (const Utilities::LogRecord& record : log_.records()) {
            if (record.getLevel() == Utilities::kLogError &&
                record.getSourceFile() == "..\\..\\..\\src\\Veldrake\\Management\\ServerListMethods")
                out.push_back(record.getMessage().str());
        }
        return out;
    }

    TempFolder root_;
    ScopedEnv env_;
    ServerLists saved_;
    CapturedLog log_;
    Utilities::Log* previousLog_;
    AgentOnRecordingHost agent_;
    std::vector<Kind> kinds_;
    std::unique_ptr<WritableConfigXml> config_;
};

TEST_F(ServerListMethodTest, EveryKindChecksItsInputInItsOwnOrderAndWording) {
    // Boundary values: a 1024-character name passes and 1025 fails. "o=" plus 4094 characters
    // makes a 4096-character DN, which passes; one more character fails. A 10240-character
    // password passes and 10241 fails.
    const std::string name1024(1024, 'n'), name1025(1025, 'n'), dn4096 = "o=" + std::string(4094, 'd');
    const std::string password10240(10240, 'p');
    struct Case {
        const char* kind;
        std::string change;
        std::string refusal;  // empty: accepted
        // False marks a change that only Add refuses.
        bool updateAlike = true;
    };
    // A refusal joins one sentence per failed check, each ending in ". ", in the kind's own check
    // order. Port true reads as 1 and passes. Ports run from 1 to 65535 and polling intervals from
    // 1 to 60. Only MonitorMethods 1, 2 or 4 pass for a DC. A 17-digit key fails two checks at
    // once. Two empty DNs give the DN sentence twice.
    const Case cases[] = {
        {"appliance", R"({"Port":0})", "Port is invalid. "},
        {"appliance", R"({"Port":1})", ""},
        {"appliance", R"({"Port":65535})", ""},
        {"appliance", R"({"Port":65536})", "Port is invalid. "},
        {"appliance", R"({"Port":-1})", "Port is invalid. "},
        {"appliance", R"({"Port":true})", ""},
        {"appliance", R"({"FriendlyName":""})", "Friendly Name should not be empty. "},
        {"appliance", R"({"FriendlyName":")" + name1024 + "\"}", ""},
        {"appliance", R"({"FriendlyName":")" + name1025 + "\"}", "Friendly Name's length should not be more than 1024. "},
        {"appliance", R"({"SharedKey":"00112233AABBCCDD"})", ""},
        {"appliance", R"({"SharedKey":""})", "Shared Key should not be empty. "},
        {"appliance", R"({"SharedKey":"00112233AABBCCDDE"})",
         "The number of digits should be even. The length should be less than 16. "},
        {"appliance", R"({"SharedKey":"0011xx"})", "Please enter a digit and use (0~9, a~f, A~F) only. "},
        {"appliance", R"({"Ip":"fe80::1"})", ""},
        {"appliance", R"({"Ip":"10.0.0.256","FriendlyName":""})",
         "Ip Address is invalid. Friendly Name should not be empty. "},
        {"appliance", R"({"Ip":"","FriendlyName":"","Port":0,"SharedKey":""})",
         "Ip Address is invalid. Friendly Name should not be empty. Port is invalid. Shared Key should not be empty. "},
        {"DC", R"({"Ip":"dc.corp"})", "IP Address is invalid. "},
        {"DC", R"({"EventPollingInterval":0})", "Security Polling Interval is invalid. "},
        {"DC", R"({"EventPollingInterval":1})", ""},
        {"DC", R"({"EventPollingInterval":60})", ""},
        {"DC", R"({"EventPollingInterval":61})", "Security Polling Interval is invalid. "},
        {"DC", R"({"SessionTablePollingInterval":61})", "Server Session Polling Interval is invalid. "},
        {"DC", R"({"MonitorMethods":2})", ""},
        {"DC", R"({"MonitorMethods":4})", ""},
        {"DC", R"({"MonitorMethods":3})", "Server Monitor Method is invalid. "},
        {"DC", R"({"MonitorMethods":0})", "Server Monitor Method is invalid. "},
        {"DC", R"({"MonitorMethods":-1})", "Server Monitor Method is invalid. "},
        {"DC", R"({"UserName":"svc"})", "The format of domain user name should be domain\\username. "},
        {"DC", R"({"UserName":"svc","Passwd":""})", ""},  // the service logon credential stands in
        {"DC", R"({"Passwd":")" + password10240 + "\"}", ""},
        {"DC", R"({"Passwd":"p)" + password10240 + "\"}",
         "The length of Service Logon Password should not be more than 10240. "},
        {"DC",
         R"({"Ip":"x","FriendlyName":"","UserName":"svc","EventPollingInterval":0,"SessionTablePollingInterval":0,)"
         R"("MonitorMethods":8})",
         "IP Address is invalid. Friendly Name should not be empty. The format of domain user name should be "
         "domain\\username. Security Polling Interval is invalid. Server Session Polling Interval is invalid. "
         "Server Monitor Method is invalid. "},
        {"terminal server", R"({"Ip":"1::2::3"})", "Ip Address is invalud. "},
        {"terminal server", R"({"MonitorMethods":1})", ""},
        {"terminal server", R"({"MonitorMethods":4})", "Server Monitoring Method is invalid. "},
        {"terminal server", R"({"Ip":"x","EventPollingInterval":0,"MonitorMethods":3})",
         "Ip Address is invalud. Security Polling Interval is invalid. Server Monitoring Method is invalid. "},
        {"Exchange", R"({"MonitorMethod":4,"EventPollingInterval":0})",
         "Server Monitoring Method is invalid. Security Polling Interval is invalid. "},
        {"Exchange", R"({"Ip":"","UserName":"CORP\\","Passwd":"x"})",
         "IP Address is invalid. User Name should not be empty. "},
        {"eDirectory", R"({"UserDN":""})", "DN should not be empty. "},
        {"eDirectory", R"({"BaseDN":")" + dn4096 + "\"}", ""},
        {"eDirectory", R"({"BaseDN":")" + dn4096 + "d\"}", "The length of DN should not be more than 4096. "},
        {"eDirectory", R"({"Passwd":""})", "Service Logon Password should not be empty. "},
        // Only in an Add: an Update keeps the stored password.
        {"eDirectory", R"({"Passwd":"********"})", "Service Logon Password should not be empty. ", false},
        {"eDirectory", R"({"Passwd":"p)" + password10240 + "\"}",
         "The length of Service Logon Password should not be more than 10240. "},
        {"eDirectory", R"({"Ip":"","Port":65536,"UserDN":"","BaseDN":"","Passwd":"","PollingInterval":61})",
         "IP Address is invalid. Port is invalid. DN should not be empty. DN should not be empty. "
         "Service Logon Password should not be empty. Security Polling Interval is invalid. "},
        {"remote agent", R"({"Ip":"256.1.1.1","FriendlyName":"","Port":0})",
         "IP Address is invalid. Friendly Name should not be empty. Port is invalid. "},
        {"remote agent", R"({"Port":65535})", ""},
        // A stored name reads back from config.xml as it was given.
        {"remote agent", R"({"FriendlyName":"peer\r\nx"})", "Friendly Name should not contain control characters. "},
        {"remote agent", R"({"FriendlyName":"peer ü €"})", ""},
        {"appliance", R"({"FriendlyName":"a\tb"})", "Friendly Name should not contain control characters. "},
        {"DC", R"({"FriendlyName":"dc\b"})", "Friendly Name should not contain control characters. "},
        {"terminal server", R"({"FriendlyName":"ts\n"})", "Friendly Name should not contain control characters. "},
        {"Exchange", R"({"FriendlyName":"\rmail"})", "Friendly Name should not contain control characters. "},
        {"DC", R"({"UserName":"CORP\\s\fvc"})", "User Name should not contain control characters. "},
        {"Exchange", R"({"UserName":"CORP\\svc\r"})", "User Name should not contain control characters. "},
        {"eDirectory", R"({"BaseDN":"o=corp\n"})", "DN should not contain control characters. "},
        {"eDirectory", R"({"UserDN":"cn=a\r,o=corp"})", "DN should not contain control characters. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.change.substr(0, 80));
        Kind& k = kind(c.kind);
        const std::string before = list(k);
        // take() empties the host's record, so the later emptiness check sees only this call's
        // jobs.
        agent_.host.take();
        // Add and Update check alike.
        const Reply added = call(*k.add, with(k, c.change));
        if (c.refusal.empty()) {
            EXPECT_TRUE(added.result);
            EXPECT_EQ(added.message, "success");
            EXPECT_EQ(added.output, "null");
            // An accepted Add changes the listing. That is why the entry at Index 1 for the Update
            // below is often already there.
            EXPECT_NE(list(k), before);
            continue;
        }
        EXPECT_FALSE(added.result);
        EXPECT_EQ(added.message, "failed");
        JsonValue sentences;
        // A refusal answers "failed" with the joined sentences in a Message object. The stored
        // list stays as it was and no job is queued.
        sentences["Message"] = c.refusal;
        EXPECT_EQ(added.output, Text(sentences));
        EXPECT_EQ(list(k), before) << "nothing stored";
        EXPECT_TRUE(agent_.host.submissions().empty()) << "no job";
        if (!c.updateAlike) continue;
        // Update needs an entry at Index 1, so one is added first if no earlier case left an
        // entry.
        if (list(k) == "[]") {
            ASSERT_TRUE(call(*k.add, with(k, "{}")).result);
        }
        // Update refuses with the very same output as Add for the same change.
        const Reply updated = call(*k.update, with(k, c.change, 1));
        EXPECT_FALSE(updated.result);
        EXPECT_EQ(updated.output, added.output);
    }
    EXPECT_TRUE(errorRecords().empty()) << "refused input writes no record";
}

// Keys are listed in alphabetical order. A new entry shows HealthStatus 0, Hint "Connecting" and
// Index 1. A stored password shows as "********". "&" in a name or a DN comes back as "&amp;", and
// UsingSSL 0 reads as false.
TEST_F(ServerListMethodTest, ListsShowTheirMembersWithStatusAndNeverAStoredPassword) {
    struct Case {
        const char* kind;
        const char* add;
        const char* listed;
    };
    const Case cases[] = {
        {"appliance", R"({"FriendlyName":"A&B"})",
         R"([{"Disabled":false,"FriendlyName":"A&amp;B","HealthStatus":0,"Hint":"Connecting","Index":1,)"
         R"("Ip":"10.0.0.1","Port":2258,"SharedKey":"00112233AABBCCDD"}])"},
        {"DC", R"({"Disabled":true})",
         R"([{"Disabled":true,"DomainName":"","EventPollingInterval":10,"FriendlyName":"dc","HealtuStatus":0,)"
         R"("Hint":"Connecting","Index":1,"Ip":"10.0.0.2","MonitorMethods":1,"NetBIOSName":"","Passwd":"********",)"
         R"("SessionTablePollingInterval":10,"UserName":"CORP\\svc"}])"},
        {"terminal server", "{}",
         R"([{"Disabled":false,"DomainName":"","EventPollingInterval":10,"FriendlyName":"ts","HealthStatus":0,)"
         R"("Hint":"Connecting","Index":1,"Ip":"10.0.0.3","MonitorMethods":2,"NetBIOSName":"","Passwd":"********",)"
         R"("UserName":"CORP\\svc"}])"},
        {"eDirectory", R"({"UserDN":"cn=A&B,o=corp","UsingSSL":0})",
         R"([{"BaseDN":"o=corp","Disabled":false,"HealthStatus":0,"Hint":"Connecting","Index":1,"Ip":"10.0.0.4",)"
         R"("Passwd":"********","PollingInterval":10,"Port":636,"UserDN":"cn=A&amp;B,o=corp","UsingSSL":false}])"},
        {"remote agent", "{}",
         R"([{"Disabled":false,"FriendlyName":"peer","HealthStatus":0,"Hint":"Connecting","Index":1,)"
         R"("Ip":"10.0.0.5","Port":2260}])"},
        {"Exchange", R"({"UserName":"","Passwd":""})",
         R"([{"Disabled":false,"EventPollingInterval":15,"FriendlyName":"mail","HealthStatus":0,)"
         R"("Hint":"Connecting","Index":1,"Ip":"10.0.0.6","MonitorMethod":1,"Passwd":"********",)"
         R"("UserName":"CORP\\agent"}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Kind& k = kind(c.kind);
        EXPECT_EQ(list(k), "[]");
        ASSERT_TRUE(call(*k.add, with(k, c.add)).result);
        EXPECT_EQ(list(k), c.listed);
    }
    // A server without a password of its own shows none.
    ServerLists{{}, {}, {}, {}, {}, {}, "", ""}.to(gVeldrakeConfig);
    Kind& dc = kind("DC");
    ASSERT_TRUE(call(*dc.add, with(dc, R"({"UserName":"","Passwd":""})")).result);
    EXPECT_NE(list(dc).find(R"("Passwd":"","SessionTablePollingInterval")"), std::string::npos) << list(dc);
}

TEST_F(ServerListMethodTest, ChangesAreFollowedByTheirKindsJobsAndIndexesComeFromTheList) {
    for (Kind& k : kinds_) {
        SCOPED_TRACE(k.name);
        agent_.host.take();
        ASSERT_TRUE(call(*k.add, k.goodInput).result);
        ASSERT_TRUE(call(*k.add, k.goodInput).result);
        // Each Add queues its kind's change jobs once, so two Adds of a DC queue four jobs.
        EXPECT_EQ(agent_.host.names().size(), 2 * k.changeJobs.size());
        agent_.host.take();

        // Index 2 exists because of the two Adds above.
        ASSERT_TRUE(call(*k.update, with(k, "{}", 2)).result);
        EXPECT_EQ(agent_.host.names(), k.changeJobs);
        agent_.host.take();

        ASSERT_TRUE(call(*k.remove, R"({"Index":2})").result);
        EXPECT_EQ(agent_.host.names(), k.removeJobs);
        // The highest Index was removed, so the next Add takes it again.
        ASSERT_TRUE(call(*k.add, k.goodInput).result);
        EXPECT_NE(list(k).find(R"("Index":2)"), std::string::npos);
        // true reads as Index 1.
        ASSERT_TRUE(call(*k.remove, R"({"Index":true})").result);
        // Index true reads as 1, so the first entry is gone and only Index 2 remains.
        EXPECT_EQ(list(k).find(R"("Index":1)"), std::string::npos);
        agent_.host.take();
    }
    // The group-policy check is for the Ip that was sent.
    Kind& dc = kind("DC");
    // The two submissions are the DC config job and the group-policy check. Both belong to the
    // test's plugin and carry different ids.
    ASSERT_TRUE(call(*dc.add, with(dc, R"({"Ip":"10.9.9.9"})")).result);
    const auto submitted = agent_.host.submissions();
    ASSERT_EQ(submitted.size(), 2u);
    EXPECT_EQ(submitted[0].job->plugin, &agent_.plugin);
    EXPECT_NE(submitted[0].job->id, submitted[1].job->id);
    // Every change was saved.
    const auto messages = log_.messages();
    // A save that failed would log "Failed to save config". Finding the new Ip in the file shows
    // that the Add itself was written to disk.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Failed to save config"), 0);
    EXPECT_NE(ReadFileBytes(config_->path()).find("10.9.9.9"), std::string::npos);
}

// Index 9 never exists here. Update and Remove each fail with a null output and exactly one error
// record naming the index, and the list and the job queue stay untouched.
TEST_F(ServerListMethodTest, AnUnknownIndexWritesTheKindsRecordAndChangesNothing) {
    struct Case {
        const char* kind;
        const char* updateRecord;
        const char* removeRecord;
    };
    const Case cases[] = {
        {"appliance", "Failed to get appliance info, index(9)", "Failed to remove appliance info, index(9)"},
        {"DC", "Failed to get DC info, index(9)", "Failed to remove DC info, index(9)"},
        {"terminal server", "Failed to get DC info, index(9)", "Failed to remove TerminalServer info, index(9)"},
        {"eDirectory", "Failed to get eDirectory info, index(9)", "Failed to remove eDirectory, index(9)"},
        {"remote agent", "Failed to get remote agent info, index(9)", "Failed to remove remote agent info, index(9)"},
        {"Exchange", "Failed to get exchange info, index(9)", "Failed to remove exchange server, index(9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Kind& k = kind(c.kind);
        ASSERT_TRUE(call(*k.add, k.goodInput).result);
        const std::string before = list(k);
        agent_.host.take();
        const auto recordsBefore = errorRecords().size();

        Reply reply = call(*k.update, with(k, "{}", 9));
        EXPECT_FALSE(reply.result);
        EXPECT_EQ(reply.message, "failed");
        EXPECT_EQ(reply.output, "null");
        reply = call(*k.remove, R"({"Index":9})");
        EXPECT_FALSE(reply.result);
        EXPECT_EQ(reply.output, "null");

        const auto records = errorRecords();
        // Each call writes exactly one record, in call order: the Update's first, then the
        // Remove's.
        ASSERT_EQ(records.size(), recordsBefore + 2);
        EXPECT_EQ(records[recordsBefore], c.updateRecord);
        EXPECT_EQ(records[recordsBefore + 1], c.removeRecord);
        EXPECT_EQ(list(k), before);
        EXPECT_TRUE(agent_.host.submissions().empty());
    }
}

// Each mistyped or missing key is refused as "Type mismatch" before any other check, so no error
// record is written either. Index true is accepted elsewhere but 1.0 is refused here, so a real
// number is not read as an integer.
TEST_F(ServerListMethodTest, AMissingOrMistypedKeyIsATypeMismatchThatChangesNothing) {
    Kind& dc = kind("DC");
    ASSERT_TRUE(call(*dc.add, dc.goodInput).result);
    const std::string before = list(dc);
    agent_.host.take();
    JsonValue withoutDisabled = with(dc, "{}", 1);
    // The clear() call removes the Disabled value from this input.
    withoutDisabled["Disabled"].clear();
    struct Case {
        RpcMethod* method;
        JsonValue input;
    };
    const Case cases[] = {
        {dc.update.get(), with(dc, R"({"MonitorMethods":1.0})", 1)},
        {dc.update.get(), with(dc, R"({"Ip":7})", 1)},
        {dc.update.get(), with(dc, R"({"Passwd":null})", 1)},
        {dc.update.get(), with(dc, "{}")},  // no Index
        {dc.update.get(), with(dc, R"({"Index":"1"})")},
        {dc.update.get(), withoutDisabled},
        {dc.add.get(), with(dc, R"({"EventPollingInterval":"10"})")},
        {dc.add.get(), with(dc, R"({"FriendlyName":["dc"]})")},
        {dc.add.get(), Json("null")},
        {dc.remove.get(), Json(R"({"Index":"1"})")},
        {dc.remove.get(), Json(R"({"Index":1.0})")},
        {dc.remove.get(), Json("{}")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method->getName().str() + " " + Text(c.input));
        const Reply reply = call(*c.method, c.input);
        EXPECT_FALSE(reply.result);
        EXPECT_EQ(reply.message, "Type mismatch");
        EXPECT_EQ(reply.output, "null");
    }
    // After all the refusals, the DC list still reads as it did before them.
    EXPECT_EQ(list(dc), before);
    EXPECT_TRUE(agent_.host.submissions().empty());
    EXPECT_EQ(errorRecords(), std::vector<std::string>{});
}

// A new entry starts at "Connecting" even when it is added disabled. Only an Update that switches
// Disabled from false to true sets the disabling Hint: "Disabled" for appliances, "Disabling" for
// the other kinds. Any nonzero value, including 0.5, counts as true, and switching back to 0
// restores "Connecting".
TEST_F(ServerListMethodTest, UpdatesSetHintOnlyWhenDisabledSwitchesAndEscapeAsTheKindSays) {
    for (Kind& k : kinds_) {
        SCOPED_TRACE(k.name);
        const char* disabling = std::string(k.name) == "appliance" ? "Disabled" : "Disabling";
        ASSERT_TRUE(call(*k.add, with(k, R"({"Disabled":true})")).result);
        EXPECT_NE(list(k).find(R"("Hint":"Connecting")"), std::string::npos);
        ASSERT_TRUE(call(*k.update, with(k, R"({"Disabled":false})", 1)).result);
        EXPECT_NE(list(k).find(R"("Hint":"Connecting")"), std::string::npos) << "re-enabled";
        ASSERT_TRUE(call(*k.update, with(k, R"({"Disabled":1})", 1)).result);
        EXPECT_NE(list(k).find(std::string(R"("Hint":")") + disabling + "\""), std::string::npos) << list(k);
        ASSERT_TRUE(call(*k.update, with(k, R"({"Disabled":0.5})", 1)).result);
        EXPECT_NE(list(k).find(std::string(R"("Hint":")") + disabling + "\""), std::string::npos)
            << "still disabled: the Hint stays";
        ASSERT_TRUE(call(*k.update, with(k, R"({"Disabled":0})", 1)).result);
        EXPECT_NE(list(k).find(R"("Hint":"Connecting","Index":1)"), std::string::npos) << list(k);
    }

    // A listed name sent back is stored unchanged.
    Kind& agent = kind("remote agent");
    // The first Update escapes "&" to "&amp;". Sending that listed text back stores it unchanged
    // rather than escaping it twice.
    ASSERT_TRUE(call(*agent.update, with(agent, R"({"FriendlyName":"A&B"})", 1)).result);
    ASSERT_TRUE(call(*agent.update, with(agent, R"({"FriendlyName":"A&amp;B"})", 1)).result);
    EXPECT_EQ(gVeldrakeConfig.RemoteAgents.at(0).FriendlyName, "A&amp;B");

    // DNs: as given by Add, escaped by Update.
    Kind& directory = kind("eDirectory");
    // The loop above left this kind's first entry at Index 1, so this Add becomes Index 2.
    ASSERT_TRUE(call(*directory.add, with(directory, R"({"UserDN":"cn=A&B","BaseDN":"o=\"x\""})")).result);
    eDirectoryInfo stored;
    ASSERT_TRUE(gVeldrakeConfig.geteDirectoryByIndex(2, stored));
    EXPECT_EQ(stored.UserDN, "cn=A&B");
    EXPECT_EQ(stored.BaseDN, "o=\"x\"");
    // Update escapes "&" and the double quote in both DNs, while Add stored them exactly as given.
    ASSERT_TRUE(call(*directory.update, with(directory, R"({"UserDN":"cn=A&B","BaseDN":"o=\"x\""})", 2)).result);
    ASSERT_TRUE(gVeldrakeConfig.geteDirectoryByIndex(2, stored));
    EXPECT_EQ(stored.UserDN, "cn=A&amp;B");
    EXPECT_EQ(stored.BaseDN, "o=&quot;x&quot;");
}

TEST_F(ServerListMethodTest, ThePlaceholderKeepsTheStoredPasswordWhichNoLogEverHolds) {
    // Set directly, so a DC Add with the placeholder below has a known service password to take
    // over.
    gVeldrakeConfig.ServiceLogonPasswd = "service-secret";
    struct Case {
        const char* kind;
        DualString (*stored)();
    };
    const Case cases[] = {
        {"DC", [] { return gVeldrakeConfig.DomainControllers.at(0).Passwd; }},
        {"terminal server", [] { return gVeldrakeConfig.TerminalServers.at(0).Passwd; }},
        {"eDirectory", [] { return gVeldrakeConfig.eDirectories.at(0).Passwd; }},
        {"Exchange", [] { return gVeldrakeConfig.ExchangeServers.at(0).Passwd; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Kind& k = kind(c.kind);
        ASSERT_TRUE(call(*k.add, with(k, R"({"Passwd":"first-secret"})")).result);
        EXPECT_NE(list(k).find(R"("Passwd":"********")"), std::string::npos);
        // Sending "********" back in an Update keeps the stored password. Any other text replaces
        // it, and the listing still shows only the mask.
        ASSERT_TRUE(call(*k.update, with(k, R"({"Passwd":"********","FriendlyName":"x"})", 1)).result);
        EXPECT_EQ(c.stored(), "first-secret") << "the placeholder sent back keeps it";
        ASSERT_TRUE(call(*k.update, with(k, R"({"Passwd":"second-secret"})", 1)).result);
        EXPECT_EQ(c.stored(), "second-secret");
        EXPECT_NE(list(k).find(R"("Passwd":"********")"), std::string::npos);
    }
    // With the credentials step, a placeholder in an Add names no password:
    // the service logon credential stands in.
    Kind& dc = kind("DC");
    ASSERT_TRUE(call(*dc.add, with(dc, R"({"Passwd":"********"})")).result);
    EXPECT_EQ(gVeldrakeConfig.DomainControllers.at(1).Passwd, "service-secret");
    // The service logon user replaces the given user name too, not only the password.
    EXPECT_EQ(gVeldrakeConfig.DomainControllers.at(1).UserName, "CORP\\agent");

    // Refused and failed calls alike leave no secret in any record.
    call(*dc.update, with(dc, R"({"Passwd":"third-secret","Ip":"x"})", 1));
    call(*dc.update, with(dc, R"({"Passwd":"third-secret"})", 7));
    Kind& appliance = kind("appliance");
    call(*appliance.update, with(appliance, "{}", 7));
    for (const std::string& message : log_.messages()) {
        EXPECT_EQ(message.find("secret"), std::string::npos) << message;
        EXPECT_EQ(message.find("00112233AABBCCDD"), std::string::npos) << message;
    }
}

// A second thread bumps HealthStatus and Hint 2000 times under the config lock. Before each bump
// it checks that the previous values are still there, while this thread keeps updating the DC's
// name.
TEST_F(ServerListMethodTest, AStatusSetWhileAnUpdateRunsIsNeverWrittenBack) {
    Kind& dc = kind("DC");
    ASSERT_TRUE(call(*dc.add, dc.goodInput).result);
    // HealthStatus is 0 after Add, so setting Hint to "status 0" makes the writer's first check,
    // for i = 1, find its expected previous value.
    gVeldrakeConfig.DomainControllers.at(0).Hint = "status 0";
    // The status writer checks that it always finds its own last value: an
    // Update that wrote back its snapshot's status would undo one.
    std::atomic<bool> done{false};
    std::atomic<int> lost{0};
    std::thread statusWriter([&] {
        for (std::uint32_t i = 1; i <= 2000; ++i) {
            Utilities::SyncLock lock(gVeldrakeConfig);
            DCInfo& entry = gVeldrakeConfig.DomainControllers.at(0);
            // A mismatch means an Update stored an older HealthStatus or Hint over the writer's
            // last values.
            if (entry.HealthStatus != i - 1 || entry.Hint != "status " + std::to_string(i - 1)) ++lost;
            entry.HealthStatus = i;
            entry.Hint = "status " + std::to_string(i);
        }
        done = true;
    });
    int updates = 0;
    // The loop stops once the writer is done, or after 5000 Updates at most, alternating the name
    // so that each Update changes something.
    for (bool even = false; !done && updates < 5000; even = !even, ++updates) {
        const std::string name = even ? "even" : "odd";
        ASSERT_TRUE(call(*dc.update, with(dc, R"({"FriendlyName":")" + name + "\"}", 1)).result);
    }
    statusWriter.join();
    EXPECT_EQ(lost.load(), 0) << "after " << updates << " updates";
    // The final status is 2000, so the writer's last bump survived every Update.
    EXPECT_EQ(gVeldrakeConfig.DomainControllers.at(0).HealthStatus, 2000u);
}

}  // namespace
