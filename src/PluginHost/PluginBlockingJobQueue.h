#pragma once

#include <cstddef>
#include <deque>

#include "Utilities/Sync.h"

class PluginJob;

// The blocking jobs waiting for a blocking thread, first in, first out. Jobs
// still queued when the queue is destroyed are deleted with it.
class PluginBlockingJobQueue : public Utilities::SyncResource {
public:
    PluginBlockingJobQueue() = default;
    ~PluginBlockingJobQueue() override;

    // False for a null job.
    bool push(PluginJob* job);
    // False when empty; the output is then left as it was.
    bool pop(PluginJob*& job);
    std::size_t size();
    // Deletes every queued job; true when there was none. A job's destructor
    // may queue another, which the caller's next call finds.
    bool deleteAll();

private:
    std::deque<PluginJob*> jobs;
};
