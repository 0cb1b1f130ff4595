#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "Utilities/Socket.h"

namespace TestSupport {

// A loopback port of that kind (SOCK_STREAM, SOCK_DGRAM) nobody holds at the moment.
inline std::uint16_t FreePort(int type = SOCK_STREAM) {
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
