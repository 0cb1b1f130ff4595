/*
 * Small text helpers for reading config.xml: matching a logging-level name, scanning a run of
 * decimal digits, and fetching an XML attribute with an error record when it is absent.
 */
#include "Veldrake/Config/ValueForms.h"

#include <tinyxml2.h>

#include "Utilities/Log.h"

namespace ValueForms {

bool IsLoggingLevelName(const Utilities::DualString& name) {
    for (const char* known : {"debug", "info", "notice", "warning", "error", "default"})
        if (name.compareNoCase(known) == 0) return true;
    return false;
}

bool ScanDigits(const char*& text, std::uint32_t& value) {
    if (!IsDigit(*text)) return false;
    std::uint32_t result = 0;
    // Leaves text at the first non-digit, so with "12,3" value becomes 12 and text stops at the
    // comma.
    for (; IsDigit(*text); ++text) result = result * 10u + static_cast<std::uint32_t>(*text - '0');
    value = result;
    return true;
}

const char* FindAttribute(const tinyxml2::XMLElement* element, const char* name) {
    const char* value = element->Attribute(name);
    if (value == nullptr) ULOG_ERROR("Could not find '%s' attribute", name);
    return value;
}

}  // namespace ValueForms
