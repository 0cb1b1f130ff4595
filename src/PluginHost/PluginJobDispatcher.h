#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "PluginHost/PluginJobThreads.h"
#include "Utilities/Log.h"
#include "Utilities/Sync.h"

class PluginBlockingJobQueue;
class PluginJob;
class PluginJobQueue;

// Owns every job thread of the host and routes blocking, delay and IO jobs to
// them; non-blocking jobs go straight onto the job queue. Lock order: the
// dispatcher's lock before the blocking queue's and a delay list's.
class PluginJobDispatcher : public Utilities::SyncResource {
public:
    static constexpr std::uint32_t kDefaultMaxBlockingThreads = 100;
    static constexpr std::uint32_t kIOThreadCount = 2;

    // Makes max(2, processors) non-blocking threads, one delay thread and two
    // IO threads, none started. The queues must outlive the dispatcher; the
    // four stop records go to the log channel (none when null).
    PluginJobDispatcher(PluginJobQueue& jobQueue, PluginBlockingJobQueue& blockingQueue,
                        std::uint32_t processors, Utilities::Log* log);
    // Stops the threads if that has not happened and waits a bounded time for
    // them; a thread still inside a job is left alive rather than destroyed
    // under it.
    ~PluginJobDispatcher() override;

    // Processors this process may run on (its CPU affinity mask), at least 1.
    static std::uint32_t GetProcessorCount();

    // False only for a null job. Wakes a waiting blocking thread, or makes a
    // new one below the cap; at the cap (or after the stop) the job waits in
    // the queue. A job that lives until the stop (PluginBlockingJob::lifelong)
    // goes to threads of its own that the cap does not count, so it never
    // keeps a job that ends from starting.
    bool addBlockingJob(PluginJob* job);
    // The delay list's verdict: false for null, a non-delay job or one already
    // listed; the job then stays the caller's.
    bool addDelayJob(PluginJob* job);
    // False for null or a job that is not an IO job (left untouched); true
    // once the job is with the IO thread its socket value chooses.
    bool addIOJob(PluginJob* job);
    // False when no IO thread holds an active job with that id; else the job
    // is deleted by its thread at the end of the current pass.
    bool removeIOJob(std::uint32_t jobId);
    void setMaxBlockingThreads(std::uint32_t cap);
    std::uint32_t getMaxBlockingThreads();
    std::size_t getBlockingThreadCount();
    std::size_t getLifelongThreadCount();

    void start();
    // Flags and wakes every thread, ends the sockets of registered IO jobs and
    // writes the four records. Joins nothing; queued jobs stay queued.
    void stop();
    // Joins the threads that end within the time (shared by all of them);
    // true when every thread has ended or was never started.
    bool waitForThreads(std::uint32_t milliseconds);
    // Deletes every job still queued, delayed or registered. Only once no
    // thread runs any more, and while what the jobs touch is still alive:
    // a job's destructor may reach into its plug-in's objects.
    void deleteJobs();

    std::vector<std::unique_ptr<PluginJobThread>> jobThreads;
    std::vector<std::unique_ptr<PluginBlockingJobThread>> blockingJobThreads;
    std::vector<std::unique_ptr<PluginDelayJobThread>> delayJobThreads;
    std::vector<std::unique_ptr<PluginIOJobThread>> ioJobThreads;
    // Run the jobs that live until the stop; as many as ran at once, which
    // the configured servers bound, not the cap.
    std::vector<std::unique_ptr<PluginBlockingJobThread>> lifelongJobThreads;
    std::uint32_t maxBlockingThreads = kDefaultMaxBlockingThreads;  // under the lock

private:
    std::vector<Utilities::Thread*> allThreads();
    // Under the dispatcher's lock: queues the job and wakes a waiting thread
    // of the pool, or makes one while the pool holds fewer than cap.
    void queueOnPool(PluginJob* job, PluginBlockingJobQueue& queue,
                     std::vector<std::unique_ptr<PluginBlockingJobThread>>& threads, std::size_t cap);
    void stopThreads(bool writeRecords);

    PluginJobQueue& jobQueue;
    PluginBlockingJobQueue& blockingQueue;
    std::unique_ptr<PluginBlockingJobQueue> lifelongQueue;
    Utilities::Log* log;
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
};
