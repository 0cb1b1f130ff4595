/*
 * Implements the socket layer on POSIX sockets: errno and getaddrinfo results become the socket
 * error codes, numeric IP text converts to and from SocketAddress, and TcpSocket and UdpSocket
 * each wrap one descriptor. Failing calls set the last error through FailWith, and most return
 * that code as an int, with 0 for success. SocketAddress is opaque bytes laid out as
 * sockaddr_storage, read through memcpy and cast to sockaddr only at system calls.
 */
#include "Utilities/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "Utilities/Posix/SocketError.h"
#include "Utilities/System.h"

namespace Utilities {

// The family constants and the address layout must match the system's, since both go to system
// calls unchanged.
static_assert(kFamilyIPv4 == AF_INET && kFamilyIPv6 == AF_INET6);
static_assert(sizeof(SocketAddress) == sizeof(sockaddr_storage));
static_assert(alignof(SocketAddress) >= alignof(sockaddr_storage));

// 0 stays 0, so a cleared errno means success; errors with no socket code fall through to the
// general error conversion.
std::uint32_t SocketErrorFromErrno(int error) {
    switch (error) {
        case 0:
            return 0;
        case EINTR:
            return SocketError::kInterrupted;
        case EACCES:
        case EPERM:
            return SocketError::kAccessDenied;
        case EINVAL:
            return SocketError::kInvalidArgument;
        case EMFILE:
        case ENFILE:
            return SocketError::kTooManyOpenSockets;
        case EAGAIN:
            return SocketError::kWouldBlock;
        case EINPROGRESS:
            return SocketError::kInProgress;
        case EALREADY:
            return SocketError::kAlreadyInProgress;
        case ENOTSOCK:
            return SocketError::kNotASocket;
        case EMSGSIZE:
            return SocketError::kMessageTooLong;
        case EPROTONOSUPPORT:
            return SocketError::kProtocolNotSupported;
        case EOPNOTSUPP:
            return SocketError::kOperationNotSupported;
        case EAFNOSUPPORT:
            return SocketError::kFamilyNotSupported;
        case EADDRINUSE:
            return SocketError::kAddressInUse;
        case EADDRNOTAVAIL:
            return SocketError::kAddressNotAvailable;
        case ENETUNREACH:
        case ENETDOWN:
            return SocketError::kNetworkUnreachable;
        case ECONNABORTED:
            return SocketError::kConnectionAborted;
        case ECONNRESET:
            return SocketError::kConnectionReset;
        case ENOBUFS:
            return SocketError::kNoBufferSpace;
        case EISCONN:
            return SocketError::kAlreadyConnected;
        case ENOTCONN:
            return SocketError::kNotConnected;
        case EPIPE:
        case ESHUTDOWN:
            return SocketError::kShutdown;
        case ETIMEDOUT:
            return SocketError::kTimedOut;
        case ECONNREFUSED:
            return SocketError::kConnectionRefused;
        case EHOSTUNREACH:
        case EHOSTDOWN:
            return SocketError::kHostUnreachable;
        default:
            return System::ErrnoToErrorCode(error);
    }
}

DualString SocketErrorMessage(std::uint32_t code) {
    // The errno values behind the socket codes, the likelier of two that
    // share a code first (a privileged port is EACCES, not EPERM).
    static constexpr int kCandidates[] = {
        EADDRINUSE,   EADDRNOTAVAIL,   EACCES,  EPERM,        EINVAL,      EMFILE,     ENFILE,
        EAFNOSUPPORT, EPROTONOSUPPORT, ENOBUFS, ENETUNREACH,  ENETDOWN,    EHOSTUNREACH, EHOSTDOWN,
        ECONNREFUSED, ECONNRESET,      ECONNABORTED, ETIMEDOUT, ENOTSOCK,  EOPNOTSUPP, EMSGSIZE,
        EISCONN,      ENOTCONN,        EPIPE,   EAGAIN,       EINPROGRESS, EALREADY,   EINTR,
    };
    // Finds the first errno in the list that maps to the code and returns the system text for it;
    // a code that none of them maps to gets the general message.
    for (const int error : kCandidates) {
        if (SocketErrorFromErrno(error) != code) continue;
        char buffer[256];
        return DualString(strerror_r(error, buffer, sizeof buffer));
    }
    return System::GetErrorMessage(code);
}

// EAI_SYSTEM carries its reason in errno, which must still hold the value getaddrinfo left; any
// result not listed maps to kNoRecovery.
std::uint32_t SocketErrorFromGai(int result) {
    switch (result) {
        case 0:
            return 0;
        case EAI_NONAME:
            return SocketError::kHostNotFound;
        case EAI_NODATA:
        case EAI_ADDRFAMILY:
            return SocketError::kNoData;
        case EAI_AGAIN:
            return SocketError::kTryAgain;
        case EAI_FAMILY:
            return SocketError::kFamilyNotSupported;
        case EAI_MEMORY:
            return ErrorCode::kNotEnoughMemory;
        case EAI_SYSTEM:
            return SocketErrorFromErrno(errno);
        default:
            return SocketError::kNoRecovery;
    }
}

// The int return lets callers hand the code straight back, and it is nonzero for every error code.
int FailWith(std::uint32_t code) {
    System::SetLastError(code);
    return static_cast<int>(code);
}

// A negative timeout waits without limit.
std::uint32_t WaitForConnect(int fd, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            // The wait is recomputed from the fixed deadline on each pass, so EINTR retries do not
            // extend it, and it is rounded up, so 0.4 ms left waits 1 ms instead of timing out
            // early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return SocketErrorFromErrno(errno);
        }
        // Example: a 500 ms timeout with the socket still not writable by then gives kTimedOut.
        if (ready == 0) return SocketError::kTimedOut;
        int error = 0;
        socklen_t length = sizeof error;
        // Writable means the connect finished; SO_ERROR then holds its result, 0 for success.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return SocketErrorFromErrno(errno);
        return SocketErrorFromErrno(error);
    }
}

