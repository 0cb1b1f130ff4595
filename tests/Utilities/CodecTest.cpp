/*
 * Pins down the Base64, hex and XML-escaping helpers with table-driven cases. Base64 decoding is
 * strict: one bad character fails the whole text and empties the output. Hex::ToBytes keeps within
 * both the digit count and the output capacity. Xml::Escape leaves the entities it accepts
 * untouched and escapes every other special character, so escaping twice changes nothing.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "Utilities/Base64.h"
#include "Utilities/Hex.h"
#include "Utilities/Xml.h"

namespace Base64 = Utilities::Base64;
namespace Hex = Utilities::Hex;
using Utilities::DualString;

namespace {

// Wraps the byte-pointer Encode so cases can be written as strings, including ones that hold NULs.
std::string Encode(const std::string& bytes) {
    return Base64::Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(Base64Test, EncodePadsTheLastGroup) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"M", "TQ=="},
        {"Ma", "TWE="},
        {"Man", "TWFu"},
        {"foobar", "Zm9vYmFy"},
        {"fooba", "Zm9vYmE="},
        {"\xFB\xFF", "+/8="},  // the last two letters of the alphabet
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Encode(c.bytes), c.text);
    }
}

TEST(Base64Test, RoundTripsEveryByteValue) {
    std::vector<std::uint8_t> bytes(256);
    // Values run down from 255, so each prefix holds different bytes. The sizes leave remainders
    // 1, 2 and 0 against groups of three, which covers every padding case.
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(255 - i);
    for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{255}, size_t{256}}) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> decoded;
        // Decode returns how many bytes it wrote, which must equal the input size.
        EXPECT_EQ(Base64::Decode(Base64::Encode(bytes.data(), size), decoded), size);
        EXPECT_EQ(decoded, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + size));
    }
}

TEST(Base64Test, DecodeReadsGroupsOfFour) {
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"TWFu", "Man"},        {"TQ==", "M"},
        {"TWE=", "Ma"},         {"TQ=A", "M"},  // "=" third: one byte whatever the fourth is
        {"TQ==TWFu", "MMan"},                   // decoding goes on after a padded group
        {"Zm9vYmFy", "foobar"}, {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::uint8_t> out;
        EXPECT_EQ(Base64::Decode(c.text, out), c.bytes.size());
        EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
    }
}

TEST(Base64Test, DecodeRefusesAnythingOutsideTheAlphabetWholly) {
    const char* cases[] = {
        "TWF",                                           // three characters
        "TWFuTQ",                                        // short last group after a good one
        "TWFu TQ==",                                     // blank
        "TWFu\n",                                        // line break
        "TW-u",      "TW_u", "TW\x80u", "=WFu", "T=Fu",  // padding in the first two places
        "TWFu=",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // Preset with bytes, so the row shows that a failure clears the output rather than leaving
        // old or partial bytes.
        std::vector<std::uint8_t> out = {1, 2, 3};
        EXPECT_EQ(Base64::Decode(text, out), 0u);
        EXPECT_TRUE(out.empty());
    }
    std::vector<std::uint8_t> out;
    // A null text decodes to nothing.
    EXPECT_EQ(Base64::Decode(static_cast<const char*>(nullptr), out), 0u);
}

TEST(Base64Test, DecodeStopsAtTheTextsNul) {
    std::vector<std::uint8_t> out;
    // Only the group before the NUL counts, giving the three bytes of "Man".
    EXPECT_EQ(Base64::Decode(std::string("TWFu\0TQ==", 9), out), 3u);
    // A NUL inside a group is a short last group; nothing behind it is read.
    EXPECT_EQ(Base64::Decode(std::string("TW\0u", 4), out), 0u);
}

TEST(HexTest, ToBytesReadsPairsWithinCapacityAndCount) {
    struct Case {
        std::string digits;
        size_t count;
        size_t capacity;
        bool ok;
        size_t length;
        std::vector<std::uint8_t> bytes;  // the whole bytes written
    } cases[] = {
        {"0123456789abcDEF", 16, 8, true, 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"0123456789abcdef12", 18, 8, true, 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"0123456789abcde", 15, 8, false, 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd}},
        {"0a1G", 4, 8, false, 2, {0x0a}},
        {"x0", 2, 8, false, 0, {}},
        {"0a1b", 2, 8, true, 1, {0x0a}},  // never past the count
        {"FF", 2, 1, true, 1, {0xff}},
        {"", 0, 8, false, 0, {}},
        {"0a", 2, 0, false, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digits + " count " + std::to_string(c.count) + " capacity " +
                     std::to_string(c.capacity));
        // One guard byte behind the capacity must stay untouched.
        std::vector<std::uint8_t> buffer(c.capacity + 1, 0x5A);
        // length goes in as the capacity and comes back changed by the call.
        size_t length = c.capacity;
        EXPECT_EQ(Hex::ToBytes(c.digits.data(), c.count, buffer.data(), length), c.ok);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + c.bytes.size()), c.bytes);
        EXPECT_EQ(buffer[c.capacity], 0x5A);
    }
    size_t length = 8;
    // A null buffer fails and sets length to 0.
    EXPECT_FALSE(Hex::ToBytes("0a", 2, nullptr, length));
    EXPECT_EQ(length, 0u);
}

TEST(HexTest, ToBytesNeverReadsPastAnUnterminatedText) {
    // Exactly sized array: AddressSanitizer catches a read behind it.
    auto digits = std::make_unique<char[]>(3);
    std::memcpy(digits.get(), "0a1", 3);
    std::uint8_t buffer[8];
    size_t length = sizeof buffer;
    EXPECT_FALSE(Hex::ToBytes(digits.get(), 3, buffer, length));
    EXPECT_EQ(length, 2u);
}

TEST(XmlTest, EscapeKeepsKnownEntitiesAndEscapesTheRest) {
    struct Case {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"a<b & c", "a&lt;b &amp; c"},
        {"&amp;", "&amp;"},
        {"&#38;", "&amp;#38;"},
        {"&#39;&quot;&apos;&lt;&gt;", "&#39;&quot;&apos;&lt;&gt;"},
        {"\"it's\">", "&quot;it&apos;s&quot;&gt;"},
        {"&AMP; &am &", "&amp;AMP; &amp;am &amp;"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const DualString escaped = Utilities::Xml::Escape(c.text);
        EXPECT_EQ(escaped.str(), c.escaped);
        EXPECT_EQ(Utilities::Xml::Escape(escaped).str(), c.escaped);  // idempotent
    }
}

}  // namespace
