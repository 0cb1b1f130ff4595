/*
 * Serves one RPC exchange on loopback for the client tests. The constructor binds a loopback
 * listener and starts a thread that accepts one connection, reads one whole request frame, takes
 * Stub and MethodName from its JSON body and plays the steps the script returns for them. The
 * request is stored under a mutex, so the test thread can read it through request() and
 * requestBody() while the serving thread still runs. After the steps, an open connection is held
 * silent until the client leaves, the destructor sets stop_, or about 30 s pass. The destructor
 * joins the thread.
 */
#pragma once

// A one-connection RPC peer on loopback that reads one request and answers
// as its script says, for the client's exchange tests.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../Utilities/LoopbackSockets.h"
#include "Utilities/JsonValue.h"

namespace TamrixTest {

// One action of a script. Only the member that belongs to the kind is read. kClose and kReset both
// close the connection and end the script, so any steps after them are never played.
struct Step {
    enum Kind { kSend, kPause, kClose, kReset };
    Kind kind;
    std::string bytes;     // kSend
    int milliseconds = 0;  // kPause
};

// The brace form leaves milliseconds at its default of 0.
inline Step Send(std::string bytes) {
    return {Step::kSend, std::move(bytes)};
}
inline Step Pause(int milliseconds) {
    return {Step::kPause, {}, milliseconds};
}
inline Step Close() {
    return {Step::kClose, {}, 0};
}
inline Step Reset() {
    return {Step::kReset, {}, 0};
}

// The steps for a request with this Stub and MethodName.
using Script = std::function<std::vector<Step>(int stub, const std::string& methodName)>;

// An RPC frame as the agent writes it.
inline std::string Frame(const std::string& body, const char* lineEnd = "\r\n") {
    return std::string("HTTP/1.1 200 OK") + lineEnd + "Server: RPC" + lineEnd +
           "Content-Type: application/json" + lineEnd + "Content-Length: " + std::to_string(body.size()) +
           lineEnd + lineEnd + body;
}

// Builds the body by plain concatenation with no escaping, so message and methodName must hold no
// quote or backslash, and output goes in as raw JSON text. For example, Answer(3, "X", true, "ok",
// "{}") gives {"Message":"ok","MethodName":"X","MethodOutput":{},"Result":true,"Stub":3}.
inline std::string Answer(int stub, const std::string& methodName, bool result, const std::string& message,
                          const std::string& output) {
    return "{\"Message\":\"" + message + "\",\"MethodName\":\"" + methodName +
           "\",\"MethodOutput\":" + output + ",\"Result\":" + (result ? "true" : "false") +
           ",\"Stub\":" + std::to_string(stub) + "}";
}

class ScriptedServer {
public:
    ScriptedServer(bool ipv6, Script script) : script_(std::move(script)) {
        listener_ = TestSupport::BindLoopback(ipv6, 4);
        // The listener is bound in the body before the thread starts, because serve() reads
        // listener_ at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        // serve() polls in 50 ms periods and checks stop_ in both loops, so the join below returns
        // within about one period once the script has finished.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return listener_.port; }
    // The request frame as it arrived.
    std::string request() {
        std::lock_guard<std::mutex> guard(mutex_);
        return request_;
    }
    // Its body as JSON.
    Utilities::JsonValue requestBody() {
        const std::string frame = request();
        Utilities::JsonValue body;
        // With no blank line in the frame, the body is returned as default-constructed JsonValue,
        // and the result of fromString is not checked.
        const size_t at = frame.find("\r\n\r\n");
        if (at != std::string::npos) body.fromString(frame.substr(at + 4));
        return body;
    }

private:
    void serve() {
        int client = -1;
        // 200 polls of 50 ms bound the wait for a client. If none connects, serve() returns
        // without storing a request, so request() stays empty.
        for (int round = 0; round < 200 && !stop_ && client < 0; ++round) {  // at most 10 s
            pollfd entry{listener_.socket->getHandle(), POLLIN, 0};
            if (::poll(&entry, 1, 50) == 1)
                client = ::accept4(listener_.socket->getHandle(), nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (client < 0) return;
        std::string data = readRequest(client);
        Utilities::JsonValue body;
        // The script gets -1 and an empty name when the body is missing, is not JSON, or lacks
        // these members, because a throwing asInt or asCString is caught below.
        int stub = -1;
        std::string name;
        const size_t at = data.find("\r\n\r\n");
        try {
            if (at != std::string::npos && body.fromString(data.substr(at + 4))) {
                stub = body["Stub"].asInt();
                name = body["MethodName"].asCString();
            }
        } catch (const std::exception&) {
        }
        {
            // The request is stored before the script runs, so a test can read it even while a
            // pause or a held-open connection is still going on.
            std::lock_guard<std::mutex> guard(mutex_);
            request_ = data;
        }
        bool open = true;
        for (const Step& step : script_(stub, name)) {
            if (step.kind == Step::kSend) {
                ::send(client, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
            } else if (step.kind == Step::kPause) {
                std::this_thread::sleep_for(std::chrono::milliseconds(step.milliseconds));
            } else {
                if (step.kind == Step::kReset) {
                    // SO_LINGER with a zero timeout makes close() send a reset instead of an
                    // orderly close, which gives the client a read error rather than an end of
                    // stream.
                    linger hard{1, 0};
                    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                }
                ::close(client);
                open = false;
                break;
            }
        }
        // Held open, silent, until the client leaves or the test ends.
        for (int round = 0; open && round < 600 && !stop_; ++round) {  // at most 30 s
            pollfd entry{client, POLLIN, 0};
            if (::poll(&entry, 1, 50) == 1) {
                char byte;
                if (::recv(client, &byte, 1, 0) <= 0) break;
            }
        }
        if (open) ::close(client);
    }

    static std::string readRequest(int client) {
        std::string data;
        char buffer[4096];
        // Reads until the headers and Content-Length body bytes are all in. For example, headers
        // ending at index 100 with Content-Length 50 stop the loop once data holds 154 bytes. A
        // request larger than the 4096-byte buffer is gathered over several reads. The loop gives
        // up after 200 empty polls, or on close or error, and returns what it has.
        for (int round = 0; round < 200; ++round) {  // at most 10 s
            const size_t end = data.find("\r\n\r\n");
            const size_t field = data.find("Content-Length: ");
            if (end != std::string::npos && field != std::string::npos &&
                data.size() >= end + 4 + std::stoul(data.substr(field + 16)))
                break;
            pollfd entry{client, POLLIN, 0};
            if (::poll(&entry, 1, 50) != 1) continue;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, static_cast<size_t>(n));
        }
        return data;
    }

    Script script_;
    TestSupport::LoopbackPort listener_;
    // Written by the destructor's thread and read by the serving thread.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards request_ only.
    std::mutex mutex_;
    std::string request_;
};

}  // namespace TamrixTest
