// The Tamrix program against the agent under the real host. Tamrix has no
// port option: the connection redirect of tests sends its fixed ports 12348
// and 2260 to the agent's free ones, so an agent on this machine is no bother.
#include <gtest/gtest.h>

#include <string>

#include "../Tamrix/TamrixProcess.h"
#include "AgentInstallation.h"
#include "Utilities/ProductInfo.h"

using namespace SystemTest;

namespace {

class TamrixSystemTest : public AgentTest {
protected:
    static constexpr const char* kApiKey = "Tamrix-Key-31";

    TamrixTest::ProgramRun tamrix(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "--server=127.0.0.1");
        ScopedEnv redirect("QUILLMARK_CONNECT_TO", "127.0.0.1:12348:127.0.0.1:" + std::to_string(rpcPort_) +
                                                       ",127.0.0.1:2260:127.0.0.1:" + std::to_string(syncPort_));
        return TamrixTest::RunTamrix(clientRoot_.path(), arguments);
    }
    TempFolder clientRoot_;
};

TEST_F(TamrixSystemTest, CommandsReachTheAgentThroughTheTunnelAndTheSyncPort) {
    writeConfig(std::string("LoggingLevel=\"info\" SharedAPIKey=\"") + kApiKey + "\"");
    const int pid = startAgent();
    const std::string key = std::string("--apikey=") + kApiKey;

    // The first call may come before the servers listen.
    TamrixTest::ProgramRun result;
    for (int i = 0; i < 50; ++i) {
        result = tamrix({key, "--tries=3", "--waitretries=100", "version"});
        if (result.output != "Failed to connect to server\n") break;
    }
    Utilities::DualString version;
    Utilities::ProductInfo::GetProductVersion(version);
    EXPECT_EQ(result.output, version.str() + "\n");
    EXPECT_EQ(result.exitCode, 0);

    EXPECT_EQ(tamrix({"--apikey=tamrix-key-31", "version"}).output, "Invalid API key\n");
    EXPECT_EQ(tamrix({"version"}).output, "Invalid API key\n") << "no key is not the empty key's pass";
    EXPECT_EQ(tamrix({"syncping"}).output, "ping success!\n");

    const TamrixTest::ProgramRun added = tamrix({key, "adduser", "10.1.2.3", "CORP\\jsmith"});
    EXPECT_EQ(added.output, "Add user successfully!\n");
    EXPECT_NE(ReadFileBytes(host_.installFolder() + "/static.csv").find("10.1.2.3,CORP\\jsmith"),
              std::string::npos);
    EXPECT_EQ(tamrix({key, "removeuser", "10.1.2.3"}).output, "Remove user successfully!\n");
    EXPECT_EQ(tamrix({key, "--verbose", "version"}).output,
              "Connecting to server...\nExecuting command...\n" + version.str() + "\n");

    EXPECT_TRUE(stop(pid)) << host_.agentLog();
    EXPECT_EQ(tamrix({"syncping"}).output, "Failed to connect to server\n");
    EXPECT_EQ(ReadFileBytes(clientRoot_.path() + "/Quillmark/Veldrake/Tamrix.log").find(kApiKey),
              std::string::npos);
}

}  // namespace
