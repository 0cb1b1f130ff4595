// The built Tamrix program without an agent: usage, refused command lines and
// a failed connect.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../Utilities/LoopbackSockets.h"
#include "../Utilities/TempFolder.h"
#include "TamrixProcess.h"

using namespace TamrixTest;

namespace {

// Compared with the whole standard output, so any change to the program's help text must be made
// here too.
const char* const kUsage =
    "Usage: Tamrix [<OPTION>]... <Command> [<ARG>]...\n"
    "\n"
    "OPTIONS:\n"
    "    --server=SERVER_IP         Specify the IP address of the Veldrake service, local IP for default.\n"
    "    --apikey=APIKEY            Specify the unicode shared key for Tamrix to negotiate with the "
    "Veldrake.\n"
    "    --verbose                  Display details about result.\n"
    "    --timeout=SECONDS          Specify timeout in seconds for command execution, 5 seconds for "
    "default.\n"
    "    --tries=NUMBER             set number of retries to NUMBER when connection is refused, 3 times on "
    "Linux "
    "and once on Windows for default.\n"
    "    --waitretries=MILLISECOND  Wait MILLISECOND between retries of connection, 10ms for default.\n"
    "    -h, --help                 Display this help text and exit.\n"
    "\n"
    "COMMANDS:\n"
    "    adduser <IP> <username>    Add <username> and <IP> to Veldrake as a static user using the <APIkey> "
    "to "
    "negotiate with the Veldrake.\n"
    "    removeuser <IP>            Remove the user who logged on <IP>.\n"
    "    version                    Display Veldrake version information.\n";

// Each test gets a fresh temporary folder as its data root, so the log it reads holds only that
// test's runs.
class TamrixProgramTest : public testing::Test {
protected:
    ProgramRun run(const std::vector<std::string>& arguments) { return RunTamrix(root_.path(), arguments); }
    TempFolder root_;
};

TEST_F(TamrixProgramTest, HelpPrintsTheUsageAndRunsNoCommand) {
    // Help wins wherever it appears: with a value attached, fused with other letters, ahead of a
    // complete command, or after another option. Each case must print only the usage, exit 0 and
    // log no error.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"-h"},
                                               {"--help=x"},
                                               {"-hx"},
                                               {"-h", "adduser", "10.0.0.5", "CORP\\jsmith"},
                                               {"--debug", "--help"}}) {
        SCOPED_TRACE(arguments[0]);
        const ProgramRun result = run(arguments);
        EXPECT_EQ(result.output, kUsage);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.log.find("TAG_ERROR"), std::string::npos) << result.log;
    }
}

TEST_F(TamrixProgramTest, RefusedCommandLinesSayInvalidCommandAndLogWhy) {
    struct Case {
        std::vector<std::string> arguments;
        std::string record;  // the start of the error record
    };
    // Every refusal prints the same line and exits 0, so the log record is the only place that
    // tells the causes apart. The "--Server" and "--waitblock=" cases show that a bad option is
    // refused even when -h follows it.
    const std::vector<Case> cases = {
        {{}, "[TamrixUI::doCommand] arg count is zero, no command"},
        {{"--verbose"}, "[TamrixUI::doCommand] arg count is zero, no command"},
        {{"--Server=127.0.0.1", "-h"}, "[TamrixUI::validateOptions] invalid option(--Server)"},
        {{"--port=1", "version"}, "[TamrixUI::validateOptions] invalid option(--port)"},
        {{"AddUser", "10.0.0.5", "CORP\\jsmith"}, "[TamrixUI::doCommand] command name is invalid"},
        {{"--tries=-1", "version"}, "[TamrixUI::getParameters] invalid retries(-1)"},
        {{"--waitretries=-5", "version"}, "[TamrixUI::getParameters] invalid waitretries(-5)"},
        {{"--timeout=abc", "version"}, "[TamrixUI::validateOptions] invalid value of option(--timeout)"},
        {{"--tries=99999999999", "version"}, "[TamrixUI::validateOptions] invalid value of option(--tries)"},
        {{"--waitblock=", "-h"}, "[TamrixUI::validateOptions] invalid value of option(--waitblock)"},
        {{"adduser", "10.0.0.5"}, "[AddUserAPI::validateArg] invalid argument count(1)"},
        {{"adduser", "10.0.0.300", "CORP\\jsmith"}, "[AddUserAPI::validateArg] invalid ip(10.0.0.300)"},
        {{"--apikey=TopSecret9", "--debug", "adduser", "10.0.0.5", "jsmith"},
         "[AddUserAPI::validateArg] invalid username(jsmith), errMsg(The format of domain user name should "
         "be "
         "domain\\username. "},
        {{"removeuser"}, "[RemoveUserAPI::validateArg] invalid argument Count(0)"},
        {{"removeuser", "1.2.3.4", "5.6.7.8"}, "[RemoveUserAPI::validateArg] invalid argument Count(2)"},
        {{"syncping", "x"}, "[GetSSOSyncPintAPI::validateArg] invalid argument Count(1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        const ProgramRun result = run(c.arguments);
        EXPECT_EQ(result.output, "Invalid command, -h for help.\n");
        EXPECT_EQ(result.exitCode, 0);
        const std::vector<std::string> lines = LogLines(result.log);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            // A starts-with test on the record after its time stamp, so the record may carry more
            // text after the expected start.
            return line.rfind("TAG_ERROR " + c.record, 0) == 0;
        })) << result.log;
        // The key from the adduser case must not appear anywhere in the log of any case.
        EXPECT_EQ(result.log.find("TopSecret9"), std::string::npos) << "the API key is never logged";
    }
}

// Every try is refused at once, long before a budget only a hang runs out.
TEST_F(TamrixProgramTest, NothingListeningFailsAfterEveryTryWithoutWaitingItsBudget) {
    // A free port stands for the fixed one, which an agent on this machine may hold.
    ScopedEnv redirect("QUILLMARK_CONNECT_TO",
                       "127.0.0.9:12348:127.0.0.9:" + std::to_string(TestSupport::FreePort()));
    const ProgramRun result = run({"--server=127.0.0.9", "--tries=3", "--timeout=3600", "--debug", "version"});
    EXPECT_EQ(result.output, "Failed to connect to server\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.log.find("TAG_ERROR [Tamrix::init] failed to connect to server(127.0.0.9), port(12348), tries(3)"),
              std::string::npos)
        << result.log;
    std::vector<std::string> attempts;
    long first = -1, last = -1;
    size_t start = 0;
    for (size_t end; (end = result.log.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = result.log.substr(start, end - start);
        if (line.find("[Tamrix::init] Try to connect to server (") != std::string::npos) {
            // Keeps the text from the first parenthesis, for example "(1/3)". The space before "("
            // in the search leaves out the "failed(" records.
            attempts.push_back(line.substr(line.find('(')));
            if (first < 0) first = LogTime(line);
        }
        if (line.find("[Tamrix::init] Try to connect to server failed(3/3)") != std::string::npos)
            last = LogTime(line);
    }
    EXPECT_EQ(attempts, (std::vector<std::string>{"(1/3)", "(2/3)", "(3/3)"})) << result.log;
    ASSERT_GE(first, 0);
    ASSERT_GE(last, first) << result.log;
    // LogTime gives milliseconds of the day, so this checks that all three tries ended well inside
    // the one-hour budget.
    EXPECT_LT(last - first, 3600 * 1000) << result.log;
}

}  // namespace
