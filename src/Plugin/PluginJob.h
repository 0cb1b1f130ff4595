#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "Plugin/Plugin.h"
#include "PluginHost/SocketEventSet.h"
#include "Utilities/DualString.h"

// The job family. The host reads the fields and calls the virtual operations
// by their place, so neither order may change; the classes keep default
// visibility because the host tells blocking jobs apart by a type test across
// the library boundary.
class QM_PLUGIN_API PluginJob {
public:
    enum State : std::uint32_t {
        kStateNew = 0,
        kStateRunning = 2,
        kStateBlocking = 3,
        kStateSucceeded = 4,
        kStateFailed = 5,
    };

    PluginJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& name, std::uint32_t priority);
    virtual ~PluginJob();
    PluginJob(const PluginJob&) = delete;
    PluginJob& operator=(const PluginJob&) = delete;

    // Drives the steps and contains whatever they throw. Never deletes the
    // job, so a job may also live on its caller's stack.
    virtual bool run();
    virtual void dispose();
    virtual bool runImplBefore();
    virtual bool runImpl() = 0;
    // Gets runImpl's result; its own result is not used.
    virtual bool runImplAfter(bool result);
    virtual void release();
    // name(value) pairs for the start record.
    virtual Utilities::DualString description();

    std::atomic<std::uint32_t> state{kStateNew};
    Plugin* plugin;
    std::uint32_t id;
    Utilities::DualString name;
    std::uint32_t priority;
};

// Run by the host once its delay (in ticks of about a second) has passed.
class QM_PLUGIN_API PluginDelayJob : public PluginJob {
public:
    PluginDelayJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& name,
                   std::uint32_t priority, std::uint32_t delay);
    ~PluginDelayJob() override;

    std::uint32_t delay;
    std::uint32_t elapsed = 0;
};

// A job that may block its thread for long; it runs on a blocking thread.
class QM_PLUGIN_API PluginBlockingJob : public PluginDelayJob {
public:
    PluginBlockingJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& name,
                      std::uint32_t priority, std::uint32_t delay = 0);
    ~PluginBlockingJob() override;

    // State 3 while doWork runs; a subclass that overrides this calls it.
    bool runImpl() override;
    virtual bool doWork() = 0;
    // Asks a running body to stop; the host never calls it.
    virtual void interrupt();

    // Set by a job that may hold its thread until the plug-in stops (an event
    // monitor, a log reader that follows the log, the incremental sync). The
    // host runs it outside the cap of blocking threads, so the cap bounds
    // work that ends; the plug-in's stop must make it return, as the host
    // waits for it a bounded time only.
    bool lifelong = false;
};

// Run by an IO thread each time its socket reports an event.
class QM_PLUGIN_API PluginIOJob : public PluginJob {
public:
    PluginIOJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& name, std::uint32_t priority,
                const SocketEventEntry& entry);
    ~PluginIOJob() override;

    SocketEventEntry socketEntry;
};

// Hands another job to the host when its delay has passed: a blocking job to
// the blocking queue, any other to the non-blocking queue; the host owns it
// from then on. Until then it is the start-up job's: deleted unrun (a stop)
// or refused, the start-up job frees it.
class QM_PLUGIN_API PluginJobStartupJob : public PluginDelayJob {
public:
    PluginJobStartupJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay, PluginJob* job);
    ~PluginJobStartupJob() override;

    bool runImpl() override;

    PluginJob* job;
};

// Hands a job to the host with one of its add operations. A null job (its
// allocation failed) is skipped; one the host refused is released, as the
// host did not take it.
inline bool SubmitJob(PluginHostInterface* host, bool (PluginHostInterface::*add)(PluginJob*), PluginJob* job) {
    if (job == nullptr) return false;
    if (host != nullptr && (host->*add)(job)) return true;
    job->release();
    return false;
}

// Builds Job(plugin, a fresh job id, args...) and submits it to the
// plug-in's host.
template <typename Job, typename... Args>
bool SubmitNewJob(Plugin* plugin, bool (PluginHostInterface::*add)(PluginJob*), Args&&... args) {
    PluginHostInterface* host = HostOf(plugin);
    if (host == nullptr) return false;
    return SubmitJob(host, add, new (std::nothrow) Job(plugin, host->nextJobId(), std::forward<Args>(args)...));
}
