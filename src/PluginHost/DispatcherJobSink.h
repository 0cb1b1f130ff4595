#pragma once

#include "PluginHost/PluginHostInterfaceImpl.h"
#include "PluginHost/PluginJobDispatcher.h"
#include "PluginHost/PluginJobQueue.h"

// Hands the host interface's job submissions to the job dispatcher: plain jobs
// go on the non-blocking queue, the rest to the dispatcher's own operations.
class DispatcherJobSink final : public PluginJobSink {
public:
    DispatcherJobSink(PluginJobDispatcher& dispatcher, PluginJobQueue& jobQueue)
        : dispatcher_(dispatcher), jobQueue_(jobQueue) {}

    void setMaxBlockingThreads(std::uint32_t cap) override { dispatcher_.setMaxBlockingThreads(cap); }
    bool addJob(PluginJob* job) override { return jobQueue_.push(job); }
    bool addBlockingJob(PluginJob* job) override { return dispatcher_.addBlockingJob(job); }
    bool addDelayJob(PluginJob* job) override { return dispatcher_.addDelayJob(job); }
    bool addIOJob(PluginJob* job) override { return dispatcher_.addIOJob(job); }
    bool removeIOJob(std::uint32_t jobId) override { return dispatcher_.removeIOJob(jobId); }

private:
    PluginJobDispatcher& dispatcher_;
    PluginJobQueue& jobQueue_;
};
