/*
 * Front end of the client. main sets the log level and the current session's thread limits from
 * the options, starts the session's I/O thread, runs one TamrixUI, then stops the thread.
 * TamrixUI::init must run before start because it registers the commands and fills the printer map
 * and the accepted option set that start and doCommand look up. doCommand reads the options,
 * builds the command from the registry, validates and executes it, then blocks on the session's
 * response event before passing the result to the printer keyed by the command's name. Every
 * output line goes through Print.
 */
#include "Tamrix/TamrixUI.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "Tamrix/Tamrix.h"
#include "Utilities/Log.h"

using Utilities::DualString;
using Utilities::JsonValue;

namespace {

// This one line is printed for a refused option, an unknown command, a bad argument count, or a
// failed execute that leaves no message of its own.
constexpr const char* kInvalidCommand = "Invalid command, -h for help.";

// The options whose values are numbers.
constexpr const char* kNumericOptions[] = {"--timeout", "--tries", "--waitretries", "--waitblock"};

// Scripts read the one line printed: a server's text, written as the logs
// write it, can neither end that line nor add one.
void Print(const std::string& text) {
    // std::endl flushes, so the line reaches a pipe before the process exits.
    std::cout << Utilities::LogSafeText(text) << std::endl;
}

// registerCommand keeps the first factory for a name, so a second call to this changes nothing.
void RegisterCommands() {
    registerCommand("adduser", &AddUserAPI::create);
    registerCommand("removeuser", &RemoveUserAPI::create);
    registerCommand("version", &GetSSOVersionAPI::create);
    registerCommand("syncping", &GetSSOSyncPingAPI::create);
}

// The option's number, or `fallback` when absent or unreadable (the option
// check has refused an unreadable one by then).
int OptionNumber(const CommandLine& commandLine, const char* name, int fallback) {
    const CommandLineEntry* option = commandLine.findOption(name);
    int number = fallback;
    // A present option with an unreadable value, such as --timeout=abc, yields the fallback here.
    if (option != nullptr && !ReadOptionNumber(option->value, number)) number = fallback;
    return number;
}

// The add, remove and version printers: the agent's Message on failure.
bool PrintFailure(const JsonValue& result) {
    JsonValue copy = result;
    const bool ok = copy["Result"].asBool();
    const std::string message = copy["Message"].asCString();
    // The agent's Message is printed only when Result is false, and the return is true on failure,
    // so callers print their success line only when this returns false.
    if (!ok) Print(message);
    return !ok;
}

}  // namespace

bool ReadOptionNumber(const DualString& value, int& number) {
    const std::string& text = value.str();
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    // digits steps over an optional sign so that the check below demands a digit right after it;
    // strtoll alone would quietly return 0 for text with no number. For example, " -7x" gives at=1
    // and digits=2, '7' passes, and the parse yields -7.
    std::size_t digits = at;
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
    if (digits >= text.size() || !std::isdigit(static_cast<unsigned char>(text[digits]))) return false;
    errno = 0;
    // Parsing starts at `at` so that the sign is included, and any text after the digits is
    // ignored.
    const long long parsed = std::strtoll(text.c_str() + at, nullptr, 10);
    // errno is cleared first because strtoll sets it only on overflow; a value such as 3000000000
    // fits in long long but is above INT_MAX for a 32-bit int, so it is refused.
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
    number = static_cast<int>(parsed);
    return true;
}

// ---------------------------------------------------------------------------
// TamrixMain

int TamrixMain::main(int argc, const char* const* argv) {
    // Any exception that escapes, including one from log or command-line setup, is swallowed so
    // that the process still returns 0.
    try {
        // The log level is set before the log is opened and is raised to 8 only when --debug is
        // present.
        Utilities::gLogLevel = 7;
        TamrixLog::instance().open();
        TLOG_INFO("[TamrixMain::main] Tamrix start");
        std::unique_ptr<CommandLine> commandLine = CommandLine::FromMain(argc, argv);
        if (commandLine->findOption("--debug") != nullptr) Utilities::gLogLevel = 8;

        TamrixSession& session = CurrentSession();
        const int timeout = OptionNumber(*commandLine, "--timeout", 5);
        // A timeout of 0 leaves the thread's own default in place.
        if (timeout != 0) session.thread.timeout = timeout;
        TLOG_DEBUG("[TamrixMain::main] set timeout:%d", timeout);
        const int waitblock = OptionNumber(*commandLine, "--waitblock", 5);
        // A waitblock below 1 is ignored, keeping the thread's idle wait, but it is logged either
        // way.
        if (waitblock >= 1) session.thread.idleWait = waitblock;
        TLOG_DEBUG("[TamrixMain::main] set waitblock:%d", waitblock);

        // The thread starts only after timeout and idleWait are set.
        const int polls = session.start();
        TLOG_DEBUG("[TamrixMain::main] RPCIOThread has started, thread state(%d), elapsed(%dms)",
                   int(session.thread.getState()), polls);
        // The inner catch stops a failing command from skipping session.stop, so the I/O thread is
        // still stopped and joined.
        try {
            TamrixUI ui;
            ui.init();
            ui.start(*commandLine);
        } catch (const std::exception& e) {
            TLOG_ERROR("[TamrixMain::main] exception(%s)", e.what());
        }
        session.stop();
        TLOG_DEBUG("[TamrixMain::main] RPCIOThread end, thread state(%d)", int(session.thread.getState()));
        TLOG_INFO("[TamrixMain::main] Tamrix end");
    } catch (...) {
        // One line at most and exit code 0, whatever happened.
    }
    return 0;
}

