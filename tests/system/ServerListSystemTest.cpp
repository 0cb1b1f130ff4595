// The server lists edited over the management server of the running agent,
// and what the running agent makes of the change.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "AgentInstallation.h"
#include "ApplianceSocket.h"

using namespace SystemTest;

namespace {

// Under a file-size limit a save past it fails (EFBIG) instead of killing
// the service: the method answers that the change was not saved, config.xml
// stays as it was, and the agent goes on answering.
TEST_F(AgentTest, ASavePastTheFileSizeLimitFailsAndTheServiceLivesOn) {
    // The agent writes config.xml indented, so any save of it is larger than
    // this compact file; the logs stay far below the limit.
    std::string excluded = "<ExcludedUserNames>";
    // Four thousand entries mean indentation alone adds thousands of bytes, so any rewrite of
    // config.xml passes a limit set only one byte above the current size.
    for (int i = 0; i < 4000; ++i) excluded += "<ExcludedUserName>svc-" + std::to_string(i) + "</ExcludedUserName>";
    writeConfig("LoggingLevel=\"info\"", excluded + "</ExcludedUserNames>");
    const std::string before = ReadFileBytes(configPath());
    // The limit is set before startAgent, so the started agent runs under it; it leaves room for
    // one byte more than the file as written.
    host_.fileSizeLimit = before.size() + 1;
    const int pid = startAgent();

    const std::string added =
        call("AddAppliance", R"({"Ip":"127.0.0.5","Port":2258,"SharedKey":"0A0B","FriendlyName":"fw","Disabled":false})");
    EXPECT_FALSE(Succeeded(added)) << added;
    EXPECT_NE(added.find("could not be saved to config.xml"), std::string::npos) << added;
    // Byte-for-byte equality shows that the failed save left neither a truncated file nor a partly
    // written one.
    EXPECT_EQ(ReadFileBytes(configPath()), before);
    EXPECT_TRUE(host_.waitForAgentLog("Could not save config.xml")) << host_.agentLog();
    // The agent still answering shows the process survived the failed write, and the listing shows
    // the appliance is held in memory although the file kept the old list.
    const std::string listed = call("GetApplianceList", "null");
    EXPECT_NE(listed.find(R"("Ip":"127.0.0.5")"), std::string::npos) << "in effect, and answering: " << listed;
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

TEST_F(AgentTest, AnAddedApplianceIsAnsweredUntilItIsRemoved) {
    using namespace SSOTlvType;
    writeConfig();
    const int pid = startAgent();
    ApplianceSocket appliance;
    const std::vector<std::uint16_t> ping = {kProtocolVersion};

    // The entry points at the local ApplianceSocket's port and key, so the agent's answers come
    // back to this test.
    const std::string added = call("AddAppliance", R"({"Ip":"127.0.0.1","Port":)" + std::to_string(appliance.port) +
                                                       R"(,"SharedKey":")" + kApplianceKey +
                                                       R"(","FriendlyName":"fw","Disabled":false})");
    ASSERT_TRUE(Succeeded(added)) << added;
    // The file is read before any datagram is sent, so AddAppliance's reply must follow the write
    // to config.xml.
    EXPECT_NE(ReadFileBytes(configPath()).find("<Appliance "), std::string::npos) << "written before the reply";
    // The UDP port may still be binding: tries, each waiting a while for its answer.
    bool answered = false;
    const auto deadline = TestSupport::GuardDeadline();
    // Ids grow with each try, so a late answer to an earlier try is not taken for the current one;
    // the loop ends at the first answer or at GuardDeadline.
    for (std::uint32_t id = 1; !answered && std::chrono::steady_clock::now() < deadline; ++id) {
        appliance.send(Datagram(5, id, 5, ping), udpPort_);
        answered = !appliance.response(id, kApplianceKey, 1s).empty();
    }
    EXPECT_TRUE(answered) << host_.agentLog();

