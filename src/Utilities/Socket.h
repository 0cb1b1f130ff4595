#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Utilities/DualString.h"

namespace Utilities {

// A socket descriptor of the platform; kInvalidSocket when there is none.
using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

// Address families as the platform numbers them (AF_INET, AF_INET6).
constexpr int kFamilyIPv4 = 2;
constexpr int kFamilyIPv6 = 10;

// Windows socket error codes that the socket layer returns and leaves as the
// thread's last error.
namespace SocketError {
constexpr std::uint32_t kInterrupted = 10004;
constexpr std::uint32_t kAccessDenied = 10013;
constexpr std::uint32_t kInvalidArgument = 10022;
constexpr std::uint32_t kTooManyOpenSockets = 10024;
constexpr std::uint32_t kWouldBlock = 10035;
constexpr std::uint32_t kInProgress = 10036;
constexpr std::uint32_t kAlreadyInProgress = 10037;
constexpr std::uint32_t kNotASocket = 10038;
constexpr std::uint32_t kMessageTooLong = 10040;
constexpr std::uint32_t kProtocolNotSupported = 10043;
constexpr std::uint32_t kOperationNotSupported = 10045;
constexpr std::uint32_t kFamilyNotSupported = 10047;
constexpr std::uint32_t kAddressInUse = 10048;
constexpr std::uint32_t kAddressNotAvailable = 10049;
constexpr std::uint32_t kNetworkUnreachable = 10051;
constexpr std::uint32_t kConnectionAborted = 10053;
constexpr std::uint32_t kConnectionReset = 10054;
constexpr std::uint32_t kNoBufferSpace = 10055;
constexpr std::uint32_t kAlreadyConnected = 10056;
constexpr std::uint32_t kNotConnected = 10057;
constexpr std::uint32_t kShutdown = 10058;
constexpr std::uint32_t kTimedOut = 10060;
constexpr std::uint32_t kConnectionRefused = 10061;
constexpr std::uint32_t kHostUnreachable = 10065;
constexpr std::uint32_t kHostNotFound = 11001;
constexpr std::uint32_t kTryAgain = 11002;
constexpr std::uint32_t kNoRecovery = 11003;
constexpr std::uint32_t kNoData = 11004;
}  // namespace SocketError

// This system's own text for a socket error code ("Address already in use"),
// for records read on this machine; GetErrorMessage for other codes.
DualString SocketErrorMessage(std::uint32_t code);

// Room for any socket address: a sockaddr_in or sockaddr_in6 at the start of
// 128 zeroed bytes, laid out as the platform's sockaddr_storage.
struct alignas(8) SocketAddress {
    std::uint8_t bytes[128] = {};

    int family() const;
    // The exact length of the address it holds: 16 (IPv4), 28 (IPv6), else 0.
    std::uint32_t length() const;
};

// Owns one socket descriptor (opened close-on-exec) and closes it when
// destroyed. Users read the handle to set options, send (with MSG_NOSIGNAL),
// receive, listen, accept and wait on it.
class Socket {
public:
    static constexpr int kTcp = 1;
    static constexpr int kUdp = 2;

    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    SocketHandle getHandle() const { return handle_; }
    int getFamily() const { return family_; }
    int getKind() const { return kind_; }

    // 0, or the error of the address conversion or of the bind.
    int bind(const DualString& ip, std::uint16_t port);
    // The peer's IP text; left unchanged when the peer cannot be read.
    void getPeerIp(DualString& ip) const;

    // IPv6 exactly when the text holds ':'. Zeroes the address first; returns
    // 0 or kInvalidArgument for a text that is not a numeric address.
    static int IpToSocketAddress(const DualString& ip, std::uint16_t port, SocketAddress& address);
    // The numeric text without port (an IPv6 scope shows as "%" and its
    // number); for a family other than IPv4/IPv6 returns 0 and leaves the text.
    static int SocketAddressToIp(const SocketAddress& address, DualString& ip);
    // The same, with the port in host byte order.
    static int SocketAddressToIpPort(const SocketAddress& address, DualString& ip, std::uint32_t& port);

protected:
    Socket(SocketHandle handle, int family, int kind) : handle_(handle), family_(family), kind_(kind) {}

private:
    SocketHandle handle_;
    int family_;
    int kind_;
};

class TcpSocket : public Socket {
public:
    // Null when the socket cannot be opened (the last error tells why).
    static std::unique_ptr<TcpSocket> Create(bool ipv6);
    // Takes ownership of a connected descriptor, such as one from accept.
    TcpSocket(SocketHandle handle, int family) : Socket(handle, family, kTcp) {}

    // 0 or the error; blocks unless the caller made the socket non-blocking,
    // in which case a started connect gives SocketError::kInProgress.
    int connect(const DualString& ip, std::uint16_t port);
};

class UdpSocket : public Socket {
public:
    static std::unique_ptr<UdpSocket> Create(bool ipv6);
    UdpSocket(SocketHandle handle, int family) : Socket(handle, family, kUdp) {}

    // One datagram into the buffer; the sender's address and its length come
    // back with it. 0 or the error (also the last error). With dontWait an
    // empty socket gives kWouldBlock at once.
    int receiveFrom(std::uint8_t* buffer, std::size_t size, std::size_t& received, SocketAddress& from,
                    std::uint32_t& fromLength, bool dontWait = false);
    // Asks for receive and send buffers of that many bytes (the system may
    // cap them); false when it refused.
    bool setBufferSizes(int bytes);
    // One slot of receiveMany: the caller's buffer, and what came into it.
    struct Datagram {
        std::uint8_t* buffer = nullptr;
        std::size_t size = 0;
        std::size_t received = 0;
        SocketAddress from;
        std::uint32_t fromLength = 0;
    };
    // As many waiting datagrams as there are slots, in one system call and
    // without waiting; count says how many slots were filled. 0 (count at
    // least 1) or the error (also the last error): kWouldBlock when nothing
    // was waiting.
    int receiveMany(Datagram* slots, std::size_t slotCount, std::size_t& count);
    // One datagram to the address; 0 or the error (also the last error). With
    // dontWait a full send buffer gives kWouldBlock at once.
    int sendTo(const std::uint8_t* data, std::size_t length, const SocketAddress& to, bool dontWait = false);
};

}  // namespace Utilities
