#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Base64 with the standard alphabet ("+" and "/", "=" fill, no line breaks).
namespace Utilities::Base64 {

std::string Encode(const std::uint8_t* data, size_t size);

// Decodes the text up to its first NUL into `out` and returns the byte count.
// Decoding is strict: any character outside the alphabet (blanks and line
// breaks included) or a last group of fewer than four characters leaves `out`
// empty and returns 0. A null text decodes to nothing.
size_t Decode(const char* text, std::vector<std::uint8_t>& out);
inline size_t Decode(const std::string& text, std::vector<std::uint8_t>& out) {
    return Decode(text.c_str(), out);
}

}  // namespace Utilities::Base64
