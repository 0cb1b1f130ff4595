// Two real agents sharing their tables, an agent pushing to a peer that
// never answers, and an agent whose peer the test plays across its restart.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AgentInstallation.h"
#include "Utilities/JsonValue.h"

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

// A listener on loopback with the connections it accepted. Each round waits
// for them a moment (100 ms at most), accepts what is waiting and reads what
// arrived; a connection whose peer ended stays held, unread, to the end.
class LoopbackConnections {
public:
    struct Connection {
        int fd;
        std::string input;
        bool ended = false;
    };

    LoopbackConnections() : listener_(TestSupport::BindLoopback(false, 16)) {}
    ~LoopbackConnections() {
        for (const Connection& connection : connections_) ::close(connection.fd);
    }
    std::uint16_t port() const { return listener_.port; }
    std::vector<Connection>& connections() { return connections_; }

    // One round; `took` is called for each connection that brought bytes.
    void round(const std::function<void(Connection&)>& took = nullptr) {
        std::vector<pollfd> entries{{listener_.socket->getHandle(), POLLIN, 0}};
        std::vector<std::size_t> polled;
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            if (connections_[i].ended) continue;
            entries.push_back({connections_[i].fd, POLLIN, 0});
            polled.push_back(i);
        }
        if (::poll(entries.data(), entries.size(), 100) <= 0) return;
        for (std::size_t i = 1; i < entries.size(); ++i) {
            if (entries[i].revents == 0) continue;
            Connection& connection = connections_[polled[i - 1]];
            char buffer[65536];
            const ssize_t count = ::recv(connection.fd, buffer, sizeof buffer, 0);
            if (count <= 0) {
                connection.ended = true;
                continue;
            }
            connection.input.append(buffer, static_cast<std::size_t>(count));
            if (took) took(connection);
        }
        if (entries[0].revents & POLLIN) {
            const int fd = ::accept4(listener_.socket->getHandle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) connections_.push_back({fd, ""});
        }
    }

private:
    TestSupport::LoopbackPort listener_;
    std::vector<Connection> connections_;
};

// Accepts every connection and reads what comes, never answering.
class SilentPeer {
public:
    std::uint16_t port() const { return connections_.port(); }

    // Whether some connection brings the text before the hang guard runs out.
    bool waitFor(const std::string& text) {
        const auto deadline = TestSupport::GuardDeadline();
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& connection : connections_.connections()) {
                if (connection.input.find(text) != std::string::npos) return true;
            }
            connections_.round();
        }
        return false;
    }

private:
    LoopbackConnections connections_;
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

// A remote agent the test plays: it answers the agent's pings with a start
// time of its own and acknowledges every VeldrakeSync call, keeping what each
// brought. Its own records reach the agent as a peer's sync sends them.
class PlayedPeer {
public:
    PlayedPeer() {
        thread_ = std::thread([this] {
            while (!stop_) connections_.round([this](LoopbackConnections::Connection& c) { answer(c); });
        });
    }
    ~PlayedPeer() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return connections_.port(); }

    // The MethodInput of every VeldrakeSync call so far, as text, in order.
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Whether a call after the first `after` brings the text before the
    // hang guard runs out.
    bool waitForSync(std::size_t after, const std::string& text) {
        return TestSupport::WaitForEvent([&] {
            const std::vector<std::string> calls = received();
            for (std::size_t i = after; i < calls.size(); ++i) {
                if (calls[i].find(text) != std::string::npos) return true;
            }
            return false;
        });
    }
    // Sends the agent listening for syncs on the port the records, as this
    // peer's sync does; the reply frame.
    static std::string push(std::uint16_t syncPort, const std::string& records) {
        return RpcExchange(syncPort, R"({"Stub":3,"MethodName":"VeldrakeSync","MethodInput":)" + records + "}");
    }

private:
    // Answers every whole request the connection's input holds.
    void answer(LoopbackConnections::Connection& client) {
        for (;;) {
            const std::size_t end = client.input.find("\r\n\r\n");
            const std::size_t field = client.input.find("Content-Length: ");
            if (end == std::string::npos || field == std::string::npos || field > end) return;
            const std::size_t length = std::stoul(client.input.substr(field + 16));
            if (client.input.size() < end + 4 + length) return;
            Utilities::JsonValue request;
            request.fromString(client.input.substr(end + 4, length));
            client.input.erase(0, end + 4 + length);

            const std::string method = request["MethodName"].asCString();
            Utilities::JsonValue reply;
            reply["Stub"] = request["Stub"].asInt();
            reply["Result"] = true;
            reply["MethodName"] = method;
            reply["Message"] = "success";
            if (method == "VeldrakeSync") {
                std::string records;
                request["MethodInput"].toString(records);
                reply["MethodOutput"] = static_cast<long long>(request["MethodInput"].size());
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(records);
            } else {
                reply["MethodOutput"] = 1700000123;
            }
            std::string body;
            reply.toString(body);
            const std::string frame = "HTTP/1.1 200 OK\r\nServer: RPC\r\nContent-Type: application/json\r\n"
                                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            ::send(client.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        }
    }

    LoopbackConnections connections_;  // the serving thread's own
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> received_;  // guarded by mutex_
    std::thread thread_;
};

