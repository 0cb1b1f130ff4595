#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "Plugin/PluginJob.h"
#include "Rpc/RpcConnection.h"
#include "Rpc/RpcEndPoint.h"

namespace {

class NumberedCall : public PluginJob {
public:
    explicit NumberedCall(std::uint32_t number) : PluginJob(nullptr, number, "NumberedCall", 0) {}
    bool runImpl() override { return true; }
};

std::uint32_t NumberOf(const std::unique_ptr<PluginJob>& job) {
    return job ? job->id : 0;
}

// Two turn calls of one half-closed caller await its acknowledgement at
// once, their places given back. While either still awaits, the caller's
// next call is passed over: the acknowledgement of the first lets the
// second take its turn again before the third starts.
TEST(RpcTurnTest, ACallersNextCallWaitsWhileAnyOfItsCallsAwaitsItsAcknowledgement) {
    RpcServer server;
    server.maxTurnsRunning = 2;
    const auto caller = std::make_shared<RpcConnection>(nullptr, Utilities::DualString("127.0.0.1"), 1);
    std::unique_ptr<PluginJob> first = std::make_unique<NumberedCall>(1);
    std::unique_ptr<PluginJob> second = std::make_unique<NumberedCall>(2);
    std::unique_ptr<PluginJob> third = std::make_unique<NumberedCall>(3);
    ASSERT_EQ(server.takeTurn(first, caller, 10), RpcServer::Turn::kRun);
    ASSERT_EQ(server.takeTurn(second, caller, 10), RpcServer::Turn::kRun);
    ASSERT_EQ(server.takeTurn(third, caller, 10), RpcServer::Turn::kWait);

    // Both wait for the acknowledgement without their places.
    for (int call = 0; call < 2; ++call) {
        caller->noteAwaitingAcknowledgement(1);
        EXPECT_EQ(NumberOf(server.releaseTurn()), 0u);
    }
    EXPECT_TRUE(caller->isAwaitingAcknowledgement());

    // The first is acknowledged and runs again; the second still awaits.
    ASSERT_EQ(server.takeTurn(first, caller, 10, true), RpcServer::Turn::kRun);
    caller->noteAwaitingAcknowledgement(-1);
    EXPECT_TRUE(caller->isAwaitingAcknowledgement());
    EXPECT_EQ(NumberOf(server.startWaitingTurn()), 0u);

    // The second is acknowledged: it takes the free place, ahead of the third.
    ASSERT_EQ(server.takeTurn(second, caller, 10, true), RpcServer::Turn::kRun);
    caller->noteAwaitingAcknowledgement(-1);
    EXPECT_FALSE(caller->isAwaitingAcknowledgement());
    EXPECT_EQ(NumberOf(server.startWaitingTurn()), 0u);
    // The third starts once a place comes free.
    EXPECT_EQ(NumberOf(server.releaseTurn()), 3u);
    EXPECT_EQ(server.getWaitingTurnCount(), 0u);
}

}  // namespace
