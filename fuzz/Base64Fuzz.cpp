// Feeds arbitrary bytes to the Base64 decoder as text, and checks that the
// same bytes survive an encode and decode.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Utilities/Base64.h"

namespace Base64 = Utilities::Base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::vector<std::uint8_t> decoded;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t count = Base64::Decode(text, decoded);
    if (count != decoded.size() || count > size) __builtin_trap();

    const std::string encoded = Base64::Encode(data, size);
    if (encoded.size() != (size + 2) / 3 * 4) __builtin_trap();
    std::vector<std::uint8_t> roundTrip;
    if (Base64::Decode(encoded, roundTrip) != size) __builtin_trap();
    if (roundTrip != std::vector<std::uint8_t>(data, data + size)) __builtin_trap();
    return 0;
}
