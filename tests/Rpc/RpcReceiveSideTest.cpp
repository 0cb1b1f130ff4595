#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Rpc/RpcBuffers.h"
#include "Rpc/RpcReceiveSide.h"

namespace {

std::string Post(const std::string& body) {
    return "POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string Call(const std::string& method, int stub, std::size_t padding = 0) {
    return Post(R"({"MethodName":")" + method + R"(","Stub":)" + std::to_string(stub) + R"(,"MethodInput":{}})" +
                std::string(padding, ' '));
}

std::int64_t Zero() {
    return 0;
}

// A server reads the requests it may take now whole and the one behind them
// only as far as its frame goes, so a peer cannot park more than one frame's
// bytes on a connection that takes nothing; a client reads on.
TEST(RpcReceiveSideTest, ReadAheadStopsAtTheFrameBehindThoseThatMayBeTaken) {
    const std::string whole = Call("Echo", 1);
    const std::string next = Call("Echo", 2);
    const std::string cut = next.substr(0, next.size() - 10);
    const std::size_t kReadsOn = SIZE_MAX;
    const struct Case {
        const char* name;
        bool serverSide;
        std::uint32_t takeable;
        std::string bytes;
        std::size_t expected;  // kReadsOn: at least a chunk
    } cases[] = {
        {"a header not whole yet is read on", true, 0, whole.substr(0, 20), kReadsOn},
        {"nothing taken: the rest of the front frame", true, 0, cut, 10},
        {"nothing taken: a whole frame waits", true, 0, whole, 0},
        {"one taken: the rest of the frame behind it", true, 1, whole + cut, 10},
        {"two taken: the one behind is read whole", true, 2, whole + cut, kReadsOn},
        {"one taken and whole: the next header is read", true, 1, whole, kReadsOn},
        {"a body past the longest waits for nothing", true, 8, Post(std::string(2000, ' ')), 0},
        {"a client reads on", false, 0, whole + whole, kReadsOn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RpcReceiveSide side;
        side.setMaxBody(1000);
        ASSERT_TRUE(side.keep(c.bytes, &Zero));
        const std::size_t allowance = side.readAllowance(c.serverSide, c.takeable);
        if (c.expected == kReadsOn) {
            EXPECT_GE(allowance, 4096u);
        } else {
            EXPECT_EQ(allowance, c.expected);
        }
    }
}

// Dropped requests are named by reading them only up to a few, and only
// with a small body; the rest are counted by their frame lengths. One found
// unreadable takes everything behind it along.
TEST(RpcReceiveSideTest, ADropNamesTheFirstFewSmallRequestsAndCountsTheRest) {
    const std::string tail = Call("Echo", 5).substr(0, 20);
    // A frame longer than the longest header and a named body together.
    const std::size_t large = kRpcMaxHeaderBlock + 4 + RpcReceiveSide::kNamedBodyBytes;
    RpcReceiveSide side;
    ASSERT_TRUE(
        side.keep(Call("Echo", 1) + Call("Big", 2, large) + Call("Echo", 3) + Call("Echo", 4) + tail, &Zero));
    std::vector<std::int32_t> named;
    const char* invalid = nullptr;
    EXPECT_EQ(side.dropWholeRequests(2, invalid, [&](const RpcRequest& request) { named.push_back(request.Stub); }),
              4u);
    EXPECT_EQ(invalid, nullptr);
    EXPECT_EQ(named, (std::vector<std::int32_t>{1, 3}));
    // The request cut short was never one: it stays.
    EXPECT_EQ(side.getUnfinishedBytes(), tail.size());

    RpcReceiveSide broken;
    ASSERT_TRUE(broken.keep(Call("Echo", 1) + Post("[1,2]") + Call("Echo", 3), &Zero));
    named.clear();
    EXPECT_EQ(broken.dropWholeRequests(8, invalid, [&](const RpcRequest& request) { named.push_back(request.Stub); }),
              1u);
    EXPECT_NE(invalid, nullptr);
    EXPECT_EQ(named, (std::vector<std::int32_t>{1}));
    EXPECT_EQ(broken.getUnfinishedBytes(), 0u);
    EXPECT_EQ(broken.brokenRule(false), nullptr);
}

// A read the budget has no room for is held back and asks for the rest of
// its frame, even when the header ends in the bytes held back; it is kept
// once there is room, or kept past the budget when room is refused.
TEST(RpcReceiveSideTest, AReadPastTheBudgetIsHeldBackUntilRoomIsMadeOrRefused) {
    const std::string frame = Call("Echo", 1, 100);
    const std::string first = frame.substr(0, 60), second = frame.substr(60, 60);
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "room made");
        const auto budget = std::make_shared<RpcRequestBudget>(100);
        RpcReceiveSide side;
        side.setBudget(budget);
        ASSERT_TRUE(side.keep(first, &Zero));
        EXPECT_FALSE(side.keep(second, &Zero));
        EXPECT_TRUE(side.needsRoom());
        EXPECT_EQ(side.heldBackBytes(), second);
        EXPECT_EQ(side.roomNeeded(), frame.size() - first.size());
        EXPECT_EQ(side.brokenRule(false), nullptr);
        if (refused) {
            side.refuseRoom();
            EXPECT_TRUE(side.isOverBudget());
        } else {
            budget->limit = 1000;
            EXPECT_TRUE(side.keep(side.heldBackBytes(), &Zero));
            EXPECT_FALSE(side.isOverBudget());
        }
        EXPECT_FALSE(side.needsRoom());
        EXPECT_TRUE(side.heldBackBytes().empty());
        EXPECT_EQ(side.getUnfinishedBytes(), first.size() + second.size());
        EXPECT_EQ(budget->used(), first.size() + second.size());
        EXPECT_EQ(side.brokenRule(false), nullptr);
    }
}

}  // namespace
