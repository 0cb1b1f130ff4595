#include "Utilities/Sync.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>

namespace Utilities {

struct SyncMutex::Impl {
    pthread_mutex_t mutex;
};

SyncMutex::SyncMutex() : impl_(std::make_unique<Impl>()) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&impl_->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

SyncMutex::~SyncMutex() { pthread_mutex_destroy(&impl_->mutex); }

bool SyncMutex::lock() {
    const int rc = pthread_mutex_lock(&impl_->mutex);
    if (rc == EOWNERDEAD) {
        // Abandoned by a thread that ended: take it over and report it.
        pthread_mutex_consistent(&impl_->mutex);
        return false;
    }
    return rc == 0;
}

bool SyncMutex::unlock() { return pthread_mutex_unlock(&impl_->mutex) == 0; }

void Event::signal() {
    // Notified under the lock: a waiter that sees the signal may destroy the
    // event as soon as it returns, which it cannot do before this unlock. No
    // waiter, no notification: the next wait sees the flag.
    std::lock_guard<std::mutex> guard(mutex_);
    signalled_ = true;
    if (waiters_ == 0) return;
    if (manualReset_) {
        cv_.notify_all();
    } else {
        cv_.notify_one();
    }
}

void Event::reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    signalled_ = false;
}

bool Event::isSignalled() {
    std::lock_guard<std::mutex> guard(mutex_);
    return signalled_;
}

void Event::wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    ++waiters_;
    cv_.wait(guard, [this] { return signalled_; });
    --waiters_;
    if (!manualReset_) signalled_ = false;
}

bool Event::wait(std::uint32_t milliseconds) {
    std::unique_lock<std::mutex> guard(mutex_);
    ++waiters_;
    const bool signalled =
        cv_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return signalled_; });
    --waiters_;
    if (!signalled) return false;
    if (!manualReset_) signalled_ = false;
    return true;
}

}  // namespace Utilities
