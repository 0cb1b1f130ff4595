#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "PluginHost/SocketEventSet.h"
#include "Utilities/Sync.h"

class PluginJob;

// Jobs in order of addition; owns them and deletes the ones still listed when
// destroyed. Every operation holds the list's lock for its own duration only.
class PluginJobList : public Utilities::SyncResource {
public:
    PluginJobList() = default;
    ~PluginJobList() override;

    // False for a null job or one already listed (same object).
    virtual bool add(PluginJob* job);
    // Removes the first occurrence without deleting it; false when absent.
    bool remove(PluginJob* job);
    // Null past the end.
    PluginJob* at(std::size_t index);
    PluginJob* findById(std::uint32_t id);
    // Takes every job out in one step under the lock, in list order; they are
    // the caller's from then on; a job added after the take stays listed.
    std::vector<PluginJob*> takeAll();
    bool deleteAll();
    std::size_t size();

protected:
    std::vector<PluginJob*> jobs;
};

// Takes delay jobs only (blocking jobs are delay jobs).
class PluginDelayJobList : public PluginJobList {
public:
    bool add(PluginJob* job) override;
};

// Takes IO jobs only.
class PluginIOJobList : public PluginJobList {
public:
    bool add(PluginJob* job) override;
    // Appends a copy of every job's entry, in list order, each with its job as
    // owner (the job's own entry gets the owner too).
    void getSocketEventEntries(std::vector<SocketEventEntry>& entries);
};
