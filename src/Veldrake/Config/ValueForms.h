#pragma once

// How config.xml writes numbers, and which entries are usable: shared by the
// file's reader, the single settings and the server lists.

#include <array>
#include <tinyxml2.h>
#include <openssl/crypto.h>

#include "Utilities/Log.h"

using tinyxml2::XMLElement;
using Utilities::DualString;

namespace {

// An entry whose secret did not decipher is not used: every copy handed out
// reads as disabled (the stored flag is untouched, so the file keeps it).
template <typename Record>
bool IsUnusable(const Record& record) {
    if constexpr (requires { record.UnreadSecret; }) return !record.UnreadSecret.empty();
    return false;
}

template <typename Record>
bool IsEnabled(const Record& record) {
    return !record.Disabled && !IsUnusable(record);
}

// ---------------------------------------------------------------------------
// Value forms

inline bool IsBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The names the host's and the agent's level settings both take.
inline bool IsLoggingLevelName(const DualString& name) {
    for (const char* known : {"debug", "info", "notice", "warning", "error", "default"})
        if (name.compareNoCase(known) == 0) return true;
    return false;
}

// The digits at `text` as an unsigned 32-bit number; an overlong run wraps
// instead of being undefined as in a formatted scan. False, value untouched,
// when `text` does not start with a digit.
inline bool ScanDigits(const char*& text, std::uint32_t& value) {
    if (!IsDigit(*text)) return false;
    std::uint32_t result = 0;
    for (; IsDigit(*text); ++text) result = result * 10u + static_cast<std::uint32_t>(*text - '0');
    value = result;
    return true;
}

inline const char* FindAttribute(const XMLElement* element, const char* name) {
    const char* value = element->Attribute(name);
    if (value == nullptr) ULOG_ERROR("Could not find '%s' attribute", name);
    return value;
}

}  // namespace
