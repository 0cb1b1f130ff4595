#include "PluginHost/PluginJobDispatcher.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "Plugin/PluginJob.h"
#include "PluginHost/PluginBlockingJobQueue.h"
#include "PluginHost/PluginJobQueue.h"
#include "PluginHost/Posix/SocketEnd.h"

namespace {

// How long the destructor waits for threads that were stopped.
constexpr std::uint32_t kDestroyWaitMilliseconds = 5000;

}  // namespace

PluginJobDispatcher::PluginJobDispatcher(PluginJobQueue& jobQueue, PluginBlockingJobQueue& blockingQueue,
                                         std::uint32_t processors, Utilities::Log* log)
    : jobQueue(jobQueue),
      blockingQueue(blockingQueue),
      lifelongQueue(std::make_unique<PluginBlockingJobQueue>()),
      log(log) {
    const std::uint32_t count = std::max<std::uint32_t>(2, processors);
    for (std::uint32_t i = 0; i < count; ++i)
        jobThreads.push_back(std::make_unique<PluginJobThread>(jobQueue));
    delayJobThreads.push_back(std::make_unique<PluginDelayJobThread>(*this, jobQueue));
    for (std::uint32_t i = 0; i < kIOThreadCount; ++i)
        ioJobThreads.push_back(std::make_unique<PluginIOJobThread>());
}

PluginJobDispatcher::~PluginJobDispatcher() {
    // Blocking threads run even when the rest was never started.
    if (!stopped) stopThreads(started);
    waitForThreads(kDestroyWaitMilliseconds);
    // A thread still inside a job keeps its object: destroying it under the
    // running body would be worse than the leak.
    auto release = [](auto& threads) {
        bool left = false;
        for (auto& thread : threads) {
            if (!thread->join(0)) {
                static_cast<void>(thread.release());
                left = true;
            }
        }
        threads.clear();
        return left;
    };
    release(jobThreads);
    release(delayJobThreads);
    bool lifelongLeft = false;
    {
        Utilities::SyncLock lock(this);
        release(blockingJobThreads);
        lifelongLeft = release(lifelongJobThreads);
    }
    release(ioJobThreads);
    // A thread left alive pops from its queue once its job returns.
    if (lifelongLeft) static_cast<void>(lifelongQueue.release());
}

std::uint32_t PluginJobDispatcher::GetProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::uint32_t>(count) : 1;
}

bool PluginJobDispatcher::addBlockingJob(PluginJob* job) {
    if (job == nullptr) return false;
    Utilities::SyncLock lock(this);
    const auto* blockingJob = dynamic_cast<PluginBlockingJob*>(job);
    if (blockingJob != nullptr && blockingJob->lifelong) {
        // Each holds its thread until the stop: counted against the cap, a
        // few servers would leave no thread for calls that wait on it.
        queueOnPool(job, *lifelongQueue, lifelongJobThreads, SIZE_MAX);
    } else {
        queueOnPool(job, blockingQueue, blockingJobThreads, maxBlockingThreads);
    }
    return true;
}

void PluginJobDispatcher::queueOnPool(PluginJob* job, PluginBlockingJobQueue& queue,
                                      std::vector<std::unique_ptr<PluginBlockingJobThread>>& threads,
                                      std::size_t cap) {
    {
        // A blocking thread marks itself waiting under the queue's lock, so
        // holding it here means every thread either pops this job or is seen
        // waiting.
        Utilities::SyncLock queueLock(queue);
        queue.push(job);
        for (auto& thread : threads) {
            if (thread->getState() == Utilities::Thread::kStateWaiting) {
                // Counted as busy from now on, so the next job looks further.
                thread->setState(Utilities::Thread::kStateRunning);
                thread->wake();
                return;
            }
        }
    }
    if (!stopped && threads.size() < cap) {
        threads.push_back(std::make_unique<PluginBlockingJobThread>(queue));
        threads.back()->start();
    }
}

bool PluginJobDispatcher::addDelayJob(PluginJob* job) {
    if (job == nullptr || delayJobThreads.empty()) return false;
    PluginDelayJobThread& thread = *delayJobThreads[job->id % delayJobThreads.size()];
    Utilities::SyncLock lock(this);
    return thread.delayJobList->add(job);
}

bool PluginJobDispatcher::addIOJob(PluginJob* job) {
    auto* ioJob = dynamic_cast<PluginIOJob*>(job);
    if (ioJob == nullptr || ioJobThreads.empty()) return false;
    ioJob->socketEntry.owner = ioJob;
    PluginIOJobThread& thread = *ioJobThreads[ioJob->socketEntry.socket % ioJobThreads.size()];
    // A job already registered stays so; either way the host holds it.
    thread.activeJobs->add(ioJob);
    thread.wake();
    return true;
}

