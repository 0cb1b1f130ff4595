#include "Utilities/Validators.h"

#include <string_view>

namespace Utilities {

namespace {

// A 16-digit key passes the length test; 18 digits fail it.
constexpr size_t kMaxSharedKeyDigits = 16;

// User and domain names share their checks: not empty, a byte limit, and a
// set of characters that may not appear.
struct NameRule {
    size_t maxLength;
    // Any one of these characters anywhere in the name rejects it.
    std::string_view forbidden;
    const char* emptyMessage;
    const char* lengthMessage;
    const char* forbiddenMessage;
};

constexpr NameRule kUserNameRule = {
    104,
    "\"\\/[]:;|=,+*?<>",
    "User Name should not be empty. ",
    "The length of user name should not be more than 104. ",
    "User Name should not contian special characters of \"\\/[]:;|=,+*?<> ",
};

constexpr NameRule kDomainNameRule = {
    63,
    "\\/:*?\"<>|",
    "Domain Name should not be empty. ",
    "The length of domain name should not be more than 63. ",
    "Domain Name sould not contian special characters of \\/:*?\"<>| ",
};

// Runs the tests in order and keeps only the first failure's message. An empty name never reaches
// the length test, and a name that is both too long and holds a forbidden character reports only
// the length. Returns true exactly when no message was set.
bool CheckName(const DualString& text, const NameRule& rule, DualString& message) {
    message = "";
    const std::string& name = text.str();
    if (name.empty()) {
        message = rule.emptyMessage;
    } else if (name.size() > rule.maxLength) {
        message = rule.lengthMessage;
    } else if (name.find_first_of(rule.forbidden) != std::string::npos) {
        message = rule.forbiddenMessage;
    }
    return message.empty();
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool ValidateUserName(const DualString& text, DualString& message) {
    return CheckName(text, kUserNameRule, message);
}

bool ValidateDomainName(const DualString& text, DualString& message) {
    return CheckName(text, kDomainNameRule, message);
}

bool ValidateDomainUserName(const DualString& text, DualString& message) {
    message = "";
    const std::string& account = text.str();
    const size_t separator = account.find('\\');
    if (separator == std::string::npos) {
        message = "The format of domain user name should be domain\\username. ";
        return false;
    }
    DualString part;
    if (!ValidateDomainName(account.substr(0, separator), part)) message += part;
    if (!ValidateUserName(account.substr(separator + 1), part)) message += part;
    return message.empty();
}

// Failures of evenness and length add up, while the first non-hex character appends its message
// once and returns. For example, 18 digits ending in g collect the length and the digit messages,
// and "abc" collects only the evenness one.
bool ValidateSharedKey(const DualString& text, DualString& message) {
    message = "";
    const std::string& key = text.str();
    if (key.empty()) {
        message = "Shared Key should not be empty. ";
        return false;
    }
    bool valid = true;
    if (key.size() % 2 != 0) {
        message = "The number of digits should be even. ";
        valid = false;
    }
    if (key.size() > kMaxSharedKeyDigits) {
        message += "The length should be less than 16. ";
        valid = false;
    }
    for (char c : key) {
        if (!IsHexDigit(c)) {
            message += "Please enter a digit and use (0~9, a~f, A~F) only. ";
            return false;
        }
    }
    return valid;
}

// Without an '@', find gives npos and the whole name is copied. "name@realm" gives "name", and
// "@realm" gives an empty string.
void StripUpnSuffix(const DualString& name, DualString& out) {
    const std::string& text = name.str();
    out = text.substr(0, text.find('@'));
}

}  // namespace Utilities
