// The management server of the agent under the real host, called over
// loopback as the management console calls it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "AgentInstallation.h"

using namespace SystemTest;

namespace {

std::string Frame(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nServer: RPC\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ManagementServerTest : public AgentTest {
protected:
    std::string update(const std::string& bindIp, int port, const std::string& level, int prefixNameType) {
        return call(
            "UpdateAgentProperties",
            "{\"BindIp\":\"" + bindIp + "\",\"Port\":" + std::to_string(port) + ",\"SyncPort\":" +
                std::to_string(syncPort_) + ",\"CurrentProtocolVersion\":5,\"LoggingLevel\":\"" + level +
                "\",\"ThreadMaxCount\":60,\"CacheDuration\":1800,\"SaveUsers\":false,\"ScanUsers\":true,"
                "\"ScanUsersInterval\":30,\"UserQueryMethodsOrder\":\"2\",\"PrefixNameType\":" +
                std::to_string(prefixNameType) + "}");
    }
};

TEST_F(ManagementServerTest, MethodsNotOnThisServerAreNotFound) {
    writeConfig();
    const int pid = startAgent();
    for (const char* method : {"VeldrakeSyncPing", "UpdateeDirectory"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(call(method, "{}", 11),
                  Frame(std::string(R"({"Message":"Could not find the rpc method","MethodName":")") + method +
                        R"(","MethodOutput":null,"Result":false,"Stub":11})"));
    }
    EXPECT_TRUE(stop(pid));
}

TEST_F(ManagementServerTest, SettingsAreCheckedStoredInConfigXmlAndApplied) {
    writeConfig();
    const int pid = startAgent();

    std::string reply = update("127.0.0.1", 0, "Info", 3);
    EXPECT_NE(
        reply.find(R"("Message":"failed","MethodName":"UpdateAgentProperties",)"
                   R"("MethodOutput":{"Message":"Port number is invalid. Donmain Name Type is invalid. "},)"
                   R"("Result":false)"),
        std::string::npos)
        << reply;

    reply = update("127.0.0.1", udpPort_, "Debug", 2);
    EXPECT_NE(reply.find(R"("Message":"success","MethodName":"UpdateAgentProperties","MethodOutput":null,)"
                         R"("Result":true)"),
              std::string::npos)
        << reply;
    // On disk by the time the reply is read.
    const std::string config = ReadFileBytes(configPath());
    for (const char* attribute :
         {"LoggingLevel=\"Debug\"", "ThreadMaxCount=\"60\"", "ScanUsersInterval=\"30\"",
          "UserQueryMethodsOrder=\"2\"", "PrefixNameType=\"2\""})
        EXPECT_NE(config.find(attribute), std::string::npos) << attribute << "\n" << config;
    // The agent's verbosity follows at once: debug records of the framework.
    EXPECT_TRUE(host_.waitForAgentLog("TAG_DEBUG ")) << host_.agentLog();

    reply = call("GetAgentProperties", "null");
    for (const char* member : {R"("LoggingLevel":"Debug")", R"("ThreadMaxCount":60)", R"("PrefixNameType":2)",
                               R"("SharedAPIKey":")", R"("Ips":[)"})
        EXPECT_NE(reply.find(member), std::string::npos) << member << "\n" << reply;

    std::filesystem::remove(configPath());
    reply = call("SaveAgentConfig", "{}");
    EXPECT_NE(reply.find(R"("Message":"success")"), std::string::npos) << reply;
    EXPECT_NE(ReadFileBytes(configPath()).find("ThreadMaxCount=\"60\""), std::string::npos);
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

TEST_F(ManagementServerTest, AnUnwritableConfigXmlStillStoresTheUpdateButFailsSaveAgentConfig) {
    writeConfig();
    const int pid = startAgent();
    // A folder in its place: nothing can be renamed over it, not even by root.
    std::filesystem::remove(configPath());
    std::filesystem::create_directories(configPath() + "/kept");
    const std::string updated = update("127.0.0.1", udpPort_, "Info", 1);
    const std::string saved = call("SaveAgentConfig", "{}");

    // In effect, but the reply says it is not saved, and the log says why.
    EXPECT_NE(updated.find(R"("Message":"failed","MethodName":"UpdateAgentProperties","MethodOutput":{"Message":)"
                           R"("The change is in effect but could not be saved to config.xml ()"),
              std::string::npos)
        << updated;
    EXPECT_NE(updated.find(R"(), so it is lost when the agent restarts. "},"Result":false)"), std::string::npos)
        << updated;
    EXPECT_TRUE(host_.waitForAgentLog("TAG_ERROR Could not save config.xml, errMsg(")) << host_.agentLog();
    EXPECT_NE(saved.find(R"("Message":"failed","MethodName":"SaveAgentConfig","MethodOutput":null,)"
                         R"("Result":false)"),
              std::string::npos)
        << saved;
    EXPECT_TRUE(std::filesystem::is_directory(configPath()));
    EXPECT_NE(call("GetAgentProperties", "{}").find(R"("ThreadMaxCount":60)"), std::string::npos)
        << "stored in memory all the same";
    EXPECT_TRUE(host_.waitForAgentLog("TAG_WARNING Failed to save config\r")) << host_.agentLog();
    EXPECT_TRUE(host_.waitForAgentLog("TAG_ERROR Failed to save agent config\r")) << host_.agentLog();
    EXPECT_TRUE(stop(pid));
}

// config.xml edited by hand while the agent runs: the next change keeps the
// edited file aside instead of overwriting it unseen.
TEST_F(ManagementServerTest, AHandEditOfConfigXmlIsKeptAsideByTheNextChange) {
    writeConfig();
    const int pid = startAgent();
    const std::string byHand = ReadFileBytes(configPath()) + "<!-- edited by hand -->";
    WriteFileBytes(configPath(), byHand);
    const std::string updated = update("127.0.0.1", udpPort_, "Info", 1);
    EXPECT_TRUE(Succeeded(updated)) << updated;

    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(host_.installFolder())) {
        if (entry.path().filename().string().rfind("config.xml.edited-", 0) == 0) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFileBytes(kept[0]), byHand);
    EXPECT_EQ(std::filesystem::status(kept[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(host_.waitForAgentLog("/" + std::filesystem::path(kept[0]).filename().string() +
                                      "' and config.xml is written"))
        << host_.agentLog();
    EXPECT_NE(ReadFileBytes(configPath()).find("ThreadMaxCount=\"60\""), std::string::npos);
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

}  // namespace
