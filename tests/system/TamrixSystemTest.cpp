// The Tamrix program against the agent under the real host. Tamrix has no
// port option: the connection redirect of tests sends its fixed ports 12348
// and 2260 to the agent's free ones, so an agent on this machine is no bother.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "../Tamrix/TamrixProcess.h"
#include "AgentInstallation.h"
#include "Utilities/ProductInfo.h"

using namespace SystemTest;

namespace {

class TamrixSystemTest : public AgentTest {
protected:
    static constexpr const char* kApiKey = "Tamrix-Key-31";

    TamrixTest::ProgramRun tamrix(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "--server=127.0.0.1");
        ScopedEnv redirect("QUILLMARK_CONNECT_TO", "127.0.0.1:12348:127.0.0.1:" + std::to_string(rpcPort_) +
                                                       ",127.0.0.1:2260:127.0.0.1:" + std::to_string(syncPort_));
        return TamrixTest::RunTamrix(clientRoot_.path(), arguments);
    }
    TempFolder clientRoot_;
};

TEST_F(TamrixSystemTest, CommandsReachTheAgentThroughTheTunnelAndTheSyncPort) {
    writeConfig(std::string("LoggingLevel=\"info\" SharedAPIKey=\"") + kApiKey + "\"");
    const int pid = startAgent();
    const std::string key = std::string("--apikey=") + kApiKey;

    // The first call may come before the servers listen.
    TamrixTest::ProgramRun result;
    TestSupport::WaitForEvent([&] {
        result = tamrix({key, "--tries=3", "--waitretries=100", "version"});
        return result.output != "Failed to connect to server\n";
    });
    Utilities::DualString version;
    Utilities::ProductInfo::GetProductVersion(version);
    EXPECT_EQ(result.output, version.str() + "\n");
    EXPECT_EQ(result.exitCode, 0);

    EXPECT_EQ(tamrix({"--apikey=tamrix-key-31", "version"}).output, "Invalid API key\n");
    EXPECT_EQ(tamrix({"version"}).output, "Invalid API key\n") << "no key is not the empty key's pass";
    CallOnceListening(syncPort_, kUnknownMethod);  // the sync server starts apart
    EXPECT_EQ(tamrix({"syncping"}).output, "ping success!\n");

    const TamrixTest::ProgramRun added = tamrix({key, "adduser", "10.1.2.3", "CORP\\jsmith"});
    EXPECT_EQ(added.output, "Add user successfully!\n");
    EXPECT_NE(ReadFileBytes(host_.installFolder() + "/static.csv").find("10.1.2.3,CORP\\jsmith"),
              std::string::npos);
    EXPECT_EQ(tamrix({key, "removeuser", "10.1.2.3"}).output, "Remove user successfully!\n");

    // A change static.csv did not take is printed as such, also when made
    // again; once the file can be written, the same command saves it.
    ASSERT_EQ(tamrix({key, "adduser", "10.1.2.3", "CORP\\jsmith"}).output, "Add user successfully!\n");
    const std::string staticCsv = host_.installFolder() + "/static.csv";
    std::filesystem::remove(staticCsv);
    std::filesystem::create_directories(staticCsv + "/inside");
    const std::string unsaved =
        "The change is in effect but could not be saved to static.csv (could not read ";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string removeOutput = tamrix({key, "removeuser", "10.1.2.3"}).output;
        EXPECT_EQ(removeOutput.rfind(unsaved, 0), 0u) << removeOutput;
        const std::string addOutput = tamrix({key, "adduser", "10.1.2.4", "CORP\\ann"}).output;
        EXPECT_EQ(addOutput.rfind(unsaved, 0), 0u) << addOutput;
    }
    std::filesystem::remove_all(staticCsv);
    EXPECT_EQ(tamrix({key, "removeuser", "10.1.2.3"}).output, "Remove user successfully!\n");
    EXPECT_EQ(ReadFileBytes(staticCsv), "10.1.2.4,CORP\\ann\r\n");
    EXPECT_EQ(tamrix({key, "adduser", "10.1.2.4", "CORP\\ann"}).output, "Add user successfully!\n");
    EXPECT_EQ(tamrix({key, "--verbose", "version"}).output,
              "Connecting to server...\nExecuting command...\n" + version.str() + "\n");

    EXPECT_TRUE(stop(pid)) << host_.agentLog();
    EXPECT_EQ(tamrix({"syncping"}).output, "Failed to connect to server\n");
    EXPECT_EQ(ReadFileBytes(clientRoot_.path() + "/Quillmark/Veldrake/Tamrix.log").find(kApiKey),
              std::string::npos);
}

// A server whose reply is no JSON and carries CR LF: the one line printed
// shows those bytes as the logs do, and nothing of it lands on a line of its own.
TEST_F(TamrixSystemTest, AHostileReplyCannotAddLinesToThePrintedOne) {
    // The agent is not started: the server takes the management port it would have.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(rpcPort_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const std::string body = "not json\r\nAdd user successfully!\r\n";
    std::thread server([&] {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(TestSupport::GuardFromNow().count())) != 1) return;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        // The whole request, so that closing sends no reset over the reply.
        std::string request;
        char buffer[4096];
        for (int round = 0; round < 100; ++round) {
            const size_t end = request.find("\r\n\r\n");
            const size_t length = request.find("Content-Length: ");
            if (end != std::string::npos && length != std::string::npos &&
                request.size() >= end + 4 + std::stoul(request.substr(length + 16)))
                break;
            pollfd readable{client, POLLIN, 0};
            if (::poll(&readable, 1, 100) != 1) continue;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(client);
    });
    const TamrixTest::ProgramRun result = tamrix({"--apikey=k", "version"});
    server.join();
    ::close(listener);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
    EXPECT_EQ(result.output.rfind("Response data format error.data:", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("not json\\x0d\\x0aAdd user successfully!\\x0d\\x0a\n"), std::string::npos)
        << result.output;
}

}  // namespace
