#include <locale.h>
#include <wctype.h>

#include <string>
#include <vector>

#include "Utilities/Wildcard.h"

namespace Utilities {
namespace {

// Case folding needs a locale that knows non-ASCII letters; a fixed object
// keeps the result independent of the process's own locale settings.
locale_t FoldingLocale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

char32_t Fold(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
    const locale_t locale = FoldingLocale();
    return locale ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale)) : c;
}

// Code points of a UTF-16 range, case-folded; a surrogate pair is one
// character so that "?" takes it whole.
std::u32string Folded(const char16_t* begin, const char16_t* end) {
    std::u32string out;
    out.reserve(static_cast<size_t>(end - begin));
    while (begin < end) {
        char32_t c = *begin++;
        if (c >= 0xD800 && c <= 0xDBFF && begin < end && *begin >= 0xDC00 && *begin <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (*begin++ - 0xDC00);
        }
        out.push_back(Fold(c));
    }
    return out;
}

// Greedy match: on a mismatch only the last "*" is retried one character
// further on, which is enough because any earlier "*" could only have taken
// less and the text between the two stars is already matched.
bool MatchOne(const std::u32string& name, const std::u32string& pattern) {
    constexpr size_t kNone = std::u32string::npos;
    size_t n = 0, p = 0, starP = kNone, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == U'*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (starP != kNone) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*') ++p;
    return p == pattern.size();
}

}  // namespace

bool MatchSpec(const std::u16string& name, const std::u16string& spec) {
    const std::u32string foldedName = Folded(name.data(), name.data() + name.size());
    const char16_t* cursor = spec.data();
    const char16_t* const end = spec.data() + spec.size();
    while (true) {
        while (cursor < end && *cursor == u' ') ++cursor;
        const char16_t* stop = cursor;
        while (stop < end && *stop != u';') ++stop;
        if (MatchOne(foldedName, Folded(cursor, stop))) return true;
        if (stop == end) return false;
        cursor = stop + 1;
    }
}

}  // namespace Utilities
