#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "../../Utilities/CapturedLog.h"
#include "../../support/HangGuard.h"
#include "../AgentLogCapture.h"
#include "../RecordingHost.h"
#include "SSOCore/AgentLog.h"
#include "SSOCore/LogThrottle.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/VeldrakeLog.h"
#include "Veldrake/Appliance/SSOPacketWatchers.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<SSOPacketRecord> Record(const char* ip, std::uint16_t port, std::uint8_t first) {
    auto record = std::make_unique<SSOPacketRecord>();
    Utilities::Socket::IpToSocketAddress(ip, port, record->peer);
    record->length = 3;
    record->data.reset(new std::uint8_t[3]{first, 2, 3});
    return record;
}

// SSOPacket.log's records for the whole program: the channel keeps its sinks.
CapturingLogStorage& PacketLogRecords() {
    static CapturingLogStorage* const storage = [] {
        auto* added = new CapturingLogStorage;
        gSSOPacketLog.addStorage(added);
        return added;
    }();
    return *storage;
}

// A log file that can hang: a record whose message holds the mark waits
// while the gate is shut. Says when one is waiting.
class GatedLogStorage : public Utilities::LogStorage {
public:
    explicit GatedLogStorage(std::string mark) : mark_(std::move(mark)) {}
    bool write(const Utilities::LogRecord& record) override {
        if (record.getMessage().str().find(mark_) == std::string::npos) return true;
        std::unique_lock<std::mutex> lock(lock_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        return true;
    }
    void shut() {
        std::lock_guard<std::mutex> lock(lock_);
        open_ = false;
        held_ = 0;
    }
    void open() {
        std::lock_guard<std::mutex> lock(lock_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, TestSupport::GuardFromNow(), [this] { return held_ > 0; });
    }

private:
    const std::string mark_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = true;
    int held_ = 0;
};

// Runs `step` on a thread of its own while `writer` hangs in the log; true
// when the step ended before the writer was let go. The writer is let go
// either way, so a step that waits for it ends too.
bool EndsWhileTheWriterHangs(GatedLogStorage& gate, const std::function<void()>& writer,
                             const std::function<void()>& step) {
    gate.shut();
    std::thread hanging(writer);
    const bool held = gate.waitHeld();
    std::atomic<bool> done{false};
    std::thread other([&] {
        step();
        done = true;
    });
    const bool endedFirst = held && TestSupport::WaitForEvent([&] { return done.load(); });
    gate.open();
    other.join();
    hanging.join();
    return endedFirst;
}

TEST(SSOPacketQueueTest, FirstInFirstOutAndTheQueueOwnsWhatIsLeft) {
    SSOPacketQueue queue;
    EXPECT_FALSE(queue.push(nullptr));
    EXPECT_FALSE(queue.addWatcher(nullptr));
    std::unique_ptr<SSOPacketRecord> out;
    EXPECT_FALSE(queue.pop(out));
    ASSERT_TRUE(queue.push(Record("127.0.0.1", 1, 1).release()));
    ASSERT_TRUE(queue.push(Record("127.0.0.1", 1, 2).release()));
    ASSERT_TRUE(queue.push(Record("127.0.0.1", 1, 3).release()));
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out->data[0], 1);
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(out->data[0], 2);
    // The third record is freed by the queue (the sanitizer would see a leak).
}

TEST(SSOPacketWatcherTest, EveryPushSubmitsOneJobOfItsDirection) {
    AgentOnRecordingHost agent;
    CapturingLogStorage& packetLog = PacketLogRecords();
    CapturedLog agentLog;  // verbosity 8 while it lives
    SSOPacketQueue inbound;
    SSOPacketQueue outbound;
    inbound.addWatcher(new SSOInboundInstanceWatcher);
    outbound.addWatcher(new SSOOutboundInstanceWatcher);

    const size_t before = packetLog.records().size();
    for (std::uint8_t i = 0; i < 3; ++i) outbound.push(Record("127.0.0.1", 2258, i).release());
    inbound.push(Record("127.0.0.9", 4000, 9).release());
    std::vector<std::string> expected(3, "addJob SSOPacketSendingJob");
    expected.push_back("addJob SSOPacketHandlingJob");
    EXPECT_EQ(agent.host.names(), expected);

    // At debug the dump goes to SSOPacket.log; here no appliance matches.
    const auto records = packetLog.records();
    ASSERT_EQ(records.size(), before + 4);
    EXPECT_EQ(records.back().getMessage(), "Inbound Could not get appliance info, ip(127.0.0.9)");
    EXPECT_EQ(records.back().getLevel(), Utilities::kLogDebug);
    EXPECT_EQ(records[before].getMessage(), "Outbound Could not get appliance info, ip(127.0.0.1)");

    Utilities::gLogLevel = 7;
    inbound.push(Record("127.0.0.9", 4000, 10).release());
    EXPECT_EQ(packetLog.records().size(), before + 4) << "no dump below debug";
    EXPECT_EQ(agent.host.names().back(), "addJob SSOPacketHandlingJob") << "but a job all the same";
    EXPECT_EQ(agent.host.names().size(), 5u);
}

