#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The body of an application/x-www-form-urlencoded request.
namespace Utilities::FormEncoding {

// Letters, digits and "*-._" stay; a blank becomes "+"; every other byte
// becomes "%" and two upper-case hexadecimal digits.
std::string EncodeValue(std::string_view value);

// name=value pairs joined with "&", in the given order; values are encoded,
// names are taken as they are.
std::string Build(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace Utilities::FormEncoding
