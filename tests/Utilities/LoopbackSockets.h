#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "Utilities/Socket.h"

namespace TestSupport {

namespace internal {

// Whether the loopback port of that kind can be bound at the moment.
inline bool LoopbackPortFree(std::uint16_t port, int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The ports tests pick from: below the range the system hands out for
// bind(0) and for the local end of outgoing connections (or above it when
// there is no room below). A port from that range can be taken by any
// connection on the machine between the test's pick and the program's bind,
// or while a restarted program binds it again.
inline std::pair<std::uint16_t, std::uint16_t> TestPortRange() {
    unsigned low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    constexpr unsigned kEnough = 4096;
    if (low >= 1024 + kEnough) return {static_cast<std::uint16_t>(std::max(1024u, low / 2)),
                                       static_cast<std::uint16_t>(low - 1)};
    if (high + kEnough <= 65535) return {static_cast<std::uint16_t>(high + 1), 65535};
    return {0, 0};
}

// Holds the port for this process against other test processes that pick
// at the same time: a lock on the port's byte of one shared file, which ends
// with the process. The newest 256 are held. True also when no lock can be
// made (the bind check still stands).
inline bool ReservePort(std::uint16_t port) {
    static int file = -2;
    static std::deque<std::uint16_t> held;
    if (file == -2) {
        const char* folder = std::getenv("TMPDIR");
        const std::string path = std::string(folder != nullptr ? folder : "/tmp") + "/quillmark-test-ports.lock";
        file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (file < 0) return true;
    auto lock = [](std::uint16_t at, short type) {
        struct flock range {};
        range.l_type = type;
        range.l_whence = SEEK_SET;
        range.l_start = at;
        range.l_len = 1;
        return ::fcntl(file, F_OFD_SETLK, &range) == 0;
    };
    if (!lock(port, F_WRLCK)) return errno != EAGAIN && errno != EACCES;
    held.push_back(port);
    if (held.size() > 256) {
        lock(held.front(), F_UNLCK);
        held.pop_front();
    }
    return true;
}

}  // namespace internal

// A loopback port of that kind (SOCK_STREAM, SOCK_DGRAM) nobody holds at the
// moment, outside the system's ephemeral range, never handed out twice by
// this process nor at once to another test process.
inline std::uint16_t FreePort(int type = SOCK_STREAM) {
    static std::mutex mutex;
    static std::set<std::uint16_t> given;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto [first, last] = internal::TestPortRange();
    if (first != 0) {
        const unsigned count = last - first + 1u;
        std::random_device random;
        const unsigned start = std::uniform_int_distribution<unsigned>(0, count - 1)(random);
        for (unsigned i = 0; i < count; ++i) {
            const auto port = static_cast<std::uint16_t>(first + (start + i) % count);
            if (given.count(port) != 0 || !internal::LoopbackPortFree(port, type) ||
                !internal::ReservePort(port))
                continue;
            // Bound by nobody, also not in the moment the lock was taken.
            if (!internal::LoopbackPortFree(port, type)) continue;
            given.insert(port);
            return port;
        }
    }
    // No room outside the ephemeral range: one the system picks.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline const char* LoopbackIp(bool ipv6) {
    return ipv6 ? "::1" : "127.0.0.1";
}

// A TCP socket bound to a free loopback port the system picks; listening with
// the backlog unless backlog is negative (then it refuses every connect).
struct LoopbackPort {
    std::unique_ptr<Utilities::TcpSocket> socket;
    std::uint16_t port = 0;
};

inline LoopbackPort BindLoopback(bool ipv6, int backlog) {
    LoopbackPort result;
    result.socket = Utilities::TcpSocket::Create(ipv6);
    if (!result.socket) {
        ADD_FAILURE() << "cannot create a TCP socket";
        return result;
    }
    EXPECT_EQ(0, result.socket->bind(LoopbackIp(ipv6), 0));
    if (backlog >= 0) {
        EXPECT_EQ(0, ::listen(result.socket->getHandle(), backlog));
    }
    Utilities::SocketAddress address;
    socklen_t length = sizeof address.bytes;
    EXPECT_EQ(0,
              ::getsockname(result.socket->getHandle(), reinterpret_cast<sockaddr*>(address.bytes), &length));
    Utilities::DualString ip;
    std::uint32_t port = 0;
    EXPECT_EQ(0, Utilities::Socket::SocketAddressToIpPort(address, ip, port));
    result.port = static_cast<std::uint16_t>(port);
    return result;
}

}  // namespace TestSupport
