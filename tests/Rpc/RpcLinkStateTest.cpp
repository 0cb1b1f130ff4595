#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Rpc/RpcLinkState.h"

namespace {

// One step of a connection's life: the peer ends its input, or it goes.
struct Step {
    bool endInput = false;
    RpcLinkState::Reason reason = RpcLinkState::kReadFailed;
};
Step EndOfInput() {
    return Step{true, RpcLinkState::kReadFailed};
}
Step Goes(RpcLinkState::Reason why) {
    return Step{false, why};
}

TEST(RpcLinkStateTest, GoneIsFinalAndSaysWhetherRepliesStillReachThePeer) {
    struct Case {
        std::string name;
        std::vector<Step> steps;
        RpcLinkState::State state;
        bool closesReplies;
    };
    const std::vector<Case> cases = {
        {"new", {}, RpcLinkState::kOpen, false},
        {"input ended", {EndOfInput()}, RpcLinkState::kHalfClosed, false},
        // A reset read or a refused frame leaves the way out open until it is shut.
        {"read failed", {Goes(RpcLinkState::kReadFailed)}, RpcLinkState::kGone, false},
        {"frame refused", {Goes(RpcLinkState::kInvalidFrame)}, RpcLinkState::kGone, false},
        {"over budget", {Goes(RpcLinkState::kOverBudget)}, RpcLinkState::kGone, false},
        {"reader ended", {Goes(RpcLinkState::kReaderEnded)}, RpcLinkState::kGone, false},
        {"shut", {Goes(RpcLinkState::kShut)}, RpcLinkState::kGone, true},
        {"gave way", {Goes(RpcLinkState::kGaveWay)}, RpcLinkState::kGone, true},
        {"send failed", {Goes(RpcLinkState::kSendFailed)}, RpcLinkState::kGone, true},
        {"client ended", {Goes(RpcLinkState::kEnded)}, RpcLinkState::kGone, true},
        {"half-closed, then shut", {EndOfInput(), Goes(RpcLinkState::kShut)}, RpcLinkState::kGone, true},
        // Nothing opens it again: an end of input seen after it went changes nothing.
        {"gone, then input ended", {Goes(RpcLinkState::kReadFailed), EndOfInput()}, RpcLinkState::kGone, false},
        {"refused, then shut", {Goes(RpcLinkState::kInvalidFrame), Goes(RpcLinkState::kShut)}, RpcLinkState::kGone,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RpcLinkState link;
        for (const Step& step : c.steps) {
            if (step.endInput) {
                link.endInput();
            } else {
                link.go(step.reason);
            }
        }
        EXPECT_EQ(link.state(), c.state);
        EXPECT_EQ(link.isGone(), c.state == RpcLinkState::kGone);
        EXPECT_EQ(link.hasEndedInput(), c.state == RpcLinkState::kHalfClosed);
        EXPECT_EQ(link.closesReplies(), c.closesReplies);
    }
}

TEST(RpcLinkStateTest, OnlyAnOpenLinkEndsItsInputOrGoesIfOpen) {
    RpcLinkState link;
    EXPECT_TRUE(link.endInput());
    EXPECT_FALSE(link.endInput());
    // Its reader ending after the end of input leaves it answering what it took.
    EXPECT_FALSE(link.goIfOpen(RpcLinkState::kReaderEnded));
    EXPECT_EQ(link.state(), RpcLinkState::kHalfClosed);

    RpcLinkState open;
    EXPECT_TRUE(open.goIfOpen(RpcLinkState::kReaderEnded));
    EXPECT_FALSE(open.endInput());
    EXPECT_TRUE(open.hasGone(RpcLinkState::kReaderEnded));
    EXPECT_FALSE(open.hasGone(RpcLinkState::kShut));
}

TEST(RpcLinkStateTest, ARefusedFrameSaysWhyAndTheLinkIsGone) {
    RpcLinkState link;
    EXPECT_EQ(link.frameRefused(), nullptr);
    link.refuseFrame("no length");
    EXPECT_STREQ(link.frameRefused(), "no length");
    EXPECT_TRUE(link.hasGone(RpcLinkState::kInvalidFrame));
    EXPECT_FALSE(link.closesReplies());
}

}  // namespace