int SocketAddress::family() const {
    sa_family_t family;
    // memcpy reads the family without assuming aliasing or alignment of the byte array.
    std::memcpy(&family, bytes + offsetof(sockaddr_storage, ss_family), sizeof family);
    return family;
}

// 0 for any other family, which sendTo uses to refuse the address.
std::uint32_t SocketAddress::length() const {
    switch (family()) {
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        default:
            return 0;
    }
}

namespace {

int OpenSocket(bool ipv6, int type) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        FailWith(SocketErrorFromErrno(errno));
        return kInvalidSocket;
    }
    // IPv6 sockets carry IPv6 only, so an IPv4 peer never shows up mapped.
    const int on = 1;
    // If this option cannot be set, the socket is closed and kInvalidSocket returned with the last
    // error set.
    if (ipv6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
        FailWith(SocketErrorFromErrno(errno));
        ::close(fd);
        return kInvalidSocket;
    }
    return fd;
}

bool ParseIPv6(const std::string& text, SocketAddress& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    // AI_NUMERICHOST keeps getaddrinfo from any name lookup, so only numeric IPv6 text parses.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* results = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &results) != 0) return false;
    const bool ok =
        results != nullptr && results->ai_family == AF_INET6 && results->ai_addrlen == sizeof(sockaddr_in6);
    if (ok) std::memcpy(address.bytes, results->ai_addr, sizeof(sockaddr_in6));
    ::freeaddrinfo(results);
    return ok;
}

bool ParseIPv4(const std::string& text, SocketAddress& address) {
    sockaddr_in in{};
    // inet_pton takes only the dotted four-part decimal form.
    if (::inet_pton(AF_INET, text.c_str(), &in.sin_addr) != 1) return false;
    in.sin_family = AF_INET;
    std::memcpy(address.bytes, &in, sizeof in);
    return true;
}