// ---------------------------------------------------------------------------
// TamrixUI

void TamrixUI::init() {
    RegisterCommands();
    // The keys must equal the names getName returns, since doCommand looks printers up with at().
    printers_ = {{"adduser", &TamrixUI::printAddUserResult},
                 {"removeuser", &TamrixUI::printRemoveUserResult},
                 {"version", &TamrixUI::printVersionResult},
                 {"syncping", &TamrixUI::printSyncPingResult}};
    // An option outside this set makes validateOptions refuse the whole command line.
    options_ = {"--server",      "--apikey",    "--verbose", "--timeout", "--tries",
                "--waitretries", "--waitblock", "--debug",   "-h",        "--help"};
}

void TamrixUI::start(CommandLine& commandLine) {
    // Options are checked before help, so -h together with a bad option prints the invalid-command
    // line instead of the usage.
    if (!validateOptions(commandLine)) {
        Print(kInvalidCommand);
        return;
    }
    if (commandLine.findOption("-h") != nullptr || commandLine.findOption("--help") != nullptr) {
        TLOG_DEBUG("[TamrixUI::start] do help command");
        printUsage();
        // Help runs no command, so the thread is told to stop and woken so that it sees the flag
        // without finishing its current wait.
        CurrentSession().thread.stopFlag = true;
        CurrentSession().thread.wake();
        return;
    }
    DualString message;
    // On success the printer has already written the output, so only a failure prints its message
    // here.
    if (!doCommand(commandLine, message)) Print(message.str());
}

bool TamrixUI::validateOptions(const CommandLine& commandLine) {
    // The check stops at the first unknown option or unreadable numeric value.
    for (std::size_t i = 0; i < commandLine.optionCount(); ++i) {
        const CommandLineEntry* option = commandLine.optionAt(i);
        if (options_.count(option->name) == 0) {
            TLOG_ERROR("[TamrixUI::validateOptions] invalid option(%s)", option->name.c_str());
            return false;
        }
        // A number that cannot be read would silently become another one.
        for (const char* numeric : kNumericOptions) {
            int number = 0;
            // For example, --tries=abc or --timeout=99999999999 is refused here, where
            // OptionNumber would later fall back to a default.
            if (option->name == numeric && !ReadOptionNumber(option->value, number)) {
                TLOG_ERROR("[TamrixUI::validateOptions] invalid value of option(%s)", option->name.c_str());
                return false;
            }
        }
    }
    return true;
}

void TamrixUI::printUsage() {
    static const char* const kLines[] = {
        "Usage: Tamrix [<OPTION>]... <Command> [<ARG>]...",
        "",
        "OPTIONS:",
        "    --server=SERVER_IP         Specify the IP address of the Veldrake service, local IP for "
        "default.",
        "    --apikey=APIKEY            Specify the unicode shared key for Tamrix to negotiate with the "
        "Veldrake.",
        "    --verbose                  Display details about result.",
        "    --timeout=SECONDS          Specify timeout in seconds for command execution, 5 seconds for "
        "default.",
        "    --tries=NUMBER             set number of retries to NUMBER when connection is refused, 3 times "
        "on "
        "Linux and once on Windows for default.",
        "    --waitretries=MILLISECOND  Wait MILLISECOND between retries of connection, 10ms for default.",
        "    -h, --help                 Display this help text and exit.",
        "",
        "COMMANDS:",
        "    adduser <IP> <username>    Add <username> and <IP> to Veldrake as a static user using the "
        "<APIkey> to "
        "negotiate with the Veldrake.",
        "    removeuser <IP>            Remove the user who logged on <IP>.",
        "    version                    Display Veldrake version information.",
    };
    for (const char* line : kLines) Print(line);
}