// A host that never runs its jobs: the queue holds at most its bound, drops
// the rest and says so in one warning, then one summary with the count.
TEST(SSOPacketQueueTest, PushesPastTheBoundsAreDroppedAndCounted) {
    AgentOnRecordingHost agent;
    gPacketLogThrottle.flushAll(nullptr);  // earlier tests' windows
    AgentLogCapture agentLog;
    SSOPacketQueue inbound("Inbound", kInboundQueueMaxRecords, kInboundQueueMaxBytes);
    inbound.addWatcher(new SSOInboundInstanceWatcher);
    for (int i = 0; i < 10000; ++i) inbound.push(Record("127.0.0.9", 4000, 1).release());
    EXPECT_EQ(inbound.size(), kInboundQueueMaxRecords);
    EXPECT_EQ(inbound.dropped(), 10000u - kInboundQueueMaxRecords);
    EXPECT_EQ(agent.host.submissions().size(), kInboundQueueMaxRecords) << "one job per queued record";

    const std::string warning = "Inbound packet queue is full, datagram dropped, records(4096), bytes(16777216)";
    gPacketLogThrottle.flushAll(agentLog.channel());
    EXPECT_EQ(agentLog.messages(),
              (std::vector<std::string>{warning, warning + ", repeated(" +
                                                     std::to_string(10000 - kInboundQueueMaxRecords - 1) + ")"}));

    // Bytes bound the queue as well as records; a pop makes room again.
    SSOPacketQueue small("Small", 100, 5);
    EXPECT_TRUE(small.push(Record("127.0.0.9", 4000, 1).release()));
    EXPECT_FALSE(small.push(Record("127.0.0.9", 4000, 2).release()));
    std::unique_ptr<SSOPacketRecord> out;
    ASSERT_TRUE(small.pop(out));
    EXPECT_TRUE(small.push(Record("127.0.0.9", 4000, 3).release()));
    EXPECT_EQ(small.dropped(), 1u);
    gPacketLogThrottle.flushAll(agentLog.channel());
}

TEST(LogThrottleTest, FirstRecordPerKeyAndMinuteInFullTheRestAsOneSummary) {
    CapturedLog log(false);
    LogThrottle throttle;
    const auto t0 = LogThrottle::Clock::now();
    auto write = [&](const std::string& key, std::chrono::seconds at) {
        throttle.write(log.channel(), Utilities::kLogError, key, "bad from " + key, "bad, ip(" + key + ")",
                       t0 + at);
    };
    write("a", 0s);
    write("a", 1s);
    write("b", 2s);
    write("a", 59s);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"bad from a", "bad from b"}));
    throttle.flush(log.channel(), t0 + 59s);
    EXPECT_EQ(log.messages().size(), 2u) << "a's minute has not ended";
    write("a", 61s);  // a's minute is over: summary, then a new minute
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"bad from a", "bad from b", "bad, ip(a), repeated(2)", "bad from a"}));
    throttle.flush(log.channel(), t0 + 200s);
    EXPECT_EQ(log.messages().size(), 4u) << "nothing was repeated in b's minute or a's second one";

    // Keys are bounded: past the cap, new senders share one window.
    for (std::size_t i = 0; i < LogThrottle::kMaxKeys + 10; ++i) write(std::to_string(i), 300s);
    EXPECT_EQ(log.messages().size(), 4 + LogThrottle::kMaxKeys + 1);
    throttle.flushAll(log.channel());
    EXPECT_EQ(log.messages().back(), "bad, ip(" + std::to_string(LogThrottle::kMaxKeys) +
                                         ") and other senders, repeated(9)");
}

