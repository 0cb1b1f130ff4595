// The agent loaded by the real host from a copy of the installation, talked
// to over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "AgentInstallation.h"
#include "Utilities/DateTime.h"

using namespace SystemTest;

namespace {

// Whether someone holds the loopback UDP port.
bool UdpPortHeld(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool held =
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return held;
}

std::string UsersXml(std::uint64_t timestamp, std::uint32_t nextSessionId) {
    return "<Quillmark><Timestamp>" + std::to_string(timestamp) + "</Timestamp><NextSessionId>" +
           std::to_string(nextSessionId) +
           "</NextSessionId><Users><User Ip=\"10.1.2.3\" UserName=\"CORP\\alice\" SessionId=\"7\" "
           "IdentifyMechanism=\"4\" LoginTime=\"1\" RefreshTime=\"1\" SourceIp=\"\"/></Users></Quillmark>";
}

constexpr std::uint64_t kMinute = 600000000ULL;  // in file-time units

TEST_F(AgentTest, ABadConfigurationStopsTheStartAndNothingIsBound) {
    struct Case {
        const char* what;
        const char* config;  // null: no file
        const char* record;
    };
    const Case cases[] = {
        {"missing", nullptr, "Could not load config.xml, errorCode(3)"},
        {"empty", "", nullptr},
        {"not XML", "<Quillmark><Veldrake", nullptr},
        {"without Veldrake", "<Quillmark><Other/></Quillmark>", "Invalid config.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(configPath());
        std::filesystem::remove_all(host_.dataFolder());
        if (c.config != nullptr) WriteFileBytes(configPath(), c.config);
        const int pid = host_.start({"--test"});
        ASSERT_TRUE(host_.waitForLog("Failed to load plugin, pluginName(Veldrake.so)")) << host_.log();
        std::vector<std::string> expected = {"Begin to load config.xml"};
        if (c.record != nullptr) expected.push_back(c.record);
        expected.push_back("Failed to load config.xml");
        const std::vector<std::string> records = Records(host_.agentLog());
        EXPECT_TRUE(InOrder(records, expected)) << host_.agentLog();
        EXPECT_TRUE(std::find(records.begin(), records.end(), "Veldrake starts") == records.end());
        EXPECT_FALSE(UdpPortHeld(udpPort_));
        EXPECT_TRUE(RpcExchange(rpcPort_, "{}").empty());
        EXPECT_TRUE(stop(pid));
    }
}

TEST_F(AgentTest, AStartedAgentServesItsPortsAndStopsCleanly) {
    writeConfig();
    const int pid = startAgent();
    for (int i = 0; i < 1000 && !UdpPortHeld(udpPort_); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(UdpPortHeld(udpPort_));

    const std::string response = callUnknownMethod();
    EXPECT_NE(response.find("\"Result\":false"), std::string::npos) << response;
    EXPECT_NE(response.find("\"Message\":\"Could not find the rpc method\""), std::string::npos) << response;
    EXPECT_NE(RpcExchange(syncPort_, R"({"Stub":2,"MethodName":"NoSuchMethod","MethodInput":{}})")
                  .find("Could not find the rpc method"),
              std::string::npos)
        << "the sync server listens too";

    EXPECT_TRUE(InOrder(Records(host_.log()), {"Succeed in loading the plugin, pluginName(Veldrake.so)"}));
    EXPECT_TRUE(host_.waitForAgentLog("Could not find NoSuchMethod rpc method"))
        << "the framework writes here";
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
    EXPECT_TRUE(
        InOrder(Records(host_.agentLog()), {"Begin to load config.xml", "Veldrake starts", "Veldrake ends"}));
    EXPECT_FALSE(std::filesystem::exists(usersPath())) << "SaveUsers is off by default";
}

TEST_F(AgentTest, SaveUsersRestoresAFreshUsersFileAndWritesItBackAtStop) {
    writeConfig("LoggingLevel=\"info\" SaveUsers=\"1\"");
    WriteFileBytes(usersPath(), UsersXml(Utilities::CurrentFileTime(), 41));
    EXPECT_TRUE(stop(startAgent()));
    std::string users = ReadFileBytes(usersPath());
    EXPECT_NE(users.find("<NextSessionId>42</NextSessionId>"), std::string::npos) << users;
    EXPECT_NE(users.find("10.1.2.3"), std::string::npos) << users;

    // Older than 15 minutes: skipped, so the table saved at stop is empty.
    WriteFileBytes(usersPath(), UsersXml(Utilities::CurrentFileTime() - 20 * kMinute, 41));
    std::filesystem::remove_all(host_.dataFolder());
    EXPECT_TRUE(stop(startAgent()));
    users = ReadFileBytes(usersPath());
    EXPECT_EQ(users.find("10.1.2.3"), std::string::npos) << users;
    EXPECT_EQ(users.find("<NextSessionId>42</NextSessionId>"), std::string::npos) << users;
}

TEST_F(AgentTest, DebugLoggingLevelRaisesTheVerbosityAndSaveUsersOffLeavesUsersXml) {
    writeConfig("LoggingLevel=\"DEBUG\" SaveUsers=\"0\"");
    const std::string users = UsersXml(Utilities::CurrentFileTime(), 41);
    WriteFileBytes(usersPath(), users);
    const int pid = startAgent();
    // Debug records of the job framework reach Veldrake.log.
    EXPECT_TRUE(host_.waitForAgentLog("TAG_DEBUG SSOInitJob(")) << host_.agentLog();
    EXPECT_FALSE(callUnknownMethod().empty());
    EXPECT_TRUE(Installation::waitForText(host_.agentFolder() + "/Rpc.log", "NoSuchMethod"))
        << "frames at debug";
    EXPECT_TRUE(stop(pid));
    EXPECT_EQ(ReadFileBytes(usersPath()), users) << "neither read nor written";
    const std::string agentLog = host_.agentLog();
    EXPECT_EQ(agentLog.find("users.xml"), std::string::npos) << agentLog;
}

}  // namespace