// A peer's static users, [0, Ip, UserName, ...] records of mechanism 1024.
std::string PeerStaticUsers(const std::vector<int>& hosts) {
    std::string records = "[";
    for (const int host : hosts) {
        if (records.size() > 1) records += ",";
        records += R"([0,"10.0.2.)" + std::to_string(host) + R"(","CORP\\peer)" + std::to_string(host) +
                   R"(",1,1024,1700000000,1700000000,""])";
    }
    return records + "]";
}

// The agent with SaveUsers, its peer played by the test. What the peer sent
// travels neither back to it nor into the agent's files, and after a restart
// the agent holds none of what the peer removed meanwhile, while its own
// static users are those of its static.csv as read after the start (a line
// deleted while it was stopped stays deleted).
TEST_F(AgentTest, AfterARestartTheAgentHoldsAndSendsOnlyWhatIsCurrentAndWritesOnlyItsOwn) {
    PlayedPeer peer;
    writeConfig("LoggingLevel=\"info\" SaveUsers=\"1\"", RemoteAgents(peer.port()));
    const std::string staticCsv = host_.installFolder() + "/static.csv";
    WriteFileBytes(staticCsv, "10.0.1.1,CORP\\own\r\n10.0.1.2,CORP\\gone\r\n");
    int pid = startAgent();
    ASSERT_TRUE(peer.waitForSync(0, R"("10.0.1.1")")) << host_.agentLog();

    const std::string pushed = PlayedPeer::push(syncPort_, PeerStaticUsers({1, 2, 3, 4}));
    ASSERT_TRUE(Succeeded(pushed)) << pushed;
    ASSERT_NE(ListedUser(call("GetUserList", R"({"SortCategory":"ip","Size":20,"Page":0,"Order":1})"), "10.0.2.1"),
              "");
    ASSERT_TRUE(Succeeded(call("AddStaticUser", R"({"Ip":"10.0.1.3","UserName":"CORP\\added"})")));
    EXPECT_EQ(ReadFileBytes(staticCsv), "10.0.1.1,CORP\\own\r\n10.0.1.2,CORP\\gone\r\n10.0.1.3,CORP\\added\r\n");
    ASSERT_TRUE(stop(pid)) << host_.agentLog();
    EXPECT_EQ(ReadFileBytes(usersPath()).find("10.0.2."), std::string::npos);

    // Meanwhile the peer's administrator removes two of its users, and this
    // agent's deletes a line.
    WriteFileBytes(staticCsv, "10.0.1.1,CORP\\own\r\n10.0.1.3,CORP\\added\r\n");
    const std::size_t before = peer.received().size();
    pid = startAgent();
    // This start's full sync: everything the agent tells of its own.
    ASSERT_TRUE(peer.waitForSync(before, R"("10.0.1.1")")) << host_.agentLog();
    // The peer, seeing the new start time, sends what it holds now.
    ASSERT_TRUE(Succeeded(PlayedPeer::push(syncPort_, PeerStaticUsers({3, 4}))));

    const std::string listed = call("GetUserList", R"({"SortCategory":"ip","Size":20,"Page":0,"Order":1})");
    for (const char* ip : {"10.0.1.1", "10.0.1.3", "10.0.2.3", "10.0.2.4"}) {
        EXPECT_NE(ListedUser(listed, ip), "") << ip << listed;
    }
    for (const char* ip : {"10.0.1.2", "10.0.2.1", "10.0.2.2"}) {
        EXPECT_EQ(ListedUser(listed, ip), "") << ip << listed;
    }
    for (const std::string& records : peer.received()) {
        EXPECT_EQ(records.find("10.0.2."), std::string::npos) << "sent back: " << records;
    }
    ASSERT_TRUE(Succeeded(call("AddStaticUser", R"({"Ip":"10.0.1.4","UserName":"CORP\\more"})")));
    EXPECT_EQ(ReadFileBytes(staticCsv), "10.0.1.1,CORP\\own\r\n10.0.1.3,CORP\\added\r\n10.0.1.4,CORP\\more\r\n");
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

// Without users.xml (SaveUsers off, the default) the start brings back none
// of the agent's static users, yet a line deleted while it was stopped is
// told to the peer as a removal; the other line is not, and no users.xml is
// written.
TEST_F(AgentTest, ALineDeletedWhileTheAgentWasStoppedReachesThePeerAsARemoval) {
    PlayedPeer peer;
    writeConfig("LoggingLevel=\"info\"", RemoteAgents(peer.port()));
    const std::string staticCsv = host_.installFolder() + "/static.csv";
    WriteFileBytes(staticCsv, "10.0.1.1,CORP\\own\r\n10.0.1.2,CORP\\gone\r\n");
    int pid = startAgent();
    ASSERT_TRUE(peer.waitForSync(0, R"("10.0.1.2")")) << host_.agentLog();
    ASSERT_TRUE(stop(pid)) << host_.agentLog();

    WriteFileBytes(staticCsv, "10.0.1.1,CORP\\own\r\n");
    const std::size_t before = peer.received().size();
    pid = startAgent();
    ASSERT_TRUE(peer.waitForSync(before, R"([1,"10.0.1.2"])")) << host_.agentLog();
    // This start's full sync still brings the line that stayed.
    ASSERT_TRUE(peer.waitForSync(before, R"("10.0.1.1")")) << host_.agentLog();
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
    for (const std::string& records : peer.received()) {
        EXPECT_EQ(records.find(R"([1,"10.0.1.1"])"), std::string::npos) << records;
    }
    EXPECT_FALSE(std::filesystem::exists(usersPath()));
}

}  // namespace
