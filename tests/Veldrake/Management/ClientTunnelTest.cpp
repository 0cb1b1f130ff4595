// The version, platform and feedback methods, the command-line client's
// tunnel, and the jobs that post to the maker's web service.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "../../Utilities/Base64Text.h"
#include "../../Utilities/CapturedLog.h"
#include "../../Utilities/LoopbackSockets.h"
#include "../../Utilities/TempFolder.h"
#include "../../Utilities/TlsTestServer.h"
#include "../JsonText.h"
#include "../RecordingHost.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/Base64.h"
#include "Utilities/FormEncoding.h"
#include "Utilities/ProductInfo.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/ClientTunnelMethod.h"
#include "Veldrake/Management/ManagementMethodTable.h"
#include "Veldrake/Management/MethodSupport.h"
#include "Veldrake/Management/PostingJobs.h"
#include "Veldrake/Management/ProductMethods.h"

using Utilities::DualString;
using Utilities::JsonValue;

namespace {

// The agent on a recording host with its log captured. config.xml cannot be
// written: the data root holds a file where the data folder would go, so the
// installation key never exists and nothing is written beside the test.
class ClientTunnelTest : public testing::Test {
protected:
    // Points the app-data variable at the temp folder and swaps the global log for the captured
    // channel, keeping the old one for the destructor. The shared config fields are saved and then
    // set: the known key, no appliances, installation info not yet sent. The plugin's start time
    // is fixed so that the tunnel's ping case can expect that exact number.
    ClientTunnelTest()
        : env_("QUILLMARK_APPDATA", root_.path()), previousLog_(gAgentLog.exchange(log_.channel())) {
        // Only the presence of a plain file at this path matters; its contents are never read.
        WriteFileBytes(root_ / "Quillmark", "not a folder");
        // The lock covers both the saving and the overwriting of the shared fields, so the config
        // never sits half set while it is held.
        Utilities::SyncLock lock(gVeldrakeConfig);
        savedKey_ = gVeldrakeConfig.SharedAPIKey;
        savedAppliances_ = gVeldrakeConfig.Appliances;
        savedSent_ = gVeldrakeConfig.InstallationInfoSent;
        savedLogonUser_ = gVeldrakeConfig.ServiceLogonUserName;
        gVeldrakeConfig.SharedAPIKey = kKey;
        gVeldrakeConfig.Appliances.clear();
        gVeldrakeConfig.InstallationInfoSent = false;
        // VeldrakeSyncPing answers with this value, which is why a tunnel case expects
        // "1700000123" as its decoded output.
        agent_.plugin.startTime = 1700000123;
    }
    // The log is put back first, then every saved field under the config lock. That includes the
    // logon user name, which the constructor leaves as it was.
    ~ClientTunnelTest() override {
        gAgentLog = previousLog_;
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.SharedAPIKey = savedKey_;
        gVeldrakeConfig.Appliances = savedAppliances_;
        gVeldrakeConfig.InstallationInfoSent = savedSent_;
        gVeldrakeConfig.ServiceLogonUserName = savedLogonUser_;
    }

    // Holds the boolean from execute, the method's message as read after that call, and the output
    // value.
    struct Reply {
        bool result;
        std::string message;
        JsonValue output;
    };
    // The message is read right after execute, so it is the one this call set.
    static Reply Call(RpcMethod& method, JsonValue input) {
        JsonValue output;
        const bool result = method.execute(input, output);
        return {result, method.getMessage().str(), output};
    }

    // The only key the tunnel accepts. The tunnel cases show that the comparison is case-sensitive
    // and that a prefix, an extension or an empty key is refused.
    static constexpr const char* kKey = "S3cret-Key";

