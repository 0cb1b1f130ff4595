/*
 * A locked first-in, first-out list of job pointers that owns its jobs: pop hands a job to the
 * caller, while the destructor and deleteAll delete what is left.
 */
#include "PluginHost/PluginBlockingJobQueue.h"

#include "Plugin/PluginJob.h"

PluginBlockingJobQueue::~PluginBlockingJobQueue() {
    for (PluginJob* job : jobs) delete job;
}

bool PluginBlockingJobQueue::push(PluginJob* job) {
    if (job == nullptr) return false;
    Utilities::SyncLock lock(this);
    jobs.push_back(job);
    return true;
}

bool PluginBlockingJobQueue::pop(PluginJob*& job) {
    Utilities::SyncLock lock(this);
    if (jobs.empty()) return false;
    job = jobs.front();
    jobs.pop_front();
    return true;
}

std::size_t PluginBlockingJobQueue::size() {
    Utilities::SyncLock lock(this);
    return jobs.size();
}

bool PluginBlockingJobQueue::deleteAll() {
    std::deque<PluginJob*> doomed;
    {
        Utilities::SyncLock lock(this);
        // Swapping under the lock and deleting after it lets a destructor push a new job, which
        // lands in the emptied list.
        doomed.swap(jobs);
    }
    for (PluginJob* job : doomed) delete job;
    return doomed.empty();
}
