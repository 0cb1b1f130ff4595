#pragma once

// The client's front end: the entry routine, the accepted options, the usage
// text, the run of one command and the printing of its result.

#include <map>
#include <set>
#include <string>

#include "PluginHost/CommandLine.h"
#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"

namespace TamrixMain {
// Runs one command line; 0 in every case.
int main(int argc, const char* const* argv);
}  // namespace TamrixMain

class TamrixUI {
public:
    using Printer = void (*)(const Utilities::JsonValue& result);

    void init();
    void start(CommandLine& commandLine);
    bool validateOptions(const CommandLine& commandLine);
    static void printUsage();
    bool doCommand(const CommandLine& commandLine, Utilities::DualString& message);
    bool getParameters(const CommandLine& commandLine, Utilities::DualString& server, bool& verbose,
                       int& tries, int& waitretries, Utilities::DualString& apiKey);

    static void printAddUserResult(const Utilities::JsonValue& result);
    static void printRemoveUserResult(const Utilities::JsonValue& result);
    static void printVersionResult(const Utilities::JsonValue& result);
    static void printSyncPingResult(const Utilities::JsonValue& result);

private:
    std::map<Utilities::DualString, Printer> printers_;
    std::set<Utilities::DualString> options_;
};

// A value of a numeric option: a signed 32-bit decimal number at the start of
// the text (leading blanks and a sign allowed, trailing text ignored). False
// when there is no number or it is out of range.
bool ReadOptionNumber(const Utilities::DualString& value, int& number);