    // Members are initialized in declaration order. root_ must come before env_, and log_ before
    // previousLog_, because those initializers read them.
    TempFolder root_;
    ScopedEnv env_;
    CapturedLog log_;
    Utilities::Log* previousLog_;
    // Its host keeps each submitted job with its queue name, job name and delay, so the tests can
    // inspect what a method queued.
    AgentOnRecordingHost agent_;
    DualString savedKey_, savedLogonUser_;
    std::vector<ApplianceInfo> savedAppliances_;
    bool savedSent_ = false;
};

// Version and platform answers come straight back. Feedback is refused with "Type mismatch" when a
// field is missing, has the wrong type or the input is null. An accepted feedback is queued as a
// job with no delay rather than sent at once.
TEST_F(ClientTunnelTest, VersionPlatformAndFeedbackAnswers) {
    DualString version;
    ASSERT_TRUE(Utilities::ProductInfo::GetProductVersion(version));
    GetSSOVersionMethod getVersion;
    Reply reply = Call(getVersion, JsonValue());
    EXPECT_TRUE(reply.result);
    EXPECT_EQ(reply.message, "success");
    EXPECT_EQ(Text(reply.output), "{\"Version\":\"" + version.str() + "\"}");

    IsLinuxMethod isLinux;
    // The input is ignored: even [1] is accepted, and the answer is always false here.
    reply = Call(isLinux, Json("[1]"));
    EXPECT_TRUE(reply.result);
    EXPECT_EQ(Text(reply.output), R"({"Result":false})");

    SendFeedbackMethod feedback;
    // Refused in turn: Name missing, Name given as a number, and null in place of an object.
    for (const char* input : {R"({"Subject":"s","Email":"e","Comment":"c"})",
                              R"({"Subject":"s","Email":"e","Name":7,"Comment":"c"})", "null"}) {
        SCOPED_TRACE(input);
        reply = Call(feedback, Json(input));
        EXPECT_FALSE(reply.result);
        EXPECT_EQ(reply.message, "Type mismatch");
    }
    EXPECT_TRUE(agent_.host.submissions().empty()) << "nothing queued for a refused input";

    // An empty Comment is still accepted; only presence and string type are checked.
    reply = Call(feedback, Json(R"({"Subject":"Hi","Email":"a@b.invalid","Name":"Ann","Comment":""})"));
    EXPECT_TRUE(reply.result);
    EXPECT_EQ(Text(reply.output), R"({"Result":"Success"})");
    const auto queued = agent_.host.submissions();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].queue, "addDelayJob");
    EXPECT_EQ(queued[0].name, "FeedbackSendingJob");
    EXPECT_EQ(queued[0].delay, 0u);
    // The submission holds the job object itself, so the cast both checks its type and gives
    // access to the four texts it carries.
    auto* job = dynamic_cast<FeedbackSendingJob*>(queued[0].job);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->Subject.str(), "Hi");
    EXPECT_EQ(job->Email.str(), "a@b.invalid");
    EXPECT_EQ(job->Name.str(), "Ann");
    EXPECT_EQ(job->Comment.str(), "");
}

