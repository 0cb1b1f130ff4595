#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Rpc/RpcBuffers.h"
#include "Rpc/RpcFrames.h"
#include "Rpc/RpcProtocol.h"

namespace {

std::string Frame(std::size_t body) {
    return "POST /rpc HTTP/1.1\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n" + std::string(body, 'x');
}

// The walk visits the whole frames and then the first that is not; the
// front frame's length, remembered, is measured again once the front moves
// (taken, cut back or emptied) or the longest body taken changes.
TEST(RpcFramesTest, TheFrontFrameIsMeasuredAgainOnceTheFrontMoves) {
    RpcFrameWalker walker;
    RpcByteQueue buffer;
    const std::string first = Frame(10), second = Frame(300), third = Frame(7);
    buffer.append(first + second + third.substr(0, 5));
    std::vector<std::size_t> at;
    std::vector<bool> whole;
    const std::size_t past = walker.walk(buffer, kRpcMaxBody, [&](const RpcFrameWalker::Frame& frame) {
        at.push_back(frame.at);
        whole.push_back(frame.whole);
        return true;
    });
    EXPECT_EQ(past, first.size() + second.size());
    EXPECT_EQ(at, (std::vector<std::size_t>{0, first.size(), first.size() + second.size()}));
    EXPECT_EQ(whole, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(walker.front(buffer, kRpcMaxBody).length, first.size());

    const struct Case {
        const char* name;
        void (*move)(RpcByteQueue&, std::size_t);
    } cases[] = {
        {"taken", [](RpcByteQueue& queue, std::size_t front) { queue.consume(front); }},
        {"cut back to nothing", [](RpcByteQueue& queue, std::size_t) { queue.truncate(0); }},
        {"emptied", [](RpcByteQueue& queue, std::size_t) { queue.release(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buffer.release();
        buffer.append(first);
        ASSERT_EQ(walker.front(buffer, kRpcMaxBody).length, first.size());
        c.move(buffer, first.size());
        buffer.append(second);
        EXPECT_EQ(walker.front(buffer, kRpcMaxBody).length, second.size());
        EXPECT_TRUE(walker.front(buffer, kRpcMaxBody).whole);
    }
    // A smaller longest body makes the same frame one that is never taken.
    const RpcFrameWalker::Frame refused = walker.front(buffer, 100);
    EXPECT_TRUE(refused.never);
    EXPECT_FALSE(refused.whole);
    EXPECT_EQ(walker.front(buffer, kRpcMaxBody).length, second.size());
}

// Each byte a connection counts in the server's budget goes back once,
// whichever way it leaves: dropped, answered, given way or at the end.
TEST(RpcFramesTest, ARequestShareGivesEachByteBackOnce) {
    const auto budget = std::make_shared<RpcRequestBudget>(1000);
    {
        RpcRequestShare share;
        ASSERT_TRUE(share.bind(budget));
        ASSERT_TRUE(share.read(600));
        EXPECT_FALSE(share.read(500));
        EXPECT_EQ(budget->used(), 600u);
        share.take(200);
        share.dropRead(100);
        EXPECT_EQ(budget->used(), 500u);
        // Giving way gives back what is read, not what is in hand.
        share.dropAllRead();
        EXPECT_EQ(budget->used(), 200u);
        share.dropRead(300);
        EXPECT_EQ(budget->used(), 200u);
        share.readPastLimit(900);
        EXPECT_EQ(budget->used(), 1100u);
        share.answered(150);
        EXPECT_EQ(budget->used(), 950u);
    }
    EXPECT_EQ(budget->used(), 0u);
}

}  // namespace
