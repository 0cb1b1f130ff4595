#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Rpc/RpcBuffers.h"
#include "Rpc/RpcProtocol.h"
#include "Rpc/RpcReplySide.h"

namespace {

struct Named {
    Utilities::DualString methodName;
    std::int32_t stub = 0;
};

RpcResponse Reply(const char* method, std::int32_t stub) {
    RpcResponse reply;
    reply.MethodName = method;
    reply.Stub = stub;
    return reply;
}

void ExpectRulesHold(const RpcReplySide& side) {
    const char* broken = side.brokenRule();
    EXPECT_EQ(broken, nullptr) << broken;
}

// Only replies not taken whole reach nobody: a request written, or a reply
// that left whole, is never told; past the first few named, the rest are
// counted. Every byte goes back to the budget, whichever way it left.
TEST(RpcReplySideTest, DroppedRepliesAreThoseNotTakenWholeTheFirstNamed) {
    const auto budget = std::make_shared<RpcRequestBudget>(1000);
    RpcReplySide side(1000);
    side.setBudget(budget);
    const std::string frame(10, 'x');
    side.write(frame, 0, nullptr);
    const char* methods[] = {"A", "B", "C", "D"};
    for (std::int32_t i = 0; i < 4; ++i) {
        const RpcResponse reply = Reply(methods[i], i + 1);
        side.write(frame, 0, &reply);
    }
    EXPECT_EQ(budget->used(), 50u);
    // The request and A whole, half of B.
    side.sent(15);
    side.sent(10);
    EXPECT_EQ(budget->used(), 25u);
    ExpectRulesHold(side);

    std::vector<Named> names;
    EXPECT_EQ(side.dropUnsent(names, 2), 3u);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].methodName.str(), "B");
    EXPECT_EQ(names[0].stub, 2);
    EXPECT_EQ(names[1].methodName.str(), "C");
    EXPECT_EQ(names[1].stub, 3);
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_FALSE(side.hasUnsent());
    EXPECT_FALSE(side.isPending());
    ExpectRulesHold(side);

    // Nothing is told twice.
    names.clear();
    EXPECT_EQ(side.dropUnsent(names, 2), 0u);
    EXPECT_TRUE(names.empty());
}