// The tunnel takes Base64 of a JSON envelope, checks the key and the method name, runs the named
// method, and returns that method's output as Base64 in APIOutput. Every failure leaves the output
// null.
TEST_F(ClientTunnelTest, TheTunnelChecksKeyAndNameAndRunsTheInnerMethod) {
    DualString version;
    Utilities::ProductInfo::GetProductVersion(version);
    // AddStaticUser may be present in the method table with no create function. In that case the
    // cases that need static users are skipped rather than failed.
    const bool staticUsersBuilt = [] {
        for (std::size_t i = 0; i < kManagementMethodCount; ++i) {
            if (std::string(kManagementMethods[i].name) == "AddStaticUser")
                return kManagementMethods[i].create != nullptr;
        }
        return false;
    }();

    struct Case {
        std::string apiInput;  // Base64 of this text unless raw
        bool raw;
        bool result;
        std::string message;
        std::string apiOutput;  // decoded; "-" for no APIOutput
        bool needsStaticUsers;
    };
    const std::string key = kKey;
    // Builds an envelope with the key, the name and the inner input. The extra Stub field shows
    // that unknown keys do not stop a call.
    auto inner = [](const std::string& k, const std::string& name, const std::string& input) {
        return "{\"MethodInput\":" + input + ",\"MethodName\":\"" + name + "\",\"SharedAPIKey\":\"" + k +
               "\",\"Stub\":12}";
    };
    // Names match exactly, so "getssoversion" is unsupported. GetUserList and the tunnel itself
    // are also refused. A missing MethodInput still runs GetSSOVersion. When the inner method
    // fails, as AddStaticUser does without a UserName, its message and its null output are passed
    // through.
    const std::vector<Case> cases = {
        {inner(key, "GetSSOVersion", "{}"), false, true, "success", "{\"Version\":\"" + version.str() + "\"}",
         false},
        {inner(key, "VeldrakeSyncPing", "{}"), false, true, "success", "1700000123", false},
        {R"({"MethodName":"GetSSOVersion","SharedAPIKey":"S3cret-Key"})", false, true, "success",
         "{\"Version\":\"" + version.str() + "\"}", false},
        {inner("s3cret-key", "GetSSOVersion", "{}"), false, false, "Invalid API key", "-", false},
        {inner("S3cret", "GetSSOVersion", "{}"), false, false, "Invalid API key", "-", false},
        {inner(key + "x", "GetSSOVersion", "{}"), false, false, "Invalid API key", "-", false},
        {inner("", "GetSSOVersion", "{}"), false, false, "Invalid API key", "-", false},
        {inner(key, "getssoversion", "{}"), false, false, "Unsupported API", "-", false},
        {inner(key, "GetUserList", "{}"), false, false, "Unsupported API", "-", false},
        {inner(key, "ForwardTamrix", "{}"), false, false, "Unsupported API", "-", false},
        {"%%%", true, false, "Type mismatch", "-", false},
        {"", true, false, "Type mismatch", "-", false},
        {"[1,2]", false, false, "Type mismatch", "-", false},
        {R"({"MethodName":"GetSSOVersion","SharedAPIKey":5})", false, false, "Type mismatch", "-", false},
        {R"({"MethodName":7,"SharedAPIKey":"S3cret-Key"})", false, false, "Type mismatch", "-", false},
        {inner(key, "AddStaticUser", R"({"Ip":"10.0.0.5"})"), false, false, "Type mismatch", "null", true},
        {inner(key, "RemoveUsers", "[]"), false, true, "success", "null", true},
    };
    ForwardTamrixMethod tunnel;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.apiInput);
        // Skipped rather than failed, so a build without static users still runs the other cases.
        if (c.needsStaticUsers && !staticUsersBuilt) continue;
        JsonValue input;
        // Raw cases reach the tunnel as written, so text that is not Base64 and an empty string
        // are tested as they are.
        input["APIInput"] = c.raw ? c.apiInput : Base64Of(c.apiInput);
        const Reply reply = Call(tunnel, input);
        EXPECT_EQ(reply.result, c.result);
        EXPECT_EQ(reply.message, c.message);
        // Each case that expects no APIOutput is a refusal, and a refusal leaves the output null.
        if (c.apiOutput == "-") {
            EXPECT_EQ(Text(reply.output), c.result ? "" : "null");
        } else {
            JsonValue output = reply.output;
            // The decoded APIOutput must equal the inner method's output text, and no other key
            // may appear beside it.
            EXPECT_EQ(Decoded(output["APIOutput"].asCString()), c.apiOutput);
            EXPECT_EQ(output.keys(), std::vector<std::string>{"APIOutput"});
        }
    }
    // APIInput must be a string: a number is refused before any decoding.
    JsonValue notText;
    notText["APIInput"] = 5;
    EXPECT_EQ(Call(tunnel, notText).message, "Type mismatch");

    // A call runs where its inner method's calls run: the static-user ones
    // take their turn for static.csv, the rest answer at once, as does a
    // call with a wrong key, whatever it names; an envelope larger than any
    // client's is not looked into and takes its turn.
    const struct {
        // kindOf classifies a call without executing it.
        std::string apiInput;
        RpcCallKind kind;
    } kinds[] = {
        {Base64Of(inner(key, "AddStaticUser", R"({"Ip":"10.0.0.5","UserName":"CORP\\a"})")), RpcCallKind::kTurn},
        {Base64Of(inner(key, "RemoveUsers", "[]")), RpcCallKind::kTurn},
        {Base64Of(inner("wrong", "RemoveUsers", "[]")), RpcCallKind::kQuick},
        {Base64Of(inner(key + "x", "AddStaticUser", R"({"Ip":"10.0.0.5","UserName":"CORP\\a"})")),
         RpcCallKind::kQuick},
        {Base64Of(R"({"MethodName":"AddStaticUser","MethodInput":{}})"), RpcCallKind::kQuick},
        {Base64Of(inner(key, "GetSSOVersion", "{}")), RpcCallKind::kQuick},
        {Base64Of(inner(key, "VeldrakeSyncPing", "{}")), RpcCallKind::kQuick},
        {Base64Of(inner(key, "GetUserList", "{}")), RpcCallKind::kQuick},
        {"%%%", RpcCallKind::kQuick},
        {std::string(70000, 'e'), RpcCallKind::kTurn},
    };
    // The key is checked first: a wrong key, or an envelope with no key, answers at once even when
    // it names a static-user method.
    for (const auto& c : kinds) {
        // The trace is cut to 80 characters because one input is 70000 characters long.
        SCOPED_TRACE(c.apiInput.substr(0, 80));
        JsonValue input;
        input["APIInput"] = c.apiInput;
        EXPECT_EQ(tunnel.kindOf(input), c.kind);
    }
    JsonValue none;
    // A call with no APIInput at all is classified as quick.
    EXPECT_EQ(tunnel.kindOf(none), RpcCallKind::kQuick);
}

