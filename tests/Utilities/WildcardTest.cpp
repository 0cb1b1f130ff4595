#include <gtest/gtest.h>

#include <string>

#include "Utilities/Wildcard.h"

using Utilities::MatchSpec;

namespace {

TEST(WildcardTest, MatchesLikeFileNames) {
    const struct {
        const char16_t* name;
        const char16_t* spec;
        bool expected;
    } cases[] = {
        {u"iusr_web01", u"IUSR_*", true},
        {u"WEB_IUSR", u"IUSR_*", false},
        {u"MCAFEEMVSUSER", u"McAfeeMVSUser", true},
        {u"McAfeeMVSUser1", u"McAfeeMVSUser", false},  // the whole name
        {u"xMcAfeeMVSUser", u"McAfeeMVSUser", false},
        {u"ab", u"a?", true},
        {u"a", u"a?", false},
        {u"abc", u"a?", false},
        {u"", u"?", false},
        {u"", u"*", true},
        {u"", u"", true},
        {u"x", u"", false},
        {u"abcabd", u"*ab?", true},
        {u"aXbXc", u"a*b*c", true},
        {u"aXbXd", u"a*b*c", false},
        {u"a[b]", u"a[b]", true},  // no bracket sets
        {u"ab", u"a[b]", false},
        {u"a\\b", u"a\\b", true},  // no escapes
        {u"a*", u"a\\*", false},
        {u"\u00c4RGER", u"\u00e4rger", true},  // non-ASCII letters fold too
        {u"\u0394ELTA", u"\u03b4elta", true},
        {u"x\U0001F600y", u"x?y", true},        // a surrogate pair is one character
        {u"IWAM_web", u"IUSR_*;IWAM_*", true},  // alternatives, as on the original platform
        {u"iusr_web", u"IUSR_*; IWAM_*", true},
        {u"IWAM_web", u"IUSR_*;  IWAM_*", true},  // blanks before an alternative are skipped
        {u"SM_x", u"IUSR_*;IWAM_*", false},
        {u"", u"abc;", true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << "row " << i);
        EXPECT_EQ(MatchSpec(cases[i].name, cases[i].spec), cases[i].expected);
    }
}

// Patterns come from appliances: a pattern made to backtrack must not take
// exponential time (a recursive matcher would not finish here).
TEST(WildcardTest, PathologicalPatternFinishesAtOnce) {
    const std::u16string name(20000, u'a');
    std::u16string spec;
    for (int i = 0; i < 30; ++i) spec += u"*a";
    EXPECT_FALSE(MatchSpec(name, spec + u"*b"));
    EXPECT_TRUE(MatchSpec(name + u'b', spec + u"*b"));
}

}  // namespace
