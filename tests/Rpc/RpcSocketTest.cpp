#include <arpa/inet.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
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

std::uint64_t Unacknowledged(const Utilities::TcpSocket& socket, bool endOfStreamQueued) {
    std::uint64_t bytes = 0;
    return RpcSocket::UnacknowledgedBytes(socket, endOfStreamQueued, bytes) ? bytes : UINT64_MAX;
}

// What the kernel itself counts: the end of stream included.
int KernelQueue(const Utilities::TcpSocket& socket) {
    int queued = -1;
    return ::ioctl(socket.getHandle(), SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Closes abortively: the peer gets a reset, and nothing it sent since is
// acknowledged.
void ResetFromTheClient(Pair& pair) {
    const linger abort{1, 0};
    ::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(pair.client);
    pair.client = -1;
}

// What the peer has not acknowledged counts the bytes handed to the socket,
// never this side's end of stream (the kernel counts it until the peer
// acknowledges it), whatever becomes of the connection after it was queued.
TEST(RpcSocketTest, TheEndOfStreamIsNoUnacknowledgedByte) {
    enum class Then { kNothing, kPeerReadsTheEnd, kPeerResets };
    const struct Case {
        const char* name;
        Then then;
    } cases[] = {
        {"the peer has not acknowledged the end yet", Then::kNothing},
        {"the peer read the end", Then::kPeerReadsTheEnd},
        // The reset closes the connection with the end still counted; a
        // peer that acknowledged it first shows nothing, so it is tried
        // again until the reset came first.
        {"the peer read all, then reset before acknowledging the end", Then::kPeerResets},
    };
    constexpr int kTries = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool seen = false;
        for (int attempt = 0; attempt < kTries && !seen; ++attempt) {
            Pair pair;
            ASSERT_TRUE(Connect(pair));
            const std::string reply(600, 'r');
            std::size_t sent = 0;
            ASSERT_EQ(RpcSocket::Send(*pair.server, reply.data(), reply.size(), sent), 0u);
            ASSERT_EQ(sent, reply.size());
            std::string read(reply.size(), '\0');
            ASSERT_EQ(::recv(pair.client, read.data(), read.size(), MSG_WAITALL),
                      static_cast<ssize_t>(reply.size()));
            ASSERT_TRUE(TestSupport::WaitForEvent([&] { return Unacknowledged(*pair.server, false) == 0; }));
            ASSERT_TRUE(RpcSocket::EndSending(*pair.server));
            switch (c.then) {
                case Then::kNothing:
                    seen = true;
                    break;
                case Then::kPeerReadsTheEnd: {
                    char end = 0;
                    EXPECT_EQ(::recv(pair.client, &end, 1, 0), 0);
                    seen = true;
                    break;
                }
                case Then::kPeerResets:
                    ResetFromTheClient(pair);
                    ASSERT_TRUE(
                        TestSupport::WaitForEvent([&] { return !RpcSocket::MayYetAcknowledge(*pair.server); }));
                    seen = KernelQueue(*pair.server) == 1;
                    break;
            }
            if (seen) {
                EXPECT_EQ(Unacknowledged(*pair.server, true), 0u);
            }
        }
        EXPECT_TRUE(seen) << "the peer acknowledged the end before its reset in every try";
    }
}

// Bytes the peer has not taken are counted until the connection is
// dissolved, also once this side ended sending; a connection that closed
// before that queues no end, so every byte the kernel counts is one the peer
// did not take.
TEST(RpcSocketTest, BytesNotTakenAreCountedAndADissolvedConnectionTakesNoMore) {
    const std::string page(256 * 1024, 'p');
    Pair held;
    ASSERT_TRUE(Connect(held, 4096));
    ASSERT_EQ(RpcSocket::SetNonBlocking(*held.server), 0u);
    std::size_t sent = 0;
    RpcSocket::Send(*held.server, page.data(), page.size(), sent);
    ASSERT_GT(sent, 0u);
    ASSERT_TRUE(RpcSocket::EndSending(*held.server));
    const std::uint64_t waiting = Unacknowledged(*held.server, true);
    EXPECT_GT(waiting, 0u);
    EXPECT_LE(waiting, sent);
    EXPECT_TRUE(RpcSocket::MayYetAcknowledge(*held.server));
    RpcSocket::Abort(*held.server);
    EXPECT_FALSE(RpcSocket::MayYetAcknowledge(*held.server));

    // The peer resets first: the end comes too late to be queued.
    Pair gone;
    ASSERT_TRUE(Connect(gone, 4096));
    ASSERT_EQ(RpcSocket::SetNonBlocking(*gone.server), 0u);
    RpcSocket::Send(*gone.server, page.data(), page.size(), sent);
    ASSERT_GT(sent, 0u);
    ResetFromTheClient(gone);
    ASSERT_TRUE(TestSupport::WaitForEvent([&] { return !RpcSocket::MayYetAcknowledge(*gone.server); }));
    const int counted = KernelQueue(*gone.server);
    ASSERT_GT(counted, 0) << "the peer took every byte before its reset";
    EXPECT_FALSE(RpcSocket::EndSending(*gone.server));
    EXPECT_EQ(Unacknowledged(*gone.server, false), static_cast<std::uint64_t>(counted));
}

}  // namespace
