#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "Utilities/Sync.h"

class PluginJob;
namespace Utilities {
class Thread;
}

// Told of every push onto the non-blocking job queue, under the queue's lock.
class PluginJobQueueWatcher {
public:
    virtual ~PluginJobQueueWatcher() = default;
    virtual void onJobPushed(PluginJob* job) = 0;
};

// The non-blocking jobs, in three priorities: 0, 1, then everything else;
// first in, first out within each. Owns the jobs it holds and its watchers.
class PluginJobQueue : public Utilities::SyncResource {
public:
    PluginJobQueue() = default;
    ~PluginJobQueue() override;

    // False for a null job. Tells every watcher while still holding the
    // lock, and wakes one idle job thread, if any.
    bool push(PluginJob* job);
    // False when empty; the output is then left as it was.
    bool pop(PluginJob*& job);
    // Pops the next job; when there is none, lists the thread as idle under
    // the same lock, so a push either finds its job taken or finds the
    // thread listed and wakes it: one wake per job, not one per thread.
    bool popOrIdle(PluginJob*& job, Utilities::Thread* thread);
    // Takes a thread that ends off the idle list, and returns once no push
    // is still waking it, so the thread object may then be destroyed.
    void forgetIdle(Utilities::Thread* thread);
    // The queue owns the watcher from then on; null is ignored.
    void addWatcher(PluginJobQueueWatcher* watcher);
    std::size_t size();
    // Deletes every queued job; true when there was none. A job's destructor
    // may queue another, which the caller's next call finds.
    bool deleteAll();

private:
    std::deque<PluginJob*> sequences[3];
    std::vector<std::unique_ptr<PluginJobQueueWatcher>> watchers;
    std::vector<Utilities::Thread*> idle;  // waiting threads, the latest last
    std::atomic<int> wakesUnderway{0};     // threads taken off idle, not yet woken
};
