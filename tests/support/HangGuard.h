#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// When this process began: CTest runs each test in a process of its own.
inline const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// The whole test's deadline: a sixth of its CTest limit before that limit
// (QM_TEST_TIMEOUT, in seconds, which tests/CMakeLists.txt hands every test
// beside its limit), so a wait cut short there still fails and names itself
// before CTest would kill the test unnamed, however long the work before it
// took. Without the variable (a test program run by hand) only the guard
// of each wait holds.
inline std::chrono::steady_clock::time_point TestDeadline() {
    static const std::chrono::steady_clock::time_point deadline = [] {
        const char* text = std::getenv("QM_TEST_TIMEOUT");
        const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
        if (seconds <= 0) return std::chrono::steady_clock::time_point::max();
        return kProcessStart + std::chrono::seconds(seconds) * 5 / 6;
    }();
    return deadline;
}

// The guard of a wait that begins now: `guard`, cut short at the test's
// deadline (and none left once that has passed).
inline std::chrono::milliseconds GuardFromNow(std::chrono::milliseconds guard = kHangGuard) {
    const auto deadline = TestDeadline();
    if (deadline == std::chrono::steady_clock::time_point::max()) return guard;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), guard);
}

// The moment a wait that begins now gives up.
inline std::chrono::steady_clock::time_point GuardDeadline(std::chrono::milliseconds guard = kHangGuard) {
    return std::chrono::steady_clock::now() + GuardFromNow(guard);
}

// Polls until the condition holds; false only when the guard, or the test's
// deadline, ran out.
inline bool WaitForEvent(const std::function<bool()>& condition,
                         std::chrono::milliseconds guard = kHangGuard) {
    const auto left = GuardFromNow(guard);
    const auto deadline = std::chrono::steady_clock::now() + left;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            if (left < guard)
                std::fprintf(stderr, "A wait ran out at the test's deadline, before its guard.\n");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace TestSupport
