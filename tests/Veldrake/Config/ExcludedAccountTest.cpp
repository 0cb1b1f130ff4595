/*
 * Checks IsExcludedAccount, one name at a time, against a config holding the default patterns plus
 * one service-name pattern.
 */
#include <gtest/gtest.h>

#include "../ConfigFixture.h"

namespace {

using ExcludedAccountTest = ConfigTest;

TEST_F(ExcludedAccountTest, ComputerSystemAnonymousAndPatternAccounts) {
    VeldrakeConfig config;
    // A config.xml without a list of its own gets the default patterns.
    ASSERT_TRUE(config.loadFromString("<Quillmark><Veldrake/></Quillmark>"));
    // Service patterns exclude too: "SVC-backup" matches "svc-*" regardless of case.
    config.ServiceUserNames = {"svc-*"};
    struct Case {
        const char* name;
        bool excluded;
    };
    // A trailing $ excludes, even alone. "system" matches only as a whole, case-blind name, so
    // "SYSTEMS" and "DOMAIN\\SYSTEM" are kept.
    const Case cases[] = {
        {"WKS01$", true},     {"$WKS", false},           {"$", true},         {"", false},
        {"system", true},     {"SYSTEM", true},          {"SYSTEMS", false},  {"Anonymous Logon", true},
        {"ANONYMOUS", false}, {"iusr_x", true},          {"WEB_IUSR", false}, {"SVC-backup", true},
        {"alice", false},     {"DOMAIN\\SYSTEM", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsExcludedAccount(config, c.name), c.excluded);
    }
}

}  // namespace
