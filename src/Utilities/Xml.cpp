/*
 * Escape builds a new string from the input one byte at a time, turning quotes, apostrophes, "<",
 * ">" and "&" into entities. An ampersand that already starts an entry of kKnownEntities is copied
 * through unchanged. Other bytes are copied as they are.
 */
#include "Utilities/Xml.h"

#include <string_view>

namespace Utilities::Xml {

namespace {

// "&#39;" is kept although Escape never writes it, so text escaped with that form passes through
// unchanged.
constexpr std::string_view kKnownEntities[] = {"&amp;", "&quot;", "&apos;", "&lt;", "&gt;", "&#39;"};

size_t KnownEntityLength(std::string_view rest) {
    for (std::string_view entity : kKnownEntities) {
        if (rest.starts_with(entity)) return entity.size();
    }
    return 0;
}

}  // namespace

DualString Escape(const DualString& text) {
    const std::string& in = text.str();
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        switch (in[i]) {
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&': {
                // Example: in "a&lt;b" at i=1 the rest starts with "&lt;", length 4, so four bytes
                // are copied; "&x" gives 0 and becomes "&amp;x".
                const size_t known = KnownEntityLength(std::string_view(in).substr(i));
                if (known) {
                    out.append(in, i, known);
                    // Minus one because the loop's own increment steps past the last copied byte:
                    // i goes from 1 to 4, then to 5, the "b".
                    i += known - 1;
                } else {
                    out += "&amp;";
                }
                break;
            }
            default:
                out += in[i];
        }
    }
    return DualString(std::move(out));
}

}  // namespace Utilities::Xml
