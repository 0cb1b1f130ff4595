#include "Rpc/RpcSocket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "Utilities/Posix/SocketError.h"

using Utilities::TcpSocket;

namespace RpcSocket {

namespace {

std::uint32_t Failed() {
    return static_cast<std::uint32_t>(Utilities::FailWith(Utilities::SocketErrorFromErrno(errno)));
}

std::uint32_t SetFlag(TcpSocket& socket, int option) {
    const int on = 1;
    if (::setsockopt(socket.getHandle(), SOL_SOCKET, option, &on, sizeof on) != 0) return Failed();
    return 0;
}

}  // namespace

std::uint32_t SetNonBlocking(TcpSocket& socket) {
    const int flags = ::fcntl(socket.getHandle(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.getHandle(), F_SETFL, flags | O_NONBLOCK) != 0) return Failed();
    return 0;
}

std::uint32_t SetReuseAddress(TcpSocket& socket) {
    return SetFlag(socket, SO_REUSEADDR);
}

std::uint32_t SetKeepAlive(TcpSocket& socket) {
    return SetFlag(socket, SO_KEEPALIVE);
}

std::uint32_t SetNoDelay(TcpSocket& socket) {
    const int on = 1;
    if (::setsockopt(socket.getHandle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return Failed();
    return 0;
}

std::uint32_t Listen(TcpSocket& socket, int backlog) {
    if (::listen(socket.getHandle(), backlog) != 0) return Failed();
    return 0;
}

std::uint32_t Accept(TcpSocket& listener, std::unique_ptr<TcpSocket>& accepted, Utilities::DualString& peerIp,
                     std::uint32_t& peerPort) {
    for (;;) {
        Utilities::SocketAddress address;
        socklen_t length = sizeof address.bytes;
        const int fd =
            ::accept4(listener.getHandle(), reinterpret_cast<sockaddr*>(address.bytes), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            accepted = std::make_unique<TcpSocket>(fd, listener.getFamily());
            peerIp = Utilities::DualString();
            peerPort = 0;
            Utilities::Socket::SocketAddressToIpPort(address, peerIp, peerPort);
            return 0;
        }
        if (errno == ENOMEM) {
            return static_cast<std::uint32_t>(Utilities::FailWith(Utilities::SocketError::kNoBufferSpace));
        }
        if (errno != EINTR) return Failed();
    }
}

// The system refuses a shutdown only once the connection closed (checked
// under the socket's own lock): otherwise the end of stream is queued, now
// or by an earlier shutdown.
bool Shutdown(TcpSocket& socket) {
    return ::shutdown(socket.getHandle(), SHUT_RDWR) == 0;
}

std::size_t Discard(TcpSocket& socket, std::size_t most) {
    char chunk[16384];
    std::size_t dropped = 0;
    while (dropped < most) {
        const ssize_t n =
            ::recv(socket.getHandle(), chunk, std::min(sizeof chunk, most - dropped), MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return dropped;
}

bool EndSending(TcpSocket& socket) {
    return ::shutdown(socket.getHandle(), SHUT_WR) == 0;
}

void Abort(TcpSocket& socket) {
    // Dissolving the connection in place resets the peer and drops both
    // queues at once, also while another thread polls the descriptor (a
    // close would wait for that poll to let go of it), and the descriptor
    // stays this socket's, reporting its end to whoever watches it.
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    ::connect(socket.getHandle(), &none, sizeof none);
}

bool IsBroken(const TcpSocket& socket) {
    // Reported whatever is asked for; a peer's end of input alone is not.
    pollfd entry{socket.getHandle(), 0, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

namespace {

// The connection's state as TCP sees it (0: it cannot tell).
int TcpState(const TcpSocket& socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket.getHandle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    return info.tcpi_state;
}

}  // namespace

bool UnacknowledgedBytes(const TcpSocket& socket, bool endOfStreamQueued, std::uint64_t& bytes) {
    int queued = 0;
    if (::ioctl(socket.getHandle(), SIOCOUTQ, &queued) != 0 || queued < 0) return false;
    // The queue counts this side's end of stream until the peer acknowledges
    // it, as its last byte, whatever the state: also once a reset closed the
    // connection before that acknowledgement came.
    bytes = static_cast<std::uint64_t>(queued > 0 && endOfStreamQueued ? queued - 1 : queued);
    return true;
}

bool MayYetAcknowledge(const TcpSocket& socket) {
    return TcpState(socket) != TCP_CLOSE;
}

std::uint32_t ConnectWithin(TcpSocket& socket, const Utilities::DualString& ip, std::uint16_t port,
                            std::uint32_t milliseconds) {
    if (const std::uint32_t error = SetNonBlocking(socket); error != 0) return error;
    const int result = socket.connect(ip, port);
    if (result == 0) return 0;
    if (static_cast<std::uint32_t>(result) != Utilities::SocketError::kInProgress)
        return static_cast<std::uint32_t>(result);
    const std::uint32_t error = Utilities::WaitForConnect(socket.getHandle(), static_cast<int>(milliseconds));
    if (error != 0) Utilities::FailWith(error);
    return error;
}

bool IsResourceShortage(std::uint32_t code) {
    return code == Utilities::SocketError::kTooManyOpenSockets || code == Utilities::SocketError::kNoBufferSpace;
}

void ReleaseFreeMemory() {
    ::malloc_trim(0);
}

std::uint32_t Receive(TcpSocket& socket, char* buffer, std::size_t length, std::size_t& received) {
    for (;;) {
        const ssize_t n = ::recv(socket.getHandle(), buffer, length, 0);
        if (n >= 0) {
            received = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR) return Failed();
    }
}

std::uint32_t Send(TcpSocket& socket, const char* data, std::size_t length, std::size_t& sent) {
    for (;;) {
        const ssize_t n = ::send(socket.getHandle(), data, length, MSG_NOSIGNAL);
        if (n >= 0) {
            sent = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR) return Failed();
    }
}

std::uint32_t GetPeer(const TcpSocket& socket, Utilities::DualString& ip, std::uint32_t& port) {
    Utilities::SocketAddress address;
    socklen_t length = sizeof address.bytes;
    if (::getpeername(socket.getHandle(), reinterpret_cast<sockaddr*>(address.bytes), &length) != 0)
        return Failed();
    return static_cast<std::uint32_t>(Utilities::Socket::SocketAddressToIpPort(address, ip, port));
}

}  // namespace RpcSocket
