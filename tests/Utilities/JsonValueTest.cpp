/*
 * Tests JsonValue's writer, reader and accessors, mostly through tables of inputs and expected
 * results. Text and Parse write or read a value while flagging failure without stopping the test.
 * ExpectReads checks both what fromString returns and what the value holds afterwards, including
 * what a failed read leaves behind. ExpectMismatch requires a JsonTypeMismatch whose message is
 * "Type mismatch". The cases fix member order by bytes, six-decimal doubles and which characters
 * are escaped. They also fix reader quirks such as trailing commas and repeated keys merging,
 * operator[] creating what it reads, deep copies, and caps on nesting depth and value count.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "Utilities/JsonValue.h"

using Utilities::JsonTypeMismatch;
using Utilities::JsonValue;

namespace {

// EXPECT rather than ASSERT, so a failed write still returns whatever was produced and the
// caller's comparison reports it.
std::string Text(const JsonValue& value) {
    std::string out;
    EXPECT_TRUE(value.toString(out));
    return out;
}

JsonValue Parse(const std::string& text) {
    JsonValue value;
    EXPECT_TRUE(value.fromString(text)) << text;
    return value;
}

// written is checked even when ok is false, because a failed read keeps what it had read by then.
struct ReadCase {
    std::string text;
    bool ok;
    std::string written;  // the value afterwards
};

void ExpectReads(std::initializer_list<ReadCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JsonValue value;
        EXPECT_EQ(value.fromString(c.text), c.ok);
        EXPECT_EQ(Text(value), c.written);
    }
}

// Catching std::exception instead of JsonTypeMismatch turns a wrong exception type into a failed
// dynamic_cast check instead of an escaping exception.
template <typename F>
void ExpectMismatch(F&& f) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Type mismatch");
        EXPECT_NE(dynamic_cast<const JsonTypeMismatch*>(&e), nullptr);
    }
}

TEST(JsonValueTest, WriterTable) {
    struct Case {
        const char* name;
        JsonValue value;
        std::string text;
    };
    // Keys are ordered by bytes, so "a" comes before its extension "ab" and the two-byte "é" comes
    // after every ASCII key.
    JsonValue members;
    members["b"] = 1;
    members["a"] = 2;
    members["ab"] = 3;
    members["\xC3\xA9"] = 4;  // bytes above 0x7F sort last
    JsonValue negative;
    negative = -1;
    JsonValue unsignedMax;
    unsignedMax = 4294967295u;
    JsonValue lowest;
    lowest = LLONG_MIN;
    JsonValue escapes;
    escapes = "a\"b\\\t";
    JsonValue controls;
    // The expected text shows \b \f \n \r escaped but '/', 0x01, 0x7F and the UTF-8 bytes written
    // as they are.
    controls = "/\b\f\n\r\x01\x7F\xC3\xA9";
    JsonValue emptyArray;
    emptyArray.makeArray();
    JsonValue flags;
    flags[size_t{0}] = true;
    flags[size_t{1}] = false;
    // Index 2 is skipped, so it is filled with null, giving four elements.
    flags[size_t{3}] = "x";
    const Case cases[] = {
        {"null", JsonValue(), "null"},
        {"member order", members, R"({"a":2,"ab":3,"b":1,"é":4})"},
        {"minus one", negative, "-1"},
        {"unsigned max", unsignedMax, "4294967295"},
        {"lowest", lowest, "-9223372036854775808"},
        {"escapes", escapes, R"("a\"b\\\t")"},
        {"unescaped bytes", controls, "\"/\\b\\f\\n\\r\x01\x7F\xC3\xA9\""},
        {"empty array", emptyArray, "[]"},
        {"array", flags, R"([true,false,null,"x"])"},
        {"double", Parse("2.0"), "2.000000"},
        {"negative double", Parse("-0.0000004"), "-0.000000"},
        {"small double", Parse("1.5e-3"), "0.001500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text(c.value), c.text);
    }
}

TEST(JsonValueTest, LongTextIsWrittenWhole) {
    JsonValue value;
    value["Value"] = std::string(2000, 'x');
    EXPECT_EQ(Text(value), "{\"Value\":\"" + std::string(2000, 'x') + "\"}");
}

TEST(JsonValueTest, NulInsideAStringStillGivesAWellFormedDocument) {
    JsonValue value;
    // The writer stops the string at its NUL, keeping "ab", and the document still reads back to
    // the same text.
    value["a"] = std::string("ab\0cd", 5);
    value["b"] = 1;
    const std::string text = Text(value);
    EXPECT_EQ(text, R"({"a":"ab","b":1})");
    EXPECT_EQ(Text(Parse(text)), text);
}

TEST(JsonValueTest, AccessorsCheckKinds) {
    JsonValue big;
    // asInt keeps the low 32 bits: 0x100000005 gives 5, and 4294967295 gives -1.
    big = 0x100000005LL;
    EXPECT_EQ(big.asInt(), 5);  // low 32 bits
    JsonValue allOnes;
    allOnes = 4294967295u;
    EXPECT_EQ(allOnes.asInt(), -1);
    JsonValue flag;
    flag = true;
    EXPECT_EQ(flag.asInt(), 1);
    EXPECT_TRUE(flag.asBool());
    JsonValue two;
    two = 2;
    EXPECT_TRUE(two.asBool());
    JsonValue zero;
    zero = 0;
    EXPECT_FALSE(zero.asBool());
    // asBool accepts any number and is true when it is nonzero, so 0.5 is true. asInt refuses
    // doubles even when they are whole, like 2.0.
    EXPECT_TRUE(Parse("0.5").asBool());
    EXPECT_FALSE(Parse("0.0").asBool());
    JsonValue text;
    text = "abc";
    EXPECT_STREQ(text.asCString(), "abc");

    ExpectMismatch([] { Parse("2.0").asInt(); });
    ExpectMismatch([] { JsonValue().asInt(); });
    ExpectMismatch([&] { text.asInt(); });
    ExpectMismatch([&] { text.asBool(); });
    ExpectMismatch([] { JsonValue().asBool(); });
    ExpectMismatch([&] { two.asCString(); });
    ExpectMismatch([&] { text["member"]; });
    ExpectMismatch([&] { text[size_t{0}]; });
    // size() is refused for strings and objects. Only arrays, and null (below), give a size.
    ExpectMismatch([&] { text.size(); });
    ExpectMismatch([] { Parse("{\"a\":1}").size(); });
    ExpectMismatch([] { Parse("[1]")["a"]; });
    ExpectMismatch([] { Parse("{\"a\":1}")[size_t{0}]; });
}

TEST(JsonValueTest, ReadingByNameOrIndexChangesTheValue) {
    JsonValue request;
    // operator[] on null makes it an object and adds a null "Name" before asCString throws, so
    // even a failed read changes request.
    ExpectMismatch([&] { request["Name"].asCString(); });
    EXPECT_EQ(Text(request), R"({"Name":null})");

    JsonValue list;
    list[size_t{2}] = 7;
    EXPECT_EQ(Text(list), "[null,null,7]");
    EXPECT_EQ(list.size(), 3u);

    JsonValue empty;
    // size() on null turns the value into an empty array, so it is then written as "[]".
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(Text(empty), "[]");
}

TEST(JsonValueTest, KeysListMembersInOrderWithoutChangingTheValue) {
    JsonValue object = Parse(R"({"b":1,"a":null,"B":2})");
    // Key order is by bytes, so "B" (0x42) comes before "a" and "b". Unlike size(), keys() leaves
    // a null value null.
    EXPECT_EQ(object.keys(), (std::vector<std::string>{"B", "a", "b"}));
    JsonValue null;
    EXPECT_TRUE(null.keys().empty());
    EXPECT_EQ(null.kind(), JsonValue::kNull);
    EXPECT_TRUE(Parse("[1]").keys().empty());
}

TEST(JsonValueTest, CopiesAreDeep) {
    JsonValue original = Parse(R"({"list":[1,{"k":"v"}],"n":1})");
    JsonValue copy = original;
    copy["list"][size_t{1}]["k"] = "changed";
    copy["n"] = 2;
    EXPECT_EQ(Text(original), R"({"list":[1,{"k":"v"}],"n":1})");
    JsonValue assigned;
    assigned = 5;
    assigned = original;
    // Self-assignment must keep the contents, and clear() on the copy must leave the original
    // untouched.
    assigned = assigned;
    EXPECT_EQ(Text(assigned), Text(original));
    assigned.clear();
    EXPECT_EQ(assigned.kind(), JsonValue::kNull);
    EXPECT_EQ(Text(original), R"({"list":[1,{"k":"v"}],"n":1})");
}

TEST(JsonValueTest, ReaderTable) {
    ExpectReads({
        {"[]", true, "null"},
        {"[ ]", false, "[null]"},
        {"[1,]", true, "[1]"},
        {"[1, ]", false, "[1,null]"},
        {"{}", true, "null"},
        {"{ }", true, "null"},
        {R"({"a":1,})", true, R"({"a":1})"},
        {R"({"a":1, })", true, R"({"a":1})"},
        {"1e5", true, "1"},
        {"1.5e3", true, "1500.000000"},
        {"2.0", true, "2.000000"},
        {"-", false, "null"},
        {"--1", false, "null"},
        {"007", true, "7"},
        {"[1-2,3]", true, "[1,3]"},
        {R"("\u0041")", true, R"("0041")"},
        {R"("a\/b\"c\\d\n")", true, R"("a/b\"c\\d\n")"},
        {"\"tab\there\"", true, R"("tab\there")"},
        {R"({"a":1} and more)", true, R"({"a":1})"},
        {" \t\r\n[true,false,null]", true, "[true,false,null]"},
        {R"({"b":[1,{"c":null}],"a":"x"})", true, R"({"a":"x","b":[1,{"c":null}]})"},
        {R"({"a":1,"a":2})", true, R"({"a":2})"},
        {R"({"a":[1,2],"a":[3]})", true, R"({"a":[3,2]})"},  // parsed into the member already there
        {"[1,2,", false, "[1,2,null]"},                      // what was read stays
        {"\"open", false, "null"},
        {"\"open\\", false, "null"},
        {"", false, "null"},
        {"True", false, "null"},
        {"nul", false, "null"},
        {"[1 2]", false, "[1]"},
        {R"({"a" 1})", false, "null"},
        {"{a:1}", false, "null"},
        {"[\"x\":1]", false, R"(["x"])"},
        {std::string("[1]\0junk", 8), true, "[1]"},
        {std::string("\"ab\0cd\"", 7), false, "null"},  // the text ends at its NUL
    });
}

// Integers outside the signed 64-bit range, and doubles outside the double
// range, are refused instead of clamped, so no number changes silently.
TEST(JsonValueTest, NumbersOutOfRangeAreRefused) {
    // Exactly the signed 64-bit bounds are accepted; one past either bound fails. A failure inside
    // an array keeps the elements read before it.
    ExpectReads({
        {"9223372036854775807", true, "9223372036854775807"},
        {"-9223372036854775808", true, "-9223372036854775808"},
        {"9223372036854775808", false, "null"},
        {"-9223372036854775809", false, "null"},
        {"18446744073709551616", false, "null"},
        {"1.0e999", false, "null"},
        {"[1,99999999999999999999]", false, "[1,null]"},
    });
}

// A repeated key whose container kind differs makes fromString throw instead of returning false.
TEST(JsonValueTest, RepeatedKeyOfAnotherKindThrows) {
    for (const char* text : {R"({"a":1,"a":[2]})", R"({"a":{"b":1},"a":[1]})", R"({"a":[1],"a":{"b":1}})"}) {
        SCOPED_TRACE(text);
        JsonValue value;
        ExpectMismatch([&] { value.fromString(text); });
    }
    // A scalar simply replaces whatever was there.
    EXPECT_EQ(Text(Parse(R"({"a":[1],"a":"s"})")), R"({"a":"s"})");
}

// With a cap of 256, 256 nested arrays around one number are read and 257 are refused, for objects
// too. Unclosed 100000-deep inputs simply return false.
TEST(JsonValueTest, NestingIsCapped) {
    const int cap = JsonValue::kMaxNesting;
    EXPECT_EQ(cap, 256);
    JsonValue value;
    EXPECT_TRUE(value.fromString(std::string(cap, '[') + "1" + std::string(cap, ']')));
    EXPECT_FALSE(JsonValue().fromString(std::string(cap + 1, '[') + "1" + std::string(cap + 1, ']')));

    std::string objects;
    for (int i = 0; i < cap + 1; ++i) objects += "{\"a\":";
    EXPECT_FALSE(JsonValue().fromString(objects + "1" + std::string(cap + 1, '}')));

    EXPECT_FALSE(JsonValue().fromString(std::string(100000, '[')));
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "{\"a\":[";
    EXPECT_FALSE(JsonValue().fromString(deep));
}

// The count is the document's: the object and the array in it count as
// values too, so together they hold two elements less than the cap. (Each
// document costs a million values' work, so the two at the boundary show it.)
TEST(JsonValueTest, ValueCountIsCapped) {
    const size_t cap = JsonValue::kMaxValues;
    // Builds {"a":[...]} with the given number of ones, commas only between them: object(3) is
    // {"a":[1,1,1]}.
    const auto object = [](size_t elements) {
        std::string text = "{\"a\":[";
        for (size_t i = 0; i < elements; ++i) text += i == 0 ? "1" : ",1";
        return text + "]}";
    };
    JsonValue full;
    EXPECT_TRUE(full.fromString(object(cap - 2)));
    EXPECT_EQ(full["a"].size(), cap - 2);
    EXPECT_FALSE(JsonValue().fromString(object(cap - 1)));
}

// Quotes, backslashes, CR and LF in a string, LLONG_MAX, and an unsigned 7 read back as int must
// all survive one write and read unchanged.
TEST(JsonValueTest, RequestEnvelopeRoundTrips) {
    JsonValue request;
    request["MethodName"] = "UpdateDomainController";
    request["Stub"] = 7u;
    JsonValue& input = request["MethodInput"];
    input["Index"] = 0;
    input["Ip"] = "192.0.2.1";
    input["FriendlyName"] = "dc \"one\"\\main\r\n";
    input["Disabled"] = false;
    input["Counter"] = LLONG_MAX;
    // Indexing the new null member by number makes it an array; -2 checks a negative element.
    input["MonitorMethods"][size_t{0}] = 1;
    input["MonitorMethods"][size_t{1}] = -2;

    const std::string text = Text(request);
    JsonValue read = Parse(text);
    EXPECT_EQ(Text(read), text);
    EXPECT_STREQ(read["MethodName"].asCString(), "UpdateDomainController");
    EXPECT_EQ(read["Stub"].asInt(), 7);
    EXPECT_STREQ(read["MethodInput"]["FriendlyName"].asCString(), "dc \"one\"\\main\r\n");
    EXPECT_FALSE(read["MethodInput"]["Disabled"].asBool());
    EXPECT_EQ(read["MethodInput"]["MonitorMethods"].size(), 2u);
    EXPECT_EQ(read["MethodInput"]["MonitorMethods"][size_t{1}].asInt(), -2);
}

}  // namespace
