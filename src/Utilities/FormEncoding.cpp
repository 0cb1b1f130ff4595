/*
 * Percent-encodes form values byte by byte and joins name=value pairs with "&" into one request
 * body string.
 */
#include "Utilities/FormEncoding.h"

namespace Utilities::FormEncoding {

namespace {

bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string EncodeValue(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (Unreserved(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            // For a byte outside the kept set that is not a blank, the high four bits pick the
            // first digit and the low four the second: "/" (0x2F) becomes "%2F", so "a b/" encodes
            // as "a+b%2F".
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string Build(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += EncodeValue(value);
    }
    return out;
}

}  // namespace Utilities::FormEncoding
