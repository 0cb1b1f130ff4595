#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "Utilities/Log.h"
#include "Utilities/Network.h"
#include "Utilities/Posix/HostFixtures.h"
#include "Utilities/Posix/SocketError.h"
#include "Utilities/Socket.h"
#include "Utilities/System.h"

namespace Utilities {

namespace {
constexpr int kProbeTimeoutMs = 3000;

bool HoldsIPv6(const DualString& text) {
    return text.str().find(':') != std::string::npos;
}

// Copies a platform address into the 128-byte form; false for other families.
bool CopyAddress(const sockaddr* source, SocketAddress& address) {
    address = SocketAddress{};
    if (source == nullptr) return false;
    const std::size_t length = source->sa_family == AF_INET    ? sizeof(sockaddr_in)
                               : source->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                               : 0;
    if (length == 0) return false;
    std::memcpy(address.bytes, source, length);
    return true;
}
}  // namespace

namespace Network {

bool IpToBytes(const DualString& ip, std::uint8_t* bytes, std::uint16_t& length) {
    const std::uint16_t needed = HoldsIPv6(ip) ? 16 : 4;
    if (bytes == nullptr || length < needed) return false;
    SocketAddress address;
    if (Socket::IpToSocketAddress(ip, 0, address) != 0) return false;
    if (needed == 16) {
        std::memcpy(bytes, address.bytes + offsetof(sockaddr_in6, sin6_addr), 16);
    } else {
        std::memcpy(bytes, address.bytes + offsetof(sockaddr_in, sin_addr), 4);
    }
    length = needed;
    return true;
}

bool BytesToIp(const std::uint8_t* bytes, std::size_t length, DualString& ip) {
    // Fewer than 4 bytes hold no address; reading 4 would run past them.
    if (bytes == nullptr || length < 4) return false;
    SocketAddress address;
    if (length == 16) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, bytes, 16);
        std::memcpy(address.bytes, &in6, sizeof in6);
    } else {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, bytes, 4);
        std::memcpy(address.bytes, &in, sizeof in);
    }
    return Socket::SocketAddressToIp(address, ip) == 0;
}

bool IsUnlistedAddress(const DualString& ip) {
    return ip == "127.0.0.1" || ip == "0.0.0.0" || ip == "::" || ip == "::1";
}

bool GetHostIPs(const DualString& host, std::set<DualString>& ips) {
    // Names of hosts played by fixtures resolve from the fixtures' name table.
    std::set<DualString> listed;
    if (HostFixtures::LookUpName(host, listed)) {
        for (const DualString& ip : listed) {
            // IPv4 only, as a resolution asks for.
            if (!IsUnlistedAddress(ip) && ip.str().find(':') == std::string::npos) ips.insert(ip);
        }
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one result per address instead of one per socket type
    // Hosts played by fixtures have only the names the fixtures list.
    if (HostFixtures::IsEnabled()) hints.ai_flags = AI_NUMERICHOST;
    addrinfo* results = nullptr;
    // A NUL inside the name would resolve only its first part.
    const int result = host.str().find('\0') != std::string::npos
                           ? EAI_NONAME
                           : ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
    if (result != 0) {
        const int code = FailWith(SocketErrorFromGai(result));
        ULOG_ERROR("::getaddrinfo failed, errorCode(%d)", code);
        return false;
    }
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        SocketAddress address;
        DualString ip;
        int error = SocketError::kFamilyNotSupported;
        if (CopyAddress(entry->ai_addr, address)) error = Socket::SocketAddressToIp(address, ip);
        if (error != 0) {
            ULOG_ERROR("Socket::SocketAddressToIp failed, errorCode(%d)", error);
            continue;
        }
        if (IsUnlistedAddress(ip)) continue;
        ips.insert(ip);
    }
    ::freeaddrinfo(results);
    return true;
}

bool GetLocalIPs(int family, std::set<DualString>& ips) {
    if (family != kFamilyIPv4 && family != kFamilyIPv6) {
        FailWith(SocketError::kFamilyNotSupported);
        return false;
    }
    // The interfaces, not the host name: on Debian the name resolves to 127.0.1.1.
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) {
        FailWith(SocketErrorFromErrno(errno));
        return false;
    }
    bool ok = true;
    for (const ifaddrs* entry = interfaces; entry != nullptr && ok; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family ||
            (entry->ifa_flags & IFF_UP) == 0)
            continue;
        SocketAddress address;
        DualString ip;
        ok = CopyAddress(entry->ifa_addr, address) && Socket::SocketAddressToIp(address, ip) == 0;
        if (ok) ips.insert(ip);
    }
    ::freeifaddrs(interfaces);
    return ok;
}

}  // namespace Network

bool IsTcpPortReachable(const DualString& host, std::uint16_t port) {
    switch (HostFixtures::ProbeTcpPort(host, port)) {
        case HostFixtures::ProbeResult::kOpen:
            return true;
        case HostFixtures::ProbeResult::kClosed:
            FailWith(SocketError::kConnectionRefused);
            return false;
        case HostFixtures::ProbeResult::kUnreachable:
            // No packet leaves for a host the fixtures do not play.
            FailWith(SocketError::kHostUnreachable);
            return false;
        case HostFixtures::ProbeResult::kSilent:
            // As a peer that never answers: the whole limit, then a time-out.
            std::this_thread::sleep_for(std::chrono::milliseconds(kProbeTimeoutMs));
            FailWith(SocketError::kTimedOut);
            return false;
        case HostFixtures::ProbeResult::kConnect:
            break;
    }
    std::unique_ptr<TcpSocket> socket = TcpSocket::Create(HoldsIPv6(host));
    if (!socket) return false;
    // Non-blocking, so the 3 seconds bound the whole probe rather than only the
    // wait after the system's own connect time-out.
    const int fd = socket->getHandle();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        FailWith(SocketErrorFromErrno(errno));
        return false;
    }
    const int result = socket->connect(host, port);
    if (result == 0) return true;
    if (result != static_cast<int>(SocketError::kInProgress)) return false;
    const std::uint32_t error = WaitForConnect(fd, kProbeTimeoutMs);
    if (error != 0) FailWith(error);
    return error == 0;
}

}  // namespace Utilities
