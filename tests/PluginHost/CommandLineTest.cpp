/*
 * Tests how CommandLine splits UTF-16 or narrow argument lists into a program name, ordered
 * options and positional arguments. Parse builds a null-terminated char16_t array, and Options and
 * Positionals flatten the result into strings so each case compares whole vectors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PluginHost/CommandLine.h"

namespace {

std::unique_ptr<CommandLine> Parse(const std::vector<std::u16string>& args) {
    std::vector<const char16_t*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    // The terminating null mirrors a main-style argv; the count passed leaves it out.
    argv.push_back(nullptr);
    return std::make_unique<CommandLine>(static_cast<std::int32_t>(args.size()), argv.data());
}

// "name=value" per option, in order.
std::vector<std::string> Options(const CommandLine& line) {
    std::vector<std::string> out;
    for (size_t i = 0; i < line.optionCount(); ++i) {
        // Valueless options print with a trailing '=', so '--test' appears as '--test='.
        out.push_back(line.optionAt(i)->name.str() + "=" + line.optionAt(i)->value.str());
    }
    return out;
}

std::vector<std::string> Positionals(const CommandLine& line) {
    std::vector<std::string> out;
    for (const auto& arg : line.arguments) out.push_back(arg.str());
    return out;
}

TEST(CommandLineTest, ClassifiesEachArgument) {
    struct Case {
        std::u16string argument;
        std::vector<std::string> options;
        std::vector<std::string> positionals;
    };
    // Long options split at the first '=' only; one dash takes one letter as name and the rest as
    // value, so '-v=1' has value '=1'; bare '--' and '-' are dropped, and '' or undashed text
    // stays positional.
    const std::vector<Case> cases = {
        {u"--exclude-plugin=Foo.dll", {"--exclude-plugin=Foo.dll"}, {}},
        {u"--test", {"--test="}, {}},
        {u"--a=b=c", {"--a=b=c"}, {}},
        {u"--=x", {"--=x"}, {}},
        {u"-v", {"-v="}, {}},
        {u"-vfoo", {"-v=foo"}, {}},
        {u"-v=1", {"-v==1"}, {}},
        {u"-\u00e9x", {"-\u00e9=x"}, {}},  // a two-byte letter stays whole
        {u"--", {}, {}},
        {u"-", {}, {}},
        {u"file.txt", {}, {"file.txt"}},
        {u"a--b", {}, {"a--b"}},
        {u"", {}, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.argument.begin(), c.argument.end()));
        auto line = Parse({u"prog", c.argument});
        EXPECT_EQ(line->programName, "prog");
        EXPECT_EQ(Options(*line), c.options);
        EXPECT_EQ(Positionals(*line), c.positionals);
    }
}

TEST(CommandLineTest, KeepsOrderRepeatsAndExactLookups) {
    // '--exclude-plugin' followed by 'B.so' shows that an option never takes the next argument as
    // its value.
    auto line = Parse({u"-prog", u"--exclude-plugin=A.so", u"--test2", u"--exclude-plugin", u"B.so",
                       u"--test", u"--exclude-plugin=C.so"});
    EXPECT_EQ(line->programName, "-prog");  // never parsed as an option
    EXPECT_EQ(Options(*line), (std::vector<std::string>{
                                  "--exclude-plugin=A.so",
                                  "--test2=", "--exclude-plugin=", "--test=", "--exclude-plugin=C.so"}));
    EXPECT_EQ(Positionals(*line), (std::vector<std::string>{"B.so"}));
    ASSERT_NE(line->findOption("--exclude-plugin"), nullptr);
    // Lookups return the first of repeated options and match the whole name with case kept:
    // '--test' finds index 3, not '--test2' at index 1.
    EXPECT_EQ(line->findOption("--exclude-plugin")->value, "A.so");
    EXPECT_EQ(line->findOption("--test"), line->optionAt(3));
    EXPECT_EQ(line->findOption("--TEST"), nullptr);
    EXPECT_EQ(line->findOption("--tes"), nullptr);
    EXPECT_EQ(line->optionAt(line->optionCount()), nullptr);
}

TEST(CommandLineTest, ProgramNameAloneOrNothing) {
    auto alone = Parse({u"prog"});
    EXPECT_EQ(alone->optionCount(), 0u);
    EXPECT_TRUE(alone->arguments.empty());
    CommandLine none(0, nullptr);
    EXPECT_TRUE(none.programName.empty());
    EXPECT_EQ(none.optionCount(), 0u);
}

TEST(CommandLineTest, IllFormedArgumentStopsParsingKeepingEarlierOnes) {
    // A lone high surrogate is ill-formed UTF-16: parsing stops there, keeping '--test' and 'one'
    // and dropping everything after.
    const std::u16string loneSurrogate(1, char16_t(0xD800));
    auto wide = Parse({u"prog", u"--test", u"one", loneSurrogate, u"--later", u"two"});
    EXPECT_EQ(Options(*wide), (std::vector<std::string>{"--test="}));
    EXPECT_EQ(Positionals(*wide), (std::vector<std::string>{"one"}));

    // The first value holds a valid two-byte UTF-8 sequence; '\xc3(' is a broken one and ends
    // parsing, so '--later' is lost.
    const char* argv[] = {"prog", "--name=J\xc3\xbcrgen", "x", "--bad=\xc3(", "--later", nullptr};
    auto narrow = CommandLine::FromMain(5, argv);
    EXPECT_EQ(narrow->programName, "prog");
    EXPECT_EQ(Options(*narrow), (std::vector<std::string>{"--name=J\xc3\xbcrgen"}));
    EXPECT_EQ(Positionals(*narrow), (std::vector<std::string>{"x"}));
}

}  // namespace