bool TamrixUI::getParameters(const CommandLine& commandLine, DualString& server, bool& verbose, int& tries,
                             int& waitretries, DualString& apiKey) {
    // server and apiKey keep the caller's empty values when their options are absent.
    if (const CommandLineEntry* option = commandLine.findOption("--server")) {
        server = option->value;
        TLOG_DEBUG("[TamrixUI::getParameters] server ip(%s)", server.c_str());
    }
    if (const CommandLineEntry* option = commandLine.findOption("--apikey")) {
        apiKey = option->value;
        TLOG_DEBUG("[TamrixUI::getParameters] api key supplied");
    }
    if (commandLine.findOption("--verbose") != nullptr) {
        verbose = true;
        TLOG_DEBUG("[TamrixUI::getParameters] verbose true");
    }
    // tries is reset to 1 whatever the caller passed; only --tries changes it, and 0 is accepted.
    tries = 1;
    if (commandLine.findOption("--tries") != nullptr) {
        tries = OptionNumber(commandLine, "--tries", 1);
        if (tries < 0) {
            TLOG_ERROR("[TamrixUI::getParameters] invalid retries(%d)", tries);
            return false;
        }
        TLOG_DEBUG("[TamrixUI::getParameters] retries(%d)", tries);
    }
    // Without --waitretries the caller's value, 10 from doCommand, stays.
    if (commandLine.findOption("--waitretries") == nullptr) return true;
    waitretries = OptionNumber(commandLine, "--waitretries", waitretries);
    // A negative value, such as --waitretries=-5, makes the whole command invalid.
    if (waitretries < 0) {
        TLOG_ERROR("[TamrixUI::getParameters] invalid waitretries(%d)", waitretries);
        return false;
    }
    TLOG_DEBUG("[TamrixUI::getParameters] waitretries(%d)", waitretries);
    return true;
}

bool TamrixUI::doCommand(const CommandLine& commandLine, DualString& message) {
    DualString server, apiKey;
    bool verbose = false;
    // These defaults are one try and 10 ms between retries; the options can replace them.
    int tries = 1;
    int waitretries = 10;
    if (!getParameters(commandLine, server, verbose, tries, waitretries, apiKey)) {
        message = kInvalidCommand;
        return false;
    }
    // arguments holds the command name first and its arguments after it, so a count of 0 means
    // there is no command.
    const std::size_t count = commandLine.arguments.size();
    if (count == 0) {
        TLOG_ERROR("[TamrixUI::doCommand] arg count is zero, no command");
        message = kInvalidCommand;
        return false;
    }
    // An unknown name gives a null factory and so a null command, and both are reported as
    // invalid.
    const TamrixFactory factory = findCommand(commandLine.argument(0));
    std::unique_ptr<Tamrix> command(factory != nullptr ? factory(server, verbose, tries, waitretries, apiKey)
                                                       : nullptr);
    if (command == nullptr) {
        TLOG_ERROR("[TamrixUI::doCommand] command name is invalid");
        message = kInvalidCommand;
        return false;
    }
    TLOG_DEBUG("[TamrixUI::doCommand] command name is %s", command->getName().c_str());

    JsonValue args;
    args.makeArray();
    for (std::size_t i = 1; i < count; ++i) args[i - 1] = commandLine.argument(i).str();

    TLOG_DEBUG("[TamrixUI::doCommand] validate arguments");
    if (!command->validateArg(args, static_cast<unsigned>(count - 1))) {
        message = kInvalidCommand;
        return false;
    }
    TLOG_DEBUG("[TamrixUI::doCommand] execute command");
    if (!command->execute(args, message)) {
        // A failed execute may leave message empty, and the generic line is used then.
        if (message.empty()) message = kInvalidCommand;
        return false;
    }
    // This blocks until the I/O thread signals the response event; getResult is read only after
    // that.
    CurrentSession().responseEvent.wait();
    TLOG_DEBUG("[TamrixUI::doCommand] output result");
    try {
        const JsonValue result = command->getResult();
        // at() throws std::out_of_range for a command with no printer, and only main's
        // std::exception handler catches that.
        printers_.at(command->getName())(result);
    } catch (const Utilities::JsonTypeMismatch&) {
        // If reading the answer hits a type mismatch, the raw bytes are printed instead, through
        // Print so they cannot add lines, and the run still counts as done.
        Print("Response data format error.data:" + command->responseData());
    }
    return true;
}

void TamrixUI::printAddUserResult(const JsonValue& result) {
    if (!PrintFailure(result)) Print("Add user successfully!");
}

void TamrixUI::printRemoveUserResult(const JsonValue& result) {
    if (!PrintFailure(result)) Print("Remove user successfully!");
}

void TamrixUI::printVersionResult(const JsonValue& result) {
    if (PrintFailure(result)) return;
    JsonValue copy = result;
    // On success the version text sits under MethodOutput.Version.
    Print(copy["MethodOutput"]["Version"].asCString());
}

void TamrixUI::printSyncPingResult(const JsonValue& result) {
    // A failed ping says why, as the other commands do.
    if (!PrintFailure(result)) Print("ping success!");
}
