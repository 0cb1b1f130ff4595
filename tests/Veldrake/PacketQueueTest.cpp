/*
 * Tests the packet queue and its watchers. A queue returns records first in first out and frees
 * whatever is left when it is destroyed. A watcher added to a queue turns every push into one job
 * on the recording host: a sending job for outbound, a handling job for inbound. Packet dumps are
 * read back from a storage attached to the packet log channel.
 */
#include <gtest/gtest.h>

#include "../Utilities/CapturedLog.h"
#include "RecordingHost.h"
#include "SSOCore/SSOPacketHandlers.h"
#include "SSOCore/SSOPacketJobs.h"
#include "Veldrake/VeldrakeLog.h"
#include "Veldrake/VeldrakeWatchers.h"

namespace {

// Builds a three-byte record {first, 2, 3} for ip:port; the first byte tells records apart when
// they come back out. Releasing it into push hands ownership to the queue.
std::unique_ptr<SSOPacketRecord> Record(const char* ip, std::uint16_t port, std::uint8_t first) {
    auto record = std::make_unique<SSOPacketRecord>();
    Utilities::Socket::IpToSocketAddress(ip, port, record->peer);
    record->length = 3;
    record->data.reset(new std::uint8_t[3]{first, 2, 3});
    return record;
}

// SSOPacket.log's records for the whole program: the channel keeps its sinks.
CapturingLogStorage& PacketLogRecords() {
    // Created and attached once, on the first call, and never detached. Tests compare counts
    // against a size taken beforehand, because earlier tests may already have added records.
    static CapturingLogStorage* const storage = [] {
        auto* added = new CapturingLogStorage;
        gSSOPacketLog.addStorage(added);
        return added;
    }();
    return *storage;
}

TEST(SSOPacketQueueTest, FirstInFirstOutAndTheQueueOwnsWhatIsLeft) {
    SSOPacketQueue queue;
    // Null records and null watchers are refused, and pop on an empty queue reports false.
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
    // Three outbound pushes, then one inbound push, must show up as four addJob submissions in
    // that order.
    for (std::uint8_t i = 0; i < 3; ++i) outbound.push(Record("127.0.0.1", 2258, i).release());
    inbound.push(Record("127.0.0.9", 4000, 9).release());
    std::vector<std::string> expected(3, "addJob SSOPacketSendingJob");
    expected.push_back("addJob SSOPacketHandlingJob");
    EXPECT_EQ(agent.host.names(), expected);

    // At debug the dump goes to SSOPacket.log; here no appliance matches.
    const auto records = packetLog.records();
    // Each push writes one debug dump, prefixed with its direction, because neither peer matches
    // an appliance.
    ASSERT_EQ(records.size(), before + 4);
    EXPECT_EQ(records.back().getMessage(), "Inbound Could not get appliance info, ip(127.0.0.9)");
    EXPECT_EQ(records.back().getLevel(), Utilities::kLogDebug);
    EXPECT_EQ(records[before].getMessage(), "Outbound Could not get appliance info, ip(127.0.0.1)");

    // At verbosity 7 the dump is dropped but the job is still submitted, so submission does not
    // depend on the log level.
    Utilities::gLogLevel = 7;
    inbound.push(Record("127.0.0.9", 4000, 10).release());
    EXPECT_EQ(packetLog.records().size(), before + 4) << "no dump below debug";
    EXPECT_EQ(agent.host.names().back(), "addJob SSOPacketHandlingJob") << "but a job all the same";
    EXPECT_EQ(agent.host.names().size(), 5u);
}

TEST(SSOPacketWatcherTest, ASendingJobThatFindsTheQueueEmptySendsNothing) {
    AgentOnRecordingHost agent;
    SSOPacketSendingJob job(1);
    EXPECT_EQ(job.plugin, &agent.plugin);
    EXPECT_EQ(job.priority, 1u);
    std::unique_ptr<SSOPacketRecord> left;
    // Drains what earlier tests left in the global outbound queue, stopping after at most 1000
    // pops, so the job finds the queue empty.
    for (int i = 0; i < 1000 && gOutboundPacketQueue.pop(left); ++i) {
    }
    // With nothing to send, runImpl still reports success.
    EXPECT_TRUE(job.runImpl());
}

}  // namespace
