/*
 * Tests Utilities::Thread through LambdaThread, a subclass whose runImpl calls a function the test
 * supplies with the thread itself, so each body can read and set the state and stopFlag of its own
 * thread. The tests check that start succeeds only once and the state goes from New through
 * Running to Finished, that wakes given before a wait are kept but merge into one, that a wait
 * runs out its time, that an exception in the body still ends the thread, and that stopFlag with a
 * wake ends a waiting body.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "../support/HangGuard.h"
#include "PluginHost/Thread.h"

namespace {

using Utilities::Thread;

// Bounds every join of a thread that is to end: only a hang runs it out.
constexpr auto kJoinMs = static_cast<std::uint32_t>(TestSupport::kHangGuard.count());

class LambdaThread : public Thread {
public:
    explicit LambdaThread(std::function<bool(LambdaThread&)> body) : body_(std::move(body)) {}
    // Joins before the members go, so the thread is never left running a body_ that is already
    // destroyed; the bound keeps a body that never ends from hanging the test.
    ~LambdaThread() override { join(kJoinMs); }
    bool runImpl() override { return body_(*this); }

private:
    std::function<bool(LambdaThread&)> body_;
};

TEST(ThreadTest, StartsOnceRunsBodyAndFinishes) {
    std::atomic<int> runs{0};
    LambdaThread thread([&](LambdaThread& self) {
        EXPECT_EQ(self.getState(), Thread::kStateRunning);
        ++runs;
        return true;
    });
    EXPECT_EQ(thread.getState(), Thread::kStateNew);
    EXPECT_TRUE(thread.start());
    // A second start while the first thread is still running or already done is refused.
    EXPECT_FALSE(thread.start());
    ASSERT_TRUE(thread.join(kJoinMs));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(thread.getState(), Thread::kStateFinished);
    EXPECT_NE(thread.getThreadId(), 0u);
    // A finished thread is never started again.
    EXPECT_FALSE(thread.start());
    EXPECT_EQ(runs.load(), 1);
}

TEST(ThreadTest, WakeBeforeWaitIsKeptAndSeveralCountAsOne) {
    LambdaThread thread([](LambdaThread&) { return true; });
    thread.wake();
    thread.wake();
    thread.wake();
    // Three wakes make one signal: the first wait(0) takes it and the next finds nothing.
    EXPECT_EQ(thread.wait(0), Utilities::kWaitObject0);
    EXPECT_EQ(thread.wait(0), Utilities::kWaitTimeout);
}

TEST(ThreadTest, WaitTimesOutAfterItsTime) {
    LambdaThread thread([](LambdaThread&) { return true; });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(thread.wait(60), Utilities::kWaitTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(55));
}

TEST(ThreadTest, StandardExceptionEndsThreadQuietly) {
    LambdaThread thread([](LambdaThread&) -> bool { throw std::runtime_error("body failed"); });
    ASSERT_TRUE(thread.start());
    ASSERT_TRUE(thread.join(kJoinMs));
    EXPECT_EQ(thread.getState(), Thread::kStateFinished);
}

TEST(ThreadTest, StopFlagAndWakeEndAWaitingBody) {
    std::atomic<int> rounds{0};
    LambdaThread thread([&](LambdaThread& self) {
        // The body marks itself Waiting before it blocks, so the test can see it parked (206)
        // before it stops it.
        while (!self.stopFlag) {
            self.setState(Thread::kStateWaiting);
            self.wait(Utilities::kInfinite);
            self.setState(Thread::kStateRunning);
            ++rounds;
        }
        return true;
    });
    ASSERT_TRUE(thread.start());
    EXPECT_TRUE(TestSupport::WaitForEvent([&] { return thread.getState() == Thread::kStateWaiting; }));
    // A join of 20 ms fails while the body is still blocked in its wait.
    EXPECT_FALSE(thread.join(20));  // still waiting: a bounded join gives up
    // The flag is set before the wake: the woken body finishes its round, rounds becomes 1, it
    // sees the flag and returns, so join succeeds with exactly one round.
    thread.stopFlag = true;
    thread.wake();
    ASSERT_TRUE(thread.join(kJoinMs));
    EXPECT_EQ(rounds.load(), 1);
    EXPECT_EQ(thread.getState(), Thread::kStateFinished);
}

TEST(ThreadTest, NeverStartedThreadJoinsAndDestroys) {
    LambdaThread thread([](LambdaThread&) { return true; });
    // A thread that was never started joins at once, even with no time, and has no thread id.
    EXPECT_TRUE(thread.join(0));
    EXPECT_EQ(thread.getThreadId(), 0u);
}

}  // namespace
