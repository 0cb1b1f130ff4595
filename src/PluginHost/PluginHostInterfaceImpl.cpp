/*
 * Implements the host interface by forwarding each call. Log levels go to the utility library's
 * global level, option lookups to the command line, and plug-in lookups to a snapshot of the
 * plug-in list. Job calls go to the job sink after a null check, and job ids come from one
 * process-wide counter.
 */
#include "PluginHost/PluginHostInterfaceImpl.h"

#include <atomic>

#include "Plugin/Plugin.h"
#include "PluginHost/CommandLine.h"
#include "PluginHost/PluginManager.h"

using Utilities::DualString;

namespace {

// Starts at 1 because fetch_add returns the value from before the increment.
std::atomic<std::uint32_t> gJobIdCounter{1};

struct LevelName {
    const char* name;
    std::uint32_t level;
};

// Tested in this order; the host knows "debug", unlike the utility library.
constexpr LevelName kLevelNames[] = {
    {"debug", 8}, {"info", 7}, {"notice", 6}, {"warning", 5}, {"error", 4}, {"default", 5},
};

}  // namespace

PluginHostInterfaceImpl::PluginHostInterfaceImpl(Utilities::Log* log, const CommandLine* commandLine,
                                                 PluginList& plugins, PluginJobSink& jobs)
    : log_(log), commandLine_(commandLine), plugins_(plugins), jobs_(jobs) {}

bool PluginHostInterfaceImpl::setLogLevel(const DualString& levelName) {
    for (const LevelName& entry : kLevelNames) {
        // Case is ignored, so "WARNING" sets 5; an unknown name returns false and leaves the level
        // as it was.
        if (levelName.compareNoCase(entry.name) == 0) {
            // Relaxed ordering is enough because readers need only the value itself, with no
            // ordering against other memory.
            Utilities::gLogLevel.store(entry.level, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

Utilities::Log* PluginHostInterfaceImpl::getLog() {
    return log_;
}

DualString PluginHostInterfaceImpl::getVersion() {
    return "1.0.0";
}

DualString PluginHostInterfaceImpl::getOption(const DualString& optionName) {
    if (commandLine_ == nullptr) return DualString();
    const CommandLineEntry* entry = commandLine_->findOption(optionName);
    // An option given without a value and an option not given at all both yield an empty string.
    return entry != nullptr ? entry->value : DualString();
}

void* PluginHostInterfaceImpl::getPluginInterface(const DualString& pluginName) {
    // Plug-in code is called outside the list's lock.
    for (Plugin* plugin : plugins_.snapshot()) {
        // Null entries in the snapshot are skipped.
        if (plugin != nullptr && plugin->getName() == pluginName) return plugin->getInterface();
    }
    return nullptr;
}

std::uint32_t PluginHostInterfaceImpl::nextJobId() {
    return gJobIdCounter.fetch_add(1, std::memory_order_relaxed);
}

void PluginHostInterfaceImpl::setMaxBlockingThreads(std::uint32_t cap) {
    jobs_.setMaxBlockingThreads(cap);
}

bool PluginHostInterfaceImpl::addJob(PluginJob* job) {
    // A null job is refused here, so the sink never receives one.
    if (job == nullptr) return false;
    return jobs_.addJob(job);
}

bool PluginHostInterfaceImpl::addBlockingJob(PluginJob* job) {
    if (job == nullptr) return false;
    return jobs_.addBlockingJob(job);
}

bool PluginHostInterfaceImpl::addDelayJob(PluginJob* job) {
    if (job == nullptr) return false;
    return jobs_.addDelayJob(job);
}

bool PluginHostInterfaceImpl::addIOJob(PluginJob* job) {
    if (job == nullptr) return false;
    return jobs_.addIOJob(job);
}

bool PluginHostInterfaceImpl::removeIOJob(std::uint32_t jobId) {
    return jobs_.removeIOJob(jobId);
}
