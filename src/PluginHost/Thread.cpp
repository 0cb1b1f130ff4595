#include "PluginHost/Thread.h"

#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "Utilities/Sync.h"

namespace Utilities {

struct ThreadImpl {
    Thread* owner = nullptr;
    std::atomic<std::uint32_t> state{Thread::kStateNew};
    std::atomic<std::uint32_t> threadId{0};
    std::thread handle;
    Event wakeEvent;            // auto-reset, not signalled
    Event finishedEvent{true};  // set once the body has left
    std::mutex joinMutex;
};

namespace {

// A signal stack of the thread's own, so that a crash handler still runs
// (and writes its report) after this thread's stack overflowed.
class AlternateSignalStack {
public:
    AlternateSignalStack() : memory(std::malloc(kSize)) {
        if (memory == nullptr) return;
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = kSize;
        if (sigaltstack(&stack, nullptr) != 0) {
            std::free(memory);
            memory = nullptr;
        }
    }
    ~AlternateSignalStack() {
        if (memory == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        std::free(memory);
    }
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

private:
    static constexpr std::size_t kSize = 64 * 1024;
    void* memory;
};

// Shares the record with the thread, so that a thread object deleted while
// its body is still leaving does not pull the record away from under it.
void ThreadEntry(std::shared_ptr<ThreadImpl> impl) {
    const AlternateSignalStack signalStack;
    impl->threadId.store(static_cast<std::uint32_t>(::gettid()));
    impl->state.store(Thread::kStateRunning);
    try {
        impl->owner->runImpl();
    } catch (const std::exception&) {
        // A standard exception ends the thread quietly; anything else is left
        // to the process's crash handling.
    }
    impl->state.store(Thread::kStateFinished);
    impl->finishedEvent.signal();
}

}  // namespace

Thread::Thread() : impl(std::make_shared<ThreadImpl>()) {
    impl->owner = this;
}

Thread::~Thread() {
    std::lock_guard<std::mutex> guard(impl->joinMutex);
    if (!impl->handle.joinable()) return;
    if (impl->finishedEvent.isSignalled()) {
        impl->handle.join();
    } else {
        impl->handle.detach();
    }
}

std::uint32_t Thread::wait(std::uint32_t milliseconds) {
    if (milliseconds == kInfinite) {
        impl->wakeEvent.wait();
        return kWaitObject0;
    }
    return impl->wakeEvent.wait(milliseconds) ? kWaitObject0 : kWaitTimeout;
}

bool Thread::wake() {
    impl->wakeEvent.signal();
    return true;
}

bool Thread::start() {
    std::uint32_t expected = kStateNew;
    if (!impl->state.compare_exchange_strong(expected, kStateStarted)) return false;
    std::lock_guard<std::mutex> guard(impl->joinMutex);
    try {
        impl->handle = std::thread(ThreadEntry, impl);
    } catch (const std::system_error&) {
        // Stays in state 1 for good, as a thread that never ran.
        return false;
    }
    return true;
}

bool Thread::join(std::uint32_t milliseconds) {
    std::lock_guard<std::mutex> guard(impl->joinMutex);
    if (!impl->handle.joinable()) return true;
    if (impl->handle.get_id() == std::this_thread::get_id()) return false;
    if (milliseconds == kInfinite) {
        impl->finishedEvent.wait();
    } else if (!impl->finishedEvent.wait(milliseconds)) {
        return false;
    }
    impl->handle.join();
    return true;
}

std::uint32_t Thread::getState() const {
    return impl->state.load();
}

void Thread::setState(std::uint32_t state) {
    impl->state.store(state);
}

std::uint32_t Thread::getThreadId() const {
    return impl->threadId.load();
}

}  // namespace Utilities
