#pragma once

#include <chrono>
#include <functional>
#include <thread>

// How long a test waits for an event before it calls the wait a hang. A test
// asserts what happened and in what order, never how fast, so the guard is
// far above any honest wait: a loaded machine or a sanitizer slows every step
// many times over, and only a hang should run it out.
namespace TestSupport {

#if defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kHangGuard{90'000};
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kHangGuard{60'000};
#else
constexpr std::chrono::milliseconds kHangGuard{30'000};
#endif

// Polls until the condition holds; false only when the guard ran out.
inline bool WaitForEvent(const std::function<bool()>& condition,
                         std::chrono::milliseconds guard = kHangGuard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace TestSupport
