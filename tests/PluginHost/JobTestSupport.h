#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "Plugin/PluginJob.h"
#include "Utilities/Sync.h"

namespace JobTest {

constexpr std::uint32_t kWaitMs = 3000;  // bounds every wait for something to happen

// Polls until the condition holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& condition, std::uint32_t milliseconds = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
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
// the stop does; the long bound is only a fail-safe.
class LifelongJob : public PluginBlockingJob {
public:
    LifelongJob(Probe& probe, std::uint32_t id) : PluginBlockingJob(nullptr, id, "LifelongJob", 1), probe(probe) {
        lifelong = true;
    }
    ~LifelongJob() override { ++probe.deleted; }
    bool doWork() override {
        ++probe.inGate;
        probe.gate.wait(30000);
        ++probe.runs;
        return true;
    }

    Probe& probe;
};

}  // namespace JobTest
