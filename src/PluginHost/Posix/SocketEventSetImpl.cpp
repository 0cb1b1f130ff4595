#include "PluginHost/Posix/SocketEventSetImpl.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

// poll(2) is level-triggered; the set keeps the few bits of state needed to
// report like an event selection does: the close and a connect's outcome once
// per selection, room to write once per selection and again only after the
// socket had been full.
struct SocketEventSet::Impl::Watch {
    std::uint32_t mask = 0;
    bool stream = false;
    bool listening = false;
    bool unconnected = false;  // stream socket on which no connect has begun
    bool connecting = false;   // a connect's outcome is still to be reported
    int pendingError = 0;      // a connect that failed before it was watched
    bool writeArmed = false;
    bool done = false;  // closed or failed: nothing more until selected again
    std::uint64_t identity = 0;  // the socket's inode when selected
};

namespace {

constexpr std::uint32_t kReadMask = SocketEventEntry::kInterestRead;
constexpr std::uint32_t kWriteMask = SocketEventEntry::kInterestWrite;

int SocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

int SocketOption(int fd, int option) {
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
    return value;
}

// TCP state of the socket, or -1 when it is no TCP socket.
int TcpState(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
    return info.tcpi_state;
}

// Sockets have distinct inodes while open, so a reused descriptor number
// shows up as another identity.
std::uint64_t Identity(int fd) {
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_ino);
}

// Closed without ever having begun a connect: a connection that was reset
// is closed as well, but it has negotiated a segment size.
bool NeverConnected(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    return info.tcpi_state == TCP_CLOSE && info.tcpi_advmss == 0;
}

bool Connected(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

bool Writable(int fd) {
    pollfd probe{fd, POLLOUT, 0};
    if (poll(&probe, 1, 0) <= 0) return false;
    // A dead connection counts as writable here, so the main wait watches it.
    return (probe.revents & (POLLOUT | POLLHUP | POLLERR)) == POLLOUT;
}

}  // namespace

SocketEventSet::Impl::Impl() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SocketEventSet::Impl::~Impl() {
    if (wakeFd >= 0) close(wakeFd);
}

void SocketEventSet::Impl::watch(std::int32_t socket) {
    masks.try_emplace(socket, 0);
    watches.try_emplace(socket);
}

void SocketEventSet::Impl::select(std::int32_t socket, std::uint32_t mask) {
    masks[socket] = mask;
    Watch& w = watches[socket];
    w = Watch{};
    w.mask = mask;
    w.identity = Identity(socket);
    if (socket < 0 || (mask & (kReadMask | kWriteMask)) == 0) return;
    const int flags = fcntl(socket, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    w.stream = SocketOption(socket, SO_TYPE) == SOCK_STREAM;
    w.listening = w.stream && SocketOption(socket, SO_ACCEPTCONN) == 1;
    w.writeArmed = (mask & kWriteMask) != 0;
    if (w.stream && !w.listening) {
        const int state = TcpState(socket);
        w.connecting = state == TCP_SYN_SENT;
        w.unconnected = state == TCP_CLOSE && NeverConnected(socket);
        refresh(socket, w);
    }
}

bool SocketEventSet::Impl::replaced(std::int32_t socket) {
    const auto found = watches.find(socket);
    return found != watches.end() && found->second.mask != 0 && found->second.identity != Identity(socket);
}

void SocketEventSet::Impl::forget(std::int32_t socket) {
    masks.erase(socket);
    watches.erase(socket);
}

void SocketEventSet::Impl::armWrite(std::int32_t socket) {
    const auto found = watches.find(socket);
    if (found != watches.end() && (found->second.mask & kWriteMask) && !found->second.listening)
        found->second.writeArmed = true;
}

void SocketEventSet::Impl::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeFd, &one, sizeof one);
}

// Before each wait: notices a connect begun since the selection, and arms the
// write report again once the socket has been found full.
void SocketEventSet::Impl::refresh(std::int32_t socket, Watch& w) {
    if (w.unconnected) {
        if (TcpState(socket) != TCP_CLOSE) {
            w.unconnected = false;
            w.connecting = true;
        } else if (const int error = SocketError(socket); error != 0) {
            // Refused before the set saw it: still reported once.
            w.unconnected = false;
            w.connecting = true;
            w.pendingError = error;
        }
        return;
    }
    if ((w.mask & kWriteMask) && !w.writeArmed && !w.connecting && !w.listening && !Writable(socket)) {
        w.writeArmed = true;
    }
}

