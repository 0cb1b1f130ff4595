#pragma once

// Checks of input values that several groups of methods share.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>

#include "Utilities/DualString.h"
#include "Utilities/Network.h"

using Utilities::DualString;

namespace {

inline bool InRange(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
    return value >= low && value <= high;
}

inline bool OneOfNoCase(const DualString& text, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (text.compareNoCase(name) == 0) return true;
    }
    return false;
}

// The system's address parser decides; a ':' asks for an IPv6 address.
inline bool IsIpAddress(const DualString& text) {
    std::uint8_t bytes[16];
    std::uint16_t length = sizeof bytes;
    return !text.empty() && Utilities::Network::IpToBytes(text, bytes, length);
}


constexpr const char* kTooLongPassword = "The length of Service Logon Password should not be more than 10240. ";
// A stored name holding CR, LF or another control character would not read
// back the same from config.xml.
constexpr const char* kControlInFriendlyName = "Friendly Name should not contain control characters. ";
constexpr const char* kControlInUserName = "User Name should not contain control characters. ";
constexpr const char* kControlInDN = "DN should not contain control characters. ";

inline bool FitsBytes(const DualString& text, std::size_t limit) {
    return text.str().size() <= limit;
}

}  // namespace