    const std::string listed = call("GetApplianceList", "null");
    // Index 1 is the index that RemoveAppliance uses below.
    EXPECT_NE(listed.find(R"("Index":1,"Ip":"127.0.0.1")"), std::string::npos) << listed;
    // The management server lists the shared key in clear, while the check after stop finds it in
    // no file.
    EXPECT_NE(listed.find(std::string(R"("SharedKey":")") + kApplianceKey), std::string::npos) << listed;
    ASSERT_TRUE(Succeeded(call("RemoveAppliance", R"({"Index":1})")));
    // After removal, the agent logs that it has no info for the sender and sends nothing back
    // within 200 ms.
    appliance.send(Datagram(5, 100, 5, ping), udpPort_);
    EXPECT_TRUE(host_.waitForAgentLog("Could not get appliance info, ip(127.0.0.1)")) << host_.agentLog();
    EXPECT_TRUE(appliance.response(100, kApplianceKey, 200ms).empty());
    EXPECT_EQ(ReadFileBytes(configPath()).find("<Appliance "), std::string::npos);

    EXPECT_TRUE(stop(pid)) << host_.agentLog();
    // Checked after stop, so whatever the agent writes while shutting down is searched too.
    EXPECT_EQ(FilesHolding(host_, kApplianceKey), std::vector<std::string>{}) << "the key is stored enciphered";
}

TEST_F(AgentTest, AnAddedRemoteAgentThatAnswersIsListedAsConnected) {
    // The peer lists this agent, as agents that share their tables do.
    Installation peer;
    peer.addAgent();
    const std::uint16_t peerSync = FreePort(SOCK_STREAM);
    // The peer gets its own free UDP, TCP and sync ports; only peerSync is kept, as the port this
    // agent is told to reach.
    WriteAgentConfig(peer, FreePort(SOCK_DGRAM), FreePort(SOCK_STREAM), peerSync, "LoggingLevel=\"info\"",
                     "<RemoteAgents><RemoteAgent Index=\"1\" FriendlyName=\"first\" Ip=\"127.0.0.1\" Port=\"" +
                         std::to_string(syncPort_) + "\"/></RemoteAgents>");
    const int peerPid = peer.start({"--test"});
    // This agent starts only once the peer has logged its start, so the peer is already up when
    // this agent first tries to reach it.
    ASSERT_TRUE(peer.waitForAgentLog("Veldrake starts")) << peer.agentLog();
    writeConfig();
    const int pid = startAgent();

    ASSERT_TRUE(Succeeded(call("AddRemoteAgent", R"({"FriendlyName":"peer","Ip":"127.0.0.1","Port":)" +
                                                     std::to_string(peerSync) + R"(,"Disabled":false})")));
    std::string listed;
    // The list is polled every 100 ms until the peer shows as Connected or WaitForEvent gives up;
    // listed keeps the last answer for the message below.
    TestSupport::WaitForEvent([&] {
        listed = call("GetRemoteAgentList", "null");
        if (listed.find(R"("HealthStatus":1,"Hint":"Connected")") != std::string::npos) return true;
        std::this_thread::sleep_for(100ms);
        return false;
    });
    // The match needs these keys in exactly this order and adjacent, as the list serves them.
    EXPECT_NE(listed.find(R"("FriendlyName":"peer","HealthStatus":1,"Hint":"Connected","Index":1,)"
                          R"("Ip":"127.0.0.1","Port":)" + std::to_string(peerSync)),
              std::string::npos)
        << listed << host_.agentLog();

    EXPECT_TRUE(stop(pid)) << host_.agentLog();
    // A result of zero or more from wait means the peer was reaped after SIGTERM.
    kill(peerPid, SIGTERM);
    EXPECT_GE(peer.wait(peerPid), 0);
}

TEST_F(AgentTest, DomainControllersAreListedWithTheirStatusAndNeverTheirPassword) {
    writeConfig("LoggingLevel=\"debug\"");
    const int pid = startAgent();
    const std::string password = "Dc-Pa55word-7";
    ASSERT_TRUE(Succeeded(call("AddDC", R"({"Ip":"10.20.30.40","FriendlyName":"dc","UserName":"CORP\\svc",)"
                                        R"("Passwd":")" + password +
                                            R"(","MonitorMethods":4,"EventPollingInterval":10,)"
                                            R"("SessionTablePollingInterval":10,"Disabled":false})")));
    std::string listed = call("GetDCList", "null");
    EXPECT_NE(listed.find(R"("HealtuStatus":)"), std::string::npos) << listed;
    EXPECT_EQ(listed.find(R"("HealthStatus")"), std::string::npos) << listed;
    // The password is listed only as eight asterisks.
    EXPECT_NE(listed.find(R"("Passwd":"********")"), std::string::npos) << listed;
    // The listed entry sent back keeps the password.
    ASSERT_TRUE(Succeeded(call("UpdateDC", R"({"Index":1,"Ip":"10.20.30.40","FriendlyName":"dc2",)"
                                           R"("UserName":"CORP\\svc","Passwd":"********","MonitorMethods":4,)"
                                           R"("EventPollingInterval":10,"SessionTablePollingInterval":10,)"
                                           R"("Disabled":false})")));
    listed = call("GetDCList", "null");
    // The new FriendlyName shows the update was applied and not refused for carrying the
    // placeholder.
    EXPECT_NE(listed.find(R"("FriendlyName":"dc2")"), std::string::npos) << listed;
    EXPECT_NE(listed.find(R"("Passwd":"********")"), std::string::npos) << listed;

    EXPECT_TRUE(stop(pid)) << host_.agentLog();
    // The debug level set at writeConfig puts debug entries in the log, so the file checks below
    // cover debug output as well.
    EXPECT_NE(host_.agentLog().find("TAG_DEBUG"), std::string::npos) << "logged at debug";
    // No file under the host, logs included, holds the password in plain text once the agent has
    // stopped.
    EXPECT_EQ(FilesHolding(host_, password), std::vector<std::string>{});
    EXPECT_EQ(FilesHolding(host_, "********"), std::vector<std::string>{}) << "the placeholder is never stored";
}

}  // namespace
