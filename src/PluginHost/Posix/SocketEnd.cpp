#include "PluginHost/Posix/SocketEnd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

bool EndSocket(std::uint32_t socket) {
    const int fd = static_cast<int>(socket);
    if (fd < 0 || fcntl(fd, F_GETFD) == -1) return false;
    shutdown(fd, SHUT_RDWR);
    // A stream pair with one end closed: reads see the end, writes fail.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    close(pair[1]);
    shutdown(pair[0], SHUT_RDWR);
    const bool replaced = dup3(pair[0], fd, O_CLOEXEC) == fd;
    close(pair[0]);
    return replaced;
}