// Numeric text of the address and its port; false for other families.
bool FormatAddress(const SocketAddress& address, std::string& text, std::uint16_t& port) {
    // Sized for the longest IPv6 text with room to spare.
    char buffer[INET6_ADDRSTRLEN + 16];
    if (address.family() == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, address.bytes, sizeof in);
        if (::inet_ntop(AF_INET, &in.sin_addr, buffer, sizeof buffer) == nullptr) return false;
        text = buffer;
        port = ntohs(in.sin_port);
        return true;
    }
    if (address.family() == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address.bytes, sizeof in6);
        if (::inet_ntop(AF_INET6, &in6.sin6_addr, buffer, sizeof buffer) == nullptr) return false;
        text = buffer;
        // A nonzero scope is appended as a number, as in fe80::1%2.
        if (in6.sin6_scope_id != 0) {
            text += '%';
            text += std::to_string(in6.sin6_scope_id);
        }
        port = ntohs(in6.sin6_port);
        return true;
    }
    return false;
}

const sockaddr* AsSockaddr(const SocketAddress& address) {
    return reinterpret_cast<const sockaddr*>(address.bytes);
}

}  // namespace

Socket::~Socket() {
    if (handle_ != kInvalidSocket) ::close(handle_);
}

int Socket::IpToSocketAddress(const DualString& ip, std::uint16_t port, SocketAddress& address) {
    // Cleared first, so the unused tail and a failed parse leave zeros.
    address = SocketAddress{};
    // Any colon in the text chooses IPv6 parsing; everything else is tried as IPv4.
    const std::string& text = ip.str();
    // A NUL inside the text would let a valid prefix pass for the whole text.
    const bool ok =
        text.find('\0') == std::string::npos &&
        (text.find(':') != std::string::npos ? ParseIPv6(text, address) : ParseIPv4(text, address));
    if (!ok) {
        address = SocketAddress{};
        return FailWith(SocketError::kInvalidArgument);
    }
    // The port is stored in network order at the port field of the parsed family.
    const std::uint16_t networkPort = htons(port);
    if (address.family() == AF_INET) {
        std::memcpy(address.bytes + offsetof(sockaddr_in, sin_port), &networkPort, sizeof networkPort);
    } else {
        std::memcpy(address.bytes + offsetof(sockaddr_in6, sin6_port), &networkPort, sizeof networkPort);
    }
    return 0;
}

int Socket::SocketAddressToIp(const SocketAddress& address, DualString& ip) {
    std::uint32_t port = 0;
    return SocketAddressToIpPort(address, ip, port);
}

int Socket::SocketAddressToIpPort(const SocketAddress& address, DualString& ip, std::uint32_t& port) {
    const int family = address.family();
    // Other families return 0 with ip and port left unchanged.
    if (family != AF_INET && family != AF_INET6) return 0;
    std::string text;
    std::uint16_t hostPort = 0;
    // The failure is reported from errno as inet_ntop left it.
    if (!FormatAddress(address, text, hostPort)) return FailWith(SocketErrorFromErrno(errno));
    ip = text;
    port = hostPort;
    return 0;
}

int Socket::bind(const DualString& ip, std::uint16_t port) {
    SocketAddress address;
    if (const int error = IpToSocketAddress(ip, port, address); error != 0) return error;
    // The length follows the parsed family, so an address of the other family than the socket's is
    // refused by bind itself.
    if (::bind(handle_, AsSockaddr(address), address.length()) != 0)
        return FailWith(SocketErrorFromErrno(errno));
    return 0;
}

void Socket::getPeerIp(DualString& ip) const {
    SocketAddress address;
    socklen_t length = sizeof address.bytes;
    // On failure ip is left unchanged and only the last error tells.
    if (::getpeername(handle_, reinterpret_cast<sockaddr*>(address.bytes), &length) != 0) {
        FailWith(SocketErrorFromErrno(errno));
        return;
    }
    SocketAddressToIp(address, ip);
}

std::unique_ptr<TcpSocket> TcpSocket::Create(bool ipv6) {
    const int fd = OpenSocket(ipv6, SOCK_STREAM);
    if (fd == kInvalidSocket) return nullptr;
    return std::make_unique<TcpSocket>(fd, ipv6 ? AF_INET6 : AF_INET);
}

