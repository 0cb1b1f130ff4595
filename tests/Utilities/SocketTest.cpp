/*
 * Checks the socket layer against real loopback sockets and raw POSIX calls. IpToSocketAddress
 * builds sockaddr bytes that are checked against the sockaddr_in and sockaddr_in6 offsets, and
 * SocketAddressToIpPort and SocketAddressToIp turn them back into text. Sockets made by
 * TcpSocket::Create and UdpSocket::Create are probed with fcntl and getsockopt. Failing calls must
 * return the same code that System::GetLastError then reports, so most cases clear the last error
 * first.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <string>

#include "LoopbackSockets.h"
#include "Utilities/Socket.h"
#include "Utilities/System.h"

using Utilities::DualString;
using Utilities::Socket;
using Utilities::SocketAddress;
using Utilities::TcpSocket;
using Utilities::UdpSocket;
namespace SocketError = Utilities::SocketError;
using TestSupport::BindLoopback;
using TestSupport::LoopbackIp;

namespace {

TEST(SocketTest, IpToSocketAddressBuildsTheFamilyAndNetworkOrderPort) {
    SocketAddress address;
    // Port 2258 is 0x08D2, so network byte order puts 0x08 before 0xd2. The lengths 16 and 28
    // match sizeof sockaddr_in and sockaddr_in6.
    ASSERT_EQ(0, Socket::IpToSocketAddress("10.0.0.1", 2258, address));
    EXPECT_EQ(Utilities::kFamilyIPv4, address.family());
    EXPECT_EQ(16u, address.length());
    const std::uint8_t port[] = {0x08, 0xd2};
    const std::uint8_t ip[] = {10, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(address.bytes + offsetof(sockaddr_in, sin_port), port, 2));
    EXPECT_EQ(0, std::memcmp(address.bytes + offsetof(sockaddr_in, sin_addr), ip, 4));

    ASSERT_EQ(0, Socket::IpToSocketAddress("::1", 2258, address));
    EXPECT_EQ(Utilities::kFamilyIPv6, address.family());
    EXPECT_EQ(28u, address.length());
    EXPECT_EQ(0, std::memcmp(address.bytes + offsetof(sockaddr_in6, sin6_port), port, 2));
    // Every byte past the 28 used by IPv6 must be zero even though the same buffer held the IPv4
    // address just before, so the second conversion has to clear the whole buffer.
    for (std::size_t i = 28; i < sizeof address.bytes; ++i) ASSERT_EQ(0, address.bytes[i]) << i;
}

// Each text is parsed and then printed back. Output is in canonical form, for example
// "2001:DB8:0:0:0:0:0:1" comes back as "2001:db8::1", while a scope suffix such as "%1" is kept.
TEST(SocketTest, AddressTextsRoundTrip) {
    struct Case {
        const char* ip;
        std::uint16_t port;
        const char* text;
    } const cases[] = {
        {"192.168.1.10", 80, "192.168.1.10"},
        {"0.0.0.0", 0, "0.0.0.0"},
        {"255.255.255.255", 65535, "255.255.255.255"},
        {"::1", 443, "::1"},
        {"2001:DB8:0:0:0:0:0:1", 1, "2001:db8::1"},
        {"::ffff:10.1.2.3", 2258, "::ffff:10.1.2.3"},
        {"fe80::1%1", 135, "fe80::1%1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        SocketAddress address;
        ASSERT_EQ(0, Socket::IpToSocketAddress(c.ip, c.port, address));
        // Both outputs start with values the call could not produce, so a call that returns 0
        // without writing them fails the checks below.
        DualString text = "unchanged";
        std::uint32_t port = 0xffffffffu;
        ASSERT_EQ(0, Socket::SocketAddressToIpPort(address, text, port));
        EXPECT_EQ(DualString(c.text), text);
        EXPECT_EQ(c.port, port);
        DualString plain;
        ASSERT_EQ(0, Socket::SocketAddressToIp(address, plain));
        EXPECT_EQ(DualString(c.text), plain);
    }
}

// Anything other than a bare numeric IPv4 or IPv6 literal must fail. That includes leading zeros,
// hex parts, spaces, a port or brackets, an unknown scope name, and text after an embedded NUL.
TEST(SocketTest, MalformedTextsAreRefusedWithAZeroedAddress) {
    const std::string cases[] = {
        "",
        "10.0.0",
        "10.0.0.256",
        "10.0.0.1.5",
        "010.0.0.1",
        " 10.0.0.1",
        "10.0.0.1 ",
        "0x0a.0.0.1",
        "host.invalid",
        "10.0.0.1:80",
        "[::1]",
        ":::",
        "1::2::3",
        "::1%nosuchinterface",
        "12345::1",
        std::string("10.0.0.1\0garbage", 16),
        std::string("::1\0x", 5),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        SocketAddress address;
        // Filling the buffer with 0xab proves a refused parse zeroes all of it rather than leaving
        // partial bytes.
        std::memset(address.bytes, 0xab, sizeof address.bytes);
        // Clearing the last error first shows the failing call set kInvalidArgument itself.
        Utilities::System::SetLastError(0);
        EXPECT_EQ(static_cast<int>(SocketError::kInvalidArgument),
                  Socket::IpToSocketAddress(text, 80, address));
        EXPECT_EQ(SocketError::kInvalidArgument, Utilities::System::GetLastError());
        EXPECT_EQ(0, std::memcmp(address.bytes, SocketAddress{}.bytes, sizeof address.bytes));
    }
}

// For a family other than IPv4 or IPv6, the call still returns 0 but writes neither output, and
// length() reports 0.
TEST(SocketTest, AddressOfAnotherFamilyLeavesTheText) {
    SocketAddress address;
    const sa_family_t family = AF_UNIX;
    std::memcpy(address.bytes, &family, sizeof family);
    DualString text = "kept";
    std::uint32_t port = 7;
    EXPECT_EQ(0, Socket::SocketAddressToIpPort(address, text, port));
    EXPECT_EQ(DualString("kept"), text);
    EXPECT_EQ(7u, port);
    EXPECT_EQ(0u, address.length());
}

TEST(SocketTest, CreatedSocketsAreCloseOnExecAndIPv6Only) {
    struct Case {
        bool ipv6;
        bool tcp;
    } const cases[] = {{false, true}, {true, true}, {false, false}, {true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ipv6 ? "IPv6 " : "IPv4 ") + (c.tcp ? "TCP" : "UDP"));
        std::unique_ptr<Socket> socket;
        if (c.tcp) {
            socket = TcpSocket::Create(c.ipv6);
        } else {
            socket = UdpSocket::Create(c.ipv6);
        }
        ASSERT_TRUE(socket);
        EXPECT_EQ(c.ipv6 ? Utilities::kFamilyIPv6 : Utilities::kFamilyIPv4, socket->getFamily());
        EXPECT_EQ(c.tcp ? Socket::kTcp : Socket::kUdp, socket->getKind());
        // The close-on-exec flag is read straight from the descriptor, and the IPv6 cases also
        // require IPV6_V6ONLY to be 1.
        EXPECT_NE(0, ::fcntl(socket->getHandle(), F_GETFD) & FD_CLOEXEC);
        int type = 0;
        socklen_t length = sizeof type;
        ASSERT_EQ(0, ::getsockopt(socket->getHandle(), SOL_SOCKET, SO_TYPE, &type, &length));
        EXPECT_EQ(c.tcp ? SOCK_STREAM : SOCK_DGRAM, type);
        if (c.ipv6) {
            int only = 0;
            length = sizeof only;
            ASSERT_EQ(0, ::getsockopt(socket->getHandle(), IPPROTO_IPV6, IPV6_V6ONLY, &only, &length));
            EXPECT_EQ(1, only);
        }
        // Binding to port 0 lets the kernel choose a free port, which shows the new socket can be
        // used.
        EXPECT_EQ(0, socket->bind(LoopbackIp(c.ipv6), 0));
    }
}

TEST(SocketTest, ConnectsOnLoopbackAndReportsThePeer) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        const auto listener = BindLoopback(ipv6, 4);
        ASSERT_TRUE(listener.socket);
        const auto client = TcpSocket::Create(ipv6);
        ASSERT_TRUE(client);
        ASSERT_EQ(0, client->connect(LoopbackIp(ipv6), listener.port));
        // The server end is taken with raw accept4 and then wrapped in a TcpSocket, so getPeerIp
        // is tested on both an adopted handle and a socket the library created.
        const int accepted = ::accept4(listener.socket->getHandle(), nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        TcpSocket server(accepted, listener.socket->getFamily());

        DualString peer;
        server.getPeerIp(peer);
        EXPECT_EQ(DualString(LoopbackIp(ipv6)), peer);
        DualString clientPeer;
        client->getPeerIp(clientPeer);
        EXPECT_EQ(DualString(LoopbackIp(ipv6)), clientPeer);
    }
}

// Each case's call must return its code as an int, and GetLastError must then report that same
// code.
TEST(SocketTest, FailuresGiveTheWindowsCodeAsResultAndLastError) {
    const auto notListening = BindLoopback(false, -1);
    ASSERT_TRUE(notListening.socket);
    const auto listener = BindLoopback(false, 1);
    ASSERT_TRUE(listener.socket);

    struct Case {
        const char* what;
        std::function<int()> call;
        std::uint32_t code;
    } const cases[] = {
        {"connect to a closed port",
         [&] { return TcpSocket::Create(false)->connect("127.0.0.1", notListening.port); },
         SocketError::kConnectionRefused},
        {"connect to a malformed address",
         [] { return TcpSocket::Create(false)->connect("127.0.0.1.1", 80); }, SocketError::kInvalidArgument},
        {"bind to a port in use", [&] { return TcpSocket::Create(false)->bind("127.0.0.1", listener.port); },
         SocketError::kAddressInUse},
        // TEST-NET-1 is not an address of this machine; bind sends nothing.
        {"bind to a foreign address", [] { return UdpSocket::Create(false)->bind("192.0.2.77", 0); },
         SocketError::kAddressNotAvailable},
        {"bind an IPv4 address to an IPv6 socket",
         [] { return TcpSocket::Create(true)->bind("127.0.0.1", 0); }, SocketError::kInvalidArgument},
    };
    // SetLastError(0) before each call keeps a code left by an earlier case from passing the
    // second check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Utilities::System::SetLastError(0);
        EXPECT_EQ(static_cast<int>(c.code), c.call());
        EXPECT_EQ(c.code, Utilities::System::GetLastError());
    }
}

// getPeerIp on a socket that was never connected leaves the text as it was and sets kNotConnected
// as the last error.
TEST(SocketTest, PeerOfAnUnconnectedSocketLeavesTheText) {
    const auto socket = TcpSocket::Create(false);
    ASSERT_TRUE(socket);
    DualString peer = "kept";
    socket->getPeerIp(peer);
    EXPECT_EQ(DualString("kept"), peer);
    EXPECT_EQ(SocketError::kNotConnected, Utilities::System::GetLastError());
}

TEST(SocketTest, NonBlockingConnectReportsInProgressOrSuccess) {
    const auto listener = BindLoopback(true, 1);
    ASSERT_TRUE(listener.socket);
    const auto client = TcpSocket::Create(true);
    ASSERT_TRUE(client);
    // O_NONBLOCK is added to the flags read back from the descriptor, so the other file status
    // flags stay as they were.
    ASSERT_EQ(0, ::fcntl(client->getHandle(), F_SETFL, ::fcntl(client->getHandle(), F_GETFL) | O_NONBLOCK));
    const int result = client->connect("::1", listener.port);
    // On loopback a non-blocking connect may finish at once or still be pending, so either 0 or
    // kInProgress passes.
    EXPECT_TRUE(result == 0 || result == static_cast<int>(SocketError::kInProgress)) << result;
}

}  // namespace
