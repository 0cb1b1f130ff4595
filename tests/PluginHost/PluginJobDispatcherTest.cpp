#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "JobTestSupport.h"
#include "PluginHost/PluginBlockingJobQueue.h"
#include "PluginHost/PluginJobDispatcher.h"
#include "PluginHost/PluginJobQueue.h"
#include "Utilities/Log.h"

namespace {

using namespace JobTest;
using Utilities::Thread;

// Keeps the messages of the records that reach it.
class MemoryStorage : public Utilities::LogStorage {
public:
    explicit MemoryStorage(std::vector<std::string>& lines) : lines(lines) {}
    bool write(const Utilities::LogRecord& record) override {
        Utilities::SyncLock lock(mutex);
        lines.push_back(record.getMessage().str());
        return true;
    }
    std::vector<std::string>& lines;
    Utilities::SyncCriticalSection mutex;
};

// The queues outlive the dispatcher, as the host's process-wide objects do.
class DispatcherTest : public ::testing::Test {
protected:
    std::unique_ptr<PluginJobDispatcher> make(std::uint32_t processors = 2) {
        return std::make_unique<PluginJobDispatcher>(queue, blockingQueue, processors, &log);
    }

    std::vector<std::string> records;
    Utilities::Log log{8};
    PluginJobQueue queue;
    PluginBlockingJobQueue blockingQueue;
};

// A connected loopback TCP pair, closed by the case: {ours, peer}.
struct TcpPair {
    int ours = -1;
    int peer = -1;
    TcpPair() {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ours = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        close(listener);
    }
    ~TcpPair() {
        if (ours >= 0) close(ours);
        if (peer >= 0) close(peer);
    }
    void send(char byte) const { EXPECT_EQ(::send(peer, &byte, 1, MSG_NOSIGNAL), 1); }
};

// Reads what arrived at each run; the socket belongs to the case.
class ReadingIOJob : public ProbeJobOf<PluginIOJob> {
public:
    ReadingIOJob(Probe& probe, std::uint32_t id, int fd)
        : ProbeJobOf(
              probe, false, id, "ReadingIOJob", 1,
              SocketEventEntry{static_cast<std::uint32_t>(fd), SocketEventEntry::kInterestRead, 0, nullptr}) {
    }
    bool runImpl() override {
        char buffer[64];
        while (recv(static_cast<int>(socketEntry.socket), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        work();
        return true;
    }
};

TEST_F(DispatcherTest, ThreadCountsFollowProcessors) {
    struct Case {
        std::uint32_t processors;
        std::size_t threads;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {8, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.processors);
        auto dispatcher = make(c.processors);
        EXPECT_EQ(dispatcher->jobThreads.size(), c.threads);
        EXPECT_EQ(dispatcher->delayJobThreads.size(), 1u);
        EXPECT_EQ(dispatcher->ioJobThreads.size(), 2u);
        EXPECT_TRUE(dispatcher->blockingJobThreads.empty());
        EXPECT_EQ(dispatcher->getMaxBlockingThreads(), 100u);
    }
    EXPECT_GE(PluginJobDispatcher::GetProcessorCount(), 1u);
    // Never started: nothing to stop, nothing logged.
    EXPECT_TRUE(records.empty());
}

TEST_F(DispatcherTest, BadInputIsRefusedAndLeftWithTheCaller) {
    Probe probe;
    auto dispatcher = make();
    EXPECT_FALSE(dispatcher->addBlockingJob(nullptr));
    EXPECT_FALSE(dispatcher->addDelayJob(nullptr));
    EXPECT_FALSE(dispatcher->addIOJob(nullptr));
    EXPECT_FALSE(dispatcher->removeIOJob(12345));

    ProbeJob plain(probe, 1);
    EXPECT_FALSE(dispatcher->addDelayJob(&plain));
    EXPECT_FALSE(dispatcher->addIOJob(&plain));

    auto* delay = new ProbeDelayJob(probe, 2, 5);
    EXPECT_TRUE(dispatcher->addDelayJob(delay));
    EXPECT_FALSE(dispatcher->addDelayJob(delay));
    EXPECT_EQ(dispatcher->delayJobThreads[0]->delayJobList->size(), 1u);
    EXPECT_EQ(probe.deleted, 0);
}

TEST_F(DispatcherTest, IOJobsSpreadBySocketValue) {
    Probe probe;
    auto dispatcher = make();
    auto* a = new ReadingIOJob(probe, 1, 100);
    auto* b = new ReadingIOJob(probe, 2, 101);
    auto* c = new ReadingIOJob(probe, 3, 102);
    for (PluginJob* job :
         {static_cast<PluginJob*>(a), static_cast<PluginJob*>(b), static_cast<PluginJob*>(c)})
        EXPECT_TRUE(dispatcher->addIOJob(job));
    EXPECT_EQ(a->socketEntry.owner, a);
    EXPECT_EQ(dispatcher->ioJobThreads[0]->activeJobs->size(), 2u);  // 100 and 102
    EXPECT_EQ(dispatcher->ioJobThreads[1]->activeJobs->findById(2), b);
    // The same job again stays registered once.
    EXPECT_TRUE(dispatcher->addIOJob(a));
    EXPECT_EQ(dispatcher->ioJobThreads[0]->activeJobs->size(), 2u);

    EXPECT_TRUE(dispatcher->removeIOJob(3));
    EXPECT_FALSE(dispatcher->removeIOJob(3));
    EXPECT_EQ(dispatcher->ioJobThreads[0]->finishedJobs->findById(3), c);
    // Never started: the remaining jobs go with their threads, their fake
    // sockets untouched.
    dispatcher.reset();
    EXPECT_EQ(probe.deleted, 3);
    EXPECT_EQ(probe.runs, 0);
}

TEST_F(DispatcherTest, DelayJobsAreHandedOnAtTheTickTheirCountReachesTheDelay) {
    Probe probe;
    auto dispatcher = make();
    PluginDelayJobThread& thread = *dispatcher->delayJobThreads[0];
    // Ids are the delays; the 1 leaves first, and the 3 behind it must still
    // be counted in that tick.
    for (std::uint32_t delay : {1u, 3u, 2u, 0u})
        ASSERT_TRUE(dispatcher->addDelayJob(new ProbeDelayJob(probe, delay, delay)));
    const std::vector<std::vector<std::uint32_t>> handedOn = {{1, 0}, {2}, {3}, {}};
    for (std::size_t tick = 0; tick < handedOn.size(); ++tick) {
        SCOPED_TRACE(tick + 1);
        thread.tick();
        std::vector<std::uint32_t> ids;
        PluginJob* job = nullptr;
        while (ids.size() < 4 && queue.pop(job)) {
            ids.push_back(job->id);
            EXPECT_EQ(static_cast<PluginDelayJob*>(job)->elapsed, tick + 1);
            delete job;
        }
        EXPECT_EQ(ids, handedOn[tick]);
    }
    EXPECT_EQ(thread.delayJobList->size(), 0u);

    // A due blocking job goes to a blocking thread, made on demand.
    ASSERT_TRUE(dispatcher->addDelayJob(new ProbeBlockingJob(probe, 9, false, 1)));
    thread.tick();
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_TRUE(probe.ran.wait(kWaitMs));
    EXPECT_EQ(dispatcher->getBlockingThreadCount(), 1u);
}

TEST_F(DispatcherTest, NonBlockingJobsRunOnceAndAreDeleted) {
    Probe probe;
    auto dispatcher = make(3);
    dispatcher->start();
    for (std::uint32_t id = 0; id < 50; ++id) ASSERT_TRUE(queue.push(new ProbeJob(probe, id, id % 3)));
    ASSERT_TRUE(WaitUntil([&] { return probe.deleted == 50; }));
    EXPECT_EQ(probe.runs, 50);
}

// Each push wakes one idle thread: as many gated jobs as threads all get a
// thread at once, and bursts from several pushers with idle gaps between them
// lose none.
TEST_F(DispatcherTest, EveryPushReachesAnIdleThreadAndNoneIsLost) {
    Probe gated;
    Probe bursts;
    auto dispatcher = make(4);
    dispatcher->start();
    for (std::uint32_t id = 0; id < 4; ++id) ASSERT_TRUE(queue.push(new ProbeJob(gated, id, 2, true)));
    EXPECT_TRUE(WaitUntil([&] { return gated.inGate == 4; }));
    gated.gate.signal();
    ASSERT_TRUE(WaitUntil([&] { return gated.deleted == 4; }));

    std::vector<std::thread> pushers;
    for (std::uint32_t p = 0; p < 4; ++p) {
        pushers.emplace_back([&, p] {
            for (std::uint32_t burst = 0; burst < 20; ++burst) {
                for (std::uint32_t n = 0; n < 50; ++n) queue.push(new ProbeJob(bursts, p * 1000 + burst * 50 + n));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    for (std::thread& pusher : pushers) pusher.join();
    EXPECT_TRUE(WaitUntil([&] { return bursts.deleted == 4000; }));
    EXPECT_EQ(bursts.runs, 4000);
    dispatcher->stop();
}

TEST_F(DispatcherTest, BlockingThreadsAreWokenMadeOrWaitedForAtTheCap) {
    Probe probe;
    auto dispatcher = make();
    dispatcher->setMaxBlockingThreads(2);
    // The first job makes a thread; once it waits, the next job wakes it.
    ASSERT_TRUE(dispatcher->addBlockingJob(new ProbeBlockingJob(probe, 1)));
    ASSERT_TRUE(WaitUntil([&] {
        return probe.deleted == 1 && dispatcher->blockingJobThreads[0]->getState() == Thread::kStateWaiting;
    }));
    ASSERT_TRUE(dispatcher->addBlockingJob(new ProbeBlockingJob(probe, 2, true)));
    ASSERT_TRUE(WaitUntil([&] { return probe.inGate == 1; }));
    EXPECT_EQ(dispatcher->getBlockingThreadCount(), 1u);

    // Busy: one more thread, up to the cap.
    ASSERT_TRUE(dispatcher->addBlockingJob(new ProbeBlockingJob(probe, 3, true)));
    ASSERT_TRUE(WaitUntil([&] { return probe.inGate == 2; }));
    EXPECT_EQ(dispatcher->getBlockingThreadCount(), 2u);

    // At the cap the job waits and is served when a thread comes free.
    ASSERT_TRUE(dispatcher->addBlockingJob(new ProbeBlockingJob(probe, 4)));
    EXPECT_EQ(dispatcher->getBlockingThreadCount(), 2u);
    EXPECT_EQ(blockingQueue.size(), 1u);
    // A lower cap ends no thread.
    dispatcher->setMaxBlockingThreads(1);
    EXPECT_EQ(dispatcher->getBlockingThreadCount(), 2u);
    probe.gate.signal();
    ASSERT_TRUE(WaitUntil([&] { return probe.deleted == 4; }));
    EXPECT_EQ(probe.runs, 4);
    EXPECT_EQ(dispatcher->getBlockingThreadCount(), 2u);
}

// Jobs that live until the stop run on threads the cap does not count: with
// as many of them as the cap, ten blocking jobs still all run, while the
// long-lived ones hold their threads, on no more threads than the cap.
TEST_F(DispatcherTest, LifelongJobsLeaveTheCapToJobsThatEnd) {
    constexpr std::uint32_t kCap = 3;
    Probe lifelong;
    Probe calls;
    auto dispatcher = make();
    dispatcher->setMaxBlockingThreads(kCap);
    for (std::uint32_t id = 0; id < kCap; ++id) ASSERT_TRUE(dispatcher->addBlockingJob(new LifelongJob(lifelong, id)));
    ASSERT_TRUE(WaitUntil([&] { return lifelong.inGate == static_cast<int>(kCap); }));

    for (std::uint32_t id = 10; id < 20; ++id) ASSERT_TRUE(dispatcher->addBlockingJob(new ProbeBlockingJob(calls, id)));
    EXPECT_TRUE(WaitUntil([&] { return calls.deleted == 10; })) << calls.deleted.load() << " of 10 ran";
    EXPECT_EQ(lifelong.runs, 0) << "the calls waited for the long-lived jobs to end";
    EXPECT_LE(dispatcher->getBlockingThreadCount(), kCap);
    EXPECT_EQ(dispatcher->getLifelongThreadCount(), kCap);

    // Long-lived jobs that ended leave their threads to the next ones.
    lifelong.gate.signal();
    ASSERT_TRUE(WaitUntil([&] {
        if (lifelong.deleted != static_cast<int>(kCap)) return false;
        for (auto& thread : dispatcher->lifelongJobThreads)
            if (thread->getState() != Thread::kStateWaiting) return false;
        return true;
    }));
    Probe later;
    ASSERT_TRUE(dispatcher->addBlockingJob(new LifelongJob(later, 30)));
    ASSERT_TRUE(WaitUntil([&] { return later.inGate == 1; }));
    EXPECT_EQ(dispatcher->getLifelongThreadCount(), kCap);

    // The stop reaches their threads too.
    dispatcher->stop();
    later.gate.signal();
    EXPECT_TRUE(dispatcher->waitForThreads(kWaitMs));
    EXPECT_EQ(later.deleted, 1);
}

TEST_F(DispatcherTest, JobSubmittedAtTheCapIsNeverStranded) {
    Probe probe;
    auto dispatcher = make();
    dispatcher->setMaxBlockingThreads(1);
    // Each second job races the one thread on its way back to waiting.
    constexpr int kRounds = 3000;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(dispatcher->addBlockingJob(new ProbeBlockingJob(probe, 1)));
        ASSERT_TRUE(probe.ran.wait(kWaitMs)) << "round " << round;
        ASSERT_TRUE(dispatcher->addBlockingJob(new ProbeBlockingJob(probe, 2)));
        ASSERT_TRUE(probe.ran.wait(kWaitMs)) << "round " << round;
    }
    EXPECT_EQ(probe.runs, 2 * kRounds);
    EXPECT_EQ(dispatcher->getBlockingThreadCount(), 1u);
}

TEST_F(DispatcherTest, StopDeletesTheJobsTakenAfterItAndLeavesTheRestQueued) {
    Probe busy;
    Probe late;
    Probe blocking;
    auto dispatcher = make(2);
    dispatcher->start();
    ASSERT_TRUE(queue.push(new ProbeJob(busy, 1, 2, true)));
    ASSERT_TRUE(queue.push(new ProbeJob(busy, 2, 2, true)));
    ASSERT_TRUE(WaitUntil([&] { return busy.inGate == 2; }));
    for (std::uint32_t id = 0; id < 3; ++id) ASSERT_TRUE(queue.push(new ProbeJob(late, id)));

    // A blocking thread inside a job keeps the threads from all ending.
    ASSERT_TRUE(dispatcher->addBlockingJob(new ProbeBlockingJob(blocking, 5, true)));
    ASSERT_TRUE(WaitUntil([&] { return blocking.inGate == 1; }));

    dispatcher->stop();
    busy.gate.signal();
    EXPECT_FALSE(dispatcher->waitForThreads(50));
    // No new blocking thread after the stop.
    ASSERT_TRUE(dispatcher->addBlockingJob(new ProbeBlockingJob(blocking, 6)));
    EXPECT_EQ(dispatcher->getBlockingThreadCount(), 1u);
    blocking.gate.signal();
    EXPECT_TRUE(dispatcher->waitForThreads(kWaitMs));

    EXPECT_EQ(busy.runs, 2);
    // Each non-blocking thread took one more job and deleted it unrun.
    EXPECT_EQ(late.runs, 0);
    EXPECT_EQ(late.deleted, 2);
    PluginJob* left = nullptr;
    ASSERT_TRUE(queue.pop(left));
    delete left;  // its probe ends with this case
    EXPECT_EQ(queue.size(), 0u);
    // The blocking thread, too, took the next job and deleted it unrun.
    EXPECT_EQ(blocking.runs, 1);
    EXPECT_EQ(blocking.deleted, 2);
    EXPECT_EQ(blockingQueue.size(), 0u);
}

TEST_F(DispatcherTest, IOJobRunsAtEveryEventAndIsDeletedOnceAfterTheClose) {
    Probe probe;
    auto dispatcher = make();
    dispatcher->start();
    TcpPair pair;
    // The IO thread starts with no jobs; the add must wake it.
    ASSERT_TRUE(dispatcher->addIOJob(new ReadingIOJob(probe, 77, pair.ours)));
    for (int i = 1; i <= 3; ++i) {
        pair.send('x');
        ASSERT_TRUE(WaitUntil([&] { return probe.runs == i; })) << "event " << i;
    }
    EXPECT_EQ(probe.deleted, 0);
    close(pair.peer);
    pair.peer = -1;
    ASSERT_TRUE(probe.gone.wait(kWaitMs));
    EXPECT_EQ(probe.runs, 4);
    EXPECT_EQ(probe.deleted, 1);
    EXPECT_FALSE(dispatcher->removeIOJob(77));
}

TEST_F(DispatcherTest, RemovalWakesTheIOThreadAndDeletesWithoutARun) {
    Probe keep;
    auto dispatcher = make();
    dispatcher->start();
    // Both IO threads keep a quiet job, so each waits on sockets throughout.
    int quiet[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quiet), 0);
    ASSERT_TRUE(dispatcher->addIOJob(new ReadingIOJob(keep, 1, quiet[0])));
    ASSERT_TRUE(dispatcher->addIOJob(new ReadingIOJob(keep, 2, quiet[1])));

    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        TcpPair pair;
        Probe probe;
        ASSERT_TRUE(dispatcher->addIOJob(new ReadingIOJob(probe, 100, pair.ours)));
        if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(dispatcher->removeIOJob(100));
        ASSERT_TRUE(probe.gone.wait(kWaitMs));
        EXPECT_EQ(probe.runs, 0);
        EXPECT_FALSE(dispatcher->removeIOJob(100));
    }
    EXPECT_EQ(keep.runs, 0);
    dispatcher->stop();
    EXPECT_TRUE(dispatcher->waitForThreads(kWaitMs));
    dispatcher.reset();
    close(quiet[0]);
    close(quiet[1]);
}

// A writer whose memory is one slot, so the writer made after one is deleted
// has its address, as an allocator that reuses memory at once gives it.
class SlotWriterJob : public ProbeJobOf<PluginIOJob> {
public:
    SlotWriterJob(Probe& probe, std::uint32_t id, int fd, std::function<void()> atFirstRun = {})
        : ProbeJobOf(
              probe, false, id, "SlotWriterJob", 1,
              SocketEventEntry{static_cast<std::uint32_t>(fd), SocketEventEntry::kInterestWrite, 0, nullptr}),
          atFirstRun(std::move(atFirstRun)) {}
    bool runImpl() override {
        work();
        if (std::function<void()> call = std::exchange(atFirstRun, nullptr)) call();
        return true;
    }

    static void* operator new(std::size_t size);
    // Makes the next writer at once, before the deleting thread goes on.
    static void operator delete(void*);
    static inline std::function<void()> afterDelete;

private:
    std::function<void()> atFirstRun;
};

alignas(std::max_align_t) unsigned char writerSlot[sizeof(SlotWriterJob)];
std::atomic<bool> writerSlotTaken{false};

void* SlotWriterJob::operator new(std::size_t size) {
    if (size > sizeof writerSlot || writerSlotTaken.exchange(true)) throw std::bad_alloc();
    return writerSlot;
}

void SlotWriterJob::operator delete(void*) {
    writerSlotTaken = false;
    if (std::function<void()> next = std::exchange(afterDelete, nullptr)) next();
}

// The IO thread's finished list with a seam: a call armed on the IO thread
// runs right after the thread's next look at the list.
class SeamedFinishedList : public PluginIOJobList {
public:
    bool unlock() override {
        const bool unlocked = PluginIOJobList::unlock();
        if (std::function<void()> call = std::exchange(afterUnlock, nullptr)) call();
        return unlocked;
    }
    std::function<void()> afterUnlock;  // armed and run on the IO thread only
};

// A writer removed by id while the IO thread clears its finished list is
// forgotten by the set before it is deleted, however the removal falls
// between the thread's steps: the writer made next at its address is a new
// one and is told of the room there is.
TEST_F(DispatcherTest, AWriterRemovedAsTheIOThreadClearsItsFinishedListIsForgottenBeforeItsAddressIsReused) {
    TcpPair pair;
    Probe first;
    Probe next;
    auto dispatcher = make();
    PluginIOJobThread& thread = *dispatcher->ioJobThreads[pair.ours % dispatcher->ioJobThreads.size()];
    auto* finished = new SeamedFinishedList;
    thread.finishedJobs.reset(finished);
    std::atomic<bool> removed{false};
    // Told of room once, the first writer has the removal land just after the
    // thread's first look at its finished list in that pass.
    auto removeFirst = [&] { removed = dispatcher->removeIOJob(1); };
    SlotWriterJob::afterDelete = [&] { dispatcher->addIOJob(new SlotWriterJob(next, 2, pair.ours)); };
    dispatcher->start();
    ASSERT_TRUE(dispatcher->addIOJob(new SlotWriterJob(first, 1, pair.ours, [&] { finished->afterUnlock = removeFirst; })));

    ASSERT_TRUE(first.gone.wait(kWaitMs));
    EXPECT_TRUE(removed);
    EXPECT_EQ(first.runs, 1);
    EXPECT_TRUE(next.ran.wait(kWaitMs)) << "the writer made at a deleted one's address was never told of room";
    dispatcher->stop();
    EXPECT_TRUE(dispatcher->waitForThreads(kWaitMs));
}

TEST_F(DispatcherTest, StopEndsIOSocketsAndWritesTheFourRecordsInOrder) {
    log.addStorage(new MemoryStorage(records));
    Probe probe;
    auto dispatcher = make();
    dispatcher->start();
    TcpPair pair;
    ASSERT_TRUE(dispatcher->addIOJob(new ReadingIOJob(probe, 5, pair.ours)));
    dispatcher->stop();

    pollfd peer{pair.peer, POLLIN, 0};
    ASSERT_EQ(poll(&peer, 1, static_cast<int>(kWaitMs)), 1);
    char byte;
    EXPECT_EQ(recv(pair.peer, &byte, 1, 0), 0);  // end of stream
    EXPECT_EQ(records, (std::vector<std::string>{
                           "Finish stopping nonblocking job threads",
                           "Finish stopping delay job threads",
                           "Finish stopping blocking job threads",
                           "Finish stopping IO job threads",
                       }));
    EXPECT_TRUE(dispatcher->waitForThreads(kWaitMs));
    // The job still owns its descriptor, now a closed placeholder.
    EXPECT_LE(send(pair.ours, "x", 1, MSG_NOSIGNAL), 0);
    dispatcher.reset();
    EXPECT_EQ(probe.deleted, 1);
    EXPECT_EQ(close(pair.ours), 0);
    pair.ours = -1;
}

}  // namespace
