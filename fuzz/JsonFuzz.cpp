// Feeds arbitrary bytes to the JSON reader. Beyond crashes it checks that what
// was read always writes a document that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Utilities/JsonValue.h"

using Utilities::JsonValue;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    JsonValue value;
    try {
        value.fromString(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const Utilities::JsonTypeMismatch&) {
        // A repeated key of another kind; what was read so far stays.
    }
    std::string text;
    if (!value.toString(text)) __builtin_trap();
    JsonValue again;
    if (!again.fromString(text)) __builtin_trap();
    std::string textAgain;
    again.toString(textAgain);
    if (textAgain != text) __builtin_trap();
    return 0;
}
