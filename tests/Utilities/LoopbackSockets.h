#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include "Utilities/Socket.h"

namespace TestSupport {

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
