/*
 * Runs a plug-in job as three steps in order: before, main and after. It logs the start and end at
 * debug level and keeps the job's state current. Anything a step throws is caught, logged and
 * turned into a false result. Blocking jobs mark themselves blocking only while doWork runs. A
 * start-up job, when it runs, hands its held job to the host's blocking or plain queue. Jobs end
 * through release, which deletes the object, so each must live on the heap.
 */
#include "Plugin/PluginJob.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <utility>

#include "Utilities/DateTime.h"
#include "Utilities/Log.h"

using Utilities::DualString;

namespace {

bool DebugEnabled() {
    return Utilities::ShouldLog(Utilities::gLog.load(), Utilities::kLogDebug);
}

// RunStep is noexcept, so a logger that throws here would end the process; the empty catch
// swallows that instead.
void LogStepError(const char* step, const char* text) noexcept {
    try {
        if (text != nullptr) {
            ULOG_ERROR("%s exception(%s)", step, text);
        } else {
            ULOG_ERROR("%s exception", step);
        }
    } catch (...) {
    }
}

// Runs one step of a job. Whatever it throws is logged and contained; the
// result is then false.
template <typename Step>
bool RunStep(const char* stepName, Step&& step) noexcept {
    try {
        return step();
    } catch (const std::exception& e) {
        LogStepError(stepName, e.what());
    } catch (const char* text) {
        // A thrown null C string is logged as an empty text, not as the bare form kept for
        // exceptions of unknown type.
        LogStepError(stepName, text != nullptr ? text : "");
    } catch (...) {
        LogStepError(stepName, nullptr);
    }
    return false;
}

}  // namespace

PluginJob::PluginJob(Plugin* plugin, std::uint32_t id, const DualString& name, std::uint32_t priority)
    : plugin(plugin), id(id), name(name), priority(priority) {}

PluginJob::~PluginJob() = default;

bool PluginJob::run() {
    state = kStateRunning;
    // The description is only built when debug records would be written, so jobs pay nothing for
    // it otherwise.
    if (DebugEnabled()) {
        DualString text;
        try {
            text = description();
        } catch (...) {
            // A description that fails costs only its text in the record.
        }
        try {
            if (text.empty()) {
                QLOG_UNPLACED(Utilities::gLog.load(), Utilities::kLogDebug, "%s(%u) starts", name.c_str(), id);
            } else {
                QLOG_UNPLACED(Utilities::gLog.load(), Utilities::kLogDebug, "%s(%u) starts, %s", name.c_str(), id,
                              text.c_str());
            }
        } catch (...) {
            // A record that cannot be made is lost; the job goes on.
        }
    }
    // If the before step fails or throws, neither the main nor the after step runs, and the job
    // ends failed.
    if (!RunStep("runImplBefore", [this] { return runImplBefore(); })) {
        state = kStateFailed;
        return false;
    }
    const bool result = RunStep("runImpl", [this] { return runImpl(); });
    // The after step receives the main step's result and runs even when that failed; its own
    // result is ignored.
    RunStep("runImplAfter", [this, result] { return runImplAfter(result); });
    try {
        QLOG_UNPLACED(Utilities::gLog.load(), Utilities::kLogDebug, "%s(%u) ends", name.c_str(), id);
    } catch (...) {
        // As above: a lost record never fails the job.
    }
    state = result ? kStateSucceeded : kStateFailed;
    return result;
}

void PluginJob::dispose() {
    release();
}

// The default before and after steps always succeed, so plain jobs hinge only on runImpl.
bool PluginJob::runImplBefore() {
    return true;
}

bool PluginJob::runImplAfter(bool) {
    return true;
}

// After this call the job object is gone; nothing may touch it again.
void PluginJob::release() {
    delete this;
}

DualString PluginJob::description() {
    return DualString();
}

PluginDelayJob::PluginDelayJob(Plugin* plugin, std::uint32_t id, const DualString& name,
                               std::uint32_t priority, std::uint32_t delay)
    : PluginJob(plugin, id, name, priority), delay(delay) {}

PluginDelayJob::~PluginDelayJob() = default;

PluginBlockingJob::PluginBlockingJob(Plugin* plugin, std::uint32_t id, const DualString& name,
                                     std::uint32_t priority, std::uint32_t delay)
    : PluginDelayJob(plugin, id, name, priority, delay) {}

PluginBlockingJob::~PluginBlockingJob() = default;

bool PluginBlockingJob::runImpl() {
    // The blocking state lasts only while doWork runs; it goes back to running so that run() can
    // set the final state.
    state = kStateBlocking;
    const bool result = doWork();
    state = kStateRunning;
    return result;
}

void PluginBlockingJob::interrupt() {}

PluginIOJob::PluginIOJob(Plugin* plugin, std::uint32_t id, const DualString& name, std::uint32_t priority,
                         const SocketEventEntry& entry)
    : PluginJob(plugin, id, name, priority), socketEntry(entry) {}

PluginIOJob::~PluginIOJob() = default;

PluginJobStartupJob::PluginJobStartupJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay,
                                         PluginJob* job)
    : PluginDelayJob(plugin, id, "PluginJobStartupJob", 1, delay), job(job) {}

// The held job is ours until the host takes it: a start-up job deleted
// unrun (the host stopped first) or refused frees it, so nothing leaks.
PluginJobStartupJob::~PluginJobStartupJob() {
    if (job != nullptr) job->release();
}

bool PluginJobStartupJob::runImpl() {
    // These early returns leave job set, so the destructor still frees it.
    if (job == nullptr || plugin == nullptr) return false;
    PluginHostInterface* host = plugin->getHostInterface();
    if (host == nullptr) return false;
    // Clearing job first stops the destructor from freeing a job the host now owns.
    PluginJob* held = std::exchange(job, nullptr);
    const bool added = dynamic_cast<PluginBlockingJob*>(held) != nullptr ? host->addBlockingJob(held)
                                                                          : host->addJob(held);
    // A refused job is freed here, and since job is already null, it is never freed twice.
    if (!added) held->release();
    return added;
}
