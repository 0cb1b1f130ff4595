#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "../support/HangGuard.h"
#include "Plugin/PluginJob.h"
#include "Utilities/Sync.h"

namespace JobTest {

// Bounds every wait for something to happen: only a hang runs it out.
constexpr auto kWaitMs = static_cast<std::uint32_t>(TestSupport::kHangGuard.count());

// Polls until the condition holds or the guard is out.
inline bool WaitUntil(const std::function<bool()>& condition, std::uint32_t milliseconds = kWaitMs) {
    return TestSupport::WaitForEvent(condition, std::chrono::milliseconds(milliseconds));
}

// What the jobs of one case report: runs, deletions, and the order of runs.
struct Probe {
    std::atomic<int> runs{0};
    std::atomic<int> deleted{0};
    Utilities::Event ran;
    Utilities::Event gone;
    Utilities::Event gate{true};  // held shut until a case opens it
    std::atomic<int> inGate{0};
};

// A gated job waits for the probe's gate (bounded) inside its run.
template <typename Base>
class ProbeJobOf : public Base {
public:
    template <typename... Args>
    ProbeJobOf(Probe& probe, bool gated, Args&&... args)
        : Base(nullptr, std::forward<Args>(args)...), probe(probe), gated(gated) {}
    ~ProbeJobOf() override {
        ++probe.deleted;
        probe.gone.signal();
    }
    void work() {
        if (gated) {
            ++probe.inGate;
            probe.gate.wait(kWaitMs);
        }
        ++probe.runs;
        probe.ran.signal();
    }

    Probe& probe;
    bool gated;
};

class ProbeJob : public ProbeJobOf<PluginJob> {
public:
    ProbeJob(Probe& probe, std::uint32_t id, std::uint32_t priority = 2, bool gated = false)
        : ProbeJobOf(probe, gated, id, "ProbeJob", priority) {}
    bool runImpl() override {
        work();
        return true;
    }
};

class ProbeDelayJob : public ProbeJobOf<PluginDelayJob> {
public:
    ProbeDelayJob(Probe& probe, std::uint32_t id, std::uint32_t delay)
        : ProbeJobOf(probe, false, id, "ProbeDelayJob", 2, delay) {}
    bool runImpl() override {
        work();
        return true;
    }
};

class ProbeBlockingJob : public ProbeJobOf<PluginBlockingJob> {
public:
    ProbeBlockingJob(Probe& probe, std::uint32_t id, bool gated = false, std::uint32_t delay = 0)
        : ProbeJobOf(probe, gated, id, "ProbeBlockingJob", 2, delay) {}
    bool doWork() override {
        work();
        return true;
    }
};

// Holds its thread until the case opens the gate, as a job that lives until
// the stop does; the bound is only a fail-safe.
class LifelongJob : public PluginBlockingJob {
public:
    LifelongJob(Probe& probe, std::uint32_t id) : PluginBlockingJob(nullptr, id, "LifelongJob", 1), probe(probe) {
        lifelong = true;
    }
    ~LifelongJob() override { ++probe.deleted; }
    bool doWork() override {
        ++probe.inGate;
        probe.gate.wait(kWaitMs);
        ++probe.runs;
        return true;
    }

    Probe& probe;
};

}  // namespace JobTest