// A summary that hangs in a slow log file holds up no other datagram's
// record: the throttle writes after letting go of its lock.
TEST(LogThrottleTest, ARecordNeverWaitsForAnotherOnesWrite) {
    Utilities::Log log(8);
    auto* gate = new GatedLogStorage("repeated(");  // owned by the log
    log.addStorage(gate);
    LogThrottle throttle;
    const auto t0 = LogThrottle::Clock::now();
    auto write = [&](const std::string& key, std::chrono::seconds at) {
        throttle.write(&log, Utilities::kLogError, key, "bad from " + key, "bad, ip(" + key + ")", t0 + at);
    };
    write("a", 0s);
    write("a", 1s);
    // a's minute ends with this write, whose summary hangs; b's first record
    // and a count of c's are written meanwhile.
    EXPECT_TRUE(EndsWhileTheWriterHangs(
        *gate, [&] { write("a", 61s); },
        [&] {
            write("b", 62s);
            write("b", 62s);
        }));
    EXPECT_TRUE(EndsWhileTheWriterHangs(
        *gate, [&] { throttle.flushAll(&log); }, [&] { write("c", 63s); }));
}

// At debug the dump of a pushed datagram is written after the queue's lock
// is let go: a dump that hangs in SSOPacket.log holds up no one who pushes
// or pops, and still comes before its job.
TEST(SSOPacketWatcherTest, ADumpThatHangsHoldsUpNoOtherUserOfTheQueue) {
    AgentOnRecordingHost agent;
    static GatedLogStorage* const gate = [] {
        auto* added = new GatedLogStorage("Inbound ");
        gSSOPacketLog.addStorage(added);  // the channel keeps its sinks
        return added;
    }();
    CapturedLog agentLog;  // verbosity 8 while it lives
    SSOPacketQueue inbound;
    inbound.addWatcher(new SSOInboundInstanceWatcher);
    const auto before = agent.host.names().size();
    EXPECT_TRUE(EndsWhileTheWriterHangs(
        *gate, [&] { inbound.push(Record("127.0.0.9", 4000, 1).release()); },
        [&] {
            std::unique_ptr<SSOPacketRecord> out;
            EXPECT_TRUE(inbound.pop(out));
            EXPECT_EQ(inbound.size(), 0u);
            EXPECT_EQ(agent.host.names().size(), before) << "the job comes after the dump";
        }));
    EXPECT_EQ(agent.host.names().size(), before + 1);
}

TEST(SSOPacketWatcherTest, ASendingJobThatFindsTheQueueEmptySendsNothing) {
    AgentOnRecordingHost agent;
    SSOPacketSendingJob job(1);
    EXPECT_EQ(job.plugin, &agent.plugin);
    EXPECT_EQ(job.priority, 0u);
    std::unique_ptr<SSOPacketRecord> left;
    for (int i = 0; i < 1000 && gOutboundPacketQueue.pop(left); ++i) {
    }
    EXPECT_TRUE(job.runImpl());
}

// Pushers and poppers at once on a bounded queue with a watcher: every
// record pushed is told once and popped once. Run under the thread sanitizer
// as well.
TEST(SSOPacketQueueTest, ConcurrentPushersAndPoppersLoseNothing) {
    struct Counting : SSOPacketQueueWatcher {
        void onPacketPushed(SSOPacketRecord*) override { ++told; }
        int told = 0;  // under the queue's lock
    };
    SSOPacketQueue queue("Test", 1 << 20, 1 << 26);
    auto* watcher = new Counting;
    queue.addWatcher(watcher);
    constexpr int kPushers = 4;
    constexpr int kEach = 2000;
    std::atomic<int> popped{0};
    std::atomic<int> pushersLeft{kPushers};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPushers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) queue.push(Record("127.0.0.9", 4000, std::uint8_t(p)).release());
            --pushersLeft;
        });
    }
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            std::unique_ptr<SSOPacketRecord> out;
            for (;;) {
                if (queue.pop(out)) {
                    ++popped;
                } else if (pushersLeft == 0 && queue.size() == 0) {
                    break;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(popped, kPushers * kEach);
    EXPECT_EQ(queue.dropped(), 0u);
    Utilities::SyncLock lock(queue);
    EXPECT_EQ(watcher->told, kPushers * kEach);
}

}  // namespace