int TcpSocket::connect(const DualString& ip, std::uint16_t port) {
    SocketAddress address;
    if (const int error = IpToSocketAddress(ip, port, address); error != 0) return error;
    // A connect that completes at once returns 0; on a non-blocking socket EINPROGRESS comes back
    // as kInProgress for the caller to wait on.
    if (::connect(getHandle(), AsSockaddr(address), address.length()) == 0) return 0;
    // Only blocking sockets wait for the background connect, and that wait has no timeout.
    const int error = errno;
    // An interrupted blocking connect goes on in the background; wait for its end.
    if (error == EINTR && (::fcntl(getHandle(), F_GETFL) & O_NONBLOCK) == 0) {
        const std::uint32_t result = WaitForConnect(getHandle(), -1);
        return result == 0 ? 0 : FailWith(result);
    }
    return FailWith(SocketErrorFromErrno(error));
}

std::unique_ptr<UdpSocket> UdpSocket::Create(bool ipv6) {
    const int fd = OpenSocket(ipv6, SOCK_DGRAM);
    if (fd == kInvalidSocket) return nullptr;
    return std::make_unique<UdpSocket>(fd, ipv6 ? AF_INET6 : AF_INET);
}

int UdpSocket::receiveFrom(std::uint8_t* buffer, std::size_t size, std::size_t& received, SocketAddress& from,
                           std::uint32_t& fromLength, bool dontWait) {
    // Goes in as the room in from and comes back as the size the sender's address took, which is
    // stored in fromLength.
    socklen_t length = sizeof from.bytes;
    const ssize_t count = ::recvfrom(getHandle(), buffer, size, dontWait ? MSG_DONTWAIT : 0,
                                     reinterpret_cast<sockaddr*>(from.bytes), &length);
    if (count < 0) return FailWith(SocketErrorFromErrno(errno));
    received = static_cast<std::size_t>(count);
    fromLength = static_cast<std::uint32_t>(length);
    return 0;
}

bool UdpSocket::setBufferSizes(int bytes) {
    // Both buffers get the same size; if the receive size fails, the send size is not tried.
    return ::setsockopt(getHandle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 &&
           ::setsockopt(getHandle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

int UdpSocket::receiveMany(Datagram* slots, std::size_t slotCount, std::size_t& count) {
    constexpr std::size_t kMaxSlots = 64;
    count = 0;
    // At most 64 datagrams per call, the size of the stack arrays; only the slots in use are
    // cleared and filled.
    slotCount = std::min(slotCount, kMaxSlots);
    mmsghdr messages[kMaxSlots];
    iovec vectors[kMaxSlots];
    std::memset(messages, 0, sizeof(mmsghdr) * slotCount);
    for (std::size_t i = 0; i < slotCount; ++i) {
        vectors[i].iov_base = slots[i].buffer;
        vectors[i].iov_len = slots[i].size;
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = slots[i].from.bytes;
        // Each slot's sender address goes straight into its own SocketAddress, and msg_namelen
        // comes back as the length used.
        messages[i].msg_hdr.msg_namelen = sizeof slots[i].from.bytes;
    }
    // MSG_DONTWAIT turns an empty queue into an error, reported as kWouldBlock, instead of a wait.
    const int got = ::recvmmsg(getHandle(), messages, static_cast<unsigned>(slotCount), MSG_DONTWAIT, nullptr);
    if (got < 0) return FailWith(SocketErrorFromErrno(errno));
    for (int i = 0; i < got; ++i) {
        // Only the first got slots are filled; the rest keep their old values.
        slots[i].received = messages[i].msg_len;
        slots[i].fromLength = messages[i].msg_hdr.msg_namelen;
    }
    count = static_cast<std::size_t>(got);
    return 0;
}

int UdpSocket::sendTo(const std::uint8_t* data, std::size_t length, const SocketAddress& to, bool dontWait) {
    const std::uint32_t toLength = to.length();
    if (toLength == 0) return FailWith(SocketError::kFamilyNotSupported);
    // MSG_NOSIGNAL keeps a send on a broken connection from raising SIGPIPE; with dontWait a full
    // buffer comes back as kWouldBlock.
    if (::sendto(getHandle(), data, length, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0), AsSockaddr(to),
                 toLength) < 0)
        return FailWith(SocketErrorFromErrno(errno));
    return 0;
}

}  // namespace Utilities
