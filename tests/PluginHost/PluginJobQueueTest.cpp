/*
 * Checks the plug-in host's job containers: PluginJobQueue and PluginBlockingJobQueue for
 * ordering, ownership, null pushes and empty pops, and the delay and IO job lists for what add
 * accepts. Jobs come from the Probe helpers, whose counters show how many jobs were deleted or
 * run, so each test can tell which side deleted a job. QuietIOJob is an IO job with a chosen
 * socket and interest whose run does nothing. CountingWatcher records the id of every job a queue
 * reports as pushed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "JobTestSupport.h"
#include "PluginHost/PluginBlockingJobQueue.h"
#include "PluginHost/PluginJobList.h"
#include "PluginHost/PluginJobQueue.h"

namespace {

using namespace JobTest;

class QuietIOJob : public PluginIOJob {
public:
    // The socket entry starts with no event and no owner; PluginIOJobList::add fills in the owner,
    // as checked further down.
    QuietIOJob(std::uint32_t id, std::uint32_t socket, std::uint32_t interest)
        : PluginIOJob(nullptr, id, "QuietIOJob", 1, SocketEventEntry{socket, interest, 0, nullptr}) {}
    bool runImpl() override { return true; }
};

class CountingWatcher : public PluginJobQueueWatcher {
public:
    explicit CountingWatcher(std::vector<std::uint32_t>& seen) : seen(seen) {}
    void onJobPushed(PluginJob* job) override { seen.push_back(job->id); }
    // Refers to the caller's vector, which must outlive the watcher; the test declares its vector
    // before the queue so that it does.
    std::vector<std::uint32_t>& seen;
};

TEST(PluginJobQueueTest, PopsByPriorityThenArrival) {
    Probe probe;
    std::vector<std::uint32_t> seen;
    {
        PluginJobQueue queue;
        queue.addWatcher(new CountingWatcher(seen));
        // Ids give the arrival order; 7 is served with the 2s.
        const std::uint32_t priorities[] = {2, 1, 0, 7, 2, 0};
        for (std::uint32_t id = 0; id < 6; ++id)
            ASSERT_TRUE(queue.push(new ProbeJob(probe, id, priorities[id])));
        // A null push is refused and reaches no watcher, so seen still holds just the six ids.
        EXPECT_FALSE(queue.push(nullptr));
        EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));

        std::vector<std::uint32_t> popped;
        PluginJob* job = nullptr;
        // Priority 0 comes before 1 and 1 before 2, with ties going by arrival: ids 2 and 5
        // (priority 0), then 1 (priority 1), then 0 (priority 2). Pop hands the job over without
        // running it.
        for (int i = 0; i < 4 && queue.pop(job); ++i) {
            popped.push_back(job->id);
            delete job;
        }
        EXPECT_EQ(popped, (std::vector<std::uint32_t>{2, 5, 1, 0}));
        // Id 3 (priority 7) ranks with the 2s and arrived before id 4, so it comes next; id 4
        // stays in the queue.
        ASSERT_TRUE(queue.pop(job));
        EXPECT_EQ(job->id, 3u);
        delete job;
        // The queue deletes what it still holds.
    }
    // Five jobs deleted by the test plus id 4 deleted by the queue on destruction; neither push
    // nor pop ran a job.
    EXPECT_EQ(probe.deleted, 6);
    EXPECT_EQ(probe.runs, 0);
}

TEST(PluginJobQueueTest, EmptyPopLeavesOutputAlone) {
    PluginJobQueue queue;
    PluginBlockingJobQueue blockingQueue;
    // A non-null pointer that is never dereferenced, so any write by a failed pop would show.
    PluginJob* marker = reinterpret_cast<PluginJob*>(0x10);
    PluginJob* job = marker;
    EXPECT_FALSE(queue.pop(job));
    EXPECT_FALSE(blockingQueue.pop(job));
    EXPECT_EQ(job, marker);
    // The blocking queue refuses a null job as well.
    EXPECT_FALSE(blockingQueue.push(nullptr));
}

TEST(PluginJobListTest, AddChecksKindAndDuplicates) {
    Probe probe;
    ProbeJob plain(probe, 1);
    ProbeDelayJob delay(probe, 2, 1);
    ProbeBlockingJob blocking(probe, 3);
    QuietIOJob io(4, 9, 1);
    QuietIOJob io2(5, 11, 2);

    PluginDelayJobList delayList;
    PluginIOJobList ioList;
    // Each row is one add call, made in order, so the repeats in rows 4 and 9 meet a job the same
    // list already holds.
    struct Case {
        PluginJobList& list;
        PluginJob* job;
        bool accepted;
    } cases[] = {
        {delayList, nullptr, false}, {delayList, &plain, false}, {delayList, &io, false},
        {delayList, &delay, true},   {delayList, &delay, false}, {delayList, &blocking, true},
        {ioList, nullptr, false},    {ioList, &delay, false},    {ioList, &io, true},
        {ioList, &io, false},        {ioList, &io2, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].list.add(cases[i].job), cases[i].accepted);
    }
    // The delay list kept the delay job and the blocking job; at indexes by insertion order, so
    // slot 1 is the blocking job and slot 2 is past the end.
    EXPECT_EQ(delayList.size(), 2u);
    EXPECT_EQ(delayList.findById(3), &blocking);
    // Id 1 belongs to plain, which was refused.
    EXPECT_EQ(delayList.findById(1), nullptr);
    EXPECT_EQ(delayList.at(1), &blocking);
    EXPECT_EQ(delayList.at(2), nullptr);

    std::vector<SocketEventEntry> entries;
    // Entries come out in add order, each carrying its job as owner; add also wrote the owner into
    // the job's own entry.
    ioList.getSocketEventEntries(entries);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].socket, 9u);
    EXPECT_EQ(entries[0].owner, &io);
    EXPECT_EQ(io.socketEntry.owner, &io);
    EXPECT_EQ(entries[1].interest, 2u);
    EXPECT_EQ(entries[1].owner, &io2);

    // The jobs live on this stack: take them back before the lists go.
    for (PluginJob* job : {static_cast<PluginJob*>(&delay), static_cast<PluginJob*>(&blocking)}) {
        // Removal succeeds once per job; the second call finds nothing to remove.
        EXPECT_TRUE(delayList.remove(job));
        EXPECT_FALSE(delayList.remove(job));
    }
    EXPECT_TRUE(ioList.remove(&io));
    EXPECT_TRUE(ioList.remove(&io2));
    // Adding and removing never deleted a job.
    EXPECT_EQ(probe.deleted, 0);
}

}  // namespace
