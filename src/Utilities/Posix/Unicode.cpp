/*
 * Converts text between UTF-16 and UTF-8, turning each malformed unit or sequence into U+FFFD
 * rather than failing. Utf16ToUtf8 pairs surrogates itself and hands each code point to
 * AppendUtf8. Utf8ToUtf16 lets DecodeUtf8 consume one sequence at a time and re-encodes it with
 * AppendUtf16. The overloads without a length measure the text up to its NUL first.
 */
#include "Utilities/Unicode.h"

#include <cstdint>

namespace Utilities::Unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The caller passes at most U+10FFFF. For example, U+00E9 takes the two-byte branch:
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // For example, U+1F600 - 0x10000 = 0xF600; 0xF600>>10 = 0x3D gives 0xD83D, and
        // 0xF600&0x3FF = 0x200 gives 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

template <typename Char>
int NulLength(const Char* text) {
    int n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// Decodes one code point starting at s[i]; advances i past what was consumed.
// A malformed sequence consumes its maximal valid prefix (at least one byte)
// and yields U+FFFD, as the platform converters do.
char32_t DecodeUtf8(const unsigned char* s, int n, int& i) {
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need;
    char32_t cp;
    // These bounds narrow only the first continuation byte. E0 needs at least A0 and F0 at least
    // 90 to exclude overlong forms, and F4 allows at most 8F so nothing exceeds U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are excluded because they could only encode overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return kReplacement;
    }
    ++i;
    for (int k = 0; k < need; ++k) {
        // On failure i already points at the offending byte, which is not consumed, so the next
        // call decodes it afresh.
        if (i >= n) return kReplacement;
        const unsigned char b = s[i];
        if (b < lo || b > hi) return kReplacement;
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

}  // namespace

std::string Utf16ToUtf8(const char16_t* text, int length) {
    std::string out;
    // A first unit of 0 yields an empty result even when length is larger.
    if (text == nullptr || length <= 0 || text[0] == 0) return out;
    // Each unit becomes at most 3 bytes; a pair of units becomes 4 bytes.
    out.reserve(static_cast<size_t>(length) * 3);
    for (int i = 0; i < length; ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
                ++i;
            } else {
                // A high surrogate with no low partner is replaced alone, and the following unit
                // is still converted on its own.
                AppendUtf8(out, kReplacement);
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

std::string Utf16ToUtf8(const char16_t* text) {
    if (text == nullptr) return {};
    return Utf16ToUtf8(text, NulLength(text));
}

std::u16string Utf8ToUtf16(const char* text, int length) {
    std::u16string out;
    if (text == nullptr || length <= 0 || text[0] == 0) return out;
    // Each input byte yields at most one UTF-16 unit.
    out.reserve(static_cast<size_t>(length));
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    int i = 0;
    while (i < length) AppendUtf16(out, DecodeUtf8(s, length, i));
    return out;
}

std::u16string Utf8ToUtf16(const char* text) {
    if (text == nullptr) return {};
    return Utf8ToUtf16(text, NulLength(text));
}

}  // namespace Utilities::Unicode
