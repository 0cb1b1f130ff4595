#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "../support/HangGuard.h"
#include "Utilities/Sync.h"

using namespace std::chrono_literals;
using Utilities::Event;
using Utilities::SyncLock;
using Utilities::SyncMutex;
using Utilities::SyncResource;

namespace {

// Whether the thread comes to sleep in the kernel (state S) before the hang
// guard runs out: the sign that it blocks on a lock or an event rather than
// still being on its way there. False when it ends first.
bool FallsAsleep(const std::atomic<pid_t>& tid) {
    bool asleep = false;
    bool ended = false;
    TestSupport::WaitForEvent([&] {
        if (tid.load() == 0) return false;
        std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        if (text.empty()) return ended = true;
        const size_t state = text.rfind(')');
        asleep = state != std::string::npos && state + 2 < text.size() && text[state + 2] == 'S';
        return asleep;
    });
    return asleep && !ended;
}

template <typename Lock>
void ExpectRecursiveAndExclusive() {
    Lock lock;
    ASSERT_TRUE(lock.lock());
    ASSERT_TRUE(lock.lock());
    std::atomic<bool> acquired{false};
    std::atomic<pid_t> tid{0};
    std::thread other([&] {
        tid = ::gettid();
        lock.lock();
        acquired = true;
        lock.unlock();
    });
    lock.unlock();
    // Once the other thread sleeps, it waits for the lock still held once.
    EXPECT_TRUE(FallsAsleep(tid));
    EXPECT_FALSE(acquired) << "other thread got the lock while it was still held once";
    lock.unlock();
    other.join();
    EXPECT_TRUE(acquired);
}

TEST(SyncTest, LocksAreRecursiveAndExclusive) {
    ExpectRecursiveAndExclusive<SyncResource>();
    ExpectRecursiveAndExclusive<SyncMutex>();
    ExpectRecursiveAndExclusive<Utilities::SyncCriticalSection>();
}

TEST(SyncTest, SyncLockUnlocksOnException) {
    SyncResource resource;
    try {
        SyncLock guard(resource);
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        SyncLock guard(resource);
        acquired = true;
    });
    other.join();
    EXPECT_TRUE(acquired);
}

TEST(SyncTest, AbandonedMutexReportsOnce) {
    SyncMutex mutex;
    std::thread([&] { mutex.lock(); }).join();  // ends holding it
    EXPECT_FALSE(mutex.lock());
    EXPECT_TRUE(mutex.unlock());
    EXPECT_TRUE(mutex.lock());
    EXPECT_TRUE(mutex.unlock());
}

TEST(SyncTest, AutoResetEventWakesOneWaiterPerSignal) {
    Event event;
    std::atomic<int> woken{0};
    std::atomic<pid_t> tids[2] = {0, 0};
    std::atomic<bool> done[2] = {false, false};
    auto waiter = [&](int index) {
        tids[index] = ::gettid();
        if (event.wait(static_cast<std::uint32_t>(TestSupport::GuardFromNow().count()))) ++woken;
        done[index] = true;
    };
    std::thread a(waiter, 0), b(waiter, 1);
    EXPECT_TRUE(FallsAsleep(tids[0]));
    EXPECT_TRUE(FallsAsleep(tids[1]));
    event.signal();
    EXPECT_TRUE(TestSupport::WaitForEvent([&] { return done[0] || done[1]; }));
    // The other waiter is back asleep in its wait, not woken by the same signal.
    const int other = done[0] ? 1 : 0;
    EXPECT_TRUE(FallsAsleep(tids[other]));
    EXPECT_FALSE(done[other]);
    EXPECT_EQ(woken.load(), 1);
    event.signal();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
}

TEST(SyncTest, EventKeepsSignalUntilWaitAndTimesOut) {
    Event event;
    event.signal();
    event.signal();  // several count as one
    EXPECT_TRUE(event.wait(0));
    EXPECT_FALSE(event.wait(20));
    Event manual(true);
    manual.signal();
    EXPECT_TRUE(manual.wait(0));
    EXPECT_TRUE(manual.wait(0));
    manual.reset();
    EXPECT_FALSE(manual.wait(0));
}

}  // namespace
