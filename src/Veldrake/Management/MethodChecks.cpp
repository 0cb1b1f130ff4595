/*
 * Implements the shared input checks: a case-insensitive match against a list of names, and an
 * address test made by the network library's parser.
 */
#include "Veldrake/Management/MethodChecks.h"

#include "Utilities/Network.h"

namespace MethodChecks {

bool OneOfNoCase(const Utilities::DualString& text, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (text.compareNoCase(name) == 0) return true;
    }
    return false;
}

bool IsIpAddress(const Utilities::DualString& text) {
    std::uint8_t bytes[16];
    std::uint16_t length = sizeof bytes;
    // Empty text fails before the parser is asked.
    return !text.empty() && Utilities::Network::IpToBytes(text, bytes, length);
}

}  // namespace MethodChecks
