#pragma once

// The agent in a temporary installation under the real host, on free
// loopback ports, and the RPC frames a console sends it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "../Utilities/LoopbackSockets.h"
#include "../support/HangGuard.h"
#include "Installation.h"
#include "Utilities/Cipher.h"

namespace SystemTest {

using TestSupport::FreePort;

// One RPC exchange over a fresh connection: the whole response frame, or
// empty when the connection was refused or closed, or no reply came before
// the guard ran out (a call that waits its turn behind others may be given
// more).
inline std::string RpcExchange(std::uint16_t port, const std::string& body,
                               const std::string& type = "application/json",
                               std::chrono::milliseconds guard = TestSupport::kHangGuard) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string frame =
            "HTTP/1.1 200 OK\r\nServer: RPC\r\nContent-Type: " + type + "\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        const auto deadline = TestSupport::GuardDeadline(guard);
        while (std::chrono::steady_clock::now() < deadline) {
            const size_t end = response.find("\r\n\r\n");
            const size_t field = response.find("Content-Length: ");
            if (end != std::string::npos && field != std::string::npos &&
                response.size() >= end + 4 + std::stoul(response.substr(field + 16)))
                break;
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            response.append(buffer, static_cast<size_t>(count));
        }
    }
    ::close(fd);
    return response;
}

// The reply of the server on the port to the call, made once the server
// listens (a refused connection is tried again).
inline std::string CallOnceListening(std::uint16_t port, const std::string& body) {
    std::string response;
    TestSupport::WaitForEvent([&] { return !(response = RpcExchange(port, body)).empty(); });
    return response;
}

inline constexpr const char* kUnknownMethod = R"({"Stub":1,"MethodName":"NoSuchMethod","MethodInput":{}})";

// config.xml of an agent on loopback with these ports.
inline void WriteAgentConfig(const Installation& host, std::uint16_t udpPort, std::uint16_t rpcPort,
                             std::uint16_t syncPort, const std::string& attributes, const std::string& lists) {
    WriteFileBytes(host.installFolder() + "/config.xml",
                   "<Quillmark><Veldrake BindIp=\"127.0.0.1\" Port=\"" + std::to_string(udpPort) +
                       "\" RpcIp=\"127.0.0.1\" RpcPort=\"" + std::to_string(rpcPort) + "\" SyncPort=\"" +
                       std::to_string(syncPort) + "\" InstallationInfoSent=\"1\" " + attributes + ">" + lists +
                       "</Veldrake></Quillmark>");
}

// A secret as the agent stores it in config.xml: enciphered with the key of
// the installation, which is made now when it does not exist yet.
inline std::string StoredSecret(const Installation& host, const std::string& plain) {
    ScopedEnv appData("QUILLMARK_APPDATA", fs::path(host.dataFolder()).parent_path());
    Utilities::DualString stored;
    EXPECT_TRUE(Utilities::Cipher::Encrypt(plain.c_str(), stored));
    return stored.str();
}

// Whether a reply frame reads Result true, Message "success".
inline bool Succeeded(const std::string& reply) {
    return reply.find(R"("Message":"success")") != std::string::npos &&
           reply.find(R"("Result":true)") != std::string::npos;
}

// config.xml and every file of the data root (logs, Rpc.log) that holds the
// text.
inline std::vector<std::string> FilesHolding(const Installation& host, const std::string& text) {
    std::vector<std::string> found;
    const std::string config = host.installFolder() + "/config.xml";
    if (ReadFileBytes(config).find(text) != std::string::npos) found.push_back(config);
    for (const auto& entry : fs::recursive_directory_iterator(host.dataFolder())) {
        if (entry.is_regular_file() && ReadFileBytes(entry.path()).find(text) != std::string::npos)
            found.push_back(entry.path());
    }
    return found;
}

// An installation with the agent, on free loopback ports.
class AgentTest : public testing::Test {
protected:
    AgentTest()
        : udpPort_(FreePort(SOCK_DGRAM)), rpcPort_(FreePort(SOCK_STREAM)), syncPort_(FreePort(SOCK_STREAM)) {
        host_.addAgent();
    }

    // At the default level (warning) the start's info records would not show.
    void writeConfig(const std::string& attributes = "LoggingLevel=\"info\"", const std::string& lists = "") {
        WriteAgentConfig(host_, udpPort_, rpcPort_, syncPort_, attributes, lists);
    }
    std::string configPath() const { return host_.installFolder() + "/config.xml"; }
    std::string usersPath() const { return host_.installFolder() + "/users.xml"; }

    // Starts the host and waits for the agent's start to finish.
    int startAgent() {
        // After a stop the log already holds an earlier start's line: this
        // start is done only once one more has come.
        const std::string log = host_.agentLog();
        int earlier = 0;
        for (size_t at = log.find("Veldrake starts"); at != std::string::npos; at = log.find("Veldrake starts", at + 1))
            ++earlier;
        const int pid = host_.start({"--test"});
        EXPECT_TRUE(host_.waitForAgentLog("Veldrake starts", earlier + 1)) << host_.log() << host_.agentLog();
        return pid;
    }
    // Stops the host as the service stop would; true when it ended cleanly
    // (a sanitizer report would end it otherwise).
    bool stop(int pid) {
        kill(pid, SIGTERM);
        const int status = host_.wait(pid);
        return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Asks the management server, once it listens, for a method it lacks.
    std::string callUnknownMethod() { return CallOnceListening(rpcPort_, kUnknownMethod); }

    // Waits for the server to listen, then makes one call.
    std::string call(const std::string& method, const std::string& input, int stub = 7) {
        callUnknownMethod();
        return RpcExchange(rpcPort_, "{\"Stub\":" + std::to_string(stub) + ",\"MethodName\":\"" + method +
                                         "\",\"MethodInput\":" + input + "}");
    }

    Installation host_;
    std::uint16_t udpPort_;
    std::uint16_t rpcPort_;
    std::uint16_t syncPort_;
};

}  // namespace SystemTest
