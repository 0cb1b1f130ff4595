#pragma once

// How config.xml writes numbers, and which entries are usable: shared by the
// file's reader, the single settings and the server lists.

#include <cstdint>

#include "Utilities/DualString.h"

namespace tinyxml2 {
class XMLElement;
}

namespace ValueForms {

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
bool IsLoggingLevelName(const Utilities::DualString& name);

// The digits at `text` as an unsigned 32-bit number; an overlong run wraps
// instead of being undefined as in a formatted scan. False, value untouched,
// when `text` does not start with a digit.
bool ScanDigits(const char*& text, std::uint32_t& value);

// The attribute's value; null, with an error record, when it is missing.
const char* FindAttribute(const tinyxml2::XMLElement* element, const char* name);

}  // namespace ValueForms
