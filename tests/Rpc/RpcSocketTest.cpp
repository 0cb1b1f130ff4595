#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Rpc/RpcSocket.h"
#include "Utilities/Socket.h"
#include "../support/HangGuard.h"

namespace {

// A connected loopback pair: the server's side as the RPC framework holds
// it, the client's as a plain descriptor.
struct Pair {
    std::unique_ptr<Utilities::TcpSocket> server;
    int client = -1;
    ~Pair() {
        if (client >= 0) ::close(client);
    }
};

// `receiveBuffer`: the client's, set before it connects (0: the default).
bool Connect(Pair& pair, int receiveBuffer = 0) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ok = ok && ::setsockopt(pair.client, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) == 0;
    ok = ok && ::connect(pair.client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int accepted = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(listener);
    if (accepted < 0) return false;
    pair.server = std::make_unique<Utilities::TcpSocket>(accepted, AF_INET);
    return true;
}

std::uint64_t Unacknowledged(const Utilities::TcpSocket& socket, bool sendingEnded) {
    std::uint64_t bytes = 0;
    return RpcSocket::UnacknowledgedBytes(socket, sendingEnded, bytes) ? bytes : UINT64_MAX;
}

// What the peer has not acknowledged counts the bytes handed to the socket,
// never the end of stream sent once the sending side ended (the kernel
// counts it until the peer acknowledges it); once the connection is
// dissolved nothing more will be acknowledged.
TEST(RpcSocketTest, TheEndOfStreamIsNoUnacknowledgedByteAndADissolvedConnectionTakesNoMore) {
    Pair pair;
    ASSERT_TRUE(Connect(pair));
    const std::string reply(600, 'r');
    std::size_t sent = 0;
    ASSERT_EQ(RpcSocket::Send(*pair.server, reply.data(), reply.size(), sent), 0u);
    ASSERT_EQ(sent, reply.size());
    std::string read(reply.size(), '\0');
    ASSERT_EQ(::recv(pair.client, read.data(), read.size(), MSG_WAITALL), static_cast<ssize_t>(reply.size()));
    ASSERT_TRUE(TestSupport::WaitForEvent([&] { return Unacknowledged(*pair.server, false) == 0; }));

    // Right after the end, before the peer acknowledged it.
    RpcSocket::EndSending(*pair.server);
    EXPECT_EQ(Unacknowledged(*pair.server, true), 0u);
    char end = 0;
    EXPECT_EQ(::recv(pair.client, &end, 1, 0), 0);
    EXPECT_EQ(Unacknowledged(*pair.server, true), 0u);

    // Bytes the peer has not taken are counted until the connection is
    // dissolved.
    Pair held;
    ASSERT_TRUE(Connect(held, 4096));
    const std::string page(256 * 1024, 'p');
    ASSERT_EQ(RpcSocket::SetNonBlocking(*held.server), 0u);
    RpcSocket::Send(*held.server, page.data(), page.size(), sent);
    ASSERT_GT(sent, 0u);
    RpcSocket::EndSending(*held.server);
    const std::uint64_t waiting = Unacknowledged(*held.server, true);
    EXPECT_GT(waiting, 0u);
    EXPECT_LE(waiting, sent);
    EXPECT_TRUE(RpcSocket::MayYetAcknowledge(*held.server));
    RpcSocket::Abort(*held.server);
    EXPECT_FALSE(RpcSocket::MayYetAcknowledge(*held.server));
}

}  // namespace