bool PluginJobDispatcher::removeIOJob(std::uint32_t jobId) {
    for (auto& thread : ioJobThreads) {
        Utilities::SyncLock lock(thread->activeJobs.get());
        PluginJob* job = thread->activeJobs->findById(jobId);
        if (dynamic_cast<PluginIOJob*>(job) == nullptr) continue;
        thread->activeJobs->remove(job);
        thread->finishedJobs->add(job);
        thread->wake();
        return true;
    }
    return false;
}

void PluginJobDispatcher::setMaxBlockingThreads(std::uint32_t cap) {
    Utilities::SyncLock lock(this);
    maxBlockingThreads = cap;
}

std::uint32_t PluginJobDispatcher::getMaxBlockingThreads() {
    Utilities::SyncLock lock(this);
    return maxBlockingThreads;
}

std::size_t PluginJobDispatcher::getBlockingThreadCount() {
    Utilities::SyncLock lock(this);
    return blockingJobThreads.size();
}

std::size_t PluginJobDispatcher::getLifelongThreadCount() {
    Utilities::SyncLock lock(this);
    return lifelongJobThreads.size();
}

void PluginJobDispatcher::start() {
    if (stopped) return;
    started = true;
    for (auto& thread : jobThreads) thread->start();
    for (auto& thread : delayJobThreads) thread->start();
    for (auto& thread : ioJobThreads) thread->start();
}

void PluginJobDispatcher::stop() {
    stopThreads(true);
}

void PluginJobDispatcher::stopThreads(bool writeRecords) {
    stopped = true;
    Utilities::Log* const log = writeRecords ? this->log : nullptr;
    auto flag = [](Utilities::Thread& thread) {
        thread.stopFlag = true;
        thread.wake();
    };
    for (auto& thread : jobThreads) flag(*thread);
    QLOG_INFO(log, "Finish stopping nonblocking job threads");
    for (auto& thread : delayJobThreads) flag(*thread);
    QLOG_INFO(log, "Finish stopping delay job threads");
    {
        Utilities::SyncLock lock(this);
        for (auto& thread : blockingJobThreads) flag(*thread);
        for (auto& thread : lifelongJobThreads) flag(*thread);
    }
    QLOG_INFO(log, "Finish stopping blocking job threads");
    for (auto& thread : ioJobThreads) {
        flag(*thread);
        // Under the list's lock no registered job can be deleted, so each
        // descriptor still belongs to its job while it is ended.
        Utilities::SyncLock lock(thread->activeJobs.get());
        std::vector<SocketEventEntry> entries;
        thread->activeJobs->getSocketEventEntries(entries);
        for (const SocketEventEntry& entry : entries) EndSocket(entry.socket);
    }
    QLOG_INFO(log, "Finish stopping IO job threads");
}

std::vector<Utilities::Thread*> PluginJobDispatcher::allThreads() {
    std::vector<Utilities::Thread*> threads;
    for (auto& thread : jobThreads) threads.push_back(thread.get());
    for (auto& thread : delayJobThreads) threads.push_back(thread.get());
    {
        Utilities::SyncLock lock(this);
        for (auto& thread : blockingJobThreads) threads.push_back(thread.get());
        for (auto& thread : lifelongJobThreads) threads.push_back(thread.get());
    }
    for (auto& thread : ioJobThreads) threads.push_back(thread.get());
    return threads;
}

void PluginJobDispatcher::deleteJobs() {
    // A destructor may submit a job (a retry it held, say); a few rounds
    // catch those, and the bound keeps a job that always does from looping.
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        bool none = jobQueue.deleteAll();
        none = blockingQueue.deleteAll() && none;
        none = lifelongQueue->deleteAll() && none;
        auto clear = [&none](PluginJobList& list) {
            if (list.size() == 0) return;
            none = false;
            list.deleteAll();
        };
        for (auto& thread : delayJobThreads) clear(*thread->delayJobList);
        for (auto& thread : ioJobThreads) {
            clear(*thread->activeJobs);
            clear(*thread->finishedJobs);
        }
        if (none) return;
    }
}

bool PluginJobDispatcher::waitForThreads(std::uint32_t milliseconds) {
    using Clock = std::chrono::steady_clock;
    const bool forever = milliseconds == Utilities::kInfinite;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
    bool allEnded = true;
    for (Utilities::Thread* thread : allThreads()) {
        std::uint32_t left = Utilities::kInfinite;
        if (!forever) {
            const auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = remaining > 0 ? static_cast<std::uint32_t>(remaining) : 0;
        }
        if (!thread->join(left)) allEnded = false;
    }
    return allEnded;
}
