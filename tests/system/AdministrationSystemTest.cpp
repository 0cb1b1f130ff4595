// The administration methods of the running agent, called over loopback as
// the management console calls them.
#include <gtest/gtest.h>

#include <string>

#include "AgentInstallation.h"

using namespace SystemTest;

namespace {

TEST_F(AgentTest, TheServiceLogonPasswordIsStoredEncipheredAndNeverShown) {
    writeConfig("LoggingLevel=\"debug\"");
    const int pid = startAgent();
    std::string reply = call("SetServiceLogonCredential", R"({"ServiceLogonUserName":"CORP\\svc",)"
                                                          R"("ServiceLogonPasswd":"Svc-Pa55-9&<"})");
    ASSERT_TRUE(Succeeded(reply)) << reply;
    EXPECT_NE(ReadFileBytes(configPath()).find(R"(ServiceLogonUserName="CORP\svc")"), std::string::npos)
        << ReadFileBytes(configPath());
    reply = call("GetServiceLogonCredential", "null");
    EXPECT_NE(reply.find(R"("MethodOutput":{"ServiceLogonPasswd":"********","ServiceLogonUserName":"CORP\\svc"})"),
              std::string::npos)
        << reply;
    // The placeholder sent back keeps the password; a refusal names the rule.
    ASSERT_TRUE(Succeeded(call("SetServiceLogonCredential",
                               R"({"ServiceLogonUserName":"CORP\\svc2","ServiceLogonPasswd":"********"})")));
    reply = call("SetServiceLogonCredential", R"({"ServiceLogonUserName":"svc","ServiceLogonPasswd":"x"})");
    EXPECT_NE(reply.find(R"("MethodOutput":{"Message":"The format of domain user name should be domain\\username. "})"),
              std::string::npos)
        << reply;

    // Excluded names travel the same way: stored as given, listed escaped.
    ASSERT_TRUE(Succeeded(call("SetExcludedUserNames", R"(["a&b","svc_*"])")));
    reply = call("GetExcludedUserNames", "null");
    EXPECT_NE(reply.find(R"("MethodOutput":["a&amp;b","svc_*"])"), std::string::npos) << reply;

    EXPECT_TRUE(stop(pid)) << host_.agentLog();
    EXPECT_NE(host_.agentLog().find("TAG_DEBUG"), std::string::npos);
    EXPECT_EQ(FilesHolding(host_, "Svc-Pa55-9"), std::vector<std::string>{}) << "enciphered, never logged";

    // The next start reads back what was stored.
    const int again = startAgent();
    reply = call("GetServiceLogonCredential", "null");
    EXPECT_NE(reply.find(R"({"ServiceLogonPasswd":"********","ServiceLogonUserName":"CORP\\svc2"})"),
              std::string::npos)
        << reply;
    reply = call("GetExcludedUserNames", "null");
    EXPECT_NE(reply.find(R"("MethodOutput":["a&amp;b","svc_*"])"), std::string::npos) << reply;
    EXPECT_TRUE(stop(again)) << host_.agentLog();
}

TEST_F(AgentTest, RestartServiceReplacesTheServiceProcess) {
    writeConfig();
    ASSERT_EQ(host_.run({"--start-service=now", "--install-service"}), 0) << host_.log();
    ASSERT_TRUE(host_.waitForAgentLog("Veldrake starts")) << host_.log() << host_.agentLog();
    const int first = host_.servicePid();
    ASSERT_GT(first, 0);

    // The restart it starts may stop the agent before the reply leaves:
    // either the console reads success, or nothing and the agent says so.
    const std::string reply = call("RestartService", "null");
    EXPECT_TRUE(TestSupport::WaitForEvent([first] { return ProcessGone(first); })) << host_.log();
    if (reply.empty()) {
        EXPECT_NE(host_.agentLog().find(
                      "RestartService(7) rpc call from 127.0.0.1 ran, but its reply reached nobody: the server stops"),
                  std::string::npos)
            << host_.agentLog();
    } else {
        EXPECT_TRUE(Succeeded(reply)) << reply;
    }
    ASSERT_TRUE(host_.waitForAgentLog("Veldrake starts", 2)) << host_.log() << host_.agentLog();
    const int second = host_.servicePid();
    EXPECT_NE(second, first);
    // The new agent binds the management port the old one held.
    const std::string answer =
        CallOnceListening(rpcPort_, R"({"Stub":1,"MethodName":"GetExcludedUserNames","MethodInput":null})");
    EXPECT_NE(answer.find(R"("Result":true)"), std::string::npos) << answer << host_.agentLog();

    ASSERT_EQ(host_.run({"--stop-service", "--uninstall-service"}), 0) << host_.log();
    EXPECT_TRUE(TestSupport::WaitForEvent([second] { return ProcessGone(second); }));
}

}  // namespace
