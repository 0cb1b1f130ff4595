// The service switches and the console's RestartService on the agent
// installed as a service: each ends as it says, whatever call waits on a
// remote host when the stop comes, and while a start is still under way.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "AgentInstallation.h"

using namespace SystemTest;

namespace {

enum class Switch { kStop, kRestart, kRestartService, kStopAndUninstall };
enum class UnderWay { kNothing, kLateHost, kSilentHost, kStart };

struct Row {
    Switch how;
    UnderWay busy;
};

std::string Name(const Row& row) {
    static const char* const kSwitches[] = {"Stop", "Restart", "RestartService", "StopAndUninstall"};
    static const char* const kBusy[] = {"WithNothingUnderWay", "WithACallToALateHost", "WithACallToASilentHost",
                                       "WithAStartUnderWay"};
    return std::string(kSwitches[static_cast<int>(row.how)]) + kBusy[static_cast<int>(row.busy)];
}

std::string RowName(const testing::TestParamInfo<Row>& info) {
    return Name(info.param);
}

void PrintTo(const Row& row, std::ostream* out) {
    *out << Name(row);
}

class ServiceSwitchTest : public AgentTest, public testing::WithParamInterface<Row> {
protected:
    // The console call under way: a user query of a workstation that answers
    // a minute late, or a look at one whose ports never answer.
    static std::string CallUnderWay(UnderWay busy) {
        if (busy == UnderWay::kLateHost)
            return R"({"Stub":3,"MethodName":"QueryUserByNetAPI","MethodInput":{"StartIp":"10.9.9.7","Range":1}})";
        return R"({"Stub":3,"MethodName":"QueryWorkstation","MethodInput":{"StartIp":"10.9.9.8"}})";
    }
    static const char* Host(UnderWay busy) { return busy == UnderWay::kLateHost ? "10.9.9.7" : "10.9.9.8"; }
};

TEST_P(ServiceSwitchTest, EndsAsItSays) {
    const Row row = GetParam();
    WriteFileBytes(host_.fixtureFolder() + "/10.9.9.7.json",
                   R"({"ports":[445],"netapi":{"NetWkstaUserEnum":{"delayMs":60000}}})");
    WriteFileBytes(host_.fixtureFolder() + "/10.9.9.8.json", R"({"silentPorts":[135,445]})");
    // Each call on a fixture host is journalled as it begins.
    const std::string journal = host_.fixtureFolder() + "/_journal.jsonl";
    WriteFileBytes(journal, "");
    // Loaded after the agent, its start goes on while the agent serves.
    if (row.busy == UnderWay::kStart) host_.addPlugin("Z_SlowStart.so");
    writeConfig();
    ASSERT_EQ(host_.run({"--install-service", "--start-service"}), 0) << host_.log();
    ASSERT_TRUE(host_.waitForAgentLog("Veldrake starts")) << host_.log() << host_.agentLog();
    if (row.busy == UnderWay::kStart) {
        ASSERT_TRUE(host_.waitForLog("Test plugin starting, name(Z_SlowStart)")) << host_.log();
    }
    const int first = host_.servicePid();
    ASSERT_GT(first, 0);
    callUnknownMethod();

    std::thread console;
    const std::shared_ptr<void> joiner(nullptr, [&console](void*) {
        if (console.joinable()) console.join();
    });
    if (row.busy == UnderWay::kLateHost || row.busy == UnderWay::kSilentHost) {
        // Whatever reached it: the agent's stop ends the call's connection.
        console = std::thread([port = rpcPort_, body = CallUnderWay(row.busy)] { RpcExchange(port, body); });
        ASSERT_TRUE(Installation::waitForText(journal, Host(row.busy))) << host_.agentLog();
    }

    const std::string errorFile = host_.installFolder() + "/../stderr.txt";
    // A start under way outlasts the switch's wait without progress: it is
    // let go only once the switch has passed the point where it gave up.
    const std::string giveUpMark = host_.installFolder() + "/../give-up-point";
    const auto runSwitch = [&](const std::vector<std::string>& arguments) {
        if (row.busy != UnderWay::kStart) return host_.run(arguments, errorFile);
        int pid;
        {
            const ScopedEnv mark("QUILLMARK_TEST_STOP_WAIT_MARK", giveUpMark);
            pid = host_.start(arguments, errorFile);
        }
        // A thousand polls a timer tick apart come first.
        EXPECT_TRUE(TestSupport::WaitForEvent([&] { return fs::exists(giveUpMark); }, 4 * TestSupport::kHangGuard))
            << host_.log();
        WriteFileBytes(host_.installFolder() + "/Plugins/Z_SlowStart.so.go", "");
        const int status = host_.wait(pid);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    switch (row.how) {
        case Switch::kStop:
            EXPECT_EQ(runSwitch({"--stop-service"}), 0) << host_.log() << ReadFileBytes(errorFile);
            break;
        case Switch::kStopAndUninstall:
            EXPECT_EQ(host_.run({"--stop-service", "--uninstall-service"}, errorFile), 0)
                << host_.log() << ReadFileBytes(errorFile);
            EXPECT_FALSE(fs::exists(host_.dataFolder() + "/Services/tarnhollow.conf")) << "the service is removed";
            break;
        case Switch::kRestart:
            EXPECT_EQ(runSwitch({"--restart-service"}), 0) << host_.log() << ReadFileBytes(errorFile);
            break;
        case Switch::kRestartService: {
            // The reply may or may not leave before the restart stops the
            // agent; a reply that did not is told.
            const std::string reply = call("RestartService", "null");
            EXPECT_TRUE(host_.waitForLog("Succeeded in restart service, serviceName(Tarnhollow)")) << host_.log();
            if (reply.empty()) {
                EXPECT_NE(host_.agentLog().find("RestartService(7) rpc call from 127.0.0.1 ran, but its reply "
                                                "reached nobody: the server stops"),
                          std::string::npos)
                    << host_.agentLog();
            } else {
                EXPECT_TRUE(Succeeded(reply)) << reply;
            }
            break;
        }
    }
    EXPECT_EQ(host_.log().find("Failed to stop service"), std::string::npos) << host_.log();
    EXPECT_TRUE(TestSupport::WaitForEvent([first] { return ProcessGone(first); })) << host_.log();

    if (row.how == Switch::kStop || row.how == Switch::kStopAndUninstall) {
        if (row.how == Switch::kStop) {
            EXPECT_EQ(host_.serviceState(), 1) << "stopped";
        }
        EXPECT_EQ(RpcExchange(rpcPort_, kUnknownMethod), "") << "nothing serves";
        return;
    }
    // A new process serves, on the port the old one held.
    ASSERT_TRUE(host_.waitForAgentLog("Veldrake starts", 2)) << host_.log() << host_.agentLog();
    const int second = host_.servicePid();
    EXPECT_NE(second, first);
    EXPECT_FALSE(ProcessGone(second));
    EXPECT_EQ(host_.serviceState(), 4) << "running";
    const std::string answer =
        CallOnceListening(rpcPort_, R"({"Stub":1,"MethodName":"GetExcludedUserNames","MethodInput":null})");
    EXPECT_NE(answer.find(R"("Result":true)"), std::string::npos) << answer << host_.agentLog();
    ASSERT_EQ(host_.run({"--stop-service", "--uninstall-service"}), 0) << host_.log();
    EXPECT_TRUE(TestSupport::WaitForEvent([second] { return ProcessGone(second); }));
}

INSTANTIATE_TEST_SUITE_P(
    Switches, ServiceSwitchTest,
    testing::Values(Row{Switch::kStop, UnderWay::kNothing}, Row{Switch::kStop, UnderWay::kLateHost},
                    Row{Switch::kStop, UnderWay::kSilentHost}, Row{Switch::kRestart, UnderWay::kNothing},
                    Row{Switch::kRestart, UnderWay::kLateHost}, Row{Switch::kRestart, UnderWay::kSilentHost},
                    Row{Switch::kRestartService, UnderWay::kNothing},
                    Row{Switch::kRestartService, UnderWay::kLateHost},
                    Row{Switch::kRestartService, UnderWay::kSilentHost},
                    Row{Switch::kStopAndUninstall, UnderWay::kNothing},
                    Row{Switch::kStopAndUninstall, UnderWay::kLateHost},
                    Row{Switch::kStopAndUninstall, UnderWay::kSilentHost}, Row{Switch::kStop, UnderWay::kStart},
                    Row{Switch::kRestart, UnderWay::kStart}),
    RowName);

}  // namespace
