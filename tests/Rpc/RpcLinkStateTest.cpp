/*
 * Checks the life of a link: it starts open, an end of input makes it half-closed, and going for
 * any reason makes it gone for good, with the reason deciding whether replies can still reach the
 * peer. The first tests drive RpcLinkState alone through lists of steps and read back its state
 * and queries. The last builds a real RpcConnection over a loopback socket, makes it fail three
 * ways, then sends a valid frame and checks that reading it neither reopens the connection nor
 * yields a request.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Rpc/RpcConnection.h"
#include "Rpc/RpcLinkState.h"
#include "RpcTestSupport.h"

namespace {

// One step of a connection's life: the peer ends its input, or it goes.
struct Step {
    // When true the step calls endInput and reason is not read.
    bool endInput = false;
    RpcLinkState::Reason reason = RpcLinkState::kReadFailed;
};
Step EndOfInput() {
    // The reason here is never used, since endInput is true.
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
    // Each case gives steps applied in order to a fresh link, the state expected after them, and
    // whether closesReplies should then hold. Read failed, invalid frame, over budget and reader
    // ended leave replies open; shut, gave way, send failed, ended and stopped close them.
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
        {"stopped", {Goes(RpcLinkState::kStopped)}, RpcLinkState::kGone, true},
        {"half-closed, then shut", {EndOfInput(), Goes(RpcLinkState::kShut)}, RpcLinkState::kGone, true},
        // Nothing opens it again: an end of input seen after it went changes nothing.
        {"gone, then input ended", {Goes(RpcLinkState::kReadFailed), EndOfInput()}, RpcLinkState::kGone, false},
        {"refused, then shut", {Goes(RpcLinkState::kInvalidFrame), Goes(RpcLinkState::kShut)}, RpcLinkState::kGone,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new link per case, so no state carries over between cases.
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
        // Only a half-closed link reports an ended input, so "half-closed, then shut" expects
        // false here once it is gone.
        EXPECT_EQ(link.hasEndedInput(), c.state == RpcLinkState::kHalfClosed);
        EXPECT_EQ(link.closesReplies(), c.closesReplies);
    }
}

TEST(RpcLinkStateTest, OnlyAnOpenLinkEndsItsInputOrGoesIfOpen) {
    RpcLinkState link;
    // endInput returns true only for the call that moves an open link to half-closed; a repeat
    // returns false.
    EXPECT_TRUE(link.endInput());
    EXPECT_FALSE(link.endInput());
    // Its reader ending after the end of input leaves it answering what it took.
    EXPECT_FALSE(link.goIfOpen(RpcLinkState::kReaderEnded));
    EXPECT_EQ(link.state(), RpcLinkState::kHalfClosed);

    RpcLinkState open;
    // On an open link goIfOpen goes and returns true, after which endInput is refused.
    EXPECT_TRUE(open.goIfOpen(RpcLinkState::kReaderEnded));
    EXPECT_FALSE(open.endInput());
    // hasGone holds only when the link is gone with that same reason.
    EXPECT_TRUE(open.hasGone(RpcLinkState::kReaderEnded));
    EXPECT_FALSE(open.hasGone(RpcLinkState::kShut));
}

TEST(RpcLinkStateTest, ARefusedFrameSaysWhyAndTheLinkIsGone) {
    RpcLinkState link;
    // No text is kept until refuseFrame stores one.
    EXPECT_EQ(link.frameRefused(), nullptr);
    link.refuseFrame("no length");
    EXPECT_STREQ(link.frameRefused(), "no length");
    EXPECT_TRUE(link.hasGone(RpcLinkState::kInvalidFrame));
    // Refusing a frame goes with kInvalidFrame, which leaves replies open, as in the table above.
    EXPECT_FALSE(link.closesReplies());
}

// Gone is final for the connection too: bytes its peer sent after it went
// are still read from its socket, and reading them opens nothing again, so
// no request of it is taken to run for nobody.
TEST(RpcLinkStateTest, AConnectionThatWentStaysGoneWhenItsSocketIsReadAgain) {
    enum class Way { kSendFailed, kReaderEnded, kFrameRefused };
    const struct Case {
        const char* name;
        Way way;
    } cases[] = {
        // Its way out closed under it; its way in is still open.
        {"a send failed", Way::kSendFailed},
        {"its reading job ended", Way::kReaderEnded},
        {"it sent a frame that can never be read", Way::kFrameRefused},
    };
    // True only if poll finds input on fd within kWaitMs.
    const auto readable = [](int fd) {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, RpcTest::kWaitMs) == 1;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RpcTest::Listener listener;
        RpcTest::Peer peer;
        ASSERT_TRUE(peer.connect(listener.port));
        // The fd is taken out of the accepted socket, leaving -1 there, so the TcpSocket built
        // below is its sole holder.
        const int fd = std::exchange(listener.accept()->fd, -1);
        ASSERT_GE(fd, 0);
        // Non-blocking, so receive returns a would-block code once the bytes are drained instead
        // of waiting.
        ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
        RpcConnection connection(std::make_unique<Utilities::TcpSocket>(fd, Utilities::kFamilyIPv4), "127.0.0.1", 1);
        std::uint32_t code = 0;
        std::unique_ptr<RpcRequest> request;
        switch (c.way) {
            case Way::kSendFailed: {
                // Shutting only the write side makes the send fail while the read side still takes
                // the peer's bytes; writeResponse is still expected to succeed, and the failure
                // shows only at send.
                ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
                RpcResponse reply;
                reply.MethodName = "Echo";
                reply.Stub = 1;
                ASSERT_TRUE(connection.writeResponse(&reply));
                EXPECT_FALSE(connection.send(code));
                break;
            }
            case Way::kReaderEnded:
                connection.stopReading();
                break;
            case Way::kFrameRefused:
                // An HTTP request line is not a frame the connection can read, so nextRequest is
                // expected to return false.
                ASSERT_TRUE(peer.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
                ASSERT_TRUE(readable(fd));
                connection.receive(code);
                EXPECT_FALSE(connection.nextRequest(request));
                break;
        }
        ASSERT_EQ(connection.getState(), RpcConnection::kStateFailed);

        // A well-formed frame sent after the failure.
        ASSERT_TRUE(peer.send(RpcTest::Frame(R"({"MethodName":"Echo","MethodInput":2,"Stub":2})")));
        ASSERT_TRUE(readable(fd));
        connection.receive(code);
        // receive still reads the socket and ends on would-block, yet the state stays failed and
        // takeRequest hands out no request.
        EXPECT_TRUE(RpcConnection::IsWouldBlock(code)) << code;
        EXPECT_EQ(connection.getState(), RpcConnection::kStateFailed);
        EXPECT_TRUE(connection.isGone());
        EXPECT_FALSE(connection.takeRequest(request, RpcServer::kRequestsInFlight));
    }
}

}  // namespace
