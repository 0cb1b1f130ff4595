#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace Utilities {

// Wait results, as the job threads and their callers compare them.
constexpr std::uint32_t kWaitObject0 = 0;
constexpr std::uint32_t kWaitTimeout = 258;
constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

struct ThreadImpl;

// Base of every long-lived thread: started once, runs runImpl on its own
// thread, sleeps on an auto-reset wake event, ends when its body sees the stop
// flag. States: 0 new, 1 started, 2 running, 3 waiting, 4 finished.
class Thread {
public:
    enum State : std::uint32_t {
        kStateNew = 0,
        kStateStarted = 1,
        kStateRunning = 2,
        kStateWaiting = 3,
        kStateFinished = 4,
    };

    Thread();
    // Neither stops nor waits for the thread; a finished thread is joined, a
    // running one is detached and keeps its record alive until it leaves.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    virtual bool runImpl() = 0;
    // kWaitObject0 when woken, kWaitTimeout after the time; kInfinite waits
    // without limit.
    virtual std::uint32_t wait(std::uint32_t milliseconds);
    virtual bool wake();

    // Acts only in state 0; true when an operating-system thread was made.
    bool start();
    // Waits up to the time for the body to finish and joins the thread; true
    // when it is joined (or was never started).
    bool join(std::uint32_t milliseconds);

    std::uint32_t getState() const;
    void setState(std::uint32_t state);
    // Operating-system thread id; 0 until the thread has begun.
    std::uint32_t getThreadId() const;

    std::atomic<bool> stopFlag{false};

private:
    std::shared_ptr<ThreadImpl> impl;
};

}  // namespace Utilities
