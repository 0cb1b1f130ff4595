#pragma once

#include "Utilities/DualString.h"

namespace Utilities::Xml {

// Escapes quotes, apostrophes, "<", ">" and "&" for XML text and attributes.
// An ampersand that already starts one of the known entities is kept, so
// escaping twice changes nothing.
DualString Escape(const DualString& text);

}  // namespace Utilities::Xml
