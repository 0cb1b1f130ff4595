/*
 * Checks the account-name and shared-key validators from a table of inputs, and checks how
 * StripUpnSuffix cuts a name. Each validator call gets a message buffer that already holds text,
 * so every row also shows that the validator replaces the message rather than adding to it. When
 * one input breaks several rules, the expected message joins the reasons in a fixed order. The
 * second test covers several '@' positions and an input that is also the output.
 */
#include <gtest/gtest.h>

#include <string>

#include "Utilities/Validators.h"

using Utilities::DualString;

namespace {

// Each reason ends with a blank, so when a validator reports several reasons they join into one
// line, as in "key 17", which joins kKeyEven and kKeyLength. A row's expected text must match the
// validator byte for byte.
const char kUserEmpty[] = "User Name should not be empty. ";
const char kUserLength[] = "The length of user name should not be more than 104. ";
const char kUserSpecial[] = "User Name should not contian special characters of \"\\/[]:;|=,+*?<> ";
const char kDomainEmpty[] = "Domain Name should not be empty. ";
const char kDomainLength[] = "The length of domain name should not be more than 63. ";
const char kDomainSpecial[] = "Domain Name sould not contian special characters of \\/:*?\"<>| ";
const char kFormat[] = "The format of domain user name should be domain\\username. ";
const char kKeyEmpty[] = "Shared Key should not be empty. ";
const char kKeyEven[] = "The number of digits should be even. ";
const char kKeyLength[] = "The length should be less than 16. ";
const char kKeyDigit[] = "Please enter a digit and use (0~9, a~f, A~F) only. ";

using Validator = bool (*)(const DualString&, DualString&);

// One table row: the validator under test, its input, the expected return value and the exact
// expected message.
struct Case {
    const char* name;
    Validator validate;
    std::string text;
    bool valid;
    // Empty for a valid input, so a passing call must also clear any text the caller left in the
    // buffer.
    std::string message;
};

TEST(ValidatorsTest, TableOfTextsWithTheirMessages) {
    using namespace Utilities;
    // The rows sit on both sides of each limit: a user name of 104 passes and 105 fails, a domain
    // of 63 passes and 64 fails. The "utf8 bytes" row is 103 letters plus two escaped bytes, 105
    // in all, and fails, so length counts bytes. An account splits at its first backslash, so
    // "CORP\\a\\b" fails on the user part's special characters. When both parts fail, the domain's
    // reason comes first. A 17-digit key fails both the evenness and the length rule, in that
    // order.
    const Case cases[] = {
        {"user ok", ValidateUserName, "jo.e", true, ""},
        {"user 104", ValidateUserName, std::string(104, 'u'), true, ""},
        {"user 105", ValidateUserName, std::string(105, 'u'), false, kUserLength},
        {"user utf8 bytes", ValidateUserName, std::string(103, 'u') + "\xC3\xA9", false, kUserLength},
        {"user empty", ValidateUserName, "", false, kUserEmpty},
        {"user comma", ValidateUserName, "jo,e", false, kUserSpecial},
        {"user quote", ValidateUserName, "jo\"e", false, kUserSpecial},
        {"user at sign", ValidateUserName, "joe@corp.example", true, ""},
        {"domain ok", ValidateDomainName, "corp.example", true, ""},
        {"domain 63", ValidateDomainName, std::string(63, 'd'), true, ""},
        {"domain 64", ValidateDomainName, std::string(64, 'd'), false, kDomainLength},
        {"domain empty", ValidateDomainName, "", false, kDomainEmpty},
        {"domain pipe", ValidateDomainName, "co|rp", false, kDomainSpecial},
        {"domain comma", ValidateDomainName, "co,rp", true, ""},  // not on the domain's list
        {"account ok", ValidateDomainUserName, "CORP\\alice", true, ""},
        {"account no backslash", ValidateDomainUserName, "alice", false, kFormat},
        {"account both bad", ValidateDomainUserName, std::string(64, 'd') + "\\al*ce", false,
         std::string(kDomainLength) + kUserSpecial},
        {"account empty parts", ValidateDomainUserName, "\\", false, std::string(kDomainEmpty) + kUserEmpty},
        {"account second backslash", ValidateDomainUserName, "CORP\\a\\b", false, kUserSpecial},
        {"key 16", ValidateSharedKey, "0123456789abcDEF", true, ""},
        {"key 18", ValidateSharedKey, "0123456789abcdef01", false, kKeyLength},
        {"key 17", ValidateSharedKey, "0123456789abcdef0", false, std::string(kKeyEven) + kKeyLength},
        {"key 3", ValidateSharedKey, "012", false, kKeyEven},
        {"key odd with g", ValidateSharedKey, "12345g7", false, std::string(kKeyEven) + kKeyDigit},
        {"key even with g", ValidateSharedKey, "12g4", false, kKeyDigit},
        {"key empty", ValidateSharedKey, "", false, kKeyEmpty},
    };
    for (const auto& c : cases) {
        // Names the row in any failure report, because the loop shares one test body.
        SCOPED_TRACE(c.name);
        // Filled with old text so the row proves the validator overwrites the message, also when
        // it succeeds.
        DualString message = "left over from before";
        EXPECT_EQ(c.validate(c.text, message), c.valid);
        EXPECT_EQ(message.str(), c.message);
    }
}

TEST(ValidatorsTest, StripUpnSuffixKeepsTheUserPart) {
    // The cut is at the first '@': "a@b@c" keeps "a", a leading '@' leaves an empty name, and a
    // name with no '@' stays whole.
    const std::pair<const char*, const char*> cases[] = {
        {"alice@corp.example", "alice"}, {"alice", "alice"}, {"a@b@c", "a"}, {"@corp", ""}, {"", ""}};
    for (const auto& [name, user] : cases) {
        SCOPED_TRACE(name);
        // Stale content must be replaced, not prefixed to the result.
        DualString out = "stale";
        Utilities::StripUpnSuffix(name, out);
        EXPECT_EQ(out.str(), user);
    }
    DualString same = "bob@corp";
    // The input and the output are one object, so the function must read the name before it writes
    // the result.
    Utilities::StripUpnSuffix(same, same);
    EXPECT_EQ(same.str(), "bob");
}

}  // namespace
