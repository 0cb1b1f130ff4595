/*
 * Standard Base64 with the '+' and '/' alphabet and '=' padding. Encode turns each three bytes
 * into four characters and pads a final one or two bytes. Decode maps characters through a table
 * built at compile time and rebuilds bytes from each four-character group; on any invalid
 * character it clears its output and returns 0.
 */
#include "Utilities/Base64.h"

#include <array>

namespace Utilities::Base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kInvalid = -1;
constexpr int kPad = -2;

constexpr std::array<int, 256> MakeDecodeTable() {
    std::array<int, 256> table{};
    // Every byte outside the alphabet maps to kInvalid, '=' maps to kPad, and alphabet characters
    // map to their 6-bit index.
    for (auto& entry : table) entry = kInvalid;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    table['='] = kPad;
    return table;
}

constexpr std::array<int, 256> kDecode = MakeDecodeTable();

}  // namespace

std::string Encode(const std::uint8_t* data, size_t size) {
    std::string text;
    if (!data || size == 0) return text;
    text.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // For example, "Man" (77, 97, 110) forms 0x4D616E, which splits into indices 19, 22, 5 and
        // 46, giving "TWFu".
        const std::uint32_t group = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        text += kAlphabet[(group >> 18) & 0x3F];
        text += kAlphabet[(group >> 12) & 0x3F];
        text += kAlphabet[(group >> 6) & 0x3F];
        text += kAlphabet[group & 0x3F];
    }
    if (size - i == 1) {
        const std::uint32_t group = data[i] << 16;
        text += kAlphabet[(group >> 18) & 0x3F];
        text += kAlphabet[(group >> 12) & 0x3F];
        text += "==";
    } else if (size - i == 2) {
        const std::uint32_t group = (data[i] << 16) | (data[i + 1] << 8);
        text += kAlphabet[(group >> 18) & 0x3F];
        text += kAlphabet[(group >> 12) & 0x3F];
        text += kAlphabet[(group >> 6) & 0x3F];
        text += '=';
    }
    return text;
}

size_t Decode(const char* text, std::vector<std::uint8_t>& out) {
    out.clear();
    if (!text) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        int v[4];
        for (int k = 0; k < 4; ++k) {
            // A NUL here is a short last group; the loop never reads past it.
            v[k] = p[k] ? kDecode[p[k]] : kInvalid;
            // Padding in either of the first two positions is refused, while padding in the third
            // or fourth is allowed. Input whose length is not a multiple of four fails at its NUL.
            if (v[k] == kInvalid || (k < 2 && v[k] == kPad)) {
                out.clear();
                return 0;
            }
        }
        p += 4;
        out.push_back(static_cast<std::uint8_t>((v[0] << 2) | (v[1] >> 4)));
        if (v[2] == kPad) continue;  // one byte, whatever the fourth character is
        out.push_back(static_cast<std::uint8_t>(((v[1] & 0x0F) << 4) | (v[2] >> 2)));
        if (v[3] == kPad) continue;
        out.push_back(static_cast<std::uint8_t>(((v[2] & 0x03) << 6) | v[3]));
    }
    return out.size();
}

}  // namespace Utilities::Base64
