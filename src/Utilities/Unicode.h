#pragma once

#include <string>

namespace Utilities::Unicode {

// UTF-16 is char16_t here (wchar_t is 32-bit on this platform). Ill-formed
// input (invalid UTF-8, lone surrogates) becomes U+FFFD; nothing throws.
// A null text, or one whose first unit is NUL, gives an empty result.
std::string Utf16ToUtf8(const char16_t* text);
std::string Utf16ToUtf8(const char16_t* text, int length);
std::u16string Utf8ToUtf16(const char* text);
std::u16string Utf8ToUtf16(const char* text, int length);

}  // namespace Utilities::Unicode
