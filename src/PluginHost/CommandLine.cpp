/*
 * Splits a program's arguments into CommandLine's option entries and positional arguments.
 * FromMain checks main's UTF-8 arguments, converts them to UTF-16 and passes them to the
 * constructor. The constructor checks each one as UTF-16, converts it back to UTF-8 and hands it
 * to parse, which sorts it by its leading dashes.
 */
#include "PluginHost/CommandLine.h"

#include <exception>
#include <string>
#include <string_view>

#include "Utilities/Unicode.h"

namespace {

// Our codec replaces ill-formed text with U+FFFD; an argument is refused
// instead, so a mangled option never takes effect.
bool WellFormed(const char16_t* text) {
    // Scans up to the terminating zero, and skips a high surrogate together with the low one that
    // must follow it. At the end of the text, text[1] is the zero, which is below 0xDC00, so a
    // lone high surrogate at the end fails.
    for (; *text; ++text) {
        const char16_t unit = *text;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (text[1] < 0xDC00 || text[1] > 0xDFFF) return false;
            ++text;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Refuses lead bytes 0x80 to 0xC1 and those above 0xF4, truncated or broken sequences, overlong
// forms, code points past 0x10FFFF and surrogates.
bool WellFormed(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length;
        char32_t code;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        // A lead byte with too few bytes after it, such as a lone 0xC3 at the end, is refused.
        if (text.size() - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // For example, ED A0 80 decodes as 0x0D, then 0x360, then 0xD800, which is a surrogate and
        // is refused.
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

CommandLine::CommandLine(std::int32_t count, const char16_t* const* argv) {
    // Without a program name nothing is parsed, and every member stays empty.
    if (count < 1 || argv == nullptr || argv[0] == nullptr) return;
    programName = Utilities::Unicode::Utf16ToUtf8(argv[0]);
    try {
        for (std::int32_t i = 1; i < count; ++i) {
            // Stops at the first null or ill-formed argument, so every argument after it is
            // dropped as well.
            if (argv[i] == nullptr || !WellFormed(argv[i])) break;
            parse(Utilities::Unicode::Utf16ToUtf8(argv[i]));
        }
    } catch (const std::exception&) {
        // Out of memory: keep what was parsed.
    }
}

std::unique_ptr<CommandLine> CommandLine::FromMain(int count, const char* const* argv) {
    std::vector<std::u16string> wide;
    if (count > 0 && argv != nullptr) {
        wide.reserve(count);
        for (int i = 0; i < count && argv[i] != nullptr; ++i) {
            // Argument 0 is not checked, so a program path in any encoding still converts.
            if (i > 0 && !WellFormed(argv[i])) break;
            wide.push_back(Utilities::Unicode::Utf8ToUtf16(argv[i]));
        }
    }
    std::vector<const char16_t*> pointers;
    pointers.reserve(wide.size() + 1);
    // The pointers are taken only once wide has stopped growing, and wide outlives the constructor
    // call.
    for (const std::u16string& text : wide) pointers.push_back(text.c_str());
    pointers.push_back(nullptr);
    return std::make_unique<CommandLine>(static_cast<std::int32_t>(wide.size()), pointers.data());
}

void CommandLine::parse(const std::string& argument) {
    // A bare "--" or "-" is dropped, and later dash arguments are still parsed as options.
    if (argument == "--" || argument == "-") return;
    if (argument.starts_with("--")) {
        // Splits at the first '=', so "--level=a=b" gives the name "--level" and the value "a=b".
        const size_t equals = argument.find('=');
        auto entry = std::make_unique<CommandLineEntry>();
        if (equals == std::string::npos) {
            entry->name = argument;
        } else {
            entry->name = argument.substr(0, equals);
            entry->value = argument.substr(equals + 1);
        }
        options.push_back(std::move(entry));
    } else if (argument.starts_with("-")) {
        auto entry = std::make_unique<CommandLineEntry>();
        // Two characters, not two bytes: a non-ASCII letter stays whole.
        const size_t nameLength = 1 + SequenceLength(static_cast<unsigned char>(argument[1]));
        // For "-vx" the name is "-v" and the value "x"; for "-v" the cut is 2 and the value is
        // empty.
        const size_t cut = nameLength < argument.size() ? nameLength : argument.size();
        entry->name = argument.substr(0, cut);
        entry->value = argument.substr(cut);
        options.push_back(std::move(entry));
    } else {
        arguments.emplace_back(argument);
    }
}

const CommandLineEntry* CommandLine::optionAt(std::size_t index) const {
    return index < options.size() ? options[index].get() : nullptr;
}

Utilities::DualString CommandLine::argument(std::size_t index) const {
    return index < arguments.size() ? arguments[index] : Utilities::DualString();
}

const CommandLineEntry* CommandLine::findOption(const Utilities::DualString& name) const {
    for (const auto& entry : options) {
        if (entry->name == name) return entry.get();
    }
    return nullptr;
}
