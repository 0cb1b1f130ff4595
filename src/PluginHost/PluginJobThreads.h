#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "PluginHost/PluginJobList.h"
#include "PluginHost/SocketEventSet.h"
#include "PluginHost/Thread.h"

class PluginBlockingJobQueue;
class PluginJob;
class PluginJobDispatcher;
class PluginJobQueue;

// Runs non-blocking jobs from the job queue, one at a time, deleting each.
class PluginJobThread : public Utilities::Thread {
public:
    explicit PluginJobThread(PluginJobQueue& queue) : queue(queue) {}
    ~PluginJobThread() override;
    bool runImpl() override;

private:
    PluginJobQueue& queue;
};

// Runs blocking jobs from the blocking queue. It marks itself waiting under
// the queue's lock, so a submission either finds the job popped or finds the
// thread waiting and wakes it.
class PluginBlockingJobThread : public Utilities::Thread {
public:
    explicit PluginBlockingJobThread(PluginBlockingJobQueue& queue) : queue(queue) {}
    ~PluginBlockingJobThread() override;
    bool runImpl() override;

private:
    bool popOrMarkWaiting(PluginJob*& job);

    PluginBlockingJobQueue& queue;
};

// Counts the delay jobs' ticks (about one a second) and hands each due job on:
// a blocking job to the dispatcher, any other to the job queue.
class PluginDelayJobThread : public Utilities::Thread {
public:
    static constexpr std::uint32_t kTickMilliseconds = 1000;

    PluginDelayJobThread(PluginJobDispatcher& dispatcher, PluginJobQueue& queue);
    ~PluginDelayJobThread() override;
    bool runImpl() override;
    // One tick's walk over the jobs listed when it begins.
    void tick();

    std::unique_ptr<PluginDelayJobList> delayJobList;

private:
    PluginJobDispatcher& dispatcher;
    PluginJobQueue& queue;
};

// Runs each registered IO job whenever its socket reports an event; deletes a
// job at the end of the pass in which its socket failed or closed, or after
// the job was removed by id.
class PluginIOJobThread : public Utilities::Thread {
public:
    PluginIOJobThread();
    ~PluginIOJobThread() override;
    bool runImpl() override;
    // Waits on the sockets while there are jobs, else on the own wake event.
    std::uint32_t wait(std::uint32_t milliseconds) override;
    // Sets both wake events, so the wake reaches the thread whichever wait it
    // is about to enter.
    bool wake() override;

    std::unique_ptr<PluginIOJobList> activeJobs;
    std::unique_ptr<PluginIOJobList> finishedJobs;
    std::unique_ptr<SocketEventSet> socketEventSet;

private:
    std::vector<SocketEventEntry> entries;  // this pass's copies; the thread's own
};
