#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "Utilities/Sync.h"

class PluginJob;
class PluginJobThread;

// Told of every push onto the non-blocking job queue, under the queue's lock.
class PluginJobQueueWatcher {
public:
    virtual ~PluginJobQueueWatcher() = default;
    virtual void onJobPushed(PluginJob* job) = 0;
};

// Wakes one non-blocking job thread at every push, whatever the job.
class PluginJobThreadWatcher : public PluginJobQueueWatcher {
public:
    explicit PluginJobThreadWatcher(PluginJobThread* thread) : thread(thread) {}
    void onJobPushed(PluginJob* job) override;

    PluginJobThread* thread;
};

// The non-blocking jobs, in three priorities: 0, 1, then everything else;
// first in, first out within each. Owns the jobs it holds and its watchers.
class PluginJobQueue : public Utilities::SyncResource {
public:
    PluginJobQueue() = default;
    ~PluginJobQueue() override;

    // False for a null job. Wakes every watcher while still holding the lock.
    bool push(PluginJob* job);
    // False when empty; the output is then left as it was.
    bool pop(PluginJob*& job);
    // The queue owns the watcher from then on; null is ignored.
    void addWatcher(PluginJobQueueWatcher* watcher);
    std::size_t size();
    // Deletes every queued job; true when there was none. A job's destructor
    // may queue another, which the caller's next call finds.
    bool deleteAll();

private:
    std::deque<PluginJob*> sequences[3];
    std::vector<std::unique_ptr<PluginJobQueueWatcher>> watchers;
};
