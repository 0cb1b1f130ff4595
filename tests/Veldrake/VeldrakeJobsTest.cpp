/*
 * Tests, over loopback UDP, the job that binds the agent's appliance port, its chain of retries,
 * the jobs it submits once bound, and the jobs that receive and send SSO packets. `HeldUdpPort`
 * takes a free port so a bind can be made to fail, or frees one for the agent to use.
 * `ScanInterval` overrides a config value for the length of one test. `At` builds fixed clock
 * times for the shift helpers. The recording host collects each job a run submits, so a test can
 * run that job in turn and check its queue, delay and order.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "../support/HangGuard.h"
#include "AgentLogCapture.h"
#include "LoopbackAppliance.h"
#include "RecordingHost.h"
#include "SSOCore/AgentLog.h"
#include "SSOCore/LogThrottle.h"
#include "Utilities/Socket.h"
#include "Veldrake/Activity/UserActivityJobs.h"
#include "Veldrake/Appliance/ApplianceConfigChangedJob.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/ConfigChangedJobs.h"
#include "Veldrake/Table/StatisticsJobs.h"
#include "Veldrake/VeldrakeInitJob.h"

namespace {

// The hang guard's count, narrowed to int so it can serve as the timeout for `poll`, which takes
// milliseconds.
constexpr auto kGuardMs = static_cast<int>(TestSupport::kHangGuard.count());

// A UDP socket on a free loopback port, held (no SO_REUSEADDR) while it lives.
struct HeldUdpPort {
    HeldUdpPort() : socket(Utilities::UdpSocket::Create(false)) {
        // Binding to port 0 lets the system pick a free port. `getsockname` then reads back the
        // port that was chosen.
        EXPECT_EQ(socket->bind("127.0.0.1", 0), 0);
        Utilities::SocketAddress address;
        socklen_t length = sizeof address.bytes;
        getsockname(socket->getHandle(), reinterpret_cast<sockaddr*>(address.bytes), &length);
        Utilities::DualString ip;
        std::uint32_t value = 0;
        // The converter returns the port as 32 bits. It always fits in 16, so the narrowing cast
        // loses nothing.
        Utilities::Socket::SocketAddressToIpPort(address, ip, value);
        port = static_cast<std::uint16_t>(value);
    }
    // The next datagram to arrive; empty when none does before the hang guard.
    std::vector<std::uint8_t> receive() {
        pollfd ready{socket->getHandle(), POLLIN, 0};
        // A timeout (0) or an error (-1) both give an empty result. A missing reply then fails the
        // caller's size check instead of blocking the test.
        if (poll(&ready, 1, kGuardMs) != 1) return {};
        // 65536 bytes holds any UDP payload. The buffer is cut to the received count before it is
        // returned.
        std::vector<std::uint8_t> buffer(65536);
        std::size_t count = 0;
        Utilities::SocketAddress sender;
        std::uint32_t senderLength = 0;
        if (socket->receiveFrom(buffer.data(), buffer.size(), count, sender, senderLength) != 0) return {};
        buffer.resize(count);
        return buffer;
    }

    // Owns the socket. The port stays taken until this object is destroyed.
    std::unique_ptr<Utilities::UdpSocket> socket;
    std::uint16_t port = 0;
};

// Sets `gVeldrakeConfig.ScanUsersInterval` for one scope and restores the earlier value on
// destruction, so later tests see the value they expect. Both steps hold the config's lock.
class ScanInterval {
public:
    explicit ScanInterval(std::uint32_t seconds) {
        Utilities::SyncLock lock(gVeldrakeConfig);
        // `std::exchange` stores the new interval and keeps the old one to restore.
        previous_ = std::exchange(gVeldrakeConfig.ScanUsersInterval, seconds);
    }
    ~ScanInterval() {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.ScanUsersInterval = previous_;
    }

private:
    std::uint32_t previous_ = 0;
};

// Only the clock fields vary between calls. The date is the same fixed day each time, and any
// other fields keep `DateTime`'s defaults.
Utilities::DateTime At(int hour, int minute, int second) {
    Utilities::DateTime time;
    time.year = 2026, time.month = 3, time.day = 1;
    time.hour = std::uint16_t(hour), time.minute = std::uint16_t(minute), time.second = std::uint16_t(second);
    return time;
}

TEST(VeldrakeJobsTest, ShiftDelaysRunToTheNextMidnightAndFullHour) {
    struct Case {
        Utilities::DateTime now;
        std::uint32_t daily;
        std::uint32_t hourly;
    };
    // The expected seconds, worked out: 10:59:30 is 13h0m30s before midnight, so 13*3600+30 =
    // 46830, and 30 s before the next hour. At exactly 00:00:00 the result is a whole period
    // (86400 and 3600), never 0. At 23:59:59 both results are 1.
    const Case cases[] = {
        {At(23, 0, 0), 3600, 3600},
        {At(0, 0, 0), 86400, 3600},
        {At(10, 59, 30), 46830, 30},
        {At(23, 59, 59), 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now.format("%02d/%02d/%04d %02d:%02d:%02d").str());
        EXPECT_EQ(SecondsUntilMidnight(c.now), c.daily);
        EXPECT_EQ(SecondsUntilNextHour(c.now), c.hourly);
    }
}

TEST(VeldrakeJobsTest, AHeldPortIsTriedAgainFiveTimesOneSecondApartThenNoMore) {
    AgentOnRecordingHost agent;
    AgentLogCapture log;
    CapturedLog hostLog{false};
    agent.host.log = hostLog.channel();
    HeldUdpPort held;
    // The port is still held by `held`, so every bind this job and its retries try must fail.
    auto first = std::make_unique<VeldrakeInitJob>(&agent.plugin, 1, "127.0.0.1", held.port);
    EXPECT_EQ(first->name, "SSOInitJob");
    EXPECT_EQ(first->priority, 1u);
    EXPECT_EQ(first->description(), "bindIp(127.0.0.1), port(" + std::to_string(held.port) + ")");
    // A failed run returns false and submits exactly one follow-up job, which the loop below
    // takes.
    EXPECT_FALSE(first->run());

    for (std::uint32_t retry = 1; retry <= 5; ++retry) {
        SCOPED_TRACE(retry);
        const auto submitted = agent.host.take();
        ASSERT_EQ(submitted.size(), 1u);
        EXPECT_EQ(submitted[0].queue, "addDelayJob");
        EXPECT_EQ(submitted[0].delay, 1u);
        auto* next = dynamic_cast<VeldrakeInitJob*>(submitted[0].job);
        ASSERT_NE(next, nullptr);
        // Each retry is a new job whose `retryCount` is one more than the last, resubmitted with a
        // delay of 1 second.
        EXPECT_EQ(next->retryCount, retry);
        EXPECT_FALSE(next->run());
    }
    // After retry 5 fails, no job is submitted and no packet socket is left behind.
    EXPECT_TRUE(agent.host.take().empty()) << "nothing after the fifth retry";
    EXPECT_EQ(GetPacketSocket(), nullptr);

    std::vector<std::string> retries;
    size_t bindFailures = 0, reasons = 0;
    const std::string address = "ip(127.0.0.1), port(" + std::to_string(held.port) + ")";
    const std::string bindFailure = "Failed to bind " + address;
    for (const std::string& message : log.messages()) {
        if (message.rfind("VeldrakeInitJob failed", 0) == 0) retries.push_back(message);
        if (message == bindFailure) ++bindFailures;
        // The text must match exactly, including the error number and message the socket layer
        // reports.
        if (message == "UDP socket cannot bind, " + address + ", lastError(10048), message(Address already in use)")
            ++reasons;
    }
    // Six attempts in all: the first run plus five retries. Each attempt logs both the bind
    // failure and its cause.
    EXPECT_EQ(reasons, 6u) << "each failure followed by its cause";
    const auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Gave up binding " + address + " after 5 retries, message(Address already in use)"),
              messages.end());
    // Once, after the last retry: the host shows it on a terminal.
    ASSERT_EQ(hostLog.records().size(), 1u);
    EXPECT_EQ(hostLog.records()[0].getLevel(), Utilities::kLogCritical);
    // `rfind(prefix, 0) == 0` is a prefix test, because the log path that follows depends on the
    // host.
    EXPECT_EQ(hostLog.messages()[0].rfind("Veldrake's appliance UDP port is not bound, " + address +
                                              ", message(Address already in use), log(",
                                          0),
              0u);
    const std::vector<std::string> expected = {
        "VeldrakeInitJob failed, retry(1)", "VeldrakeInitJob failed, retry(2)",
        "VeldrakeInitJob failed, retry(3)", "VeldrakeInitJob failed, retry(4)",
        "VeldrakeInitJob failed, retry(5)"};
    EXPECT_EQ(retries, expected);
    EXPECT_EQ(bindFailures, 6u);
}

TEST(VeldrakeJobsTest, ABindOnTheThirdAttemptSubmitsTheFollowUpJobsOnceInOrder) {
    AgentOnRecordingHost agent;
    // A 300 s scan interval, checked below as the delay of `UserCacheScanJob`.
    ScanInterval interval(300);
    std::uint16_t port = 0;
    {
        HeldUdpPort held;
        port = held.port;
        VeldrakeInitJob first(&agent.plugin, 1, "127.0.0.1", port);
        // The first and second attempts both run while the port is held, so each fails and leaves
        // exactly one retry.
        first.run();
        auto second = agent.host.take();
        ASSERT_EQ(second.size(), 1u);
        second[0].job->run();
        ASSERT_EQ(agent.host.submissions().size(), 1u);
    }
    // `held` was destroyed at the end of the block above, so this third attempt can bind.
    const auto third = agent.host.take();
    // The times just before and after the run bound the delays the job computed during it. Later
    // times give fewer seconds to wait, so `after` gives the lower bound and `before` the upper.
    const Utilities::DateTime before = Utilities::DateTime::LocalNow();
    ASSERT_TRUE(third[0].job->run());
    const Utilities::DateTime after = Utilities::DateTime::LocalNow();

    const auto submitted = agent.host.submissions();
    std::vector<std::string> names;
    for (const auto& s : submitted) names.push_back(s.queue + " " + s.name);
    const std::vector<std::string> expected = {
        "addIOJob SSOPacketReceivingJob",     "addJob ApplianceConfigChangedJob",
        "addBlockingJob DCConfigChangedJob",  "addBlockingJob TerminalServerConfigChangedJob",
        "addJob eDirectoryConfigChangedJob",  "addBlockingJob ExchangeConfigChangedJob",
        "addDelayJob UserCacheRefreshJob",    "addDelayJob UserCacheScanJob",
        "addDelayJob ShiftUserStatisticsJob", "addDelayJob ShiftUTMStatisticsJob",
    };
    ASSERT_EQ(names, expected);
    // The refresh job's delay is 60 s. The scan job's delay is the interval that `ScanInterval`
    // set.
    EXPECT_EQ(submitted[6].delay, 60u);
    EXPECT_EQ(submitted[7].delay, 300u);
    EXPECT_GE(submitted[8].delay, SecondsUntilMidnight(after));
    EXPECT_LE(submitted[8].delay, SecondsUntilMidnight(before));
    EXPECT_GE(submitted[9].delay, SecondsUntilNextHour(after));
    EXPECT_LE(submitted[9].delay, SecondsUntilNextHour(before));
    for (const auto& s : submitted) EXPECT_EQ(s.job->plugin, &agent.plugin) << s.name;
    // A successful run must not trigger the retry path, so the number of submissions stays at ten.
    third[0].job->runImplAfter(true);
    EXPECT_EQ(agent.host.submissions().size(), expected.size()) << "no retry after a success";
}

TEST(VeldrakeJobsTest, TheBoundSocketCarriesDatagramsBothWays) {
    AgentOnRecordingHost agent;
    LoopbackAppliance appliances;
    std::uint16_t port = 0;
    {
        const HeldUdpPort free;  // released for the agent
        port = free.port;
    }
    VeldrakeInitJob init(&agent.plugin, 1, "127.0.0.1", port);
    // `runImpl` is called directly. Its first submission is the receiving job, which is watched
    // for read readiness.
    ASSERT_TRUE(init.runImpl());
    auto* receiving = dynamic_cast<SSOPacketReceivingJob*>(agent.host.submissions().at(0).job);
    ASSERT_NE(receiving, nullptr);
    EXPECT_EQ(receiving->socketEntry.interest, SocketEventEntry::kInterestRead);
    EXPECT_EQ(receiving->description(), "socket(" + std::to_string(receiving->socketEntry.socket) + ")");

    HeldUdpPort appliance;
    Utilities::SocketAddress agentAddress;
    Utilities::Socket::IpToSocketAddress("127.0.0.1", port, agentAddress);
    const std::uint8_t datagram[] = {0xde, 0xad, 0xbe, 0xef};
    ASSERT_EQ(appliance.socket->sendTo(datagram, sizeof datagram, agentAddress), 0);
    pollfd ready{static_cast<int>(receiving->socketEntry.socket), POLLIN, 0};
    // The socket is still blocking here, so the test waits until the datagram is ready before the
    // receive run.
    ASSERT_EQ(poll(&ready, 1, kGuardMs), 1);
    ASSERT_TRUE(receiving->runImpl());

    std::unique_ptr<SSOPacketRecord> received;
    ASSERT_TRUE(gInboundPacketQueue.pop(received));
    ASSERT_EQ(received->length, sizeof datagram);
    EXPECT_EQ(std::vector<std::uint8_t>(received->data.get(), received->data.get() + 4),
              std::vector<std::uint8_t>(datagram, datagram + 4));
    Utilities::DualString ip;
    std::uint32_t from = 0;
    // The record keeps the sender's address and port, which is where a reply will go.
    Utilities::Socket::SocketAddressToIpPort(received->peer, ip, from);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(from, appliance.port);

    // The reply goes back to the sender's address.
    gOutboundPacketQueue.push(received.release());
    SSOPacketSendingJob sending(2);
    ASSERT_TRUE(sending.runImpl());
    const std::vector<std::uint8_t> reply = appliance.receive();
    ASSERT_EQ(reply.size(), sizeof datagram);
    EXPECT_EQ(reply[0], 0xde);

    // Made non-blocking by the host: a run that finds nothing to read is no
    // failure and writes nothing.
    AgentLogCapture log;
    const int handle = static_cast<int>(receiving->socketEntry.socket);
    // The flag is set here, standing in for the host, as the comment above describes.
    fcntl(handle, F_SETFL, fcntl(handle, F_GETFL) | O_NONBLOCK);
    EXPECT_TRUE(receiving->runImpl());
    EXPECT_EQ(log.messages(), std::vector<std::string>{});
}

// The receiving job reads what has arrived in runs of at most 64 datagrams,
// in arrival order; a reply leaves at once from the thread that made it and
// is queued for the sending job only when the dump of it is wanted.
TEST(VeldrakeJobsTest, ReceivesInBatchesAndRepliesLeaveAtOnce) {
    AgentOnRecordingHost agent;
    LoopbackAppliance appliances;
    std::uint16_t port = 0;
    {
        const HeldUdpPort free;
        port = free.port;
    }
    VeldrakeInitJob init(&agent.plugin, 1, "127.0.0.1", port);
    ASSERT_TRUE(init.runImpl());
    auto* receiving = dynamic_cast<SSOPacketReceivingJob*>(agent.host.submissions().at(0).job);
    ASSERT_NE(receiving, nullptr);
    const int handle = static_cast<int>(receiving->socketEntry.socket);
    // Non-blocking, so a run stops once the socket is drained instead of waiting for more
    // datagrams.
    fcntl(handle, F_SETFL, fcntl(handle, F_GETFL) | O_NONBLOCK);
    std::unique_ptr<SSOPacketRecord> left;
    // Clears records left in the shared inbound queue by earlier tests.
    while (gInboundPacketQueue.pop(left)) {
    }

    HeldUdpPort appliance;
    Utilities::SocketAddress agentAddress;
    Utilities::Socket::IpToSocketAddress("127.0.0.1", port, agentAddress);
    // 150 datagrams is more than two full batches of 64, so several runs are needed. The first
    // byte of each carries its index, used to check order.
    constexpr int kSent = 150;
    for (int i = 0; i < kSent; ++i) {
        const std::uint8_t datagram[] = {std::uint8_t(i), 7};
        ASSERT_EQ(appliance.socket->sendTo(datagram, sizeof datagram, agentAddress), 0);
    }
    std::vector<int> received;
    std::size_t largestRun = 0;
    // Stops once all 150 have arrived or `poll` times out. The cap of 1000 runs bounds the loop if
    // runs read nothing.
    for (int run = 0; run < 1000 && received.size() < kSent; ++run) {
        pollfd ready{handle, POLLIN, 0};
        if (poll(&ready, 1, kGuardMs) != 1) break;
        ASSERT_TRUE(receiving->runImpl());
        // The queue is emptied after each run, so its size here is the number of datagrams that
        // one run read.
        const std::size_t queued = gInboundPacketQueue.size();
        largestRun = std::max(largestRun, queued);
        std::unique_ptr<SSOPacketRecord> record;
        while (gInboundPacketQueue.pop(record)) received.push_back(record->data[0]);
    }
    ASSERT_EQ(received.size(), std::size_t(kSent));
    for (int i = 0; i < kSent; ++i) EXPECT_EQ(received[i], std::uint8_t(i)) << i;
    EXPECT_LE(largestRun, 64u);
    EXPECT_GT(largestRun, 1u) << "one run reads what is waiting";

    // A sender that is no appliance is turned away before the queue, with
    // the line dispatch would write; its further datagrams, from any of its
    // ports and around an appliance's, are counted into the summary.
    {
        AgentLogCapture log;
        int strangers[2];
        for (int& stranger : strangers) {
            stranger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7f000063);  // 127.0.0.99
            ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        }
        const std::uint8_t junk[] = {1, 2, 3};
        const auto sendJunk = [&](int stranger) {
            ASSERT_EQ(sendto(stranger, junk, sizeof junk, 0, reinterpret_cast<const sockaddr*>(agentAddress.bytes),
                             agentAddress.length()),
                      ssize_t(sizeof junk));
        };
        // Three junk datagrams go before the appliance's and three after, alternating between the
        // two stranger ports.
        for (const int stranger : {0, 1, 0}) sendJunk(strangers[stranger]);
        const std::uint8_t wanted[] = {0xA5, 7};
        ASSERT_EQ(appliance.socket->sendTo(wanted, sizeof wanted, agentAddress), 0);
        for (const int stranger : {1, 0, 1}) sendJunk(strangers[stranger]);
        for (const int stranger : strangers) close(stranger);
        pollfd ready{handle, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, kGuardMs), 1);
        ASSERT_TRUE(receiving->runImpl());
        std::unique_ptr<SSOPacketRecord> record;
        // Only the appliance's datagram reaches the queue. The six junk datagrams are dropped.
        ASSERT_TRUE(gInboundPacketQueue.pop(record));
        EXPECT_EQ(record->data[0], 0xA5);
        EXPECT_EQ(gInboundPacketQueue.size(), 0u);
        // Flushing writes the throttle's pending summary. The first of the six rejections is
        // logged at once and the other five are counted as repeated(5).
        gPacketLogThrottle.flushAll(log.channel());
        EXPECT_EQ(log.messages(), (std::vector<std::string>{"Could not get appliance info, ip(127.0.0.99)",
                                                            "Could not get appliance info, ip(127.0.0.99), repeated(5)"}));
    }

    // Builds a one-byte reply addressed to the appliance's port.
    auto replyTo = [&](std::uint8_t first) {
        auto record = std::make_unique<SSOPacketRecord>();
        Utilities::Socket::IpToSocketAddress("127.0.0.1", appliance.port, record->peer);
        record->length = 1;
        record->data.reset(new std::uint8_t[1]{first});
        return record;
    };
    // Empties the shared outbound queue so the checks below see only this test's replies.
    while (gOutboundPacketQueue.pop(left)) {
    }
    ASSERT_TRUE(sendSSOReply(replyTo(0x51), false));
    EXPECT_EQ(gOutboundPacketQueue.size(), 0u) << "sent at once";
    EXPECT_EQ(appliance.receive(), std::vector<std::uint8_t>{0x51});

    ASSERT_TRUE(sendSSOReply(replyTo(0x52), true));
    ASSERT_TRUE(gOutboundPacketQueue.pop(left)) << "queued for the dump and the sending job";
    EXPECT_EQ(left->data[0], 0x52);
    // A null record is refused with false.
    EXPECT_FALSE(sendSSOReply(nullptr, false));
}

}  // namespace
