/*
 * Decodes hexadecimal digit pairs into bytes within a buffer's capacity.
 */
#include "Utilities/Hex.h"

namespace Utilities::Hex {

namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ToBytes(const char* digits, size_t count, std::uint8_t* buffer, size_t& length) {
    const size_t capacity = length;
    length = 0;
    if (!buffer || !digits || count == 0 || capacity == 0) return false;
    // Written so that a huge capacity cannot overflow the doubling.
    const size_t limit = count / 2 < capacity ? count : capacity * 2;
    for (size_t i = 0; i < limit; i += 2) {
        const int high = DigitValue(digits[i]);
        if (high < 0) return false;
        length = i / 2 + 1;
        const int low = i + 1 < limit ? DigitValue(digits[i + 1]) : -1;
        if (low < 0) return false;
        buffer[i / 2] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return true;
}

}  // namespace Utilities::Hex