// A reply handed whole to the kernel is not taken until the peer took it:
// once the kernel's bytes are abandoned (the connection was reset with
// them), those the peer had not taken whole are told first, then those that
// waited here, and nothing taken afterwards counts; while they are not,
// they may still reach the peer and only those that waited here are told.
TEST(RpcReplySideTest, RepliesTheKernelHeldAreToldOnlyOnceItsBytesAreAbandoned) {
    const struct Case {
        const char* name;
        bool abandoned;
        std::vector<std::string> told;
    } cases[] = {
        {"the kernel's bytes abandoned", true, {"B", "C", "D"}},
        {"the kernel still sends", false, {"D"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RpcReplySide side(1000);
        const char* methods[] = {"A", "B", "C", "D"};
        for (std::int32_t i = 0; i < 4; ++i) {
            const RpcResponse reply = Reply(methods[i], i + 1);
            side.write(std::string(10, 'x'), 0, &reply);
        }
        // A, B and C whole to the kernel; the peer took A and half of B.
        side.sent(30);
        ASSERT_TRUE(side.took(std::uint64_t{15}, 0));
        ExpectRulesHold(side);
        if (c.abandoned) {
            side.abandonKernelHeld();
            EXPECT_FALSE(side.took(std::uint64_t{0}, 0));
        }
        std::vector<Named> names;
        EXPECT_EQ(side.dropUnsent(names, 8), c.told.size());
        std::vector<std::string> told;
        for (const Named& name : names) told.push_back(name.methodName.str());
        EXPECT_EQ(told, c.told);
        ExpectRulesHold(side);
        names.clear();
        EXPECT_EQ(side.dropUnsent(names, 8), 0u) << "nothing is told twice";
    }
}

// The peer is judged from when its oldest untaken reply was made, or it
// last took bytes; a reply written behind another does not start it again.
// Taken is what left the kernel too: bytes the kernel only took from this
// side are no progress, and a reply made while the kernel still holds bytes
// the peer has not taken does not start the stall again.
TEST(RpcReplySideTest, TheStallCountsFromTheOldestUntakenReplyOrTheBytesThePeerLastTook) {
    constexpr std::int64_t kStall = 5000, kWindow = 1000000;
    RpcReplySide side(1000);
    std::int64_t since = -1;
    EXPECT_EQ(side.replyPace(100000, kStall, 0, kWindow, true, since), RpcReplyPace::kTaking);

    const RpcResponse reply = Reply("A", 1);
    side.write(std::string(100, 'x'), 100000, &reply);
    side.write(std::string(100, 'y'), 103000, &reply);
    EXPECT_EQ(side.replyPace(104999, kStall, 0, kWindow, true, since), RpcReplyPace::kTaking);
    EXPECT_EQ(since, 100000);
    EXPECT_EQ(side.replyPace(105000, kStall, 0, kWindow, true, since), RpcReplyPace::kStalled);

    // The kernel takes 50 bytes; the peer none of them yet.
    side.sent(50);
    EXPECT_TRUE(side.mayHaveTaken());
    EXPECT_FALSE(side.took(std::uint64_t{50}, 106000));
    EXPECT_FALSE(side.took(std::nullopt, 106000));  // the system cannot tell
    EXPECT_EQ(side.replyPace(106000, kStall, 0, kWindow, true, since), RpcReplyPace::kStalled);
    EXPECT_EQ(since, 100000);
    // It takes 10 of them.
    EXPECT_TRUE(side.took(std::uint64_t{40}, 106000));
    EXPECT_EQ(side.replyPace(110999, kStall, 0, kWindow, true, since), RpcReplyPace::kTaking);
    EXPECT_EQ(since, 106000);
    EXPECT_EQ(side.replyPace(111000, kStall, 0, kWindow, true, since), RpcReplyPace::kStalled);

    // Everything handed to the kernel, none of it taken: a reply made now
    // finds the peer stalled since it last took bytes.
    side.sent(side.unsentBytes());
    EXPECT_TRUE(side.holdsUntaken());
    side.write(std::string(10, 'z'), 120000, &reply);
    EXPECT_EQ(side.replyPace(120000, kStall, 0, kWindow, true, since), RpcReplyPace::kStalled);
    EXPECT_EQ(since, 106000);

    // Once all is taken, a new reply starts it afresh.
    side.sent(side.unsentBytes());
    EXPECT_TRUE(side.took(std::uint64_t{0}, 121000));
    EXPECT_FALSE(side.holdsUntaken());
    EXPECT_FALSE(side.mayHaveTaken());
    EXPECT_EQ(side.replyPace(200000, kStall, 0, kWindow, true, since), RpcReplyPace::kTaking);
    side.write(std::string(10, 'z'), 300000, &reply);
    EXPECT_EQ(side.replyPace(304999, kStall, 0, kWindow, true, since), RpcReplyPace::kTaking);
    EXPECT_EQ(side.replyPace(305000, kStall, 0, kWindow, true, since), RpcReplyPace::kStalled);
    ExpectRulesHold(side);
}

// The floor's window counts what the peer took, and a window that has run
// is judged before it starts again: an unenforced look at it keeps it
// recent, an enforced one finds a window below the floor and keeps it so.
// A peer that took nothing for the slice is stalled, under the floor or not,
// and so goes with those that take nothing.
TEST(RpcReplySideTest, TheFloorsWindowCountsWhatThePeerTookAndIsJudgedBeforeItStartsAgain) {
    constexpr std::int64_t kStall = 10000, kWindow = 15000;
    constexpr std::uint32_t kFloor = 1000;  // bytes a second
    constexpr auto kTaking = RpcReplyPace::kTaking, kUnder = RpcReplyPace::kUnderFloor,
                   kStalled = RpcReplyPace::kStalled;
    std::int64_t since = 0;
    const RpcResponse reply = Reply("A", 1);
    const struct Case {
        const char* name;
        std::uint64_t taken;  // over the window, of 100,000 handed to the kernel at once
        std::int64_t tookAt;  // when it last took bytes
        bool enforced;
        RpcReplyPace before, after;  // before its window has run, and once it has
    } cases[] = {
        {"above the floor", 15000, 14000, true, kTaking, kTaking},
        {"below the floor, not enforced", 14999, 14000, false, kTaking, kTaking},
        {"below the floor, enforced", 14999, 14000, true, kTaking, kUnder},
        {"below the floor and nothing taken for the slice", 14999, 1000, true, kStalled, kStalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RpcReplySide side(1000000);
        side.write(std::string(200000, 'x'), 0, &reply);
        side.sent(100000);
        ASSERT_TRUE(side.took(100000 - c.taken, c.tookAt));
        EXPECT_EQ(side.replyPace(14999, kStall, kFloor, kWindow, c.enforced, since), c.before);
        EXPECT_EQ(side.replyPace(15000, kStall, kFloor, kWindow, c.enforced, since), c.after);
        EXPECT_EQ(since, c.tookAt);
        // Judged once more at the same moment: an enforced window below the
        // floor stays so; any other started again.
        EXPECT_EQ(side.replyPace(15000, kStall, kFloor, kWindow, true, since), c.after);
    }
}

// Only bytes sent after the end of input and acknowledged show the peer
// reads; the socket is not asked before any went out, and once shown it
// stays shown.
TEST(RpcReplySideTest, OnlyBytesAcknowledgedAfterTheEndOfInputShowThePeerReads) {
    RpcReplySide side(1000);
    const RpcResponse reply = Reply("A", 1);
    side.write(std::string(100, 'x'), 0, &reply);
    side.sent(40);
    side.markEndOfInput();
    int asked = 0;
    auto ask = [&]() -> std::optional<std::uint64_t> {
        ++asked;
        return std::uint64_t{0};
    };
    EXPECT_FALSE(side.showsItReads(ask));
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(side.mayYetShowItReads(false, false));  // a reply is still to be sent

    side.sent(30);
    const struct Case {
        std::optional<std::uint64_t> unacknowledged;
        bool shows;
    } cases[] = {{std::nullopt, false}, {30, false}, {100, false}, {29, true}, {std::nullopt, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unacknowledged ? std::to_string(*c.unacknowledged) : "cannot tell");
        EXPECT_EQ(side.showsItReads([&] { return c.unacknowledged; }), c.shows);
    }
    side.refuteReads();
    EXPECT_TRUE(side.mayYetShowItReads(true, false));
    ExpectRulesHold(side);
}

}  // namespace
