/*
 * Exercises SocketEventSet on real loopback TCP and UDP sockets. Each test builds SocketEventEntry
 * values for some descriptors, calls wait and compares the event code written back into each
 * entry, in entry order, with the expected codes. Besides the kinds of event, the tests pin down
 * what the set remembers between waits. An event is reported once per selection, while a new
 * interest, a forgotten owner or a reused descriptor number is reported afresh. Sockets not named
 * in a call are dropped, and wake ends a wait early.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../support/HangGuard.h"
#include "PluginHost/SocketEventSet.h"

namespace {

constexpr std::uint32_t kRead = SocketEventEntry::kInterestRead;
constexpr std::uint32_t kWrite = SocketEventEntry::kInterestWrite;
// Bounds every wait that expects an event: only a hang runs it out. A wait
// that expects nothing keeps its own short time.
constexpr auto kWaitMs = static_cast<std::uint32_t>(TestSupport::kHangGuard.count());

// Descriptors a case opens; closed when the case ends.
struct Sockets {
    std::vector<int> fds;
    // Returns its argument, so one call both opens and records a descriptor.
    int add(int fd) {
        fds.push_back(fd);
        return fd;
    }
    // A test that closes a descriptor itself takes it out of fds first, so it is not closed twice
    // or closed after its number has been reused.
    ~Sockets() {
        for (int fd : fds) close(fd);
    }
};

sockaddr_in Loopback(std::uint16_t port) {
    // Port 0 lets the system pick a free port; PortOf reads back the one it chose.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::uint16_t PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // The result is unchecked; on failure the zeroed address gives port 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

int Listener(Sockets& s) {
    const int fd = s.add(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(0);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // With a backlog, a blocking connect completes before accept is called, which TcpPair relies
    // on.
    EXPECT_EQ(listen(fd, 8), 0);
    return fd;
}

int Connect(Sockets& s, std::uint16_t port, bool nonBlocking = false) {
    const int fd = s.add(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
    const sockaddr_in address = Loopback(port);
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // A non-blocking connect may still be in progress or may fail, so its outcome is left for the
    // wait to report.
    if (!nonBlocking) {
        EXPECT_EQ(rc, 0);
    }
    return fd;
}

// A connected pair: {ours, peer}.
std::pair<int, int> TcpPair(Sockets& s) {
    const int listener = Listener(s);
    const int ours = Connect(s, PortOf(listener));
    // The peer is the last descriptor added, which is why the reset cases pop the back of fds.
    const int peer = s.add(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    return {ours, peer};
}

int Udp(Sockets& s) {
    const int fd = s.add(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(0);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
}

void SendTo(int from, int to, const std::string& data) {
    const sockaddr_in address = Loopback(PortOf(to));
    // A zero-length send returns 0, which matches the size of the empty datagram.
    ASSERT_EQ(sendto(from, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                     sizeof address),
              static_cast<ssize_t>(data.size()));
}

void Reset(int fd) {
    // Lingering on with a zero time makes close abort the connection with a reset instead of an
    // orderly close.
    const linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

SocketEventEntry Entry(int fd, std::uint32_t interest) {
    SocketEventEntry entry;
    entry.socket = static_cast<std::uint32_t>(fd);
    entry.interest = interest;
    return entry;
}

std::vector<std::uint32_t> Codes(const std::vector<SocketEventEntry>& entries) {
    std::vector<std::uint32_t> codes;
    for (const auto& entry : entries) codes.push_back(entry.event);
    return codes;
}

struct Case {
    const char* name;
    // Opens the sockets and makes the entries; the events happen before the wait.
    std::function<std::vector<SocketEventEntry>(Sockets&)> setup;
    // One code per entry, in entry order.
    std::vector<std::uint32_t> expected;
};

TEST(SocketEventSetTest, ReportsLoopbackEvents) {
    const std::vector<Case> cases = {
        {"data arrived",
         [](Sockets& s) {
             // The byte is sent before the wait, so it is already queued on ours.
             auto [ours, peer] = TcpPair(s);
             EXPECT_EQ(send(peer, "x", 1, 0), 1);
             return std::vector{Entry(ours, kRead)};
         },
         {4}},
        {"read and write entries on one socket",
         [](Sockets& s) {
             auto [ours, peer] = TcpPair(s);
             // Two entries on one descriptor get separate codes: on an idle new connection the
             // read entry and the write entry report differently.
             return std::vector{Entry(ours, kRead), Entry(ours, kWrite)};
         },
         {3, 4}},
        {"orderly close",
         [](Sockets& s) {
             auto [ours, peer] = TcpPair(s);
             shutdown(peer, SHUT_WR);
             return std::vector{Entry(ours, kRead)};
         },
         {2}},
        {"reset",
         [](Sockets& s) {
             auto [ours, peer] = TcpPair(s);
             // Reset closes peer here, so its number leaves the holder first.
             s.fds.pop_back();
             Reset(peer);
             return std::vector{Entry(ours, kRead)};
         },
         {1}},
        {"data and close together",
         [](Sockets& s) {
             auto [ours, peer] = TcpPair(s);
             EXPECT_EQ(send(peer, "xy", 2, 0), 2);
             // Data and the half-close both arrive before the wait, yet only the code of the data
             // case shows; the close follows once the data is read, as a later test checks.
             shutdown(peer, SHUT_WR);
             return std::vector{Entry(ours, kRead)};
         },
         {4}},
        {"pending accept",
         [](Sockets& s) {
             const int listener = Listener(s);
             // The connection is never accepted, so the listener reports on its read entry.
             Connect(s, PortOf(listener));
             return std::vector{Entry(listener, kRead)};
         },
         {4}},
        {"connect refused",
         [](Sockets& s) {
             const int listener = Listener(s);
             const std::uint16_t port = PortOf(listener);
             close(listener);
             // The listener was the first descriptor added.
             s.fds.erase(s.fds.begin());
             // Nothing listens on the port any more, so the non-blocking connect is refused.
             const int fd = Connect(s, port, true);
             return std::vector{Entry(fd, kWrite), Entry(fd, kRead)};
         },
         {3, 1}},
        {"empty datagram",
         [](Sockets& s) {
             const int receiver = Udp(s);
             // An empty datagram gets the same code as one with data.
             SendTo(Udp(s), receiver, "");
             return std::vector{Entry(receiver, kRead)};
         },
         {4}},
        {"only the socket that reported",
         [](Sockets& s) {
             const int quiet = Udp(s);
             const int receiver = Udp(s);
             SendTo(quiet, receiver, "data");
             // quiet only sent, so it gets the same code as the entry with interest 7, while
             // receiver's read entry gets another.
             return std::vector{Entry(quiet, kRead), Entry(receiver, kRead), Entry(receiver, 7)};
         },
         {3, 4, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sockets sockets;
        std::vector<SocketEventEntry> entries = c.setup(sockets);
        SocketEventSet set;
        // A fresh set per case, so nothing is remembered from an earlier case.
        ASSERT_TRUE(set.wait(entries, kWaitMs));
        EXPECT_EQ(Codes(entries), c.expected);
    }
}

// The outcome of a connect begun after the selection is reported once.
TEST(SocketEventSetTest, ReportsConnectBegunAfterSelection) {
    Sockets s;
    const int listener = Listener(s);
    const int fd = s.add(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    SocketEventSet set;
    std::vector<SocketEventEntry> entries{Entry(fd, kRead), Entry(fd, kWrite)};
    // 20 ms: this wait is expected to time out.
    ASSERT_TRUE(set.wait(entries, 20));
    EXPECT_EQ(Codes(entries), (std::vector<std::uint32_t>{3, 3}));  // nothing before the connect

    const sockaddr_in address = Loopback(PortOf(listener));
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // EINPROGRESS is accepted as well as 0, because the set switches the sockets it waits on to
    // non-blocking mode, as the write-room test shows.
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    ASSERT_TRUE(set.wait(entries, kWaitMs));
    // Both entries report the outcome of the connect, each with its own code.
    EXPECT_EQ(Codes(entries), (std::vector<std::uint32_t>{5, 4}));
    // A third wait: the outcome is not repeated.
    ASSERT_TRUE(set.wait(entries, 20));
    EXPECT_EQ(Codes(entries), (std::vector<std::uint32_t>{3, 3}));
}

TEST(SocketEventSetTest, CloseBehindDataIsReportedOnceDataIsRead) {
    Sockets s;
    auto [ours, peer] = TcpPair(s);
    ASSERT_EQ(send(peer, "xy", 2, 0), 2);
    shutdown(peer, SHUT_WR);
    SocketEventSet set;
    std::vector<SocketEventEntry> entries{Entry(ours, kRead)};
    ASSERT_TRUE(set.wait(entries, kWaitMs));
    // Codes go 4, 2, 3 over the three waits: the data first, the half-close only after the two
    // bytes are read, then nothing.
    EXPECT_EQ(entries[0].event, 4u);
    char buffer[8];
    ASSERT_EQ(recv(ours, buffer, sizeof buffer, 0), 2);
    ASSERT_TRUE(set.wait(entries, kWaitMs));
    EXPECT_EQ(entries[0].event, 2u);
    // Reported once: a further wait hears nothing more of this socket.
    ASSERT_TRUE(set.wait(entries, 20));
    EXPECT_EQ(entries[0].event, 3u);
}

TEST(SocketEventSetTest, WriteRoomIsReportedOncePerSelection) {
    Sockets s;
    const int fd = Udp(s);
    SocketEventSet set;
    std::vector<SocketEventEntry> entries{Entry(fd, kWrite)};
    // A UDP socket has send room at once, so the first wait reports the write entry.
    ASSERT_TRUE(set.wait(entries, kWaitMs));
    EXPECT_EQ(entries[0].event, 4u);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // The room is still there, yet the second wait reports nothing for it.
    ASSERT_TRUE(set.wait(entries, 20));
    EXPECT_EQ(entries[0].event, 3u);
    // A new interest selects the socket again.
    entries.push_back(Entry(fd, kRead));
    ASSERT_TRUE(set.wait(entries, kWaitMs));
    // getMask merges both interests of the socket.
    EXPECT_EQ(set.getMask(fd), kRead | kWrite);
    EXPECT_EQ(Codes(entries), (std::vector<std::uint32_t>{4, 3}));
}

// A writer that ends leaves its place: a job made later at the same address
// (the allocator reuses it) is a new writer and is told of the room there is.
TEST(SocketEventSetTest, AWriterForgottenAtItsEndLeavesTheNextOneAtItsAddressToldOfRoom) {
    Sockets s;
    const int fd = Udp(s);
    SocketEventSet set;
    // Only compared, never run.
    const auto owner = reinterpret_cast<PluginIOJob*>(std::uintptr_t{4096});
    // The reader keeps the socket's interest the same from wait to wait.
    std::vector<SocketEventEntry> entries{Entry(fd, kRead), Entry(fd, kWrite)};
    // Only the write entry has an owner.
    entries[1].owner = owner;
    ASSERT_TRUE(set.wait(entries, kWaitMs));
    EXPECT_EQ(Codes(entries), (std::vector<std::uint32_t>{3, 4}));
    ASSERT_TRUE(set.wait(entries, 20));
    EXPECT_EQ(Codes(entries), (std::vector<std::uint32_t>{3, 3}));
    // Drops what the set remembered for that owner, so the next wait reports room again as it
    // would for a new writer.
    set.forgetOwner(owner);
    ASSERT_TRUE(set.wait(entries, kWaitMs));
    EXPECT_EQ(Codes(entries), (std::vector<std::uint32_t>{3, 4}));
}

TEST(SocketEventSetTest, ResetConnectionIsReportedToAWriterSelectedLate) {
    Sockets s;
    auto [ours, peer] = TcpPair(s);
    Reset(peer);
    s.fds.pop_back();
    // The reset is seen and consumed before the writer is selected.
    char byte;
    // MSG_DONTWAIT keeps this read from blocking; its result is not checked.
    recv(ours, &byte, 1, MSG_DONTWAIT);
    SocketEventSet set;
    std::vector<SocketEventEntry> entries{Entry(ours, kWrite)};
    ASSERT_TRUE(set.wait(entries, kWaitMs));
    // The write-only entry gets the same code the reset case gives a reader.
    EXPECT_EQ(entries[0].event, 1u);
}

TEST(SocketEventSetTest, ReusedDescriptorNumberIsANewSocket) {
    Sockets s;
    auto [ours, peer] = TcpPair(s);
    SocketEventSet set;
    std::vector<SocketEventEntry> entries{Entry(ours, kRead)};
    close(peer);
    ASSERT_TRUE(set.wait(entries, kWaitMs));
    EXPECT_EQ(entries[0].event, 2u);
    // Another connection takes the same number with the same interest before the next wait.
    auto [next, nextPeer] = TcpPair(s);
    // dup2 closes the socket behind ours and puts the new connection at that number; the set then
    // reports the new data instead of treating the number as already closed.
    ASSERT_EQ(dup2(next, ours), ours);
    ASSERT_EQ(send(nextPeer, "x", 1, 0), 1);
    ASSERT_TRUE(set.wait(entries, kWaitMs));
    EXPECT_EQ(entries[0].event, 4u);
}

TEST(SocketEventSetTest, KeepsNamedSocketsAndForgetsTheOthers) {
    Sockets s;
    const int a = Udp(s);
    const int b = Udp(s);
    SocketEventSet set;
    std::vector<SocketEventEntry> none;
    // An empty list makes wait return false.
    EXPECT_FALSE(set.wait(none, kWaitMs));

    std::vector<SocketEventEntry> both{Entry(a, kRead), Entry(b, kRead), Entry(b, kWrite)};
    set.wait(both, 0);
    // Counts sockets, not entries: b's two entries count once.
    EXPECT_EQ(set.getSocketCount(), 2u);
    EXPECT_EQ(set.getMask(b), kRead | kWrite);

    EXPECT_FALSE(set.wait(none, 0));
    EXPECT_EQ(set.getSocketCount(), 2u);  // an empty call touches nothing

    std::vector<SocketEventEntry> one{Entry(a, kRead)};
    // Naming only a drops b, so the count falls to 1 and b has no mask left.
    set.wait(one, 0);
    EXPECT_EQ(set.getSocketCount(), 1u);
    EXPECT_EQ(set.getMask(b), 0u);
}

TEST(SocketEventSetTest, WakeAloneEndsTheWaitAndIsCleared) {
    Sockets s;
    const int fd = Udp(s);
    SocketEventSet set;
    std::vector<SocketEventEntry> entries{Entry(fd, kRead)};
    // The wake comes before the wait starts, yet it is held and ends the next wait.
    set.wake();
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(set.wait(entries, kWaitMs));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(kWaitMs));
    EXPECT_EQ(entries[0].event, 3u);
    // Cleared: the next wait runs to its time-out.
    const auto again = std::chrono::steady_clock::now();
    // A 60 ms wait checked against 55 ms leaves 5 ms of slack for timer granularity.
    ASSERT_TRUE(set.wait(entries, 60));
    EXPECT_GE(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(55));
    EXPECT_EQ(entries[0].event, 3u);
}

TEST(SocketEventSetTest, WakeFromAnotherThreadEndsAnEndlessWait) {
    Sockets s;
    const int fd = Udp(s);
    SocketEventSet set;
    std::vector<SocketEventEntry> entries{Entry(fd, kRead)};
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        set.wake();
    });
    // No time-out is given; with no data on the socket, this wait ends through the other thread's
    // wake.
    EXPECT_TRUE(set.wait(entries));
    waker.join();
    EXPECT_EQ(entries[0].event, 3u);
}

TEST(SocketEventSetTest, WaitsOnMoreThanSixtyThreeSockets) {
    Sockets s;
    std::vector<SocketEventEntry> entries;
    // A hundred sockets in one wait, and only the last receives data.
    for (int i = 0; i < 100; ++i) entries.push_back(Entry(Udp(s), kRead));
    SendTo(Udp(s), static_cast<int>(entries[99].socket), "x");
    SocketEventSet set;
    ASSERT_TRUE(set.wait(entries, kWaitMs));
    EXPECT_EQ(set.getSocketCount(), 100u);
    // The streamed index names the entry that failed.
    for (int i = 0; i < 99; ++i) EXPECT_EQ(entries[i].event, 3u) << i;
    EXPECT_EQ(entries[99].event, 4u);
}

TEST(SocketEventSetTest, BadSocketsNeverCrash) {
    SocketEventSet set;  // made first, so its own descriptor does not reuse the closed number
    const int closed = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    close(closed);
    // -1 gets the same code as a quiet socket, while the closed number gets the reset code on both
    // of its entries.
    std::vector<SocketEventEntry> entries{Entry(-1, kRead), Entry(closed, kRead), Entry(closed, kWrite)};
    ASSERT_TRUE(set.wait(entries, 20));
    EXPECT_EQ(entries[0].event, 3u);
    EXPECT_EQ(entries[1].event, 1u);
    EXPECT_EQ(entries[2].event, 1u);
    // Reported once, not in a loop.
    ASSERT_TRUE(set.wait(entries, 20));
    EXPECT_EQ(Codes(entries), (std::vector<std::uint32_t>{3, 3, 3}));
}

}  // namespace
