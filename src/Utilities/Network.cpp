/*
 * Compares IP texts by their address bytes and tests or trims IP texts as plain strings. CompareIp
 * picks the family by a ':' in either text and turns both texts into bytes through IpToBytes
 * before comparing.
 */
#include "Utilities/Network.h"

#include <cstring>

namespace Utilities {

namespace Network {

namespace {
bool IsIPv6Text(const DualString& ip) {
    return ip.str().find(':') != std::string::npos;
}
}  // namespace

int CompareIp(const DualString& a, const DualString& b) {
    const bool aIPv6 = IsIPv6Text(a);
    const bool bIPv6 = IsIPv6Text(b);
    if (aIPv6 != bIPv6) return aIPv6 ? -1 : 1;
    // Network byte order, so comparing bytes from the first is comparing numbers.
    const std::uint8_t fallback = aIPv6 ? 0x00 : 0xff;
    std::uint8_t left[16];
    std::uint8_t right[16];
    std::memset(left, fallback, sizeof left);
    std::memset(right, fallback, sizeof right);
    std::uint16_t leftLength = sizeof left;
    std::uint16_t rightLength = sizeof right;
    IpToBytes(a, left, leftLength);
    IpToBytes(b, right, rightLength);
    const int order = std::memcmp(left, right, aIPv6 ? 16 : 4);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace Network

void StripIPv4MappedPrefix(const DualString& ip, DualString& out) {
    static constexpr char kPrefix[] = "::ffff:";
    const std::string& text = ip.str();
    if (text.compare(0, sizeof kPrefix - 1, kPrefix) == 0) {
        out = text.substr(sizeof kPrefix - 1);
    } else if (&out != &ip) {
        out = ip;
    }
}

bool IsDash(const DualString& text) {
    return text == "-";
}

bool IsLoopbackIp(const DualString& ip) {
    return ip == "127.0.0.1" || ip == "::1";
}

}  // namespace Utilities
