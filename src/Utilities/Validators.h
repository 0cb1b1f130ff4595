#pragma once

#include "Utilities/DualString.h"

// Checks of names and keys that a console sends before they are stored. Each
// validator empties `message` first and, for an invalid text, puts the reason
// for the user there. Lengths are UTF-8 byte counts.
namespace Utilities {

bool ValidateDomainUserName(const DualString& text, DualString& message);
bool ValidateUserName(const DualString& text, DualString& message);
bool ValidateDomainName(const DualString& text, DualString& message);
// An appliance's shared key: hexadecimal digits of an 8-byte key.
bool ValidateSharedKey(const DualString& text, DualString& message);

// `out` is `name` up to its first "@": the user part of a principal name.
void StripUpnSuffix(const DualString& name, DualString& out);

}  // namespace Utilities
