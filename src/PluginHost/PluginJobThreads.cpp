#include "PluginHost/PluginJobThreads.h"

#include "Plugin/PluginJob.h"
#include "PluginHost/PluginBlockingJobQueue.h"
#include "PluginHost/PluginJobDispatcher.h"
#include "PluginHost/PluginJobQueue.h"

namespace {

void IdleWait(Utilities::Thread& thread, std::uint32_t milliseconds) {
    thread.setState(Utilities::Thread::kStateWaiting);
    thread.wait(milliseconds);
    thread.setState(Utilities::Thread::kStateRunning);
}

// Runs and deletes the jobs pop hands out until it has none. False when the
// stop flag cut the run short: the job taken then is deleted unrun, as nobody
// else holds it any more.
template <typename Pop>
bool RunJobs(Utilities::Thread& thread, Pop&& pop) {
    PluginJob* job = nullptr;
    while (pop(job)) {
        if (thread.stopFlag) {
            delete job;
            return false;
        }
        job->run();
        delete job;
    }
    return true;
}

}  // namespace

PluginJobThread::~PluginJobThread() = default;

bool PluginJobThread::runImpl() {
    while (!stopFlag) {
        if (!RunJobs(*this, [this](PluginJob*& job) { return queue.popOrIdle(job, this); })) break;
        if (stopFlag) break;
        IdleWait(*this, Utilities::kInfinite);
    }
    queue.forgetIdle(this);
    return true;
}

PluginBlockingJobThread::~PluginBlockingJobThread() = default;

bool PluginBlockingJobThread::popOrMarkWaiting(PluginJob*& job) {
    Utilities::SyncLock lock(queue);
    if (queue.pop(job)) return true;
    setState(kStateWaiting);
    return false;
}

bool PluginBlockingJobThread::runImpl() {
    while (!stopFlag) {
        if (!RunJobs(*this, [this](PluginJob*& job) { return popOrMarkWaiting(job); })) break;
        if (stopFlag) break;
        wait(Utilities::kInfinite);
        setState(kStateRunning);
    }
    return true;
}

PluginDelayJobThread::PluginDelayJobThread(PluginJobDispatcher& dispatcher, PluginJobQueue& queue)
    : delayJobList(std::make_unique<PluginDelayJobList>()), dispatcher(dispatcher), queue(queue) {}

PluginDelayJobThread::~PluginDelayJobThread() = default;

bool PluginDelayJobThread::runImpl() {
    while (!stopFlag) {
        tick();
        IdleWait(*this, kTickMilliseconds);
    }
    return true;
}

void PluginDelayJobThread::tick() {
    // Only this thread removes from the list; others append behind the jobs
    // counted here, so an index walk sees each of this tick's jobs once.
    const std::size_t count = delayJobList->size();
    std::size_t index = 0;
    for (std::size_t n = 0; n < count && !stopFlag; ++n) {
        PluginJob* job = delayJobList->at(index);
        auto* delayJob = dynamic_cast<PluginDelayJob*>(job);
        if (delayJob == nullptr) break;
        ++delayJob->elapsed;
        if (delayJob->elapsed < delayJob->delay) {
            ++index;
            continue;
        }
        delayJobList->remove(job);
        if (dynamic_cast<PluginBlockingJob*>(job) != nullptr) {
            dispatcher.addBlockingJob(job);
        } else {
            queue.push(job);
        }
    }
}

PluginIOJobThread::PluginIOJobThread()
    : activeJobs(std::make_unique<PluginIOJobList>()),
      finishedJobs(std::make_unique<PluginIOJobList>()),
      socketEventSet(std::make_unique<SocketEventSet>()) {}

PluginIOJobThread::~PluginIOJobThread() = default;

std::uint32_t PluginIOJobThread::wait(std::uint32_t milliseconds) {
    setState(kStateWaiting);
    std::uint32_t result;
    if (!entries.empty()) {
        result = socketEventSet->wait(entries) ? 1u : 0u;
    } else {
        result = Thread::wait(milliseconds);
    }
    setState(kStateRunning);
    return result;
}

bool PluginIOJobThread::wake() {
    // Other threads cannot know which wait the thread is about to enter; a
    // wake left over in the other event costs one empty pass, never a hang.
    socketEventSet->wake();
    Thread::wake();
    return true;
}

bool PluginIOJobThread::runImpl() {
    while (!stopFlag) {
        entries.clear();
        activeJobs->getSocketEventEntries(entries);
        IdleWait(*this, Utilities::kInfinite);
        for (const SocketEventEntry& entry : entries) {
            if (stopFlag) break;
            if (entry.event == SocketEventEntry::kEventNothing) continue;
            entry.owner->run();
            if (entry.event == SocketEventEntry::kEventError ||
                entry.event == SocketEventEntry::kEventClosed) {
                // A job already removed by id is on the finished list once.
                if (activeJobs->remove(entry.owner)) finishedJobs->add(entry.owner);
            }
        }
        // The allocator may give a job made next the address of one deleted
        // here: the set must not take it for a writer it has told of room.
        // The jobs forgotten are the ones deleted, taken in one step; a job
        // removed by id meanwhile waits for the next pass.
        const std::vector<PluginJob*> finished = finishedJobs->takeAll();
        for (PluginJob* job : finished) socketEventSet->forgetOwner(static_cast<const PluginIOJob*>(job));
        for (PluginJob* job : finished) delete job;
    }
    return true;
}
