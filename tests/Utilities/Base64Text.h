#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Utilities/Base64.h"

// Base64 of a text, and the text a Base64 text decodes to.
inline std::string Base64Of(const std::string& text) {
    return Utilities::Base64::Encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

inline std::string Decoded(const std::string& base64) {
    std::vector<std::uint8_t> bytes;
    Utilities::Base64::Decode(base64, bytes);
    return std::string(bytes.begin(), bytes.end());
}
