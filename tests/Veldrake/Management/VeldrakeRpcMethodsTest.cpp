/*
 * Tests the agent's management RPC methods. It covers the method table and how RpcServer registers
 * it, the bounds and type checks of UpdateAgentPropertiesMethod, what GetAgentPropertiesMethod
 * reports, how a SharedAPIKey typed into config.xml survives saves and restarts, and what callers
 * and the log learn when config.xml cannot be written. The ManagementMethodTest fixture points
 * QUILLMARK_APPDATA at a temporary folder and swaps gAgentLog for a captured log. It also
 * snapshots the general settings of the global gVeldrakeConfig, and its destructor restores the
 * log and those settings. Most tests go through update(), which overlays one JSON change on
 * kGoodUpdate, so each check is exercised against an input that is otherwise valid.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "../../Utilities/Base64Text.h"
#include "../../Utilities/CapturedLog.h"
#include "../../Utilities/TempFolder.h"
#include "../JsonText.h"
#include "../RecordingHost.h"
#include "../WritableConfigXml.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/Network.h"
#include "Veldrake/Appliance/ApplianceConfigChangedJob.h"
#include "Utilities/Cipher.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/ClientTunnelMethod.h"
#include "Veldrake/Management/ManagementMethodTable.h"
#include "Veldrake/Management/MethodSupport.h"
#include "Veldrake/Management/SettingsMethods.h"
#include "Veldrake/Management/VeldrakeRpcServer.h"
#include "Veldrake/Sources/ConfigChangedJobs.h"

using Utilities::DualString;
using Utilities::JsonValue;

namespace {

// The general settings that the methods read and write.
struct GeneralSettings {
    // Mirrors the general settings of VeldrakeConfig so a whole set can be snapshotted, restored
    // and compared in one step.
    DualString BindIp, LoggingLevel, UserQueryMethodsOrder, SharedAPIKey;
    std::uint16_t Port = 0, SyncPort = 0;
    std::uint32_t CurrentProtocolVersion = 0, ThreadMaxCount = 0, CacheDuration = 0, ScanUsersInterval = 0,
                  PrefixNameType = 0;
    bool SaveUsers = false, ScanUsers = false;

    // Copies under the config's SyncLock, so the snapshot is not torn by a method writing the
    // config at the same time.
    static GeneralSettings From(VeldrakeConfig& c) {
        Utilities::SyncLock lock(c);
        return {c.BindIp,        c.LoggingLevel,      c.UserQueryMethodsOrder,  c.SharedAPIKey,
                c.Port,          c.SyncPort,          c.CurrentProtocolVersion, c.ThreadMaxCount,
                c.CacheDuration, c.ScanUsersInterval, c.PrefixNameType,         c.SaveUsers,
                c.ScanUsers};
    }
    // Besides the mirrored fields, it resets KeptSharedAPIKey to an empty DualString. That member
    // is not snapshotted, so a restore clears it rather than returning it to its earlier value.
    void to(VeldrakeConfig& c) const {
        Utilities::SyncLock lock(c);
        c.BindIp = BindIp;
        c.LoggingLevel = LoggingLevel;
        c.UserQueryMethodsOrder = UserQueryMethodsOrder;
        c.SharedAPIKey = SharedAPIKey;
        c.KeptSharedAPIKey = DualString();
        c.Port = Port;
        c.SyncPort = SyncPort;
        c.CurrentProtocolVersion = CurrentProtocolVersion;
        c.ThreadMaxCount = ThreadMaxCount;
        c.CacheDuration = CacheDuration;
        c.ScanUsersInterval = ScanUsersInterval;
        c.PrefixNameType = PrefixNameType;
        c.SaveUsers = SaveUsers;
        c.ScanUsers = ScanUsers;
    }
    // Member-wise comparison. The tests use it both to prove nothing was stored (equal to saved_)
    // and that an accepted update was stored (not equal).
    bool operator==(const GeneralSettings&) const = default;
};

// An update every check accepts, different from the defaults in each field.
const char* const kGoodUpdate =
    R"({"BindIp":"10.1.2.3","Port":3000,"SyncPort":3001,"CurrentProtocolVersion":4,"LoggingLevel":"Info",)"
    R"("ThreadMaxCount":200,"CacheDuration":3600,"SaveUsers":true,"ScanUsers":false,"ScanUsersInterval":120,)"
    R"("UserQueryMethodsOrder":"2,1","PrefixNameType":2,"Ips":["ignored"],"SharedAPIKey":"ignored"})";

// The agent on a recording host with its log captured, config.xml in the
// test's folder.
class ManagementMethodTest : public testing::Test {
protected:
    // Members initialise in declaration order, not list order. root_ exists before env_ uses its
    // path, log_ exists before its channel replaces gAgentLog, and config_ is built last, inside
    // the temporary folder.
    ManagementMethodTest()
        : env_("QUILLMARK_APPDATA", root_.path()),
          saved_(GeneralSettings::From(gVeldrakeConfig)),
          previousLog_(gAgentLog.exchange(log_.channel())),
          config_(root_.path()) {}
    // Puts the previous log and the snapshotted settings back before the members are destroyed, so
    // env_ and root_ are torn down last.
    ~ManagementMethodTest() override {
        gAgentLog = previousLog_;
        saved_.to(gVeldrakeConfig);
    }

    // result is execute's return value, message is the method's message read right after the call,
    // and output is whatever execute wrote.
    struct Reply {
        bool result;
        std::string message;
        JsonValue output;
    };
    // The message is read from the method object after execute, so it belongs to the most recent
    // call on that instance.
    Reply call(RpcMethod& method, const std::string& input) {
        JsonValue in = Json(input);
        JsonValue out;
        const bool result = method.execute(in, out);
        return {result, method.getMessage().str(), out};
    }
    // Each top-level key of changes replaces or adds the same key in kGoodUpdate. For example,
    // {"Port":0} gives the good update with only Port set to 0. Keys can be replaced but not
    // removed, which is why the missing-key test clears one directly.
    Reply update(const std::string& changes) {
        JsonValue input = Json(kGoodUpdate);
        JsonValue change = Json(changes);
        for (const std::string& key : change.keys()) input[key.c_str()] = change[key.c_str()];
        JsonValue out;
        const bool result = update_.execute(input, out);
        return {result, update_.getMessage().str(), out};
    }

    TempFolder root_;
    ScopedEnv env_;
    GeneralSettings saved_;
    CapturedLog log_;
    Utilities::Log* previousLog_;
    AgentOnRecordingHost agent_;
    UpdateAgentPropertiesMethod update_;
    // Tests call refuseWrites on it to make the agent's save of config.xml fail.
    WritableConfigXml config_;
};

TEST_F(ManagementMethodTest, TheServerRegistersTheBuiltMethodsInTableOrderAndNoOthers) {
    // The count is pinned, so adding or removing a table entry forces this test and its fixed
    // index checks to be revisited.
    ASSERT_EQ(kManagementMethodCount, 55u);
    std::set<std::string> names;
    // std::set drops duplicates, so a size below the count means some wire name is repeated.
    for (std::size_t i = 0; i < kManagementMethodCount; ++i) names.insert(kManagementMethods[i].name);
    EXPECT_EQ(names.size(), kManagementMethodCount) << "every wire name once";
    EXPECT_STREQ(kManagementMethods[24].name, "GetAgentProperties");
    EXPECT_STREQ(kManagementMethods[49].name, "GetStaticUser");
    EXPECT_STREQ(kManagementMethods[54].name, "ForwardTamrix");

    // The methods that wait on a remote host, and those that wait their turn
    // for static.csv, run apart from datagram handling and from each other.
    const std::set<std::string> remote = {"QueryUserByNetAPI", "QueryUserByWMI",  "QueryWorkstation",
                                          "TestDCConnection",  "TestTSConnection", "TesteDirectoryConnection",
                                          "DCAutoDiscovery",   "RestartService"};
    const std::set<std::string> turn = {"RemoveUsers",       "AddStaticUser",     "UpdateStaticUser",
                                        "ImportStaticUsers", "ExportStaticUsers", "ForwardTamrix"};
    RpcServer server;
    RegisterManagementMethods(server);
    // The second pass offers the same names again. Every later lookup must still find exactly the
    // first registration, with the right name and kind.
    RegisterManagementMethods(server);  // refused twins are dropped, not leaked
    for (std::size_t i = 0; i < kManagementMethodCount; ++i) {
        const ManagementMethodEntry& entry = kManagementMethods[i];
        SCOPED_TRACE(entry.name);
        RpcMethod* method = server.findMethod(entry.name);
        // An entry whose create is null stays in the table but must not be registered. An entry
        // with a create must be findable.
        EXPECT_EQ(method != nullptr, entry.create != nullptr);
        if (method != nullptr) {
            EXPECT_EQ(method->getName(), entry.name);
            // The expected kind is chosen by membership: remote first, then turn, else quick. For
            // example, ForwardTamrix is in turn, so it must be kTurn.
            const RpcCallKind kind = remote.count(entry.name) == 1 ? RpcCallKind::kRemote
                                     : turn.count(entry.name) == 1 ? RpcCallKind::kTurn
                                                                   : RpcCallKind::kQuick;
            EXPECT_EQ(method->kind, kind);
        }
    }
    // These names must not be registered under any entry.
    for (const char* absent : {"VeldrakeSync", "VeldrakeSyncPing", "UpdateeDirectory", "GetStaticUserList"})
        EXPECT_EQ(server.findMethod(absent), nullptr) << absent;
    EXPECT_EQ(server.turnBusyMessage.str(), kStaticCsvBusyMessage);
}

// init must copy RpcIp and RpcPort when it runs. The test changes both afterwards, and the server
// must keep the earlier values.
TEST_F(ManagementMethodTest, TheManagementServerTakesRpcIpAndRpcPort) {
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.RpcIp = "127.0.0.5";
        gVeldrakeConfig.RpcPort = 4321;
    }
    VeldrakeRpcServer server;
    // This is the point at which the server takes its address.
    server.init();
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.RpcIp = "127.0.0.1";
        gVeldrakeConfig.RpcPort = 12348;
    }
    EXPECT_EQ(server.bindAddress, "127.0.0.5");
    EXPECT_EQ(server.port, 4321u);
    EXPECT_NE(server.findMethod("UpdateAgentProperties"), nullptr);
}

// Each change is overlaid on kGoodUpdate, so only the named field can cause a refusal. Every
// refusal text ends with a space because several refusals are joined into one message.
TEST_F(ManagementMethodTest, UpdateBoundariesAreCheckedOnTheUnsigned32BitValue) {
    struct Case {
        const char* change;
        const char* refusal;  // null: accepted
    };
    // The accepted ranges are ports 1..65535, ThreadMaxCount 50..999, CacheDuration 1800..21600
    // and ScanUsersInterval 10..1800. PrefixNameType accepts 1 and 2 (2 comes from kGoodUpdate)
    // but not 0 or 3. LoggingLevel ignores case. UserQueryMethodsOrder refuses repeats and spaces.
    // A port of -1 is refused, while true passes as a port. CurrentProtocolVersion is not
    // range-checked.
    const Case cases[] = {
        {R"({"Port":0})", "Port number is invalid. "},
        {R"({"Port":1})", nullptr},
        {R"({"Port":65535})", nullptr},
        {R"({"Port":65536})", "Port number is invalid. "},
        {R"({"Port":-1})", "Port number is invalid. "},
        {R"({"Port":true})", nullptr},
        {R"({"SyncPort":0})", "SyncPort number is invalid. "},
        {R"({"SyncPort":65536})", "SyncPort number is invalid. "},
        {R"({"ThreadMaxCount":49})", "Max Thread Count is invalid. "},
        {R"({"ThreadMaxCount":50})", nullptr},
        {R"({"ThreadMaxCount":999})", nullptr},
        {R"({"ThreadMaxCount":1000})", "Max Thread Count is invalid. "},
        {R"({"CacheDuration":1799})", "Cache Duration is invalid. "},
        {R"({"CacheDuration":1800})", nullptr},
        {R"({"CacheDuration":21600})", nullptr},
        {R"({"CacheDuration":21601})", "Cache Duration is invalid. "},
        {R"({"ScanUsersInterval":9})", "Scan Interval is invalid. "},
        {R"({"ScanUsersInterval":10})", nullptr},
        {R"({"ScanUsersInterval":1800})", nullptr},
        {R"({"ScanUsersInterval":1801})", "Scan Interval is invalid. "},
        {R"({"LoggingLevel":"dEbUg"})", nullptr},
        {R"({"LoggingLevel":"ERROR"})", nullptr},
        {R"({"LoggingLevel":"default"})", "Logging Level is invalid. "},
        {R"({"LoggingLevel":""})", "Logging Level is invalid. "},
        {R"({"UserQueryMethodsOrder":""})", nullptr},
        {R"({"UserQueryMethodsOrder":"1"})", nullptr},
        {R"({"UserQueryMethodsOrder":"2"})", nullptr},
        {R"({"UserQueryMethodsOrder":"1,2"})", nullptr},
        {R"({"UserQueryMethodsOrder":"1,1"})", "Client Probing Method is invalid. "},
        {R"({"UserQueryMethodsOrder":"2, 1"})", "Client Probing Method is invalid. "},
        {R"({"PrefixNameType":0})", "Donmain Name Type is invalid. "},
        {R"({"PrefixNameType":1})", nullptr},
        {R"({"PrefixNameType":3})", "Donmain Name Type is invalid. "},
        {R"({"BindIp":"0.0.0.0"})", nullptr},
        {R"({"BindIp":"::1"})", nullptr},
        {R"({"BindIp":"fe80::1"})", nullptr},
        {R"({"BindIp":""})", "Host IP is invalid. "},
        {R"({"BindIp":"10.0.0.256"})", "Host IP is invalid. "},
        {R"({"BindIp":"1::2::3"})", "Host IP is invalid. "},
        {R"({"BindIp":"localhost"})", "Host IP is invalid. "},
        {R"({"CurrentProtocolVersion":-1})", nullptr},  // not checked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        // Each case starts from the same stored settings, so the accepted case can compare against
        // saved_ and the refused case can prove that nothing changed.
        saved_.to(gVeldrakeConfig);
        const Reply reply = update(c.change);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(reply.result);
            EXPECT_EQ(reply.message, "success");
            EXPECT_EQ(reply.output.kind(), JsonValue::kNull);
            // On success the rest of kGoodUpdate is stored too, so the settings differ from the
            // snapshot.
            EXPECT_NE(GeneralSettings::From(gVeldrakeConfig), saved_);
        } else {
            EXPECT_FALSE(reply.result);
            EXPECT_EQ(reply.message, "failed");
            // A refusal answers with an object holding only Message, and execute's message is the
            // generic "failed".
            EXPECT_EQ(Text(reply.output), Text(Json(std::string(R"({"Message":")") + c.refusal + "\"}")));
            EXPECT_EQ(GeneralSettings::From(gVeldrakeConfig), saved_) << "nothing stored";
        }
    }
}

TEST_F(ManagementMethodTest, EveryFailedCheckIsReportedInCheckOrder) {
    // Two failing fields give both refusals joined, Port's first.
    Reply reply = update(R"({"Port":0,"PrefixNameType":3})");
    EXPECT_FALSE(reply.result);
    EXPECT_EQ(Text(reply.output), R"({"Message":"Port number is invalid. Donmain Name Type is invalid. "})");

    // Every checked field fails at once, which pins the whole check order: BindIp, Port, SyncPort,
    // LoggingLevel, ThreadMaxCount, CacheDuration, ScanUsersInterval, UserQueryMethodsOrder,
    // PrefixNameType.
    reply = update(
        R"({"BindIp":"x","Port":0,"SyncPort":0,"LoggingLevel":"x","ThreadMaxCount":0,"CacheDuration":0,)"
        R"("ScanUsersInterval":0,"UserQueryMethodsOrder":"x","PrefixNameType":0})");
    EXPECT_EQ(reply.message, "failed");
    EXPECT_EQ(
        Text(reply.output),
        R"({"Message":"Host IP is invalid. Port number is invalid. SyncPort number is invalid. )"
        R"(Logging Level is invalid. Max Thread Count is invalid. Cache Duration is invalid. )"
        R"(Scan Interval is invalid. Client Probing Method is invalid. Donmain Name Type is invalid. "})");
    // The refusal stores nothing, including the fields in this input that would pass on their own.
    EXPECT_EQ(GeneralSettings::From(gVeldrakeConfig), saved_);
}

// A wrong JSON kind differs from a failed range check. The message is "Type mismatch" and the
// output stays null instead of carrying a Message object.
TEST_F(ManagementMethodTest, AMissingOrMistypedKeyIsATypeMismatchThatChangesNothing) {
    // Kinds are strict: 2258.0 is not an integer port, and "2" is not a number for PrefixNameType.
    const char* const cases[] = {
        R"({"Port":2258.0})",          R"({"BindIp":17})",
        R"({"LoggingLevel":null})",    R"({"SaveUsers":"yes"})",
        R"({"ThreadMaxCount":[100]})", R"({"UserQueryMethodsOrder":{}})",
        R"({"PrefixNameType":"2"})",
    };
    for (const char* change : cases) {
        SCOPED_TRACE(change);
        const Reply reply = update(change);
        EXPECT_FALSE(reply.result);
        EXPECT_EQ(reply.message, "Type mismatch");
        EXPECT_EQ(reply.output.kind(), JsonValue::kNull);
    }
    // Non-object input, an empty object, and an object missing most keys are refused the same way.
    for (const char* input : {"null", "[]", "{}", R"({"BindIp":"10.1.2.3","Port":3000})"}) {
        SCOPED_TRACE(input);
        const Reply reply = call(update_, input);
        EXPECT_FALSE(reply.result);
        EXPECT_EQ(reply.message, "Type mismatch");
    }
    JsonValue withoutPrefix = Json(kGoodUpdate);
    // With PrefixNameType cleared, the otherwise good update must still be a mismatch.
    withoutPrefix["PrefixNameType"].clear();
    JsonValue out;
    EXPECT_FALSE(update_.execute(withoutPrefix, out));
    EXPECT_EQ(update_.getMessage(), "Type mismatch");
    EXPECT_EQ(GeneralSettings::From(gVeldrakeConfig), saved_);
    // A mismatch applies nothing to the host: no job is submitted and cap keeps its starting value
    // of 0.
    EXPECT_TRUE(agent_.host.submissions().empty());
    EXPECT_EQ(agent_.host.cap, 0u);
}

// SaveUsers accepts any number, with 0.5 counting as true and 0 as false, and accepts JSON false.
// This is looser than the integer fields, which refuse 2258.0.
TEST_F(ManagementMethodTest, FlagsReadAnyNonZeroNumberAsTrue) {
    struct Case {
        const char* value;
        bool expected;
    };
    for (const Case& c : {Case{"1", true}, Case{"0.5", true}, Case{"0", false}, Case{"false", false}}) {
        SCOPED_TRACE(c.value);
        ASSERT_TRUE(update(std::string(R"({"SaveUsers":)") + c.value + "}").result);
        EXPECT_EQ(GeneralSettings::From(gVeldrakeConfig).SaveUsers, c.expected);
    }
}

TEST_F(ManagementMethodTest, AnAcceptedUpdateIsStoredAndAppliedEvenWhenConfigXmlCannotBeWritten) {
    // The save is made to fail before the update, so the test can see the update take effect
    // without being saved.
    config_.refuseWrites();
    Reply reply = update(R"({"LoggingLevel":"Debug"})");
    // In effect, but the caller learns that it is not saved, and why.
    EXPECT_FALSE(reply.result);
    EXPECT_EQ(reply.message, "failed");
    const std::string said = reply.output["Message"].asCString();
    const std::string opening = "The change is in effect but could not be saved to config.xml (";
    const std::string closing = "), so it is lost when the agent restarts. ";
    // An rfind from position 0 returning 0 means the message starts with the opening text.
    ASSERT_EQ(said.rfind(opening, 0), 0u) << said;
    ASSERT_GT(said.size(), opening.size() + closing.size()) << "the cause is named";
    EXPECT_EQ(said.substr(said.size() - closing.size()), closing) << said;
    // The cause is the text between opening and closing. The same text must appear in the log's
    // save error, so the caller and the log name one cause.
    const std::string cause = said.substr(opening.size(), said.size() - opening.size() - closing.size());
    EXPECT_TRUE(log_.contains("Could not save config.xml, errMsg(" + cause + ")")) << said;

    // Every field of kGoodUpdate is in the running config, with LoggingLevel overridden to Debug,
    // although the file write failed.
    const GeneralSettings now = GeneralSettings::From(gVeldrakeConfig);
    EXPECT_EQ(now.BindIp, "10.1.2.3");
    EXPECT_EQ(now.Port, 3000);
    EXPECT_EQ(now.SyncPort, 3001);
    EXPECT_EQ(now.CurrentProtocolVersion, 4u);
    EXPECT_EQ(now.LoggingLevel, "Debug");
    EXPECT_EQ(now.ThreadMaxCount, 200u);
    EXPECT_EQ(now.CacheDuration, 3600u);
    EXPECT_TRUE(now.SaveUsers);
    EXPECT_FALSE(now.ScanUsers);
    EXPECT_EQ(now.ScanUsersInterval, 120u);
    EXPECT_EQ(now.UserQueryMethodsOrder, "2,1");
    EXPECT_EQ(now.PrefixNameType, 2u);
    EXPECT_EQ(now.SharedAPIKey, saved_.SharedAPIKey) << "the API key is not changed here";

    // Applying also pushes ThreadMaxCount to the host's cap and the level name to the host's
    // logLevel.
    EXPECT_EQ(agent_.host.cap, 200u);
    EXPECT_EQ(agent_.host.logLevel, "Debug");
    EXPECT_EQ(Utilities::gLogLevel.load(), 8u);
    EXPECT_TRUE(agent_.host.submissions().empty()) << "no follow-up job for the general settings";

    bool warned = false;
    for (const Utilities::LogRecord& record : log_.records()) {
        if (record.getMessage() != "Failed to save config") continue;
        warned = true;
        EXPECT_EQ(record.getLevel(), Utilities::kLogWarning);
        EXPECT_EQ(record.getSourceFile(), "");
        EXPECT_EQ(record.getLine(), 0);
    }
    EXPECT_TRUE(warned);

    // Lowercase "error" is accepted, but with writes still refused the call still reports failure.
    EXPECT_FALSE(update(R"({"LoggingLevel":"error"})").result) << "still not saved";
    EXPECT_EQ(Utilities::gLogLevel.load(), 4u) << "the agent's own verbosity follows the name";
}

// Two threads share one UpdateAgentPropertiesMethod. Each call passes its own RpcCallContext, and
// the message is read from that context, not from the shared method.
TEST_F(ManagementMethodTest, ConcurrentCallsOfOneMethodKeepTheirOwnMessages) {
    JsonValue good = Json(kGoodUpdate);
    // {"Port":1} is not overlaid on kGoodUpdate, so it lacks the other keys and must give "Type
    // mismatch", never the other thread's "success".
    JsonValue bad = Json(R"({"Port":1})");
    std::atomic<int> mixed{0};
    auto run = [&](JsonValue& input, const char* expected) {
        for (int i = 0; i < 200; ++i) {
            JsonValue in = input, out;
            RpcCallContext context;
            update_.execute(in, out, context);
            // Counts every call whose context holds a message other than its own expected result.
            if (context.message != expected) ++mixed;
        }
    };
    std::thread first(run, std::ref(good), "success");
    std::thread second(run, std::ref(bad), "Type mismatch");
    first.join();
    second.join();
    EXPECT_EQ(mixed.load(), 0);
}

TEST_F(ManagementMethodTest, GetAgentPropertiesReturnsEverySettingWithItsKind) {
    GetAgentPropertiesMethod method;
    // -1 is accepted unchecked and stored as an unsigned 32-bit value, so it reads back as
    // 4294967295.
    ASSERT_TRUE(update(R"({"UserQueryMethodsOrder":"","CurrentProtocolVersion":-1})").result);
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        // The key is set directly, since an update never changes it.
        gVeldrakeConfig.SharedAPIKey = "ApiKey7";
    }
    // The input is ignored, so any JSON is acceptable.
    Reply reply = call(method, R"("anything")");
    ASSERT_TRUE(reply.result);
    EXPECT_EQ(reply.message, "success");
    JsonValue ips = reply.output["Ips"];
    // Ips depends on the machine, so it is taken out before the exact comparison and checked on
    // its own below.
    reply.output["Ips"].clear();
    EXPECT_EQ(Text(reply.output),
              R"({"BindIp":"10.1.2.3","CacheDuration":3600,"CurrentProtocolVersion":4294967295,"Ips":null,)"
              R"("LoggingLevel":"Info","Port":3000,"PrefixNameType":2,"SaveUsers":true,"ScanUsers":false,)"
              R"("ScanUsersInterval":120,"SharedAPIKey":"ApiKey7","SyncPort":3001,"ThreadMaxCount":200,)"
              R"("UserQueryMethodsOrder":""})");
    ASSERT_EQ(ips.kind(), JsonValue::kArray);
    // The machine's own addresses decide the list: with any address beside
    // the wildcard and loopback, the IPv4 part leads with those two and
    // names each of them.
    std::set<DualString> found;
    // The test asks the platform for the same IPv4 list the method uses, then drops the wildcard
    // and loopback to see whether any other address exists.
    ASSERT_TRUE(Utilities::Network::GetLocalIPs(Utilities::kFamilyIPv4, found));
    found.erase(DualString("0.0.0.0"));
    found.erase(DualString("127.0.0.1"));
    const std::string listed = Text(ips);
    if (found.empty()) {
        EXPECT_EQ(listed.find(R"("0.0.0.0")"), std::string::npos) << listed;
    } else {
        // With other addresses present, the list holds at least all of them plus the two leading
        // entries.
        ASSERT_GE(ips.size(), found.size() + 2) << listed;
        EXPECT_STREQ(ips[size_t{0}].asCString(), "0.0.0.0") << listed;
        EXPECT_STREQ(ips[size_t{1}].asCString(), "127.0.0.1") << listed;
        for (const DualString& ip : found)
            EXPECT_NE(listed.find("\"" + ip.str() + "\""), std::string::npos) << ip.str() << " " << listed;
    }
}

// An API key typed into config.xml admits the command-line client through
// saves and restarts. One of the stored form (Base64 of whole 8-byte blocks)
// that does not decipher is used as typed and written back byte for byte,
// since it may be another installation's stored key; one that cannot be
// cipher output is stored enciphered. An update never changes the key,
// whatever SharedAPIKey it carries; a new key typed into the file replaces
// the kept one and is stored enciphered.
TEST_F(ManagementMethodTest, ATypedApiKeyIsAcceptedAndKeptThroughSavesAndRestarts) {
    const std::uint8_t otherKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    // For each kept row, the typed text must appear verbatim in config.xml after every save. For
    // the row that is not kept, the text must not appear anywhere in the file.
    const struct {
        std::string typed;
        bool kept;  // written back byte for byte
    } cases[] = {
        {"9f86d081884c7d659a2feaa0c55ad015", true},  // openssl rand -hex 16
        {"Zq3x9LmN2pR7tV5wY8bC1dF4gH6jK0sA", true},
        {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", true},
        {"q83vEjRWeJq9PQ+/aB1cdw==", true},
        {"TypedByHand9", false},
        {Utilities::Cipher::EncryptWithKey("OtherKey9", otherKey).str(), true},
    };
    ForwardTamrixMethod tunnel;
    GetAgentPropertiesMethod get;
    // Wraps a GetSSOVersion request carrying the key in Base64 as APIInput. ForwardTamrixMethod
    // answers "success" for an admitted key and "Invalid API key" otherwise.
    auto tunnelled = [&](const std::string& key) {
        const std::string inner = R"({"MethodName":"GetSSOVersion","SharedAPIKey":")" + key + "\"}";
        return call(tunnel, "{\"APIInput\":\"" + Base64Of(inner) + "\"}").message;
    };
    auto file = [&] { return ReadFileBytes(config_.path()); };
    auto holds = [&](const std::string& key) { return file().find("SharedAPIKey=\"" + key + "\"") != std::string::npos; };
    auto restart = [&] { ASSERT_TRUE(gVeldrakeConfig.loadFromFile(config_.path())); };
    // The administrator stops the agent and types a key into the file it wrote.
    auto type = [&](const std::string& key) {
        std::string text = file();
        // 14 is the length of SharedAPIKey=" . If the attribute is absent, npos plus 14 wraps to
        // 13, so the assertion below fails instead of writing at a wrong offset.
        const size_t at = text.find("SharedAPIKey=\"") + 14;
        ASSERT_GT(at, 14u);
        // Replaces everything up to the closing quote, whatever the old value's length.
        text.replace(at, text.find('"', at) - at, key);
        WriteFileBytes(config_.path(), text);
        // Reloads from the edited file, as a restarted agent would.
        restart();
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.typed);
        // Saving first makes the file hold the current config, including a SharedAPIKey attribute
        // for type to edit.
        ASSERT_TRUE(gVeldrakeConfig.save(DualString()));
        type(row.typed);
        EXPECT_EQ(tunnelled(row.typed), "success");
        // A near miss with one extra character must be refused, so the check compares the whole
        // key.
        EXPECT_EQ(tunnelled(row.typed + "x"), "Invalid API key");
        Reply shown = call(get, "null");
        const std::string key = shown.output["SharedAPIKey"].asCString();
        // GetAgentProperties shows the key as typed, not in its stored form.
        EXPECT_EQ(key, row.typed);

        // Updates with the key shown, another key, or none: the key stays,
        // and so do the typed bytes.
        for (const std::string& change : {"{\"SharedAPIKey\":\"" + key + "\",\"CacheDuration\":1800}",
                                         std::string(R"({"SharedAPIKey":"NewKey-7","CacheDuration":1900})"),
                                         std::string(R"({"CacheDuration":2000})")}) {
            SCOPED_TRACE(change);
            ASSERT_TRUE(update(change).result);
            // After each save the typed bytes are present exactly when the row is kept.
            EXPECT_EQ(holds(row.typed), row.kept);
            EXPECT_EQ(file().find(row.typed) == std::string::npos, !row.kept) << "otherwise stored enciphered";
            EXPECT_EQ(tunnelled(row.typed), "success");
            EXPECT_EQ(tunnelled("NewKey-7"), "Invalid API key");
            restart();
            EXPECT_EQ(tunnelled(row.typed), "success");
            EXPECT_EQ(tunnelled("NewKey-7"), "Invalid API key");
        }

        // A new key typed into the file: it alone admits, and the next save
        // stores it enciphered.
        type("NewKey-7");
        EXPECT_EQ(tunnelled("NewKey-7"), "success");
        EXPECT_EQ(tunnelled(row.typed), "Invalid API key");
        ASSERT_TRUE(update(R"({"CacheDuration":2100})").result);
        // After the next save neither the old key nor the new one appears in plain text.
        EXPECT_EQ(file().find(row.typed), std::string::npos);
        EXPECT_EQ(file().find("NewKey-7"), std::string::npos);
        restart();
        EXPECT_EQ(tunnelled("NewKey-7"), "success");
        EXPECT_EQ(tunnelled(row.typed), "Invalid API key");
    }
    // Whatever an update carries as SharedAPIKey, the key stays.
    for (const char* ignored : {R"({"SharedAPIKey":""})", R"({"SharedAPIKey":5})", R"({"SharedAPIKey":"a\tb"})",
                                R"({"SharedAPIKey":"Another-8"})"}) {
        SCOPED_TRACE(ignored);
        ASSERT_TRUE(update(ignored).result);
        EXPECT_EQ(tunnelled("NewKey-7"), "success");
        restart();
        EXPECT_EQ(tunnelled("NewKey-7"), "success");
    }
}

// Nothing is appended unless an address other than the wildcard and loopback exists. Otherwise
// those two lead, followed by the other addresses in the set's order.
TEST(BindableAddresses, WildcardAndLoopbackLeadOnlyWhenOtherAddressesExist) {
    struct Case {
        std::set<DualString> found;
        const char* expected;
    };
    const Case cases[] = {
        {{}, "[]"},
        {{"127.0.0.1"}, "[]"},
        {{"0.0.0.0", "127.0.0.1"}, "[]"},
        {{"9.1.1.1", "127.0.0.1", "192.168.1.2", "10.0.0.5"},
         R"(["0.0.0.0","127.0.0.1","10.0.0.5","192.168.1.2","9.1.1.1"])"},
    };
    for (const Case& c : cases) {
        JsonValue ips;
        ips.makeArray();
        AppendBindableAddresses(ips, c.found, "0.0.0.0", "127.0.0.1");
        EXPECT_EQ(Text(ips), c.expected);
    }
    JsonValue ips;
    ips.makeArray();
    // The IPv4 call adds nothing, so the IPv6 wildcard lands at index 0.
    AppendBindableAddresses(ips, {"127.0.0.1"}, "0.0.0.0", "127.0.0.1");
    AppendBindableAddresses(ips, {"::1", "fe80::1"}, "::", "::1");
    EXPECT_EQ(Text(ips), R"(["::","::1","fe80::1"])") << "IPv6 starts at index 0 without IPv4";
}

TEST_F(ManagementMethodTest, AConfigurationChangeIsSavedThenFollowedByItsJobOnTheRightQueue) {
    // With writes refused, each ApplyConfigChange reports false but still submits its job.
    config_.refuseWrites();
    EXPECT_FALSE(ApplyConfigChange<DCConfigChangedJob>()) << "the refused write is told";
    EXPECT_FALSE(ApplyConfigChange<ApplianceConfigChangedJob>());
    const auto submitted = agent_.host.submissions();
    ASSERT_EQ(submitted.size(), 2u);
    // The DC change goes to the blocking queue and the appliance change to the ordinary one. Each
    // job gets a distinct id and the agent's plugin.
    EXPECT_EQ(submitted[0].queue, "addBlockingJob");
    EXPECT_NE(dynamic_cast<DCConfigChangedJob*>(submitted[0].job), nullptr);
    EXPECT_EQ(submitted[1].queue, "addJob");
    EXPECT_NE(dynamic_cast<ApplianceConfigChangedJob*>(submitted[1].job), nullptr);
    EXPECT_NE(submitted[0].job->id, submitted[1].job->id) << "fresh job ids";
    EXPECT_EQ(submitted[0].job->plugin, &agent_.plugin);
    const auto messages = log_.messages();
    // One save warning is logged for each of the two calls.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Failed to save config"), 2);
}

// Answered with the cause, as every failed save is: config.xml's own, or
// installation.conf's when the secrets cannot be enciphered.
TEST_F(ManagementMethodTest, SaveAgentConfigFailsWithTheCauseWhenConfigXmlCannotBeWritten) {
    // Replacing installation.conf with a folder makes loading it fail. The expected cause wraps
    // that failure together with the path.
    const std::string installationConf = root_ / "Quillmark/installation.conf";
    const struct {
        const char* what;
        std::function<void()> block;
        std::string cause;
    } cases[] = {
        {"config.xml a folder", [this] { config_.refuseWrites(); }, "Access is denied."},
        {"installation.conf a folder",
         [&] {
             std::filesystem::remove(installationConf);
             std::filesystem::create_directories(installationConf + "/inside");
         },
         "could not load installation.conf, path(" + installationConf + "), message(Access is denied.)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file's bytes are kept so they can be written back after the case, letting the next
        // case start from a readable installation.conf.
        const std::string before = ReadFileBytes(installationConf);
        c.block();
        // Clearing the log here makes the contains checks below see only this case's records.
        log_.clear();
        SaveAgentConfigMethod method;
        const Reply reply = call(method, "null");
        EXPECT_FALSE(reply.result);
        EXPECT_EQ(reply.message, "failed");
        EXPECT_EQ(Text(reply.output),
                  R"({"Message":"The running configuration could not be saved to config.xml ()" + c.cause +
                      R"(), so it is lost when the agent restarts. "})");
        EXPECT_TRUE(log_.contains("Failed to save agent config"));
        EXPECT_TRUE(log_.contains("Could not save config.xml, errMsg(" + c.cause + ")"));
        // remove_all handles config.xml or installation.conf whether it is now a file or a folder.
        // Then installation.conf gets its earlier bytes back.
        std::filesystem::remove_all(config_.path());
        std::filesystem::remove_all(installationConf);
        WriteFileBytes(installationConf, before);
    }
}

}  // namespace
