#pragma once

// Checks of input values that several groups of methods share.

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "Utilities/DualString.h"

namespace MethodChecks {

inline bool InRange(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
    return value >= low && value <= high;
}

bool OneOfNoCase(const Utilities::DualString& text, std::initializer_list<const char*> names);

// The system's address parser decides; a ':' asks for an IPv6 address.
bool IsIpAddress(const Utilities::DualString& text);

constexpr const char* kTooLongPassword = "The length of Service Logon Password should not be more than 10240. ";
// A stored name holding CR, LF or another control character would not read
// back the same from config.xml.
constexpr const char* kControlInFriendlyName = "Friendly Name should not contain control characters. ";
constexpr const char* kControlInUserName = "User Name should not contain control characters. ";
constexpr const char* kControlInDN = "DN should not contain control characters. ";

inline bool FitsBytes(const Utilities::DualString& text, std::size_t limit) {
    return text.str().size() <= limit;
}

}  // namespace MethodChecks
