// The client tunnel and the feedback post of the agent under the real host,
// over loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "../Utilities/Base64Text.h"
#include "../Utilities/TlsTestServer.h"
#include "AgentInstallation.h"
#include "Utilities/Base64.h"

using namespace SystemTest;

namespace {

// The text of a string member in a reply frame ("" when absent).
std::string Member(const std::string& frame, const std::string& name) {
    // The key ends in an opening quote, so only string-valued members match; "MethodOutput":123
    // would not be found and yields "".
    const std::string key = "\"" + name + "\":\"";
    const size_t at = frame.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return frame.substr(start, frame.find('"', start) - start);
}

class ClientTunnelSystemTest : public AgentTest {
protected:
    // Three distinct secret values, so the feedback test can search the request and every log for
    // each one separately.
    static constexpr const char* kApiKey = "ApiKey-7781";
    static constexpr const char* kLogonPassword = "LogonPw-5529";
    static constexpr const char* kApplianceKey = "ABCDEF1234";

    void writeSecretConfig() {
        // Puts all three secrets into the configuration: the logon password, the shared API key
        // (written with single quotes and spaces around '='), and the appliance's shared key.
        writeConfig(
            std::string("LoggingLevel=\"debug\" ServiceLogonUserName=\"CORP\\svc\" ServiceLogonPasswd=\"") +
                kLogonPassword + "\" SharedAPIKey = '" + kApiKey + "'",
            std::string("<Appliances><Appliance Ip=\"127.0.0.1\" Port=\"9\" SharedKey=\"") + kApplianceKey +
                "\"/></Appliances>");
    }
    // Waits for the server on that port to listen, then makes one call.
    std::string call(std::uint16_t port, const std::string& method, const std::string& input) {
        return CallOnceListening(port, "{\"Stub\":3,\"MethodName\":\"" + method + "\",\"MethodInput\":" + input + "}");
    }
};

TEST_F(ClientTunnelSystemTest, TheTunnelPingsAsTheSyncServerDoes) {
    writeSecretConfig();
    const int pid = startAgent();
    // A direct ping on the sync port gives the reference answer that the tunneled ping must match.
    const std::string direct = call(syncPort_, "VeldrakeSyncPing", "{}");
    const size_t at = direct.find("\"MethodOutput\":");
    ASSERT_NE(at, std::string::npos) << direct;
    // This takes the text between "MethodOutput": (15 characters) and the next comma. For example,
    // {"MethodOutput":1700000123,...} yields "1700000123", so the value must not be the last
    // member.
    const std::string startTime = direct.substr(at + 15, direct.find(',', at) - at - 15);

    // The inner request carries the API key itself and travels Base64-encoded in APIInput; the
    // agent must unwrap it and run it as a sync-server call.
    const std::string inner =
        std::string(R"({"MethodInput":{},"MethodName":"VeldrakeSyncPing","SharedAPIKey":")") + kApiKey +
        "\"}";
    const std::string tunneled =
        call(rpcPort_, "ForwardTamrix", "{\"APIInput\":\"" + Base64Of(inner) + "\"}");
    EXPECT_NE(tunneled.find(R"("Message":"success","MethodName":"ForwardTamrix")"), std::string::npos)
        << tunneled;
    // APIOutput is Base64 text whose decoded form is the same start time the direct ping returned.
    EXPECT_EQ(Decoded(Member(tunneled, "APIOutput")), startTime);
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

TEST_F(ClientTunnelSystemTest, FeedbackReachesTheWebServiceWithoutSecrets) {
    // Ignoring SIGPIPE keeps a send on a connection the peer has closed from ending the test
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    TestTls::Pki pki;
    TestTls::TlsServer server(pki.server.get(), pki.serverKey.get(), TestTls::Reply::k200);
    // The CA file and the connect-to route send the agent's HTTPS post for the real host name on
    // port 443 to the local TLS server.
    ScopedEnv ca("QUILLMARK_CA_FILE", pki.caFile());
    ScopedEnv route("QUILLMARK_CONNECT_TO",
                    std::string(TestTls::kHost) + ":443:127.0.0.1:" + std::to_string(server.port()));
    // Proxy variables are cleared so the post goes straight to the routed server.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    writeSecretConfig();
    const int pid = startAgent();

    const std::string reply =
        call(rpcPort_, "SendFeedback",
             R"({"Subject":"Q&A = fun","Email":"ann@x.invalid","Name":"Ann B","Comment":"a&b=c d"})");
    EXPECT_NE(reply.find(R"("MethodOutput":{"Result":"Success"},"Result":true)"), std::string::npos) << reply;
    std::string request;
    TestSupport::WaitForEvent([&] { return !(request = server.request()).empty(); });
    const size_t bodyAt = request.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << request << host_.agentLog();
    EXPECT_NE(request.find("User-Agent: Sending Feedback\r\n"), std::string::npos) << request;
    const std::string body = request.substr(bodyAt + 4);
    EXPECT_EQ(TestTls::FormField(body, "ExtAppName"), "KTB");
    EXPECT_EQ(TestTls::FormField(body, "Subject"), "Q&A = fun");
    EXPECT_EQ(TestTls::FormField(body, "FromEmailID"), "ann@x.invalid");
    EXPECT_EQ(TestTls::FormField(body, "Username"), "Ann B");
    const std::string comment = TestTls::FormField(body, "Comment");
    // rfind with position 0 is a starts-with test: the comment must open with the logon user, then
    // the configuration.
    EXPECT_EQ(comment.rfind("Logon user:CORP\\svc\r\nConfiguration:<Quillmark><Veldrake ", 0), 0u) << comment;
    EXPECT_NE(comment.find("ServiceLogon "), std::string::npos) << comment;
    EXPECT_NE(comment.find("</Veldrake></Quillmark>Comment:a&b=c d"), std::string::npos) << comment;
    EXPECT_TRUE(stop(pid));

    // The secrets must appear in none of the posted comment, the raw request, or any .log file
    // under the data folder.
    std::vector<std::string> texts = {comment, request};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(host_.dataFolder())) {
        if (entry.is_regular_file() && entry.path().extension() == ".log")
            texts.push_back(ReadFileBytes(entry.path().string()));
    }
    for (const std::string& text : texts) {
        for (const char* secret : {kApiKey, kLogonPassword, kApplianceKey})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
