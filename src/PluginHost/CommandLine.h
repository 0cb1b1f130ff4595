#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Utilities/DualString.h"

// One option: its name with the leading dashes and the value attached to it
// in the same argument (empty when none).
struct CommandLineEntry {
    Utilities::DualString name;
    Utilities::DualString value;
};

// A program's arguments split into options and positional arguments. Options
// are not declared: any dash argument becomes an entry and callers give them
// meaning by looking them up.
class CommandLine {
public:
    // Argument 0 first. An argument that cannot be converted ends parsing
    // silently; what was taken before it stays.
    CommandLine(std::int32_t count, const char16_t* const* arguments);
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // From main's UTF-8 arguments; parsing stops at the first argument that
    // is not valid UTF-8.
    static std::unique_ptr<CommandLine> FromMain(int count, const char* const* arguments);

    std::size_t optionCount() const { return options.size(); }
    // Null past the end.
    const CommandLineEntry* optionAt(std::size_t index) const;
    // The first entry whose name is exactly that (case counts), or null.
    const CommandLineEntry* findOption(const Utilities::DualString& name) const;
    // The positional argument at that index (0 is the first after the
    // program); empty past the end.
    Utilities::DualString argument(std::size_t index) const;

    Utilities::DualString programName;
    std::vector<Utilities::DualString> arguments;
    std::vector<std::unique_ptr<CommandLineEntry>> options;

private:
    void parse(const std::string& argument);
};
