#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Utilities {

// Abstract lockable. All locks of the family are recursive.
class SyncObject {
public:
    virtual ~SyncObject() = default;
    virtual bool lock() = 0;
    virtual bool unlock() = 0;
};

// Recursive mutex. lock() returns false when the previous owner ended without
// unlocking; the caller then holds it all the same.
class SyncMutex : public SyncObject {
public:
    SyncMutex();
    ~SyncMutex() override;
    SyncMutex(const SyncMutex&) = delete;
    SyncMutex& operator=(const SyncMutex&) = delete;
    bool lock() override;
    bool unlock() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class SyncCriticalSection : public SyncObject {
public:
    SyncCriticalSection() = default;
    SyncCriticalSection(const SyncCriticalSection&) = delete;
    SyncCriticalSection& operator=(const SyncCriticalSection&) = delete;
    // Tries a little before it sleeps: the sections are short, and a
    // sleep and its wake cost two system calls.
    bool lock() override {
        for (int attempt = 0; attempt < kSpins; ++attempt) {
            if (mutex_.try_lock()) return true;
            Pause();
        }
        mutex_.lock();
        return true;
    }
    bool unlock() override {
        mutex_.unlock();
        return true;
    }

private:
    static constexpr int kSpins = 100;
    static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    std::recursive_mutex mutex_;
};

// Base of every shared object: locked through a SyncLock on itself.
class SyncResource : public SyncObject {
public:
    SyncResource() = default;
    SyncResource(const SyncResource&) = delete;
    SyncResource& operator=(const SyncResource&) = delete;
    bool lock() override { return section_.lock(); }
    bool unlock() override { return section_.unlock(); }

private:
    SyncCriticalSection section_;
};

// Scope guard: locks at construction, unlocks at destruction.
class SyncLock {
public:
    explicit SyncLock(SyncObject* object) : object_(object) {
        if (object_) object_->lock();
    }
    explicit SyncLock(SyncObject& object) : SyncLock(&object) {}
    ~SyncLock() {
        if (object_) object_->unlock();
    }
    SyncLock(const SyncLock&) = delete;
    SyncLock& operator=(const SyncLock&) = delete;

private:
    SyncObject* object_;
};

// Event, auto-reset by default: a signal wakes one waiter and resets; a signal
// with no waiter is kept until the next wait. Several signals count as one.
class Event {
public:
    explicit Event(bool manualReset = false) : manualReset_(manualReset) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void signal();
    void reset();
    void wait();
    // Returns true when signalled, false on time-out.
    bool wait(std::uint32_t milliseconds);
    bool isSignalled();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
    int waiters_ = 0;  // threads inside a wait, under the mutex
    const bool manualReset_;
};

}  // namespace Utilities
