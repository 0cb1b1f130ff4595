#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

#include "Utilities/DualString.h"

namespace Utilities {

namespace Network {

// The raw address of an IP text: 4 bytes for IPv4, 16 for a text holding
// ':'. length goes in as the capacity of bytes and comes out as the count
// written; false, with bytes and length untouched, when the capacity is too
// small or the text is not an address.
bool IpToBytes(const DualString& ip, std::uint8_t* bytes, std::uint16_t& length);
// 16 bytes are an IPv6 address, any other length of at least 4 an IPv4
// address in its first 4 bytes; false (text untouched) for fewer than 4.
bool BytesToIp(const std::uint8_t* bytes, std::size_t length, DualString& ip);

// Adds the IPv4 addresses the host name or address resolves to, leaving out
// "127.0.0.1", "0.0.0.0", "::" and "::1"; false with an error record when it
// does not resolve.
bool GetHostIPs(const DualString& host, std::set<DualString>& ips);
// Adds the addresses of the given family (kFamilyIPv4 or kFamilyIPv6) of
// this machine's interfaces that are up, loopback included.
bool GetLocalIPs(int family, std::set<DualString>& ips);

// -1, 0 or 1. Every IPv6 address sorts before every IPv4 address; IPv4 by
// numeric value (a text that is not an address counts as 255.255.255.255),
// IPv6 by address bytes (a text that is not an address counts as ::).
int CompareIp(const DualString& a, const DualString& b);

}  // namespace Network

// The text without a leading "::ffff:"; ip and out may be the same object.
void StripIPv4MappedPrefix(const DualString& ip, DualString& out);
// The placeholder of an empty field in event data.
bool IsDash(const DualString& text);
// Exactly "127.0.0.1" or "::1".
bool IsLoopbackIp(const DualString& ip);

// True only when a TCP connection to the IP text and port is accepted within
// 3 seconds; the probe never takes much longer than that.
bool IsTcpPortReachable(const DualString& host, std::uint16_t port);

}  // namespace Utilities
