#pragma once

// One client run in the test process: a session of its own with its I/O
// thread started, and the exchange of one command to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../Utilities/CapturedLog.h"
#include "../support/HangGuard.h"
#include "Tamrix/Tamrix.h"

namespace TamrixTest {

// A client budget, in seconds, that only a hang runs out: an exchange that
// is to end by an answer, a close or a refusal never waits on the clock.
constexpr int kGuardSeconds =
    static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(TestSupport::kHangGuard).count());

// Tamrix.log's records, kept for the tests once per process.
inline CapturingLogStorage& TamrixRecords() {
    static CapturingLogStorage* storage = [] {
        auto* kept = new CapturingLogStorage();
        TamrixLog::instance().addStorage(kept);
        return kept;
    }();
    return *storage;
}

class ClientRun {
public:
    struct Outcome {
        bool sent = false;    // execute's result
        std::string message;  // execute's message, else the result's Message
        bool result = false;
        std::string output;  // the result's MethodOutput as text
        double seconds = 0;  // from execute to the end of the exchange
    };

    explicit ClientRun(int timeout = kGuardSeconds) {
        TamrixRecords();
        previousLevel_ = Utilities::gLogLevel.exchange(8);
        session.thread.timeout = timeout;
        SetCurrentSession(&session);
        session.start();
    }
    ~ClientRun() {
        session.stop();
        SetCurrentSession(nullptr);
        Utilities::gLogLevel = previousLevel_;
    }
    ClientRun(const ClientRun&) = delete;
    ClientRun& operator=(const ClientRun&) = delete;

    Outcome run(Tamrix& command, const Utilities::JsonValue& args = Utilities::JsonValue()) {
        Outcome outcome;
        const auto begin = std::chrono::steady_clock::now();
        Utilities::DualString message;
        outcome.sent = command.execute(args, message);
        if (outcome.sent) {
            // Past the budget an answer gets one more period.
            EXPECT_TRUE(session.responseEvent.wait(static_cast<std::uint32_t>(
                TestSupport::GuardFromNow(std::chrono::milliseconds(timeoutOf() * 2000) +
                                          TestSupport::kHangGuard)
                    .count())))
                << "the exchange never ended";
            try {
                Utilities::JsonValue result = command.getResult();
                outcome.result = result["Result"].asBool();
                outcome.message = result["Message"].asCString();
                result["MethodOutput"].toString(outcome.output);
            } catch (const Utilities::JsonTypeMismatch&) {
                outcome.message = "<unreadable result>";
            }
        } else {
            outcome.message = message.str();
        }
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        return outcome;
    }

    TamrixSession session;

private:
    int timeoutOf() const { return session.thread.timeout.load(); }
    std::uint32_t previousLevel_ = 7;
};

}  // namespace TamrixTest
