/*
 * Checks the IP address helpers and the TCP probe. It covers ordering, converting and stripping IP
 * texts, resolving host names, listing local interfaces, and timing a probe against a listener
 * whose accept queue is full. Most tests run case tables under SCOPED_TRACE, so a failure names
 * its input. Tests that check logging first install a CapturedLog, which points the global log at
 * a channel that keeps whole records until the test ends. The probe tests open real loopback
 * sockets through BindLoopback and read the outcome back through the last system error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "../support/HangGuard.h"
#include "LoopbackSockets.h"
#include "TempFolder.h"
#include "Utilities/Log.h"
#include "Utilities/Network.h"
#include "Utilities/Socket.h"
#include "Utilities/System.h"

using Utilities::DualString;
namespace Network = Utilities::Network;
using TestSupport::BindLoopback;
using namespace std::chrono_literals;

namespace {

// Keeps a copy of each whole record, level included, so a test can check both the level and the
// message text.
class CapturingStorage : public Utilities::LogStorage {
public:
    bool write(const Utilities::LogRecord& record) override {
        records.push_back(record);
        return true;
    }
    std::vector<Utilities::LogRecord> records;
};

// Points Utilities::gLog at a channel that keeps its records, for one test.
class CapturedLog {
public:
    // Members are built in declaration order. log_ comes first, then the exchange swaps it into
    // gLog and keeps the channel that was there, then storage_ is allocated and is handed to log_
    // only in the body.
    CapturedLog() : log_(8), previous_(Utilities::gLog.exchange(&log_)) { log_.addStorage(storage_); }
    // The destructor body runs before log_ is destroyed, so gLog points back at the previous
    // channel before this one goes away.
    ~CapturedLog() { Utilities::gLog.store(previous_); }
    // Every record logged through gLog since construction, oldest first.
    const std::vector<Utilities::LogRecord>& records() const { return storage_->records; }

private:
    Utilities::Log log_;
    Utilities::Log* previous_;
    CapturingStorage* storage_ = new CapturingStorage;  // owned by log_
};

// Each case is checked in both argument orders, so the table also proves that the result flips
// sign when the operands swap.
TEST(NetworkTest, CompareIpOrdersIPv6BeforeIPv4AndNumerically) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } const cases[] = {
        {"10.0.0.2", "10.0.0.10", -1},
        {"10.0.0.10", "192.168.0.1", -1},
        {"192.168.0.1", "10.0.0.2", 1},
        {"fe80::1", "10.0.0.1", -1},
        {"10.0.0.1", "::1", 1},
        {"::1", "::1", 0},
        {"::1", "::2", -1},
        {"2001:db8::1", "fe80::1", -1},
        {"ff00::", "fe80::", 1},
        {"0:0:0:0:0:0:0:1", "::1", 0},
        {"10.0.0.1", "10.0.0.1", 0},
        {"1.2.3.4", "255.255.255.254", -1},
        {"not an ip", "255.255.255.255", 0},
        {"not an ip", "10.0.0.1", 1},
        {"bad::ip::", "::", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(c.expected, Network::CompareIp(c.a, c.b));
        EXPECT_EQ(-c.expected, Network::CompareIp(c.b, c.a));
    }

    std::vector<DualString> ips = {"192.168.0.1", "::1",         "10.0.0.10", "fe80::1",
                                   "10.0.0.2",    "2001:db8::5", "9.255.0.1"};
    std::sort(ips.begin(), ips.end(),
              [](const DualString& a, const DualString& b) { return Network::CompareIp(a, b) < 0; });
    const std::vector<DualString> expected = {"::1",      "2001:db8::5", "fe80::1",    "9.255.0.1",
                                              "10.0.0.2", "10.0.0.10",   "192.168.0.1"};
    EXPECT_EQ(expected, ips);
}

// length is both input and output. It carries the buffer capacity in and the count of bytes
// written out, and a failed call must leave it as it was.
TEST(NetworkTest, IpToBytesNeedsTheCapacityAndLeavesTheBufferOnFailure) {
    struct Case {
        const char* ip;
        std::uint16_t capacity;
        bool ok;
        std::vector<std::uint8_t> bytes;
    } const cases[] = {
        {"192.168.1.10", 4, true, {0xc0, 0xa8, 0x01, 0x0a}},
        {"192.168.1.10", 16, true, {0xc0, 0xa8, 0x01, 0x0a}},
        {"192.168.1.10", 3, false, {}},
        {"::1", 16, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"::1", 15, false, {}},
        {"::ffff:10.1.2.3", 16, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}},
        {"192.168.1", 4, false, {}},
        {"::1::", 16, false, {}},
        {"", 16, false, {}},
    };
    // An IPv4 text needs a capacity of 4 and an IPv6 text 16. A larger capacity is fine and still
    // reports the real size, while one byte short fails, as do malformed and empty texts.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " capacity " + std::to_string(c.capacity));
        // One byte larger than the biggest address and filled with 0xee, so the loop below catches
        // any byte written past the reported length, or any write at all on failure.
        std::uint8_t buffer[17];
        std::memset(buffer, 0xee, sizeof buffer);
        std::uint16_t length = c.capacity;
        ASSERT_EQ(c.ok, Network::IpToBytes(c.ip, buffer, length));
        if (c.ok) {
            EXPECT_EQ(c.bytes.size(), length);
            EXPECT_EQ(c.bytes, std::vector<std::uint8_t>(buffer, buffer + length));
        } else {
            EXPECT_EQ(c.capacity, length);
        }
        // Nothing past what was written, and nothing at all on failure.
        for (std::size_t i = c.ok ? length : 0; i < sizeof buffer; ++i) ASSERT_EQ(0xee, buffer[i]) << i;
    }
    // A null buffer fails even when the capacity is large enough.
    std::uint16_t length = 16;
    EXPECT_FALSE(Network::IpToBytes("::1", nullptr, length));
}

// Only a length of exactly 16 reads as IPv6. Any length from 4 to 15 reads the first four bytes as
// IPv4, so 5 and 15 give the same text as 4. Fewer than four bytes, or a null pointer, fail and
// leave the output as "kept".
TEST(NetworkTest, BytesToIpReadsIPv6FromSixteenBytesElseIPv4) {
    const std::uint8_t bytes[16] = {0xc0, 0xa8, 0x01, 0x0a, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Case {
        const std::uint8_t* bytes;
        std::size_t length;
        bool ok;
        const char* ip;
    } const cases[] = {
        {bytes, 4, true, "192.168.1.10"},  {bytes, 5, true, "192.168.1.10"},
        {bytes, 15, true, "192.168.1.10"}, {bytes, 16, true, "c0a8:10a:2001:db8::1"},
        {bytes, 3, false, "kept"},         {bytes, 0, false, "kept"},
        {nullptr, 4, false, "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        DualString ip = "kept";
        EXPECT_EQ(c.ok, Network::BytesToIp(c.bytes, c.length, ip));
        EXPECT_EQ(DualString(c.ip), ip);
    }
}

// StripIPv4MappedPrefix removes the mapped prefix only when the text starts with it. So
// "2001:db8::ffff:1" passes unchanged, and "::ffff:" alone leaves an empty text.
TEST(NetworkTest, AddressTextTests) {
    struct Case {
        const char* ip;
        const char* stripped;
    } const strips[] = {
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"10.1.2.3", "10.1.2.3"},
        {"2001:db8::ffff:1", "2001:db8::ffff:1"},
        {"::ffff:", ""},
        {"", ""},
    };
    for (const Case& c : strips) {
        SCOPED_TRACE(c.ip);
        DualString out = "old";
        Utilities::StripIPv4MappedPrefix(c.ip, out);
        EXPECT_EQ(DualString(c.stripped), out);
        // The same object is passed as input and output, so the strip must read its input before
        // it changes its output.
        DualString same = c.ip;
        Utilities::StripIPv4MappedPrefix(same, same);
        EXPECT_EQ(DualString(c.stripped), same);
    }

    EXPECT_TRUE(Utilities::IsDash("-"));
    EXPECT_FALSE(Utilities::IsDash(""));
    EXPECT_FALSE(Utilities::IsDash("--"));

    // IsLoopbackIp matches exact texts. "0:0:0:0:0:0:0:1" is the same address as "::1" but is
    // rejected, and so is 127.0.0.2.
    EXPECT_TRUE(Utilities::IsLoopbackIp("127.0.0.1"));
    EXPECT_TRUE(Utilities::IsLoopbackIp("::1"));
    EXPECT_FALSE(Utilities::IsLoopbackIp("127.0.0.2"));
    EXPECT_FALSE(Utilities::IsLoopbackIp("0:0:0:0:0:0:0:1"));
    EXPECT_FALSE(Utilities::IsLoopbackIp(""));
}

TEST(NetworkTest, GetHostIPsResolvesNumericTextsAndDropsLoopbackAndAny) {
    struct Case {
        const char* host;
        std::set<DualString> expected;
    } const cases[] = {
        {"127.0.0.5", {"127.0.0.5"}},
        {"127.0.0.1", {}},
        {"0.0.0.0", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::set<DualString> ips;
        ASSERT_TRUE(Network::GetHostIPs(c.host, ips));
        EXPECT_EQ(c.expected, ips);
    }
}

TEST(NetworkTest, GetHostIPsOfAnUnresolvableNameFailsWithARecord) {
    // An empty fixture folder: names it does not list are never sent to a resolver.
    TempFolder fixtures;
    ScopedEnv env("QUILLMARK_FIXTURES", fixtures.path());
    // The second name has a NUL after a numeric address, and it must fail too. So the lookup takes
    // all 18 characters rather than stopping at the NUL, where the text would read as 127.0.0.5.
    const std::string names[] = {"no-such-host.invalid", std::string("127.0.0.5\0.invalid", 18)};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        CapturedLog log;
        // Prefilled so the check below shows that a failed lookup leaves the caller's set as it
        // was.
        std::set<DualString> ips = {"10.0.0.1"};
        EXPECT_FALSE(Network::GetHostIPs(name, ips));
        EXPECT_EQ(std::set<DualString>{"10.0.0.1"}, ips);
        ASSERT_EQ(1u, log.records().size());
        const Utilities::LogRecord& record = log.records()[0];
        EXPECT_EQ(Utilities::kLogError, record.getLevel());
        // rfind from position 0 can only match at the start, so this is a starts-with test on the
        // error record.
        EXPECT_EQ(0u, record.getMessage().str().rfind("::getaddrinfo failed, errorCode(", 0))
            << record.getMessage().str();
        EXPECT_NE("::getaddrinfo failed, errorCode(0)", record.getMessage().str());
    }
}

// Each family gives only its own texts: IPv4 entries have no colon, and every IPv6 entry has one.
// A family of 0 is refused and the set stays empty.
TEST(NetworkTest, GetLocalIPsListsTheInterfacesOfOneFamily) {
    std::set<DualString> ipv4;
    ASSERT_TRUE(Network::GetLocalIPs(Utilities::kFamilyIPv4, ipv4));
    EXPECT_EQ(1u, ipv4.count("127.0.0.1"));
    EXPECT_EQ(0u, ipv4.count("127.0.1.1")) << "host-name resolution instead of the interfaces";
    for (const DualString& ip : ipv4) EXPECT_EQ(std::string::npos, ip.str().find(':')) << ip.str();

    std::set<DualString> ipv6;
    ASSERT_TRUE(Network::GetLocalIPs(Utilities::kFamilyIPv6, ipv6));
    for (const DualString& ip : ipv6) EXPECT_NE(std::string::npos, ip.str().find(':')) << ip.str();

    std::set<DualString> none;
    EXPECT_FALSE(Network::GetLocalIPs(0, none));
    EXPECT_TRUE(none.empty());
}

// BindLoopback's second argument is the listen backlog, as in the full-queue test below. The port
// of closed must refuse the probe, and the refusal is left as the last system error.
TEST(NetworkTest, TcpProbeTellsListeningFromClosedPorts) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const auto listening = BindLoopback(ipv6, 4);
        const auto closed = BindLoopback(ipv6, -1);
        ASSERT_TRUE(listening.socket && closed.socket);
        const char* ip = TestSupport::LoopbackIp(ipv6);
        EXPECT_TRUE(Utilities::IsTcpPortReachable(ip, listening.port));
        EXPECT_FALSE(Utilities::IsTcpPortReachable(ip, closed.port));
        EXPECT_EQ(Utilities::SocketError::kConnectionRefused, Utilities::System::GetLastError());
    }
    // A host name instead of an address, and an empty host, both make the probe fail.
    EXPECT_FALSE(Utilities::IsTcpPortReachable("localhost", 1));
    EXPECT_FALSE(Utilities::IsTcpPortReachable("", 1));
}

// Whether a non-blocking connect of the socket completes within the wait.
bool ConnectCompletes(Utilities::TcpSocket& socket, std::uint16_t port, int waitMs) {
    // O_NONBLOCK is added to the flags already on the descriptor, so no other flag is lost.
    const int fd = socket.getHandle();
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return false;
    const int result = socket.connect("127.0.0.1", port);
    // A zero result means the connect completed at once. Only kInProgress, a connect still under
    // way, is worth waiting for.
    if (result == 0) return true;
    if (result != static_cast<int>(Utilities::SocketError::kInProgress)) return false;
    pollfd entry{fd, POLLOUT, 0};
    // Only a writable report within waitMs counts as completed; a poll timeout returns 0 and
    // fails.
    return ::poll(&entry, 1, waitMs) == 1 && (entry.revents & POLLOUT) != 0;
}

TEST(NetworkTest, TcpProbeOfAFullAcceptQueueGivesUpAfterThreeSeconds) {
    // A listener that never accepts: once its queue is full, Linux drops further
    // SYNs, so a connect to it neither completes nor fails on its own. With
    // backlog 0 the first connect completes and the second already hangs.
    const auto listener = BindLoopback(false, 0);
    ASSERT_TRUE(listener.socket);
    // The filler sockets stay open in this vector for the whole test, so each queued connection
    // keeps its place in the listener's queue.
    std::vector<std::unique_ptr<Utilities::TcpSocket>> fillers;
    bool full = false;
    // At most 16 fillers, each given 200 ms. The first one that does not complete within its wait
    // shows the queue is full and ends the loop.
    for (int i = 0; i < 16 && !full; ++i) {
        fillers.push_back(Utilities::TcpSocket::Create(false));
        ASSERT_TRUE(fillers.back());
        full = !ConnectCompletes(*fillers.back(), listener.port, 200);
    }
    if (!full) GTEST_SKIP() << "the accept queue never filled, so no connect hangs here";
    const auto start = std::chrono::steady_clock::now();
    const bool reachable = Utilities::IsTcpPortReachable("127.0.0.1", listener.port);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(reachable);
    // The give-up is reported as kTimedOut, distinct from the refusal seen for a closed port.
    EXPECT_EQ(Utilities::SocketError::kTimedOut, Utilities::System::GetLastError());
    // Bounded, not hanging: at least the three seconds, and ended well before
    // the hang guard.
    EXPECT_GE(elapsed, 2900ms);
    EXPECT_LT(elapsed, 3s + TestSupport::kHangGuard);
}

}  // namespace