// Keys must match in full length and byte for byte. The string "ab\0" has three bytes and "ab" has
// two, so they differ; a comparison that stopped at the NUL would call them equal. Two empty keys
// do compare equal.
TEST(ClientTunnelKeyTest, KeysCompareWholeAndExact) {
    EXPECT_TRUE(SameKey("", ""));
    EXPECT_TRUE(SameKey("abc", "abc"));
    for (const auto& [given, expected] :
         std::vector<std::pair<std::string, std::string>>{{"abc", ""},
                                                          {"", "abc"},
                                                          {"ab", "abc"},
                                                          {"abcd", "abc"},
                                                          {"abC", "abc"},
                                                          {std::string("ab\0", 3), "ab"}})
        EXPECT_FALSE(SameKey(given, expected)) << given << " / " << expected;
}

// RemoveSecretAttributes cuts the Passwd, SharedKey and SharedAPIKey attributes with their values
// and leaves the blanks around them. A name only has to end in the secret name: ServiceLogonPasswd
// leaves "ServiceLogon". A name that merely starts with one, like PasswdHint, stays, as does a
// name with no "=" after it.
TEST(FeedbackFormTest, SecretsAreCutAndTheFormIsEncodedInOrder) {
    struct Case {
        std::string config;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // As the agent writes it: the Part's text.
        {R"(<Veldrake ServiceLogonUserName="CORP\svc" ServiceLogonPasswd="c2VjcmV0" SharedAPIKey="a2V5" Port="2258">)",
         R"(<Veldrake ServiceLogonUserName="CORP\svc" ServiceLogon  Port="2258">)"},
        {R"(<Appliance Ip="10.0.0.1" SharedKey="QUJD" Index="1"/><DC Passwd="eA==" UserName="u"/>)",
         R"(<Appliance Ip="10.0.0.1"  Index="1"/><DC  UserName="u"/>)"},
        // Hand-edited: blanks around "=", single quotes, a quote of the other kind inside.
        {R"(<DC Passwd = 'se"cret' UserName='u'/>)", R"(<DC  UserName='u'/>)"},
        {"<DC Passwd=\t\"x\"/>", "<DC />"},
        // A value never closed loses the rest of the text.
        {R"(<DC UserName="u" Passwd="open)", R"(<DC UserName="u" )"},
        // Cutting that joins a new name is repeated.
        {R"(<DC PassPasswd="x"wd="y" A="1"/>)", R"(<DC  A="1"/>)"},
        // Other attributes stay, also those that only start like a secret.
        {R"(<X PasswdHint="h" SharedKeyCount="2" Passwd/>)",
         R"(<X PasswdHint="h" SharedKeyCount="2" Passwd/>)"},
    };
    // The "PassPasswd" case works like this: cutting Passwd="x" leaves Pass followed by wd="y",
    // which spells Passwd="y" again, and that is cut on the next pass.
    for (const Case& c : cases) EXPECT_EQ(RemoveSecretAttributes(c.config), c.expected) << c.config;

    // Fields are written in a fixed order: ExtAppName, Subject, Comment, FromEmailID, Username,
    // although the arguments come as subject, comment, email, name. A space becomes "+". The
    // characters "&", "=", "+", "@", CR, LF, each UTF-8 byte and "~" are percent-encoded. Only
    // letters, digits and "*-._" are kept as they are.
    EXPECT_EQ(FeedbackFormBody("Hi there", "a&b=c\r\n\xC3\xBC", "x+y@z.invalid", "Ann*-._~"),
              "ExtAppName=KTB&Subject=Hi+there&Comment=a%26b%3Dc%0D%0A%C3%BC&FromEmailID=x%2By%40z.invalid&"
              "Username=Ann*-._%7E");
    // Each code maps to a name ("1" to NetAPI, "2" to WMI), and the names are joined by "/" in the
    // order given. Empty input or any unknown code gives Unknown.
    for (const auto& [order, text] : std::vector<std::pair<std::string, std::string>>{{"1", "NetAPI"},
                                                                                      {"2", "WMI"},
                                                                                      {"1,2", "NetAPI/WMI"},
                                                                                      {"2,1", "WMI/NetAPI"},
                                                                                      {"", "Unknown"},
                                                                                      {"3", "Unknown"}})
        EXPECT_EQ(QueryMethodsText(order), text);
}

// Adds a test PKI shared by the whole suite, a CA-file variable pointing at it, and no proxy, so
// that the posting jobs reach a local TLS server.
class PostingJobTest : public ClientTunnelTest {
protected:
    static void SetUpTestSuite() {
        // With SIGPIPE ignored, writing to a socket the peer has closed returns an error instead
        // of ending the test process.
        std::signal(SIGPIPE, SIG_IGN);
        // Built once per suite. The fixture constructor reads pki_, so SetUpTestSuite has to run
        // before any test of this class is constructed.
        pki_ = new TestTls::Pki();
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    PostingJobTest() : ca_("QUILLMARK_CA_FILE", pki_->caFile()) {
        // A proxy taken from the environment would send the connection somewhere other than the
        // local server.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    }
    // Runs the job's body and its ending as a blocking thread would.
    static bool RunJob(PluginBlockingJob& job) {
        // runImplAfter gets doWork's result, the same order a blocking thread would use. The
        // return value is doWork's.
        const bool result = job.doWork();
        job.runImplAfter(result);
        return result;
    }
    static std::string Body(const std::string& request) {
        // The body starts after the first empty line. If the headers never end, the body is empty.
        const size_t at = request.find("\r\n\r\n");
        return at == std::string::npos ? "" : request.substr(at + 4);
    }

    static TestTls::Pki* pki_;
    ScopedEnv ca_;
};

TestTls::Pki* PostingJobTest::pki_ = nullptr;

// The first run fails for lack of an appliance, the second for lack of a serial number. Only the
// third posts. After that, the sent flag turns later runs into quiet successes.
TEST_F(PostingJobTest, InstallationInformationWaitsForTheSerialThenPostsOnce) {
    // The constructor cleared the appliances, so this run finds none.
    InstallationInfoSendingJob first(&agent_.plugin, 1, 60);
    EXPECT_FALSE(RunJob(first));
    ApplianceInfo appliance;
    appliance.Ip = "10.0.0.1";
    appliance.SharedKey = "0123";
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.Appliances.push_back(appliance);
        // "2,1" is expected to appear in the posted Comment as "WMI/NetAPI".
        gVeldrakeConfig.UserQueryMethodsOrder = "2,1";
    }
    InstallationInfoSendingJob second(&agent_.plugin, 2, 900);
    EXPECT_FALSE(RunJob(second));
    EXPECT_TRUE(log_.contains("No appliance found and will retry 15 minutes later"));
    EXPECT_TRUE(log_.contains("No serial number set and will retry 15 minutes later"));
    // Both retries wait 900, matching the "15 minutes" in the log, even though the first job was
    // built with 60.
    const auto retries = agent_.host.submissions();
    ASSERT_EQ(retries.size(), 2u);
    for (const auto& retry : retries) {
        EXPECT_EQ(retry.queue + " " + retry.name, "addDelayJob InstallationInfoSendingJob");
        EXPECT_EQ(retry.delay, 900u);
    }

    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.Appliances[0].SerialNumber = "SN-42";
    }
    // The route variable sends connections for the feedback host's port 443 to this local server,
    // which answers 200.
    TestTls::TlsServer server(pki_->server.get(), pki_->serverKey.get(), TestTls::Reply::k200);
    ScopedEnv route("QUILLMARK_CONNECT_TO",
                    std::string(kFeedbackServer) + ":443:127.0.0.1:" + std::to_string(server.port()));
    InstallationInfoSendingJob third(&agent_.plugin, 3, 900);
    EXPECT_TRUE(RunJob(third));
    const std::string request = server.request();
    // rfind with start position 0 only matches at the very beginning, so this checks that the
    // request line comes first.
    EXPECT_EQ(request.rfind("POST /feedback/feedback.aspx HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("User-Agent: Sending Installation Info\r\n"), std::string::npos) << request;
    const std::string body = Body(request);
    EXPECT_EQ(body.rfind("ExtAppName=KTB&Subject=", 0), 0u) << body;
    EXPECT_EQ(TestTls::FormField(body, "Subject"), "Quillmark Harrowgate Installation Information.");
    EXPECT_EQ(TestTls::FormField(body, "FromEmailID"), kRegistrationMailbox);
    EXPECT_EQ(TestTls::FormField(body, "Username"), kRegistrationMailbox);
    DualString version, os, architecture;
    Utilities::ProductInfo::GetProductVersion(version);
    Utilities::ProductInfo::GetOSName(os);
    Utilities::ProductInfo::GetArchitecture(architecture);
    // The Comment consists of lines joined by CRLF: serial number, version, the query-source text,
    // OS name and OS architecture.
    EXPECT_EQ(TestTls::FormField(body, "Comment"),
              "Installed Quillmark Harrowgate.\r\nSerial Number:SN-42\r\nVersion Number:" + version.str() +
                  "\r\nQuerySource Selected:WMI/NetAPI\r\nOperating System:" + os.str() +
                  "\r\nOperating System Architecture:" + architecture.str());
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        EXPECT_TRUE(gVeldrakeConfig.InstallationInfoSent);
    }
    // The count is still the two earlier retries, so a successful post queues nothing.
    EXPECT_EQ(agent_.host.submissions().size(), 2u) << "no retry after the post";

    // Once sent, later runs post nothing and log nothing.
    const size_t records = log_.messages().size();
    // Once InstallationInfoSent is set, the job reports success without logging anything.
    InstallationInfoSendingJob fourth(&agent_.plugin, 4, 60);
    EXPECT_TRUE(RunJob(fourth));
    EXPECT_EQ(log_.messages().size(), records);
}

// A free port with nothing listening makes the connection fail, so the job has to queue its own
// retry.
TEST_F(PostingJobTest, AFailedFeedbackIsRetriedWithTheSameTexts) {
    // Nothing listens where the web service is routed.
    ScopedEnv route("QUILLMARK_CONNECT_TO", std::string(kFeedbackServer) + ":443:127.0.0.1:" +
                                                std::to_string(TestSupport::FreePort(SOCK_STREAM)));
    // The constructor takes subject, email, name and comment in that order, after the plugin, an
    // id and a delay.
    FeedbackSendingJob job(&agent_.plugin, 1, 0, "S", "e@x.invalid", "N", "a&b");
    EXPECT_FALSE(RunJob(job));
    const auto queued = agent_.host.submissions();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].queue + " " + queued[0].name, "addDelayJob FeedbackSendingJob");
    EXPECT_EQ(queued[0].delay, 900u);
    auto* retry = dynamic_cast<FeedbackSendingJob*>(queued[0].job);
    ASSERT_NE(retry, nullptr);
    // The retry carries the raw texts, so "a&b" is not re-encoded when it is queued again.
    EXPECT_EQ(retry->Subject.str() + "|" + retry->Email.str() + "|" + retry->Name.str() + "|" +
                  retry->Comment.str(),
              "S|e@x.invalid|N|a&b");
}

}  // namespace
