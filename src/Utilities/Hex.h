#pragma once

#include <cstddef>
#include <cstdint>

namespace Utilities::Hex {

// Turns pairs of hexadecimal digits (high half first) into bytes. `length`
// holds the buffer's capacity on entry and the byte count on return. Reads at
// most 2 x capacity digits and never past `count`. On a non-digit (or a
// missing second digit) returns false with `length` set to the bytes begun;
// the buffer then holds only the whole bytes converted before.
bool ToBytes(const char* digits, size_t count, std::uint8_t* buffer, size_t& length);

}  // namespace Utilities::Hex
