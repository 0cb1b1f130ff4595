/*
 * Probes for non-blocking TCP sockets on POSIX: ConnectFailed checks, without waiting, whether a
 * pending connect has ended in error, and WaitWritable blocks until a socket can take more data or
 * the timeout passes.
 */
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "Tamrix/Tamrix.h"

namespace TamrixPlatform {

bool ConnectFailed(Utilities::SocketHandle socket) {
    pollfd probe{socket, POLLOUT, 0};
    if (poll(&probe, 1, 0) <= 0) return false;
    if (probe.revents & POLLNVAL) return true;
    if ((probe.revents & (POLLERR | POLLHUP)) == 0) return false;
    // A connected socket whose peer went away is not a failed connect.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0;
}

bool WaitWritable(Utilities::SocketHandle socket, std::uint32_t milliseconds) {
    pollfd probe{socket, POLLOUT, 0};
    // poll takes an int timeout, so larger values are cut to the largest int.
    const int timeout = milliseconds > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(milliseconds);
    int ready;
    do {
        ready = poll(&probe, 1, timeout);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}  // namespace TamrixPlatform
