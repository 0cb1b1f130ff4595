#include "PluginHost/PluginHostGlobals.h"

#include "PluginHost/CommandLine.h"
#include "PluginHost/PluginBlockingJobQueue.h"
#include "PluginHost/PluginHostInterfaceImpl.h"
#include "PluginHost/PluginHostLog.h"
#include "PluginHost/PluginHostService.h"
#include "PluginHost/PluginJobDispatcher.h"
#include "PluginHost/PluginJobQueue.h"
#include "PluginHost/PluginManager.h"

namespace {

// The host interface's job operations, carried out by the dispatcher and
// the non-blocking queue.
class DispatcherJobSink : public PluginJobSink {
public:
    void setMaxBlockingThreads(std::uint32_t cap) override {
        gPluginJobDispatcher.setMaxBlockingThreads(cap);
    }
    bool addJob(PluginJob* job) override { return gPluginJobQueue.push(job); }
    bool addBlockingJob(PluginJob* job) override { return gPluginJobDispatcher.addBlockingJob(job); }
    bool addDelayJob(PluginJob* job) override { return gPluginJobDispatcher.addDelayJob(job); }
    bool addIOJob(PluginJob* job) override { return gPluginJobDispatcher.addIOJob(job); }
    bool removeIOJob(std::uint32_t jobId) override { return gPluginJobDispatcher.removeIOJob(jobId); }
};

}  // namespace

// Built top to bottom before main runs, destroyed bottom to top. The queues
// come before the dispatcher, so its threads never outlive what they read.
const Utilities::DualString gHostDisplayName = "Tarnhollow";
const Utilities::DualString gHostServiceName = "Tarnhollow";
const Utilities::DualString gHostDescription =
    "Provides centralized user identification interface to Quillmark Appliance";
const Utilities::DualString gSingleInstanceMutexName = "Global\\{AE6CED4D-12FA-4F2B-9034-AED34B6A3DF1}";
const std::unique_ptr<CommandLine> gCommandLine = std::make_unique<CommandLine>(0, nullptr);
PluginHostService gPluginHostService;
PluginHostLog gPluginHostLog;
static DispatcherJobSink gJobSink;
PluginHostInterfaceImpl gPluginHostInterface(&gPluginHostLog, gCommandLine.get(), gPluginList, gJobSink);
PluginList gPluginList;
PluginJobQueue gPluginJobQueue;
PluginBlockingJobQueue gPluginBlockingJobQueue;
PluginJobDispatcher gPluginJobDispatcher(gPluginJobQueue, gPluginBlockingJobQueue,
                                         PluginJobDispatcher::GetProcessorCount(), &gPluginHostLog);