NetworkEvents SocketEventSet::Impl::collect(std::int32_t socket, Watch& w, short revents) {
    NetworkEvents ne;
    if (revents & POLLNVAL) {
        ne.failed = true;
        w.done = true;
        return ne;
    }
    if (w.connecting) {
        int error = w.pendingError != 0 ? w.pendingError : SocketError(socket);
        if (error == 0 && !Connected(socket)) return ne;  // still under way
        w.connecting = false;
        w.pendingError = 0;
        if (error != 0) {
            // A failed connect leaves nothing else to watch; it is reported
            // even to a read-only selection, which would otherwise wait forever.
            ne.events |= NetworkEvents::kConnect;
            ne.connectError = error;
            w.done = true;
            return ne;
        }
        if (w.mask & kWriteMask) ne.events |= NetworkEvents::kConnect;
    }
    const int soError = (revents & POLLERR) ? SocketError(socket) : 0;
    if (w.listening) {
        if (revents & POLLIN) ne.events |= NetworkEvents::kAccept;
        return ne;
    }
    if (!w.stream) {
        // Datagrams, also empty ones, are data; there is no close.
        if ((w.mask & kReadMask) && (revents & POLLIN)) ne.events |= NetworkEvents::kRead;
    } else if ((w.mask & kReadMask) && (revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
        if (soError != 0) {
            ne.events |= NetworkEvents::kClose;
            ne.closeError = soError;
            w.done = true;
        } else {
            char byte;
            const ssize_t n = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) {
                // Data first; a close behind it is reported once it is read.
                ne.events |= NetworkEvents::kRead;
            } else if (n == 0) {
                ne.events |= NetworkEvents::kClose;
                w.done = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                ne.events |= NetworkEvents::kClose;
                ne.closeError = errno;
                w.done = true;
            }
        }
    } else if (revents & (POLLHUP | POLLERR)) {
        // A writer alone on a broken connection would never hear of it.
        ne.events |= NetworkEvents::kWrite;
        ne.writeError = soError != 0 ? soError : EPIPE;
        w.done = true;
    }
    if (!w.done && w.writeArmed && (revents & POLLOUT)) {
        ne.events |= NetworkEvents::kWrite;
        w.writeArmed = false;
    }
    return ne;
}

bool SocketEventSet::Impl::waitEvents(std::uint32_t milliseconds,
                                      std::vector<std::pair<std::int32_t, NetworkEvents>>& reports) {
    std::vector<pollfd> fds;
    fds.reserve(watches.size() + 1);
    for (auto& [socket, w] : watches) {
        pollfd entry{-1, 0, 0};
        if (socket >= 0 && (w.mask & (kReadMask | kWriteMask)) && !w.done) {
            refresh(socket, w);
            if (!w.unconnected) {
                entry.fd = socket;
                if (w.connecting) {
                    entry.events = POLLOUT;
                } else {
                    if (w.mask & kReadMask) entry.events |= POLLIN | POLLRDHUP;
                    if (w.writeArmed && !w.listening) entry.events |= POLLOUT;
                }
            }
        }
        fds.push_back(entry);
    }
    fds.push_back(pollfd{wakeFd, POLLIN, 0});

    using Clock = std::chrono::steady_clock;
    const bool forever = milliseconds == 0xFFFFFFFF;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
    int ready;
    for (;;) {
        int timeout = -1;
        if (!forever) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = left <= 0 ? 0 : static_cast<int>(left < INT_MAX ? left : INT_MAX);
        }
        ready = poll(fds.data(), fds.size(), timeout);
        if (ready >= 0 || errno != EINTR) break;
    }
    if (ready <= 0) return false;

    bool socketReported = false;
    std::size_t index = 0;
    for (auto& [socket, w] : watches) {
        const short revents = fds[index].revents;
        ++index;
        if (revents == 0) continue;
        socketReported = true;
        reports.emplace_back(socket, collect(socket, w, revents));
    }
    if (!socketReported) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = read(wakeFd, &count, sizeof count);
        return false;
    }
    return true;
}
