#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../Rpc/RpcTestSupport.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sync/SyncRpc.h"

using RpcTest::Peer;
using RpcTest::WaitUntil;

// The sync server listens on every interface by default: what a stranger may
// send and hold there, and the room kept for the configured remote agents.
namespace {

constexpr const char* kAgentIp = "127.0.0.3";
constexpr const char* kStrangerIp = "127.0.0.2";

// A sync request of exactly `size` body bytes (the JSON reader ignores the
// blanks after the value).
std::string SyncRequest(std::size_t size, int stub = 1) {
    std::string body = R"({"MethodInput":[],"MethodName":"VeldrakeSync","Stub":)" + std::to_string(stub) + "}";
    body.resize(size, ' ');
    return RpcTest::Frame(body);
}

class SyncServerLimitsTest : public testing::Test {
protected:
    SyncServerLimitsTest() {
        RemoteAgentInfo agent;
        agent.Index = 1;
        agent.Ip = kAgentIp;
        agent.Port = 2260;
        Utilities::SyncLock lock(gVeldrakeConfig);
        savedAgents_ = std::exchange(gVeldrakeConfig.RemoteAgents, {agent});
    }
    ~SyncServerLimitsTest() override {
        host.stop();  // before the server goes
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.RemoteAgents = std::move(savedAgents_);
    }
    void start() {
        server->init();
        server->port = RpcTest::FreePort();
        host.startServer(server);
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(server->port); }

    std::shared_ptr<VeldrakeSyncRpcServer> server = std::make_shared<VeldrakeSyncRpcServer>();
    RpcTest::Host host;

private:
    std::vector<RemoteAgentInfo> savedAgents_;
};

TEST_F(SyncServerLimitsTest, BodiesAtTheirBoundaryAndWhatAConnectionMayDoAfterItsReply) {
    start();
    enum Outcome { kClosedOnHeader, kAnsweredThenClosed, kAnsweredAndKept };
    const struct Case {
        const char* name;
        const char* from;
        std::size_t size;
        Outcome outcome;
    } cases[] = {
        {"stranger at 4 KiB", kStrangerIp, 4096, kAnsweredThenClosed},
        {"stranger past 4 KiB", kStrangerIp, 4097, kClosedOnHeader},
        {"configured agent at 4 MiB", kAgentIp, 4 << 20, kAnsweredAndKept},
        {"configured agent past 4 MiB", kAgentIp, (4 << 20) + 1, kClosedOnHeader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        ASSERT_TRUE(peer.connect(port(), "127.0.0.1", c.from));
        std::thread writer([&] { peer.send(SyncRequest(c.size)); });
        const std::string reply = peer.readFrames();
        writer.join();
        switch (c.outcome) {
        case kClosedOnHeader:
            EXPECT_EQ(reply, "");
            EXPECT_TRUE(peer.closed);
            break;
        case kAnsweredThenClosed:
            EXPECT_NE(reply.find(R"({"Message":"Remote agent is not configured",)"), std::string::npos) << reply;
            EXPECT_TRUE(peer.waitClosed());
            break;
        case kAnsweredAndKept:
            EXPECT_NE(reply.find(R"("MethodOutput":0,"Result":true,"Stub":1})"), std::string::npos) << reply;
            peer.send(SyncRequest(100, 2));
            EXPECT_NE(peer.readFrames().find(R"("Result":true,"Stub":2})"), std::string::npos);
            break;
        }
    }
}

// One address holds at most 16 connections; strangers from many addresses
// fill the server, yet the configured agent's connection, idle longest of
// all, is never the one that gives way, and a new one of it gets in at once.
// (A cap of 64 shows it with fewer connections.)
TEST_F(SyncServerLimitsTest, AFloodOfStrangersNeverKeepsAConfiguredAgentOut) {
    if (!RpcTest::EnsureDescriptors(2048)) GTEST_SKIP() << "needs 2048 descriptors";
    server->maxConnections = 64;
    // However slowly a loaded machine opens them, no idle close joins in.
    server->idleTimeoutMs = 24 * 3600 * 1000;
    start();
    Peer agent;
    ASSERT_TRUE(agent.connect(port(), "127.0.0.1", kAgentIp));
    agent.send(SyncRequest(100, 1));
    ASSERT_NE(agent.readFrames().find(R"("Result":true,"Stub":1})"), std::string::npos);

    std::vector<std::unique_ptr<Peer>> oneAddress;
    for (int i = 0; i < 600; ++i) {
        oneAddress.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(oneAddress.back()->connect(port(), "127.0.0.1", kStrangerIp)) << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return RpcTest::CountClosed(oneAddress) == 600 - 16; }))
        << RpcTest::CountClosed(oneAddress);
    for (std::size_t i = 600 - 16; i < oneAddress.size(); ++i) EXPECT_FALSE(oneAddress[i]->closed) << i;

    // 10 from each of 10 addresses: with the agent and the 16 above, 117
    // connections for 64 places.
    std::vector<std::unique_ptr<Peer>> manyAddresses;
    for (int i = 0; i < 100; ++i) {
        const std::string from = "127.0.1." + std::to_string(i % 10 + 1);
        manyAddresses.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(manyAddresses.back()->connect(port(), "127.0.0.1", from.c_str())) << i;
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return RpcTest::CountClosed(manyAddresses) + RpcTest::CountClosed(oneAddress) == 584 + 53; }));
    EXPECT_EQ(server->getConnectionCount(), 64u);

    agent.send(SyncRequest(100, 2));
    EXPECT_NE(agent.readFrames().find(R"("Result":true,"Stub":2})"), std::string::npos);
    Peer again;
    ASSERT_TRUE(again.connect(port(), "127.0.0.1", kAgentIp));
    again.send(SyncRequest(100, 3));
    EXPECT_NE(again.readFrames().find(R"("Result":true,"Stub":3})"), std::string::npos);
}

}  // namespace
