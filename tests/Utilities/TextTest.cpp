/*
 * Table-driven tests of DualString's case-insensitive comparison, in-place edits, wide conversion
 * and ordering. They also cover Unicode's UTF-8 and UTF-16 conversions, including replacement of
 * ill-formed input, null pointers and explicit lengths.
 */
#include <gtest/gtest.h>

#include "Utilities/DualString.h"
#include "Utilities/Unicode.h"

using Utilities::DualString;
namespace Unicode = Utilities::Unicode;

namespace {

// Maps a comparison result to -1, 0 or 1, since compareNoCase only has to return a value of the
// right sign.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(DualStringTest, CompareNoCaseFoldsAsciiOnly) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"Admin", "ADMIN", 0}, {"a", "B", -1}, {"_", "A", -1}, {"abc", "ab", 1},
        {"", "", 0},           {"\xC3\xBC", "\xC3\x9C", 1},  // no folding beyond ASCII
    };
    // Each case checks both the const char* overload and the DualString overload.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(Sign(DualString(c.a).compareNoCase(c.b)), c.sign);
        EXPECT_EQ(Sign(DualString(c.a).compareNoCase(DualString(c.b))), c.sign);
    }
}

TEST(DualStringTest, EditOperations) {
    struct Case {
        std::string input;
        std::string op;
        std::string arg1, arg2;
        std::string expected;
    } cases[] = {
        {"name \t", "trim", "", "", "name"},
        {" \t ", "trim", "", "", " \t "},
        {"", "trim", "", "", ""},
        {"DC=a,DC=b", "remove", "DC=", "", "a,b"},
        {"DC=a,DC=b", "remove", "", "", "DC=a,DC=b"},
        {"a,b,c", "replace", ",", ".", "a.b.c"},
        {"aaaa", "replace", "aa", "a", "a"},  // shrinking: occurrences formed by a replacement count
        {"a.b", "replace", ".", "..", "a..b"},  // new text holds the old one: must end
        {"abc", "replace", "", "x", "abc"},
    };
    // Each case names one operation, which edits the string in place before the result is
    // compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " " + c.op);
        DualString s(c.input);
        if (c.op == "trim") s.trimRight();
        if (c.op == "remove") s.removeAll(c.arg1);
        if (c.op == "replace") s.replaceAll(c.arg1, c.arg2);
        EXPECT_EQ(s.str(), c.expected);
    }
}

// size() counts UTF-8 bytes (7 here), while the wide form has five units. After reassignment wstr
// must give the new text, not an earlier conversion.
TEST(DualStringTest, WstrConvertsAfreshEveryCall) {
    DualString s("Gr\xC3\xBC\xC3\x9F" "e");
    ASSERT_EQ(s.size(), 7u);
    EXPECT_EQ(std::u16string(s.wstr()), u"Grüße");
    s = "neu";
    EXPECT_EQ(std::u16string(s.wstr()), u"neu");
    DualString empty;
    // Even an empty DualString must give a terminated buffer that can be indexed.
    EXPECT_EQ(empty.wstr()[0], u'\0');
    // wstr stops at the first NUL of the narrow text.
    DualString withNul(std::string("ab\0cd", 5));
    EXPECT_EQ(std::u16string(withNul.wstr()), u"ab");
    // Construction from UTF-16 stores UTF-8, so it must equal the narrow literal.
    DualString fromWide(u"Grüße");
    EXPECT_EQ(fromWide, DualString("Gr\xC3\xBC\xC3\x9F" "e"));
}

// Ordering compares raw bytes: uppercase sorts before lowercase, and a lead byte above 0x7F sorts
// after 'z'.
TEST(DualStringTest, OrderingIsBytewise) {
    EXPECT_LT(DualString("B"), DualString("a"));
    EXPECT_LT(DualString("ab"), DualString("abc"));
    EXPECT_LT(DualString("z"), DualString("\xC3\xBC"));  // unsigned bytes
}

TEST(UnicodeTest, ConversionTable) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"Gr\xC3\xBC\xC3\x9F" "e", u"Grüße"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        // Each case is checked in both directions; the four-byte sequence exercises a surrogate
        // pair.
        EXPECT_EQ(Unicode::Utf8ToUtf16(c.utf8.c_str()), c.utf16);
        EXPECT_EQ(Unicode::Utf16ToUtf8(c.utf16.c_str()), c.utf8);
    }
}

TEST(UnicodeTest, IllFormedInputBecomesReplacement) {
    EXPECT_EQ(Unicode::Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
    // Each of the three bytes of an encoded surrogate becomes its own replacement character.
    EXPECT_EQ(Unicode::Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
    // The length argument counts bytes, so a lead byte without its continuation byte counts as a
    // cut sequence.
    EXPECT_EQ(Unicode::Utf8ToUtf16("\xC3", 1), u"\uFFFD");                 // cut sequence
    const char16_t lone[] = {u'x', 0xD800, u'y', 0};
    EXPECT_EQ(Unicode::Utf16ToUtf8(lone), "x\xEF\xBF\xBDy");
    const char16_t loneLow[] = {0xDC00, 0};
    EXPECT_EQ(Unicode::Utf16ToUtf8(loneLow), "\xEF\xBF\xBD");
}

TEST(UnicodeTest, NullEmptyAndExplicitLength) {
    EXPECT_EQ(Unicode::Utf16ToUtf8(nullptr), "");
    EXPECT_EQ(Unicode::Utf16ToUtf8(u""), "");
    EXPECT_EQ(Unicode::Utf16ToUtf8(u"\0ab", 3), "");
    // Null pointers give empty results, with or without a length.
    EXPECT_EQ(Unicode::Utf8ToUtf16(nullptr), u"");
    EXPECT_EQ(Unicode::Utf8ToUtf16(nullptr, 4), u"");
    // An explicit length keeps embedded NULs and never reads past it.
    EXPECT_EQ(Unicode::Utf16ToUtf8(u"a\0b", 3), std::string("a\0b", 3));
    EXPECT_EQ(Unicode::Utf8ToUtf16("a\0bXYZ", 3), std::u16string(u"a\0b", 3));
}

}  // namespace
