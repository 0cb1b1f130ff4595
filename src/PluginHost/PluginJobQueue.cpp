#include "PluginHost/PluginJobQueue.h"

#include <deque>
#include <thread>

#include "Plugin/PluginJob.h"
#include "PluginHost/Thread.h"

PluginJobQueue::~PluginJobQueue() {
    for (auto& sequence : sequences) {
        for (PluginJob* job : sequence) delete job;
        sequence.clear();
    }
    watchers.clear();
}

bool PluginJobQueue::push(PluginJob* job) {
    if (job == nullptr) return false;
    Utilities::Thread* woken = nullptr;
    {
        Utilities::SyncLock lock(this);
        const std::uint32_t priority = job->priority;
        sequences[priority < 2 ? priority : 2].push_back(job);
        for (auto& watcher : watchers) watcher->onJobPushed(job);
        if (!idle.empty()) {
            // Off the list at once, so the next push wakes another thread.
            // The latest to idle is the likeliest to be still on a core.
            woken = idle.back();
            idle.pop_back();
            ++wakesUnderway;
        }
    }
    // Outside the lock, so the woken thread does not meet it held. A thread
    // off the list that got its job meanwhile only looks once more; one that
    // is ending waits in forgetIdle until this wake is done.
    if (woken != nullptr) {
        woken->wake();
        --wakesUnderway;
    }
    return true;
}

bool PluginJobQueue::pop(PluginJob*& job) {
    Utilities::SyncLock lock(this);
    for (auto& sequence : sequences) {
        if (sequence.empty()) continue;
        job = sequence.front();
        sequence.pop_front();
        return true;
    }
    return false;
}

bool PluginJobQueue::popOrIdle(PluginJob*& job, Utilities::Thread* thread) {
    Utilities::SyncLock lock(this);
    // A thread woken by anything but a push may still be listed.
    std::erase(idle, thread);
    if (pop(job)) return true;
    idle.push_back(thread);
    return false;
}

void PluginJobQueue::forgetIdle(Utilities::Thread* thread) {
    {
        Utilities::SyncLock lock(this);
        std::erase(idle, thread);
    }
    // A push that took this thread off the list before now may still be in
    // wake(); a push after now cannot find it.
    while (wakesUnderway.load() != 0) std::this_thread::yield();
}

void PluginJobQueue::addWatcher(PluginJobQueueWatcher* watcher) {
    if (watcher == nullptr) return;
    Utilities::SyncLock lock(this);
    watchers.emplace_back(watcher);
}

std::size_t PluginJobQueue::size() {
    Utilities::SyncLock lock(this);
    return sequences[0].size() + sequences[1].size() + sequences[2].size();
}

bool PluginJobQueue::deleteAll() {
    std::deque<PluginJob*> doomed;
    {
        Utilities::SyncLock lock(this);
        for (auto& sequence : sequences) {
            doomed.insert(doomed.end(), sequence.begin(), sequence.end());
            sequence.clear();
        }
    }
    // Outside the lock: a destructor may call back into the host.
    for (PluginJob* job : doomed) delete job;
    return doomed.empty();
}
