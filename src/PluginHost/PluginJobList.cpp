/*
 * Keeps an owned, lock-guarded list of job pointers in order of addition, used by the delay and IO
 * threads. Each call holds the lock only for its own step, so a caller walking by index with at()
 * sees jobs appended meanwhile at the end. Jobs leave either by remove(), which hands them back
 * undeleted, or by takeAll() and deleteAll(); the subclasses admit only their own job kind before
 * the shared add.
 */
#include "PluginHost/PluginJobList.h"

#include <algorithm>

#include "Plugin/PluginJob.h"

PluginJobList::~PluginJobList() {
    deleteAll();
}

bool PluginJobList::add(PluginJob* job) {
    if (job == nullptr) return false;
    Utilities::SyncLock lock(this);
    // Duplicates are found by pointer, so one object is never listed, and later deleted, twice.
    if (std::find(jobs.begin(), jobs.end(), job) != jobs.end()) return false;
    jobs.push_back(job);
    return true;
}

bool PluginJobList::remove(PluginJob* job) {
    Utilities::SyncLock lock(this);
    auto it = std::find(jobs.begin(), jobs.end(), job);
    if (it == jobs.end()) return false;
    jobs.erase(it);
    return true;
}

PluginJob* PluginJobList::at(std::size_t index) {
    Utilities::SyncLock lock(this);
    return index < jobs.size() ? jobs[index] : nullptr;
}

PluginJob* PluginJobList::findById(std::uint32_t id) {
    Utilities::SyncLock lock(this);
    for (PluginJob* job : jobs) {
        // A linear scan; when two jobs share an id, the earliest added is returned.
        if (job->id == id) return job;
    }
    return nullptr;
}

std::vector<PluginJob*> PluginJobList::takeAll() {
    std::vector<PluginJob*> taken;
    Utilities::SyncLock lock(this);
    taken.swap(jobs);
    return taken;
}

bool PluginJobList::deleteAll() {
    // Outside the lock: a job's destructor may call back into the host.
    for (PluginJob* job : takeAll()) delete job;
    return true;
}

std::size_t PluginJobList::size() {
    Utilities::SyncLock lock(this);
    return jobs.size();
}

bool PluginDelayJobList::add(PluginJob* job) {
    // The type check runs before the base add, so a rejected job is never listed and stays the
    // caller's.
    if (dynamic_cast<PluginDelayJob*>(job) == nullptr) return false;
    return PluginJobList::add(job);
}

bool PluginIOJobList::add(PluginJob* job) {
    if (dynamic_cast<PluginIOJob*>(job) == nullptr) return false;
    return PluginJobList::add(job);
}

void PluginIOJobList::getSocketEventEntries(std::vector<SocketEventEntry>& entries) {
    Utilities::SyncLock lock(this);
    for (PluginJob* job : jobs) {
        // The static_cast relies on add() admitting only IO jobs into this list.
        auto* ioJob = static_cast<PluginIOJob*>(job);
        ioJob->socketEntry.owner = ioJob;
        entries.push_back(ioJob->socketEntry);
    }
}
