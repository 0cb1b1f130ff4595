#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "Utilities/Sync.h"

using namespace std::chrono_literals;
using Utilities::Event;
using Utilities::SyncLock;
using Utilities::SyncMutex;
using Utilities::SyncResource;

namespace {

template <typename Lock>
void ExpectRecursiveAndExclusive() {
    Lock lock;
    ASSERT_TRUE(lock.lock());
    ASSERT_TRUE(lock.lock());
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        lock.lock();
        acquired = true;
        lock.unlock();
    });
    lock.unlock();
    std::this_thread::sleep_for(50ms);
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
    auto waiter = [&] {
        if (event.wait(2000)) ++woken;
    };
    std::thread a(waiter), b(waiter);
    std::this_thread::sleep_for(50ms);
    event.signal();
    for (int i = 0; i < 100 && woken.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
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
