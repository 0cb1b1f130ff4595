#pragma once

#include <string>

#include "Utilities/DualString.h"

// Where an account text "CORP\alice" or "CORP/alice" splits into domain and
// user: its first backslash or slash, or npos when it holds neither.
inline size_t findAccountSeparator(const Utilities::DualString& account) {
    return account.str().find_first_of("\\/");
}
