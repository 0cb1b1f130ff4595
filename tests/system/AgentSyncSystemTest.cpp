// Two real agents sharing their tables, and an agent pushing to a peer that
// never answers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "AgentInstallation.h"

using namespace SystemTest;

namespace {

std::string RemoteAgents(std::uint16_t port) {
    return "<RemoteAgents><RemoteAgent Index=\"1\" FriendlyName=\"peer\" Ip=\"127.0.0.1\" Port=\"" +
           std::to_string(port) + "\"/></RemoteAgents>";
}

// The listed entry of the address in a GetUserList reply, or empty.
std::string ListedUser(const std::string& reply, const std::string& ip) {
    const size_t at = reply.find("\"Ip\":\"" + ip + "\"");
    if (at == std::string::npos) return "";
    const size_t begin = reply.rfind('{', at);
    const size_t end = reply.find('}', at);
    return begin == std::string::npos || end == std::string::npos ? "" : reply.substr(begin, end - begin + 1);
}

const char* const kListUsers =
    R"({"Stub":9,"MethodName":"GetUserList","MethodInput":{"SortCategory":"ip","Size":10,"Page":0,"Order":1}})";

// A static user added on one agent appears on its peer alike: with the peer
// up first, and with the peer started after its partner's first ping found
// nobody, when the next change after the short back-off (2 s) brings it,
// long before the next ping 30 s later.
class AgentSyncTest : public AgentTest {
protected:
    void check(bool peerLater) {
        Installation peer;
        peer.addAgent();
        const std::uint16_t peerRpc = FreePort(SOCK_STREAM);
        const std::uint16_t peerSync = FreePort(SOCK_STREAM);
        WriteAgentConfig(peer, FreePort(SOCK_DGRAM), peerRpc, peerSync, "LoggingLevel=\"info\"",
                         RemoteAgents(syncPort_));
        writeConfig("LoggingLevel=\"info\"", RemoteAgents(peerSync));
        int peerPid = -1;
        auto startPeer = [&] {
            peerPid = peer.start({"--test"});
            return peer.waitForAgentLog("Veldrake starts");
        };
        if (!peerLater) {
            ASSERT_TRUE(startPeer()) << peer.agentLog();
        }
        const int pid = startAgent();
        if (peerLater) {
            ASSERT_TRUE(host_.waitForAgentLog("Failed to call VeldrakeSyncPing rpc method(127.0.0.1:" +
                                              std::to_string(peerSync) + ")"))
                << host_.agentLog();
            // Past the back-off, as a peer started some seconds later would be.
            std::this_thread::sleep_for(3s);
            ASSERT_TRUE(startPeer()) << peer.agentLog();
        }

        ASSERT_TRUE(Succeeded(call("AddStaticUser", R"({"Ip":"10.0.0.5","UserName":"CORP\\jsmith"})")));
        const std::string here = ListedUser(RpcExchange(rpcPort_, kListUsers), "10.0.0.5");
        ASSERT_NE(here.find(R"("UserName":"CORP\\jsmith")"), std::string::npos) << here;
        std::string there;
        TestSupport::WaitForEvent([&] {
            there = ListedUser(RpcExchange(peerRpc, kListUsers), "10.0.0.5");
            if (there.empty()) std::this_thread::sleep_for(50ms);
            return !there.empty();
        });
        // Name, mechanism, login and refresh times and source alike.
        EXPECT_EQ(there, here) << peer.agentLog() << host_.agentLog();

        EXPECT_TRUE(stop(pid)) << host_.agentLog();
        kill(peerPid, SIGTERM);
        const int status = peer.wait(peerPid);
        EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
};

TEST_F(AgentSyncTest, AStaticUserAddedOnOneAgentAppearsOnItsPeerAlike) {
    check(false);
}

TEST_F(AgentSyncTest, APeerStartedAfterItsPartnerGetsTheNextChangeWithinSeconds) {
    check(true);
}

// Accepts every connection and reads what comes, never answering.
class SilentPeer {
public:
    SilentPeer() : listener_(TestSupport::BindLoopback(false, 16)) {}
    ~SilentPeer() {
        for (const Held& held : held_) ::close(held.fd);
    }
    std::uint16_t port() const { return listener_.port; }

    // Whether some connection brings the text before the hang guard runs out.
    bool waitFor(const std::string& text) {
        const auto deadline = TestSupport::GuardDeadline();
        while (std::chrono::steady_clock::now() < deadline) {
            for (const Held& held : held_) {
                if (held.received.find(text) != std::string::npos) return true;
            }
            std::vector<pollfd> entries{{listener_.socket->getHandle(), POLLIN, 0}};
            for (const Held& held : held_) entries.push_back({held.fd, POLLIN, 0});
            if (::poll(entries.data(), entries.size(), 100) <= 0) continue;
            if (entries[0].revents & POLLIN) {
                const int fd = ::accept4(listener_.socket->getHandle(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) held_.push_back({fd, ""});
            }
            for (size_t i = 1; i < entries.size(); ++i) {
                if (!(entries[i].revents & POLLIN)) continue;
                char buffer[4096];
                const ssize_t count = ::recv(held_[i - 1].fd, buffer, sizeof buffer, 0);
                if (count > 0) held_[i - 1].received.append(buffer, static_cast<size_t>(count));
            }
        }
        return false;
    }

private:
    struct Held {
        int fd;
        std::string received;
    };
    TestSupport::LoopbackPort listener_;
    std::vector<Held> held_;
};

TEST_F(AgentTest, AStopWhileAPushWaitsOnAPeerThatNeverAnswersIsClean) {
    SilentPeer silent;
    writeConfig("LoggingLevel=\"info\" SaveUsers=\"1\"", RemoteAgents(silent.port()));
    const int pid = startAgent();
    ASSERT_TRUE(Succeeded(call("AddStaticUser", R"({"Ip":"10.0.0.5","UserName":"CORP\\jsmith"})")));
    ASSERT_TRUE(silent.waitFor(R"("MethodName":"VeldrakeSync")")) << host_.agentLog();

    EXPECT_TRUE(stop(pid)) << host_.agentLog();
    EXPECT_TRUE(InOrder(Records(host_.agentLog()), {"Veldrake starts", "Veldrake ends"})) << host_.agentLog();
    EXPECT_NE(ReadFileBytes(usersPath()).find("10.0.0.5"), std::string::npos);
}

}  // namespace
