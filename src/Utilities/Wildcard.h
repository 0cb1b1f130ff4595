#pragma once

#include <string>

namespace Utilities {

// File-name wildcard match of a name against a pattern, as the
// original platform's shell matches file names: "*" stands for any run of
// characters, "?" for exactly one, and letters match without regard to case
// (non-ASCII letters too); the pattern must cover the whole name. Brackets and
// backslashes have no special meaning.
//
// ";" separates alternative patterns and blanks at the start of each are
// skipped, as on the original platform, so that a pattern list written there
// ("IUSR_*;IWAM_*") keeps its meaning. An empty alternative matches only an
// empty name.
//
// The time is bounded by the name's length times the pattern's, whatever
// the pattern: no backtracking beyond the last "*".
bool MatchSpec(const std::u16string& name, const std::u16string& spec);

}  // namespace Utilities
