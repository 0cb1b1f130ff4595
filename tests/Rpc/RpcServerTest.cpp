#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/HangGuard.h"
#include "RpcTestSupport.h"

using namespace RpcTest;
using Utilities::JsonValue;

namespace {

bool Echo(FunctionMethod&, JsonValue& input, JsonValue& output) {
    output = input;
    return true;
}

// What a run knows of its call: the peer and the files of its upload.
bool Upload(FunctionMethod& self, JsonValue& input, JsonValue& output) {
    const RpcCallContext& call = self.getContext();
    output["peer"] = call.peerIp.str();
    output["files"] = static_cast<int>(call.storedFiles.size());
    if (!call.storedFiles.empty()) {
        output["content"] = ReadFileBytes(call.storedFiles[0].str());
        output["sameAsInput"] = call.storedFiles[0].str() == input["doc"].asCString();
    }
    return true;
}

TEST(RpcMethodTest, RegistryIsExactAndOwnsOnlyWhatItTakes) {
    RpcServer server;
    auto* first = new FunctionMethod("Echo", Echo);
    EXPECT_TRUE(server.addMethod(first));
    EXPECT_TRUE(server.addMethod(new FunctionMethod("echo", Echo)));
    FunctionMethod duplicate("Echo", Echo);
    EXPECT_FALSE(server.addMethod(&duplicate));
    EXPECT_FALSE(server.addMethod(nullptr));
    EXPECT_EQ(server.findMethod("Echo"), first);
    EXPECT_NE(server.findMethod("echo"), first);
    EXPECT_EQ(server.findMethod("ECHO"), nullptr);
    EXPECT_EQ(server.findMethod("Echo "), nullptr);
}

// Throws what a case asks for from any of the three steps.
class ThrowingMethod : public RpcMethod {
public:
    ThrowingMethod() : RpcMethod("Throwing") {}
    void executeImplBefore(JsonValue&, JsonValue&) override {
        setMessage("from before");
        if (before) throw std::runtime_error("before");
    }
    bool executeImpl(JsonValue& input, JsonValue&) override {
        if (!message.empty()) setMessage(message);
        switch (kind) {
            case 1:
                throw std::runtime_error("bad thing");
            case 2:
                throw "c string";
            case 3:
                throw 42;
            case 4:
                return input["missing"].asCString()[0] == 'x';
            default:
                return result;
        }
    }
    void executeImplAfter(JsonValue&, JsonValue&) override {
        if (after) throw 1;
    }
    int kind = 0;
    bool result = true;
    bool before = false;
    bool after = false;
    std::string message;
};

TEST(RpcMethodTest, ResultAndMessageOfARun) {
    const struct Case {
        const char* name;
        int kind;
        bool result;
        const char* message;
        bool expected;
        const char* expectedMessage;
        bool before = false;
        bool after = false;
    } cases[] = {
        {"true without message", 0, true, "", true, "success"},
        {"false without message", 0, false, "", false, "failed"},
        {"own message kept", 0, false, "no such user", false, "no such user"},
        {"std::exception", 1, true, "", false, "bad thing"},
        {"C string", 2, true, "", false, "c string"},
        {"int", 3, true, "", false, "exception occurs"},
        {"missing member read as text", 4, true, "", false, "Type mismatch"},
        {"message set before the throw", 1, true, "half done", false, "half done"},
        {"steps around cannot fail it", 0, true, "", true, "success", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThrowingMethod method;
        method.kind = c.kind;
        method.result = c.result;
        method.message = c.message;
        method.before = c.before;
        method.after = c.after;
        JsonValue input;
        JsonValue output;
        RpcCallContext context;
        EXPECT_EQ(method.execute(input, output, context), c.expected);
        EXPECT_EQ(context.message.str(), c.expectedMessage);
        EXPECT_EQ(method.getMessage().str(), c.expectedMessage);
    }
}

class RpcServerTest : public testing::Test {
protected:
    RpcServerTest() {
        server->uploads.folder = uploads.path();
        server->addMethod(new FunctionMethod("Echo", Echo));
        server->addMethod(new FunctionMethod("Upload", Upload));
        server->addMethod(new FunctionMethod("Big", [](FunctionMethod&, JsonValue&, JsonValue& output) {
            output = std::string(10000, 'b');
            return true;
        }));
        // A reply of the size asked for, larger than any socket buffer.
        server->addMethod(new FunctionMethod("Huge", [](FunctionMethod&, JsonValue& input, JsonValue& output) {
            output = std::string(static_cast<size_t>(input.asInt()), 'h');
            return true;
        }));
    }
    // The host's threads stop before the sockets they watch are closed.
    ~RpcServerTest() override { host.stop(); }
    void start(const char* address = "127.0.0.1") { host.startServer(server, address); }
    struct OneTurnPlace startWithOneTurnPlace();
    // One request on a fresh connection; the bytes of everything that came back.
    std::string exchange(const std::string& request, int frames = 1) {
        Peer peer;
        if (!peer.connect(static_cast<std::uint16_t>(server->port))) return "no connection";
        peer.send(request);
        return peer.readFrames(frames);
    }

    CapturedLog log;
    TempFolder uploads;
    Host host;
    std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
};

TEST_F(RpcServerTest, RequestKindsGetExactReplies) {
    start();
    const std::string multipart =
        "--XyZ\r\nContent-Disposition: form-data; name=\"MethodName\"\r\n\r\nUpload\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"Stub\"\r\n\r\n5\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"c:\\in\\users.csv\"\r\n"
        "Content-Type: text/plain\r\n\r\n10.0.0.1,bob\r\n--XyZ--\r\n";
    const struct Case {
        const char* name;
        std::string request;
        std::string reply;
    } cases[] = {
        {"json", Frame(R"({"MethodName":"Echo","MethodInput":{"a":[1,"x"]},"Stub":7})"),
         Reply(
             R"({"Message":"success","MethodName":"Echo","MethodOutput":{"a":[1,"x"]},"Result":true,"Stub":7})")},
        {"urlencoded", Frame("MethodName=Echo&Stub=8&user=bob", "application/x-www-form-urlencoded"),
         Reply(
             R"({"Message":"success","MethodName":"Echo","MethodOutput":{"user":"bob"},"Result":true,"Stub":8})")},
        {"multipart with a file", Frame(multipart, "multipart/form-data; boundary=XyZ"),
         Reply(R"({"Message":"success","MethodName":"Upload","MethodOutput":{"content":"10.0.0.1,bob",)"
               R"("files":1,"peer":"127.0.0.1","sameAsInput":true},"Result":true,"Stub":5})")},
        {"unknown method", Frame(R"({"MethodName":"echo","MethodInput":{},"Stub":3})"),
         Reply(R"({"Message":"Could not find the rpc method","MethodName":"echo","MethodOutput":null,)"
               R"("Result":false,"Stub":3})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(c.request), c.reply);
    }
    EXPECT_TRUE(log.contains("Could not find echo rpc method"));
}

TEST_F(RpcServerTest, OneConnectionServesSplitAndJoinedRequestsAndLargeReplies) {
    start();
    Peer peer;
    ASSERT_TRUE(peer.connect(static_cast<std::uint16_t>(server->port)));
    // Two requests in one segment: two replies, each with its own Stub, in any order.
    peer.send(Frame(R"({"MethodName":"Echo","MethodInput":1,"Stub":1})") +
              Frame(R"({"MethodName":"Echo","MethodInput":2,"Stub":2})"));
    const std::string both = peer.readFrames(2);
    EXPECT_NE(both.find(R"("MethodOutput":1,"Result":true,"Stub":1})"), std::string::npos) << both;
    EXPECT_NE(both.find(R"("MethodOutput":2,"Result":true,"Stub":2})"), std::string::npos) << both;

    // Half a request is answered once the rest arrives.
    const std::string request = Frame(R"({"MethodName":"Echo","MethodInput":"late","Stub":3})");
    peer.send(request.substr(0, 30));
    EXPECT_EQ(peer.readFrames(1, 200), "");
    peer.send(request.substr(30));
    EXPECT_EQ(
        peer.readFrames(),
        Reply(R"({"Message":"success","MethodName":"Echo","MethodOutput":"late","Result":true,"Stub":3})"));

    peer.send(Frame(R"({"MethodName":"Big","Stub":4})"));
    const std::string big = peer.readFrames();
    EXPECT_NE(big.find('"' + std::string(10000, 'b') + '"'), std::string::npos);
    EXPECT_EQ(server->getConnectionCount(), 1u);
}

TEST_F(RpcServerTest, FileMethodSendsTheFileOnlyWhenItSucceeds) {
    const std::string path = uploads / "report.txt";
    WriteFileBytes(path, "line one\nline two\n");
    server->addMethod(new FunctionMethod(
        "Report",
        [&](FunctionMethod& self, JsonValue& input, JsonValue&) {
            if (!input["ok"].asBool()) return false;
            self.setMessage(path);
            return true;
        },
        true));
    start();
    EXPECT_EQ(exchange(Frame(R"({"MethodName":"Report","MethodInput":{"ok":true},"Stub":1})")),
              "HTTP/1.1 200 OK\r\nServer: RPC\r\nContent-Type: application/octet-stream\r\n"
              "Content-Transfer-Encoding: binary\r\nContent-Disposition: attachment; filename=report.txt\r\n"
              "Content-Length: 20\r\n\r\nline one\r\nline two\r\n");
    EXPECT_EQ(
        exchange(Frame(R"({"MethodName":"Report","MethodInput":{"ok":false},"Stub":2})")),
        Reply(R"({"Message":"failed","MethodName":"Report","MethodOutput":null,"Result":false,"Stub":2})"));
}

TEST_F(RpcServerTest, OverlappingRunsOfOneMethodKeepTheirOwnMessages) {
    std::atomic<int> inside{0};
    server->addMethod(new FunctionMethod("Slow", [&](FunctionMethod& self, JsonValue& input, JsonValue&) {
        self.setMessage(input.asCString());
        ++inside;
        // Both runs are inside the body before either ends.
        WaitUntil([&] { return inside.load() >= 2; });
        return true;
    }));
    start();
    std::string replies[2];
    std::thread first(
        [&] { replies[0] = exchange(Frame(R"({"MethodName":"Slow","MethodInput":"one","Stub":1})")); });
    std::thread second(
        [&] { replies[1] = exchange(Frame(R"({"MethodName":"Slow","MethodInput":"two","Stub":2})")); });
    first.join();
    second.join();
    EXPECT_EQ(inside.load(), 2);
    EXPECT_NE(replies[0].find(R"({"Message":"one",)"), std::string::npos) << replies[0];
    EXPECT_NE(replies[1].find(R"({"Message":"two",)"), std::string::npos) << replies[1];
}

TEST_F(RpcServerTest, RefusedUploadClosesTheConnectionAndStoresNothing) {
    server->uploads.accept = false;
    start();
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"MethodName\"\r\n\r\nUpload\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a.csv\"\r\n\r\nx\r\n--B--\r\n";
    Peer peer;
    ASSERT_TRUE(peer.connect(static_cast<std::uint16_t>(server->port)));
    peer.send(Frame(body, "multipart/form-data; boundary=B"));
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_TRUE(peer.buffer.empty());
    EXPECT_TRUE(std::filesystem::is_empty(uploads.path()));
}

TEST_F(RpcServerTest, ListensOnIPv6Loopback) {
    start("::1");
    ASSERT_NE(server->getListenSocket(), nullptr);
    EXPECT_EQ(server->getListenSocket()->getFamily(), Utilities::kFamilyIPv6);
    Peer peer;
    ASSERT_TRUE(peer.connect(static_cast<std::uint16_t>(server->port), "::1"));
    peer.send(Frame(R"({"MethodName":"Upload","Stub":1})"));
    EXPECT_NE(peer.readFrames().find(R"("peer":"::1")"), std::string::npos);
}

// The failure record, then one naming the address, the port and the system's
// reason; the server hears of it, to tell whoever started it.
TEST_F(RpcServerTest, FailedStartLeavesNothingListening) {
    struct Told : RpcServer {
        void listenFailed(std::uint32_t error) override { errors.push_back(error); }
        std::vector<std::uint32_t> errors;
    };
    Listener taken;  // a port in use
    const struct Case {
        const char* name;
        const char* address;
        std::uint32_t port;
        std::uint32_t error;
        const char* message;
    } cases[] = {
        {"address of no local interface", "192.0.2.1", FreePort(), 10049, "Cannot assign requested address"},
        {"port in use", "127.0.0.1", taken.port, 10048, "Address already in use"},
        {"not an address", "localhost", FreePort(), 10022, "Invalid argument"},
        {"port out of range", "127.0.0.1", 70000, 10022, "Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto failing = std::make_shared<Told>();
        failing->bindAddress = c.address;
        failing->port = c.port;
        RpcInitJob job(&host.plugin, 1, failing);
        EXPECT_FALSE(job.runImpl());
        EXPECT_EQ(failing->getListenSocket(), nullptr);
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{"Failed to start rpc server",
                                            "Rpc server cannot listen, ip(" + std::string(c.address) + "), port(" +
                                                std::to_string(c.port) + "), lastError(" +
                                                std::to_string(c.error) + "), message(" + c.message + ")"}));
        EXPECT_EQ(failing->errors, std::vector<std::uint32_t>{c.error});
    }
}

TEST_F(RpcServerTest, HostileConnectionsAreClosedWhileOthersAreServed) {
    start();
    Peer good;
    ASSERT_TRUE(good.connect(static_cast<std::uint16_t>(server->port)));
    const std::string ask = Frame(R"({"MethodName":"Echo","MethodInput":"fine","Stub":1})");
    const std::string answer =
        Reply(R"({"Message":"success","MethodName":"Echo","MethodOutput":"fine","Result":true,"Stub":1})");
    const struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n{}"},
        {"8 MiB without a blank line", "HTTP/1.1 200 OK\r\n" + std::string(8 << 20, 'h')},
        {"deep nesting", Frame(std::string(100000, '[') + std::string(100000, ']'))},
        {"not JSON", Frame("{\"MethodName\":")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer hostile;
        ASSERT_TRUE(hostile.connect(static_cast<std::uint16_t>(server->port)));
        std::thread writer([&] { hostile.send(c.bytes); });
        EXPECT_TRUE(hostile.waitClosed());
        writer.join();
        EXPECT_TRUE(hostile.buffer.empty());
        good.send(ask);
        EXPECT_EQ(good.readFrames(), answer);
    }
    EXPECT_TRUE(log.contains("Invalid rpc request from 127.0.0.1"));
    EXPECT_TRUE(WaitUntil([&] { return server->getConnectionCount() == 1; }));
}

TEST_F(RpcServerTest, ConnectionsLeaveNoDescriptorsBehind) {
    start();
    // Sockets only: a sanitizer runtime may hold a descriptor of its own for
    // a moment when either count is taken.
    const int before = OpenSocketCount();
    EXPECT_NE(exchange(Frame(R"({"MethodName":"Echo","Stub":1})")), "");
    for (int i = 0; i < 100; ++i) {
        Peer peer;
        ASSERT_TRUE(peer.connect(static_cast<std::uint16_t>(server->port)));
        // Every other peer sends a whole request and closes at once: no reply, no crash.
        if (i % 2 == 0) peer.send(Frame(R"({"MethodName":"Big","Stub":1})"));
    }
    EXPECT_TRUE(WaitUntil([&] { return server->getConnectionCount() == 0 && OpenSocketCount() == before; }))
        << "connections " << server->getConnectionCount() << ", sockets " << OpenSocketCount() << " of "
        << before;
}

TEST_F(RpcServerTest, SendingJobsAreRegisteredOnlyWhileASocketIsFull) {
    // The idle close counts from the last whole frame, not from the last
    // bytes of a reply still being written: on a slow machine the 16 MiB
    // below may take longer than the idle limit, which this case does not test.
    server->idleTimeoutMs = 24 * 3600 * 1000;
    start();
    Peer peer;
    ASSERT_TRUE(peer.connect(static_cast<std::uint16_t>(server->port)));
    for (int i = 1; i <= 100; ++i) {
        peer.send(Frame(R"({"MethodName":"Echo","MethodInput":1,"Stub":)" + std::to_string(i) + "}"));
        ASSERT_NE(peer.readFrames().find("\"Stub\":" + std::to_string(i) + "}"), std::string::npos) << i;
    }
    const std::vector<std::string> expected{"RpcListeningJob", "RpcRequestReceivingJob"};
    EXPECT_TRUE(WaitUntil([&] { return RegisteredIOJobs(host) == expected; }));

    // Two replies larger than the socket takes, the second written while the
    // first still waits for room: both arrive whole once the peer reads.
    const int size = 8 << 20;
    peer.send(Frame(R"({"MethodName":"Huge","MethodInput":)" + std::to_string(size) + R"(,"Stub":1})") +
              Frame(R"({"MethodName":"Huge","MethodInput":)" + std::to_string(size) + R"(,"Stub":2})"));
    // Building and writing two such replies is the long part of the suite
    // under ThreadSanitizer: these two waits get twice the guard.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto jobs = RegisteredIOJobs(host);
            return std::count(jobs.begin(), jobs.end(), "RpcResponseSendingJob") == 1;
        },
        2 * kWaitMs));
    const auto reply = [&](int stub) {
        return Reply(R"({"Message":"success","MethodName":"Huge","MethodOutput":")" + std::string(size, 'h') +
                     R"(","Result":true,"Stub":)" + std::to_string(stub) + "}");
    };
    const std::string replies = peer.readFrames(2, 2 * kWaitMs);
    EXPECT_TRUE(replies == reply(1) + reply(2) || replies == reply(2) + reply(1)) << replies.size();
    EXPECT_TRUE(WaitUntil([&] { return RegisteredIOJobs(host) == expected; }))
        << testing::PrintToString(RegisteredIOJobs(host)) << ", connections " << server->getConnectionCount();
}

// (A document past the value cap fails to parse, which closes the
// connection like any undecodable body.)
TEST_F(RpcServerTest, BodiesPastTheServersCapCloseTheConnectionOnTheirHeader) {
    server->maxBody = 3 << 20;
    start();
    Peer good;
    ASSERT_TRUE(good.connect(static_cast<std::uint16_t>(server->port)));
    const struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        // Refused on its header alone: the body is never sent.
        {"header of a body past the cap",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string((3 << 20) + 1) + "\r\n\r\n"},
        {"whole frame past the cap",
         Frame(R"({"MethodName":"Echo","Stub":1,"MethodInput":")" + std::string(4 << 20, 'x') + "\"}")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer hostile;
        ASSERT_TRUE(hostile.connect(static_cast<std::uint16_t>(server->port)));
        std::thread writer([&] { hostile.send(c.bytes); });
        EXPECT_TRUE(hostile.waitClosed());
        writer.join();
        EXPECT_TRUE(hostile.buffer.empty());
        good.send(Frame(R"({"MethodName":"Echo","MethodInput":"fine","Stub":7})"));
        EXPECT_NE(good.readFrames().find(R"("MethodOutput":"fine","Result":true,"Stub":7})"), std::string::npos);
    }
}

TEST_F(RpcServerTest, IdleAndEndlessConnectionsAreCappedAndClosed) {
    server->idleTimeoutMs = 1000;
    start();
    const int baseline = OpenFdCount();
    std::vector<std::unique_ptr<Peer>> hostile;
    for (int i = 0; i < 1200; ++i) {
        hostile.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(hostile.back()->connect(static_cast<std::uint16_t>(server->port))) << i;
        // The last 200 begin a header that never ends.
        if (i >= 1000) hostile.back()->send("HTTP/1.1 200 OK\r\nContent-Le");
    }
    EXPECT_LE(server->getConnectionCount(), RpcServer::kMaxConnections);

    // A well-behaved client gets in once the idle ones are gone.
    // Attempts refused at the cap end at once, so they are paced over the time the
    // idle close needs (its delay job ticks once a second), not counted.
    bool answered = false;
    const auto giveUp = TestSupport::GuardDeadline();
    while (!answered && std::chrono::steady_clock::now() < giveUp) {
        Peer good;
        if (good.connect(static_cast<std::uint16_t>(server->port)) &&
            good.send(Frame(R"({"MethodName":"Echo","MethodInput":"in","Stub":1})"))) {
            answered = good.readFrames(1, 500).find(R"("MethodOutput":"in")") != std::string::npos;
        }
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(answered);
    // The server closed every one of them on its own.
    for (const auto& peer : hostile) EXPECT_TRUE(peer->waitClosed());
    hostile.clear();
    // At most the baseline: a descriptor the starting threads still held when it was counted may be gone.
    EXPECT_TRUE(WaitUntil([&] { return server->getConnectionCount() == 0 && OpenFdCount() <= baseline; }))
        << "connections " << server->getConnectionCount() << ", descriptors " << OpenFdCount() << " of "
        << baseline;
}

TEST_F(RpcServerTest, ControlBytesOfUnknownNamesAreEscapedInTheLog) {
    start();
    exchange(Frame("{\"MethodName\":\"x\\r\\nFake record\",\"Stub\":1}"));
    EXPECT_TRUE(log.contains("Could not find x\\x0d\\x0aFake record rpc method"));
}

// Calls of a blocking method run on blocking threads: on a host with two
// non-blocking threads, four of them are inside the body at once while a
// quick call is answered. Past the server's bound a call gets the busy reply
// without running, and a place comes free when its call is answered.
TEST_F(RpcServerTest, BlockingMethodsWaitApartABoundedNumberAtOnce) {
    struct Gate {
        std::atomic<int> inside{0};
        std::atomic<bool> open{false};
    };
    const auto gate = std::make_shared<Gate>();
    // Opened on every way out, so no body outlives the test.
    const std::shared_ptr<void> opener(nullptr, [gate](void*) { gate->open = true; });
    constexpr int kBound = 4;
    server->maxBlockingCalls = kBound;
    auto* wait = new FunctionMethod("Wait", [gate](FunctionMethod&, JsonValue& input, JsonValue& output) {
        ++gate->inside;
        WaitUntil([&] { return gate->open.load(); });
        output = input;
        return true;
    });
    wait->kind = RpcCallKind::kRemote;
    server->addMethod(wait);
    start();

    std::vector<std::unique_ptr<Peer>> waiting;
    for (int i = 0; i < kBound; ++i) {
        waiting.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(waiting.back()->connect(static_cast<std::uint16_t>(server->port)));
        waiting.back()->send(Frame(R"({"MethodName":"Wait","MethodInput":)" + std::to_string(i) +
                                   R"(,"Stub":)" + std::to_string(i) + "}"));
    }
    ASSERT_TRUE(WaitUntil([&] { return gate->inside.load() == kBound; })) << gate->inside.load();
    EXPECT_NE(exchange(Frame(R"({"MethodName":"Echo","MethodInput":"quick","Stub":8})"))
                  .find(R"("MethodOutput":"quick","Result":true,"Stub":8})"),
              std::string::npos);
    EXPECT_EQ(exchange(Frame(R"({"MethodName":"Wait","MethodInput":9,"Stub":9})")),
              Reply(std::string(R"({"Message":")") + kRpcBusyMessage +
                    R"(","MethodName":"Wait","MethodOutput":null,"Result":false,"Stub":9})"));
    EXPECT_EQ(gate->inside.load(), kBound) << "a refused call never runs";
    EXPECT_TRUE(log.contains("Too many rpc calls are waiting on remote servers, Wait(9) refused"));

    gate->open = true;
    for (int i = 0; i < kBound; ++i) {
        EXPECT_NE(
            waiting[i]->readFrames().find(R"("MethodOutput":)" + std::to_string(i) + R"(,"Result":true)"),
            std::string::npos)
            << i;
    }
    EXPECT_NE(exchange(Frame(R"({"MethodName":"Wait","MethodInput":10,"Stub":10})"))
                  .find(R"("MethodOutput":10,"Result":true,"Stub":10})"),
              std::string::npos)
        << "the places are free again";
}

// Jobs that hold their blocking threads until the stop (event monitors, the
// incremental sync), as many as the host's cap, leave the cap to calls: of
// ten blocking calls the server's eight places run, at most the cap at once,
// and the two beyond are refused busy; none is left without a reply.
TEST_F(RpcServerTest, LifelongJobsAtTheThreadCapLeaveEveryBlockingCallAnsweredOrBusy) {
    struct Gate {
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        std::atomic<bool> open{false};
    };
    const auto gate = std::make_shared<Gate>();
    const std::shared_ptr<void> opener(nullptr, [gate](void*) { gate->open = true; });
    // Until the stop: opened on every way out of the case.
    class UntilStopJob : public PluginBlockingJob {
    public:
        UntilStopJob(std::shared_ptr<Gate> gate, std::uint32_t id)
            : PluginBlockingJob(nullptr, id, "UntilStopJob", 1), gate(std::move(gate)) {
            lifelong = true;
        }
        bool doWork() override { return WaitUntil([this] { return gate->open.load(); }); }
        std::shared_ptr<Gate> gate;
    };
    constexpr std::uint32_t kCap = 4;
    constexpr int kCalls = 10;
    host.dispatcher.setMaxBlockingThreads(kCap);
    for (std::uint32_t id = 0; id < kCap; ++id) ASSERT_TRUE(host.dispatcher.addBlockingJob(new UntilStopJob(gate, id)));
    auto* wait = new FunctionMethod("Wait", [gate](FunctionMethod&, JsonValue& input, JsonValue& output) {
        const int now = ++gate->inside;
        for (int most = gate->most; now > most && !gate->most.compare_exchange_weak(most, now);) {
        }
        WaitUntil([&] { return gate->open.load(); });
        --gate->inside;
        output = input;
        return true;
    });
    wait->kind = RpcCallKind::kRemote;
    server->addMethod(wait);
    ASSERT_EQ(server->maxBlockingCalls, 8u);
    start();

    std::vector<std::unique_ptr<Peer>> callers;
    for (int i = 0; i < kCalls; ++i) {
        callers.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(callers.back()->connect(static_cast<std::uint16_t>(server->port)));
        callers.back()->send(Frame(R"({"MethodName":"Wait","MethodInput":)" + std::to_string(i) + R"(,"Stub":)" +
                                   std::to_string(i) + "}"));
    }
    const auto refused = [&] {
        int count = 0;
        for (const std::string& message : log.messages())
            if (message.find("Too many rpc calls are waiting on remote servers") != std::string::npos) ++count;
        return count;
    };
    // The long-lived jobs still hold their threads here.
    ASSERT_TRUE(WaitUntil([&] { return gate->inside.load() == static_cast<int>(kCap) && refused() == 2; }))
        << gate->inside.load() << " calls running, " << refused() << " refused";
    gate->open = true;
    int answered = 0;
    int busy = 0;
    for (int i = 0; i < kCalls; ++i) {
        const std::string reply = callers[i]->readFrames();
        if (reply.find(R"("MethodOutput":)" + std::to_string(i) + R"(,"Result":true)") != std::string::npos) ++answered;
        if (reply.find(kRpcBusyMessage) != std::string::npos) ++busy;
    }
    EXPECT_EQ(answered, 8);
    EXPECT_EQ(busy, 2);
    EXPECT_LE(gate->most.load(), static_cast<int>(kCap)) << "the cap bounds the calls that run";
}

// A call with its number as input and Stub.
std::string NumberedCall(const char* method, int stub) {
    return Frame(std::string(R"({"MethodName":")") + method + R"(","MethodInput":)" + std::to_string(stub) +
                 R"(,"Stub":)" + std::to_string(stub) + "}");
}

// What the calls of a Turn method did: the numbers they carried, in the
// order they started. Each waits until `open`.
struct TurnRecord {
    std::atomic<bool> open{false};
    std::mutex lock;
    std::vector<int> order;
    std::vector<int> seen() {
        std::lock_guard<std::mutex> hold(lock);
        return order;
    }
    std::size_t started() { return seen().size(); }
};

// "Turn": a method whose calls wait their turn and record themselves.
FunctionMethod* RecordingTurnMethod(const std::shared_ptr<TurnRecord>& record) {
    auto* turn = new FunctionMethod("Turn", [record](FunctionMethod&, JsonValue& input, JsonValue& output) {
        {
            std::lock_guard<std::mutex> hold(record->lock);
            record->order.push_back(input.asInt());
        }
        TestSupport::WaitForEvent([&] { return record->open.load(); });
        output = input;
        return true;
    });
    turn->kind = RpcCallKind::kTurn;
    return turn;
}

// Calls that wait their turn for a local file never wait behind those that
// wait on remote hosts: with the one remote place taken, they still run.
// Past their running places they wait, without a thread, and run in order of
// arrival; only past the bound of waiting ones is a call refused, with the
// server's message for them. At the stop the waiting ones are dropped, and
// a later caller is not taken: no busy reply.
TEST_F(RpcServerTest, CallsWaitingTheirTurnNeverWaitBehindRemoteOnes) {
    using TestSupport::WaitForEvent;
    struct Gate {
        std::atomic<bool> remoteInside{false};
        std::atomic<bool> remoteOpen{false};
    };
    const auto gate = std::make_shared<Gate>();
    const auto turns = std::make_shared<TurnRecord>();
    const std::shared_ptr<void> opener(nullptr, [gate, turns](void*) { gate->remoteOpen = turns->open = true; });
    server->maxBlockingCalls = 1;
    server->maxTurnsRunning = 1;
    server->maxTurnsWaiting = 2;
    server->turnBusyMessage = "Too many requests are waiting for the file";
    auto* remote = new FunctionMethod("Remote", [gate](FunctionMethod&, JsonValue& input, JsonValue& output) {
        gate->remoteInside = true;
        WaitForEvent([&] { return gate->remoteOpen.load(); });
        output = input;
        return true;
    });
    remote->kind = RpcCallKind::kRemote;
    server->addMethod(remote);
    server->addMethod(RecordingTurnMethod(turns));
    start();
    const auto call = NumberedCall;

    Peer remotePeer;
    ASSERT_TRUE(remotePeer.connect(static_cast<std::uint16_t>(server->port)));
    remotePeer.send(call("Remote", 1));
    ASSERT_TRUE(WaitForEvent([&] { return gate->remoteInside.load(); }));
    EXPECT_NE(exchange(call("Remote", 2)).find(kRpcBusyMessage), std::string::npos) << "the remote place is taken";

    std::vector<std::unique_ptr<Peer>> callers;
    for (int stub = 10; stub < 13; ++stub) {
        callers.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(callers.back()->connect(static_cast<std::uint16_t>(server->port)));
        callers.back()->send(call("Turn", stub));
        // One at a time, so their order of arrival is known.
        const std::size_t waiting = static_cast<std::size_t>(stub - 10);
        ASSERT_TRUE(WaitForEvent([&] { return turns->started() == 1 && server->getWaitingTurnCount() == waiting; }))
            << stub << ": " << turns->started() << " started, " << server->getWaitingTurnCount() << " waiting";
    }
    EXPECT_EQ(exchange(call("Turn", 13)),
              Reply(R"({"Message":"Too many requests are waiting for the file","MethodName":"Turn",)"
                    R"("MethodOutput":null,"Result":false,"Stub":13})"));
    EXPECT_TRUE(log.contains("Too many rpc calls are waiting their turn, Turn(13) refused"));

    turns->open = true;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(callers[i]->readFrames(1, static_cast<int>(TestSupport::kHangGuard.count()))
                      .find(R"("MethodOutput":)" + std::to_string(10 + i) + R"(,"Result":true)"),
                  std::string::npos)
            << i;
    }
    EXPECT_EQ(turns->seen(), (std::vector<int>{10, 11, 12})) << "in order of arrival";
    EXPECT_FALSE(gate->remoteOpen.load()) << "all answered while the remote call still waits";

    // The stop drops the call that waits; none waits after it.
    turns->open = false;
    Peer running, waiting;
    ASSERT_TRUE(running.connect(static_cast<std::uint16_t>(server->port)));
    running.send(call("Turn", 20));
    ASSERT_TRUE(WaitForEvent([&] { return turns->started() == 4; }));
    ASSERT_TRUE(waiting.connect(static_cast<std::uint16_t>(server->port)));
    waiting.send(call("Turn", 21));
    ASSERT_TRUE(WaitForEvent([&] { return server->getWaitingTurnCount() == 1; }));
    server->stop();
    EXPECT_EQ(server->getWaitingTurnCount(), 0u);
    EXPECT_TRUE(log.contains("Turn(21) rpc call from 127.0.0.1 not run: the server stops"));
    EXPECT_EQ(exchange(call("Turn", 22)), "") << "taken after the stop";
    // The running call ends; its connection went with the stop.
    turns->open = true;
    EXPECT_TRUE(WaitForEvent([&] {
        return log.contains(
            "Turn(20) rpc call from 127.0.0.1 ran, but its reply reached nobody: the server stops");
    }));
    EXPECT_TRUE(running.waitClosed());
    EXPECT_EQ(running.buffer, "");
    EXPECT_EQ(turns->started(), 4u) << "the dropped call never ran";
}

// Waiting calls are taken by peer address in turn: behind one address's
// burst of 200, a call from another address runs within the next turns,
// not after the burst. Past its own bound of waiting calls an address is
// answered busy at once, while another address's call still waits.
TEST_F(RpcServerTest, CallsWaitingTheirTurnAreTakenByAddressInTurn) {
    using TestSupport::WaitForEvent;
    const auto gate = std::make_shared<TurnRecord>();
    const std::shared_ptr<void> opener(nullptr, [gate](void*) { gate->open = true; });
    constexpr int kBurst = 200;
    server->maxTurnsRunning = 1;
    server->maxTurnsWaitingPerAddress = kBurst - 1;
    server->addMethod(RecordingTurnMethod(gate));
    start();
    const auto port = static_cast<std::uint16_t>(server->port);

    // The burst's first call holds the one place; the rest wait, 8 to a
    // connection (as many as one connection has in hand at once).
    std::vector<std::unique_ptr<Peer>> burst;
    std::vector<int> sentOn;
    for (int stub = 0; stub < kBurst;) {
        burst.push_back(std::make_unique<Peer>());
        ASSERT_TRUE(burst.back()->connect(port, "127.0.0.1", "127.0.0.2"));
        std::string calls;
        int sent = 0;
        for (; sent < 8 && stub < kBurst; ++sent) calls += NumberedCall("Turn", stub++);
        sentOn.push_back(sent);
        burst.back()->send(calls);
        if (stub == 8) {
            ASSERT_TRUE(WaitForEvent([&] { return gate->seen().size() == 1; }));
        }
    }
    ASSERT_TRUE(WaitForEvent([&] { return server->getWaitingTurnCount() == kBurst - 1; }))
        << server->getWaitingTurnCount();
    Peer over;
    ASSERT_TRUE(over.connect(port, "127.0.0.1", "127.0.0.2"));
    over.send(NumberedCall("Turn", 500));
    EXPECT_EQ(over.readFrames(),
              Reply(std::string(R"({"Message":")") + kRpcTurnBusyMessage +
                    R"(","MethodName":"Turn","MethodOutput":null,"Result":false,"Stub":500})"));
    Peer other;
    ASSERT_TRUE(other.connect(port, "127.0.0.1", "127.0.0.3"));
    other.send(NumberedCall("Turn", 1000));
    ASSERT_TRUE(WaitForEvent([&] { return server->getWaitingTurnCount() == kBurst; }));

    gate->open = true;
    EXPECT_NE(other.readFrames().find(R"("MethodOutput":1000,"Result":true)"), std::string::npos);
    const auto answered = [](const std::string& replies) {
        int count = 0;
        for (std::size_t at = replies.find(R"(,"Result":true,)"); at != std::string::npos;
             at = replies.find(R"(,"Result":true,)", at + 1))
            ++count;
        return count;
    };
    for (std::size_t i = 0; i < burst.size(); ++i) EXPECT_EQ(answered(burst[i]->readFrames(sentOn[i])), sentOn[i]) << i;
    const std::vector<int> order = gate->seen();
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kBurst + 1));
    const auto at = std::find(order.begin(), order.end(), 1000) - order.begin();
    EXPECT_LE(at, 2) << "the other address's call runs at its first turn, after the running one and one more";
}

struct ThreadGate {
    std::atomic<bool> inside{false};
    std::atomic<bool> open{false};
};

// Holds a blocking thread (the only one, in these tests) until its gate
// opens: longer than any wait of a test, so no wait is met by its giving up.
class ThreadHolder : public PluginBlockingJob {
public:
    explicit ThreadHolder(std::shared_ptr<ThreadGate> gate)
        : PluginBlockingJob(nullptr, 1, "ThreadHolder", 1), gate(std::move(gate)) {}
    bool doWork() override {
        gate->inside = true;
        return TestSupport::WaitForEvent([this] { return gate->open.load(); }, 2 * TestSupport::kHangGuard);
    }
    std::shared_ptr<ThreadGate> gate;
};

// A call waiting its turn runs only for a caller still there, and none
// starts once the stop has begun: one whose caller closes while it waits for
// its turn, one whose caller resets the connection while it waits for a
// thread, and one queued for a thread when the stop begins, are dropped
// unrun with a record naming the caller and the call; one that comes after
// the stop is not taken, though a place is free: no busy reply.
TEST_F(RpcServerTest, ACallWhoseCallerHasGoneOrThatWouldStartAfterTheStopNeverRuns) {
    using TestSupport::WaitForEvent;
    struct Gate {
        std::atomic<bool> holdInside{false};
        std::atomic<bool> holdOpen{false};
        std::atomic<bool> holdDone{false};
        std::atomic<int> runs{0};
    };
    const auto gate = std::make_shared<Gate>();
    const auto thread = std::make_shared<ThreadGate>();
    const std::shared_ptr<void> opener(nullptr, [gate, thread](void*) { gate->holdOpen = thread->open = true; });
    host.dispatcher.setMaxBlockingThreads(1);
    server->maxTurnsRunning = 1;
    auto* hold = new FunctionMethod("Hold", [gate](FunctionMethod&, JsonValue&, JsonValue&) {
        gate->holdInside = true;
        WaitForEvent([&] { return gate->holdOpen.load(); });
        gate->holdDone = true;
        return true;
    });
    hold->kind = RpcCallKind::kTurn;
    server->addMethod(hold);
    auto* turn = new FunctionMethod("Turn", [gate](FunctionMethod&, JsonValue&, JsonValue&) {
        ++gate->runs;
        return true;
    });
    turn->kind = RpcCallKind::kTurn;
    server->addMethod(turn);
    start();
    const auto port = static_cast<std::uint16_t>(server->port);

    enum class End { kCloses, kResets, kStop };
    const struct Case {
        const char* name;
        bool forAThread;  // else for its turn, behind a running call
        End end;
        const char* why;
    } cases[] = {
        // An end of input alone is judged when its turn comes: no reply
        // since shows the caller reads, so it is not run then.
        {"waits for its turn, its caller closes", false, End::kCloses, "its connection is gone"},
        // It found a place: only a reset, not an end of input, is gone.
        {"waits for a thread, its caller resets the connection", true, End::kResets, "its connection is gone"},
        // Last: the stop is for good.
        {"waits for a thread when the stop begins", true, End::kStop, "the server stops"},
    };
    int stub = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++stub;
        gate->holdInside = gate->holdOpen = gate->holdDone = thread->inside = thread->open = false;
        Peer holder;
        if (c.forAThread) {
            ASSERT_TRUE(host.dispatcher.addBlockingJob(new ThreadHolder(thread)));
            ASSERT_TRUE(WaitForEvent([&] { return thread->inside.load(); }));
        } else {
            ASSERT_TRUE(holder.connect(port));
            holder.send(NumberedCall("Hold", 100 + stub));
            ASSERT_TRUE(WaitForEvent([&] { return gate->holdInside.load(); }));
        }
        Peer caller;
        ASSERT_TRUE(caller.connect(port));
        caller.send(NumberedCall("Turn", stub));
        ASSERT_TRUE(WaitForEvent([&] {
            return c.forAThread ? host.blockingQueue.size() == 1 : server->getWaitingTurnCount() == 1;
        }));
        if (c.end == End::kStop) {
            server->stop();
        } else {
            if (c.end == End::kCloses) {
                // Its end of input is read before its turn comes.
                sockaddr_in local{};
                socklen_t length = sizeof local;
                ASSERT_EQ(::getsockname(caller.fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
                std::shared_ptr<RpcConnection> connection;
                ASSERT_TRUE(server->findConnection("127.0.0.1", ntohs(local.sin_port), connection));
                caller.close();
                ASSERT_TRUE(WaitForEvent([&] { return connection->hasEndedInput(); }));
            } else {
                caller.reset();
            }
            if (c.end == End::kResets) {
                // Out of the queue as soon as it is gone.
                ASSERT_TRUE(WaitForEvent([&] {
                    return server->getConnectionCount() == (c.forAThread ? 0u : 1u) &&
                           server->getWaitingTurnCount() == 0;
                }));
                EXPECT_FALSE(gate->holdDone.load()) << "left the queue before any turn came";
            }
        }
        thread->open = gate->holdOpen = true;
        const std::string record =
            "Turn(" + std::to_string(stub) + ") rpc call from 127.0.0.1 not run: " + c.why;
        EXPECT_TRUE(WaitForEvent([&] { return log.contains(record); })) << record;
        if (!c.forAThread) {
            EXPECT_NE(holder.readFrames().find(R"("MethodName":"Hold")"), std::string::npos);
        }
        EXPECT_EQ(gate->runs.load(), 0);
    }
    // After the stop no call is taken, though a place is free: its caller's
    // connection closes unanswered.
    ASSERT_TRUE(WaitForEvent([&] { return host.blockingQueue.size() == 0; }));
    EXPECT_EQ(exchange(NumberedCall("Turn", 9)), "");
    EXPECT_EQ(gate->runs.load(), 0);
    EXPECT_FALSE(log.contains("Turn(9) rpc call from 127.0.0.1 not run: the server stops")) << "never read";
}


// One blocking thread and one place for turn calls ("Turn", recording
// themselves), each behind its gate, both opened when the test ends.
struct OneTurnPlace {
    std::shared_ptr<TurnRecord> turns = std::make_shared<TurnRecord>();
    std::shared_ptr<ThreadGate> thread = std::make_shared<ThreadGate>();
    std::shared_ptr<void> opener{nullptr, [turns = turns, thread = thread](void*) { turns->open = thread->open = true; }};
};

OneTurnPlace RpcServerTest::startWithOneTurnPlace() {
    OneTurnPlace place;
    host.dispatcher.setMaxBlockingThreads(1);
    server->maxTurnsRunning = 1;
    server->addMethod(RecordingTurnMethod(place.turns));
    start();
    return place;
}

// A caller may send its requests and end its input at once: every whole
// request before the end is taken, in order, as any other and answered on
// the half-closed connection, which closes once the last reply is out. A
// call that waits its turn runs when it finds a place, also when its thread
// comes only after the reading has ended; one that must wait behind other
// calls runs in its turn once a reply sent since the end drew no reset (the
// caller reads), and counts as gone, not run, with a record, when no reply
// was sent since. What came of a request cut short by the end is dropped
// with a record naming the peer; a request the server can never take gets
// the records it gets on an open connection.
TEST_F(RpcServerTest, RequestsSentWithTheEndOfInputAreAnsweredBeforeTheConnectionCloses) {
    using TestSupport::WaitForEvent;
    const OneTurnPlace place = startWithOneTurnPlace();
    const std::shared_ptr<TurnRecord>& turns = place.turns;
    const std::shared_ptr<ThreadGate>& thread = place.thread;
    const auto port = static_cast<std::uint16_t>(server->port);
    const auto answer = [](int stub) {
        return R"("MethodOutput":)" + std::to_string(stub) + R"(,"Result":true,"Stub":)" + std::to_string(stub) + "}";
    };
    const auto cutShort = [](std::size_t bytes) {
        return "Rpc request from 127.0.0.1 dropped: the input ended after " + std::to_string(bytes) + " of its bytes";
    };
    const auto cutShortRecords = [&] {
        const std::vector<std::string> messages = log.messages();
        return std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
            return message.rfind("Rpc request from 127.0.0.1 dropped: the input ended", 0) == 0;
        });
    };
    std::string burst;  // 10 quick calls, 3 turn calls, 10 quick calls
    std::vector<int> burstStubs;
    for (int stub = 20; stub < 43; ++stub) {
        burst += NumberedCall(stub >= 30 && stub < 33 ? "Turn" : "Echo", stub);
        burstStubs.push_back(stub);
    }

    const struct Case {
        const char* name;
        std::string bytes;  // sent together with the end of input
        bool threadHeld;    // the one blocking thread is busy until the reading has ended
        bool behindOthers;  // a call holds the one place, another address has two waiting
        std::vector<int> answered;
        std::size_t turnsRun;      // Turn calls of this caller that ran, each answered
        std::vector<int> dropped;  // Turn calls not run, each with its record
        std::vector<std::string> records;
        // Turn calls of this caller that wait behind its own running one
        // before the calls may run on.
        std::size_t ownWaiting = 0;
    } cases[] = {
        {"a quick call", NumberedCall("Echo", 1), false, false, {1}, 0, {}, {}},
        {"a turn call with a free place", NumberedCall("Turn", 2), false, false, {2}, 1, {}, {}},
        {"a turn call with a free place, its thread free only after the reading ended", NumberedCall("Turn", 3),
         true, false, {3}, 1, {}, {}},
        {"pipelined quick and turn calls", NumberedCall("Echo", 4) + NumberedCall("Turn", 5) + NumberedCall("Echo", 6),
         false, false, {4, 5, 6}, 1, {}, {}},
        {"three pipelined turn calls behind another address's waiting ones",
         NumberedCall("Turn", 7) + NumberedCall("Turn", 8) + NumberedCall("Turn", 9), false, true, {}, 0, {7, 8, 9},
         {}},
        {"a request cut short", NumberedCall("Echo", 10).substr(0, 30), false, false, {}, 0, {}, {cutShort(30)}},
        {"a whole request, then one cut short", NumberedCall("Echo", 11) + NumberedCall("Echo", 12).substr(0, 70),
         false, false, {11}, 0, {}, {cutShort(70)}},
        {"10 quick calls, 3 turn calls, 10 quick calls, the turn calls behind the caller's own", burst, false, false,
         burstStubs, 3, {}, {}, 2},
        {"a GET", "GET /GetSSOVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, false, {}, 0, {},
         {"Invalid rpc request from 127.0.0.1", "Rpc connection from 127.0.0.1 closed: no Content-Length in the header"}},
        {"a whole request, then a POST without Content-Length",
         NumberedCall("Echo", 13) + "POST / HTTP/1.1\r\nContent-Type: application/json\r\n\r\n{}", false, false,
         {13}, 0, {}, {"Invalid rpc request from 127.0.0.1",
                       "Rpc connection from 127.0.0.1 closed: no Content-Length in the header"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        turns->open = !c.behindOthers && c.ownWaiting == 0;
        thread->inside = false;
        thread->open = !c.threadHeld;
        if (c.threadHeld) {
            ASSERT_TRUE(host.dispatcher.addBlockingJob(new ThreadHolder(thread)));
            ASSERT_TRUE(WaitForEvent([&] { return thread->inside.load(); }));
        }
        Peer running, waiting;
        if (c.behindOthers) {
            ASSERT_TRUE(running.connect(port, "127.0.0.1", "127.0.0.2"));
            running.send(NumberedCall("Turn", 100));
            ASSERT_TRUE(WaitForEvent([&] {
                const std::vector<int> seen = turns->seen();
                return !seen.empty() && seen.back() == 100;
            }));
            ASSERT_TRUE(waiting.connect(port, "127.0.0.1", "127.0.0.2"));
            waiting.send(NumberedCall("Turn", 101) + NumberedCall("Turn", 102));
            ASSERT_TRUE(WaitForEvent([&] { return server->getWaitingTurnCount() == 2; }));
        }
        const std::size_t runsBefore = turns->started();
        const auto cutShortBefore = cutShortRecords();

        Peer caller;
        ASSERT_TRUE(caller.connect(port));
        ASSERT_TRUE(caller.sendAndEndInput(c.bytes));
        if (c.behindOthers) {
            // Its calls wait their turn; each is judged when it comes.
            ASSERT_TRUE(WaitForEvent([&] { return server->getWaitingTurnCount() == 2 + c.dropped.size(); }));
            turns->open = true;
        }
        if (c.ownWaiting > 0) {
            ASSERT_TRUE(WaitForEvent([&] { return server->getWaitingTurnCount() == c.ownWaiting; }));
            turns->open = true;
        }
        if (c.threadHeld) {
            ASSERT_TRUE(WaitForEvent([&] { return RegisteredIOJobs(host) == std::vector<std::string>{"RpcListeningJob"}; }))
                << "the reading has ended";
            thread->open = true;
        }
        // Every reply arrives before the close.
        EXPECT_TRUE(caller.waitClosed());
        for (const int stub : c.answered) EXPECT_NE(caller.buffer.find(answer(stub)), std::string::npos) << stub;
        std::size_t replies = 0;
        for (std::size_t at = caller.buffer.find("HTTP/1.1 "); at != std::string::npos;
             at = caller.buffer.find("HTTP/1.1 ", at + 1))
            ++replies;
        EXPECT_EQ(replies, c.answered.size()) << caller.buffer;
        for (const int stub : c.dropped) {
            const std::string record = "Turn(" + std::to_string(stub) + ") rpc call from 127.0.0.1 not run: its connection is gone";
            EXPECT_TRUE(WaitForEvent([&] { return log.contains(record); })) << record;
        }
        for (const std::string& record : c.records) {
            EXPECT_TRUE(WaitForEvent([&] { return log.contains(record); })) << record;
        }
        const bool cutShortRow =
            std::any_of(c.records.begin(), c.records.end(), [](const std::string& r) { return r.find("dropped") != std::string::npos; });
        EXPECT_EQ(cutShortRecords() - cutShortBefore, cutShortRow ? 1 : 0);
        // The other address's two waiting calls run too.
        EXPECT_EQ(turns->started() - runsBefore, c.turnsRun + (c.behindOthers ? 2 : 0));

        if (c.behindOthers) {
            EXPECT_NE(running.readFrames().find(answer(100)), std::string::npos);
            const std::string replies = waiting.readFrames(2);
            EXPECT_NE(replies.find(answer(101)), std::string::npos);
            EXPECT_NE(replies.find(answer(102)), std::string::npos);
            const std::vector<int> seen = turns->seen();
            for (const int stub : c.dropped) EXPECT_EQ(std::count(seen.begin(), seen.end(), stub), 0) << stub;
        }
        running.close();
        waiting.close();
        ASSERT_TRUE(WaitForEvent([&] { return server->getConnectionCount() == 0; }));
    }
    EXPECT_EQ(server->requestBudget->used(), 0u);
}

// A call handed its place before its caller ended its input runs as one that
// found a free place, though its thread comes only after the reading ended:
// call 1 runs on the one blocking thread, call 2 waits its turn, a thread
// holder queues behind call 1; call 1 ends and call 2 gets its place, then
// the caller ends its input, then the thread comes free.
TEST_F(RpcServerTest, ACallHandedItsPlaceBeforeItsCallerEndedItsInputRuns) {
    using TestSupport::WaitForEvent;
    const OneTurnPlace place = startWithOneTurnPlace();
    const std::shared_ptr<TurnRecord>& turns = place.turns;
    const std::shared_ptr<ThreadGate>& thread = place.thread;

    Peer caller;
    ASSERT_TRUE(caller.connect(static_cast<std::uint16_t>(server->port)));
    caller.send(NumberedCall("Turn", 1) + NumberedCall("Turn", 2));
    ASSERT_TRUE(WaitForEvent([&] { return turns->started() == 1 && server->getWaitingTurnCount() == 1; }));
    ASSERT_TRUE(host.dispatcher.addBlockingJob(new ThreadHolder(thread)));
    ASSERT_TRUE(WaitForEvent([&] { return host.blockingQueue.size() == 1; }));
    turns->open = true;
    // Call 2 holds the place and waits for the thread the holder took.
    ASSERT_TRUE(WaitForEvent([&] {
        return thread->inside.load() && server->getWaitingTurnCount() == 0 && host.blockingQueue.size() == 1;
    }));
    ASSERT_EQ(::shutdown(caller.fd, SHUT_WR), 0);
    ASSERT_TRUE(WaitForEvent([&] { return RegisteredIOJobs(host) == std::vector<std::string>{"RpcListeningJob"}; }))
        << "the reading has ended";
    thread->open = true;
    EXPECT_TRUE(caller.waitClosed());
    EXPECT_NE(caller.buffer.find(R"("MethodOutput":1,"Result":true,"Stub":1})"), std::string::npos);
    EXPECT_NE(caller.buffer.find(R"("MethodOutput":2,"Result":true,"Stub":2})"), std::string::npos);
    EXPECT_EQ(turns->seen(), (std::vector<int>{1, 2}));
    EXPECT_FALSE(log.contains("Turn(2) rpc call from 127.0.0.1 not run: its connection is gone"));
}

// The wait of a half-closed caller's turn call for its acknowledgement, one
// step at a time as the test allows.
std::atomic<int> gAcknowledgementSteps{0};
std::atomic<int> gAcknowledgementStepsTaken{0};
std::atomic<int> gAcknowledgementStepsAsked{0};

void StepWhenAllowed(std::uint32_t) {
    ++gAcknowledgementStepsAsked;
    TestSupport::WaitForEvent([] { return gAcknowledgementSteps.load() > gAcknowledgementStepsTaken.load(); });
    ++gAcknowledgementStepsTaken;
}

// A half-closed caller whose replies sit unacknowledged (it has not read
// them) has its waiting call judged when its turn comes: the call gives its
// place back while it waits for the acknowledgement, and another caller's
// call runs meanwhile; acknowledged, it runs next; never acknowledged, it is
// not run, with its record; a stop ends the wait at once.
TEST_F(RpcServerTest, AHalfClosedCallerAwaitingItsAcknowledgementLeavesItsPlaceToOthers) {
    using TestSupport::WaitForEvent;
    const auto turns = std::make_shared<TurnRecord>();
    const std::shared_ptr<void> opener(nullptr, [turns](void*) {
        turns->open = true;
        gAcknowledgementSteps = 1 << 30;
    });
    host.dispatcher.setMaxBlockingThreads(4);
    server->maxTurnsRunning = 1;
    server->pauseForAcknowledgement = &StepWhenAllowed;
    // The unsent reply below stays within what a connection may hold, so
    // its caller's next call is still taken.
    server->maxUnsentReplyBytes = 64 * 1024 * 1024;
    server->addMethod(RecordingTurnMethod(turns));
    start();
    // Small kernel buffers (an accepted socket takes the listener's), so a
    // reply of 1 MiB is more than the sockets take.
    const int small = 64 * 1024;
    ASSERT_EQ(::setsockopt(server->getListenSocket()->getHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const auto port = static_cast<std::uint16_t>(server->port);
    enum class Then { kReads, kNeverReads, kStop };
    const struct Case {
        const char* name;
        Then then;
        const char* record;  // of call 2, when it is not run
    } cases[] = {
        {"the caller reads", Then::kReads, nullptr},
        {"the caller never reads", Then::kNeverReads, "Turn(2) rpc call from 127.0.0.1 not run: its connection is gone"},
        // Last: the stop is for good.
        {"the server stops", Then::kStop, "Turn(2) rpc call from 127.0.0.1 not run: the server stops"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        turns->open = false;
        gAcknowledgementSteps = 0;
        gAcknowledgementStepsTaken = 0;
        gAcknowledgementStepsAsked = 0;
        const std::size_t before = turns->started();
        const auto ran = [&](int stub) {
            const std::vector<int> order = turns->seen();
            return std::count(order.begin() + static_cast<std::ptrdiff_t>(before), order.end(), stub);
        };
        Peer holder, caller, other;
        ASSERT_TRUE(holder.connect(port, "127.0.0.1", "127.0.0.2"));
        holder.send(NumberedCall("Turn", 100));
        ASSERT_TRUE(WaitForEvent([&] { return ran(100) == 1; }));
        // A reply larger than the sockets take, left unread: what is sent
        // after the caller's end of input waits for room, unacknowledged.
        ASSERT_TRUE(caller.connect(port));
        caller.send(NumberedCall("Huge", 1024 * 1024));
        // This caller's connection, not one an earlier row left.
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ASSERT_EQ(::getsockname(caller.fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
        std::shared_ptr<RpcConnection> connection;
        ASSERT_TRUE(WaitForEvent([&] {
            return server->findConnection("127.0.0.1", ntohs(local.sin_port), connection) &&
                   connection->getUnsentBytes() > 0;
        }));
        ASSERT_TRUE(caller.sendAndEndInput(NumberedCall("Turn", 2)));
        ASSERT_TRUE(WaitForEvent([&] { return server->getWaitingTurnCount() == 1 && connection->hasEndedInput(); }));
        ASSERT_TRUE(other.connect(port, "127.0.0.1", "127.0.0.3"));
        other.send(NumberedCall("Turn", 3));
        ASSERT_TRUE(WaitForEvent([&] { return server->getWaitingTurnCount() == 2; }));

        // Call 100 ends; call 2's turn comes first, it waits without the
        // place, and call 3 runs meanwhile.
        turns->open = true;
        EXPECT_TRUE(WaitForEvent([&] { return ran(3) == 1; }));
        EXPECT_TRUE(connection->isAwaitingAcknowledgement());
        // It waits in its first step, whatever the caller does meanwhile.
        ASSERT_TRUE(WaitForEvent([&] { return gAcknowledgementStepsAsked.load() == 1; }));
        EXPECT_EQ(ran(2), 0);
        // Answered before any stop: a stop ends every connection.
        EXPECT_NE(holder.readFrames().find(R"("Stub":100})"), std::string::npos);
        EXPECT_NE(other.readFrames().find(R"("Stub":3})"), std::string::npos);
        switch (c.then) {
            case Then::kReads:
                // The caller takes what was sent: its acknowledgement shows it reads.
                EXPECT_NE(caller.readFrames(1).find(R"("MethodName":"Huge")"), std::string::npos);
                EXPECT_TRUE(WaitForEvent([&] { return connection->showsItReads(); }));
                gAcknowledgementSteps = 1;
                EXPECT_NE(caller.readFrames(1).find(R"("MethodOutput":2,"Result":true,"Stub":2})"), std::string::npos);
                EXPECT_EQ(ran(2), 1);
                break;
            case Then::kNeverReads:
                gAcknowledgementSteps = 1 << 30;
                break;
            case Then::kStop:
                server->stop();
                gAcknowledgementSteps = 1;
                break;
        }
        if (c.record != nullptr) {
            EXPECT_TRUE(WaitForEvent([&] { return log.contains(c.record); })) << c.record;
            EXPECT_EQ(ran(2), 0);
        }
        if (c.then == Then::kStop) {
            EXPECT_LE(gAcknowledgementStepsTaken.load(), 1);
        }
    }
}

// When a half-closed caller's waiting call gets its turn before any reply
// went out since the end of input, a call of it still in hand will send
// one: the turn call waits for it and its acknowledgement, then runs, and
// so does the caller's next one; every call is answered.
TEST_F(RpcServerTest, AHalfClosedCallersTurnCallWaitsForTheReplyOfItsCallInHand) {
    using TestSupport::WaitForEvent;
    const auto turns = std::make_shared<TurnRecord>();
    const auto quickOpen = std::make_shared<std::atomic<bool>>(false);
    const std::shared_ptr<void> opener(nullptr, [turns, quickOpen](void*) {
        turns->open = true;
        *quickOpen = true;
        gAcknowledgementSteps = 1 << 30;
    });
    gAcknowledgementSteps = 0;
    gAcknowledgementStepsTaken = 0;
    host.dispatcher.setMaxBlockingThreads(4);
    server->maxTurnsRunning = 1;
    server->pauseForAcknowledgement = &StepWhenAllowed;
    server->addMethod(RecordingTurnMethod(turns));
    server->addMethod(new FunctionMethod("Held", [quickOpen](FunctionMethod&, JsonValue& input, JsonValue& output) {
        TestSupport::WaitForEvent([&] { return quickOpen->load(); });
        output = input;
        return true;
    }));
    start();
    const auto port = static_cast<std::uint16_t>(server->port);
    Peer holder, caller;
    ASSERT_TRUE(holder.connect(port, "127.0.0.1", "127.0.0.2"));
    holder.send(NumberedCall("Turn", 100));
    ASSERT_TRUE(WaitForEvent([&] { return turns->started() == 1; }));
    ASSERT_TRUE(caller.connect(port));
    ASSERT_TRUE(caller.sendAndEndInput(NumberedCall("Held", 1) + NumberedCall("Turn", 2) + NumberedCall("Turn", 3)));
    ASSERT_TRUE(WaitForEvent([&] { return server->getWaitingTurnCount() == 2; }));
    std::shared_ptr<RpcConnection> connection;
    ASSERT_TRUE(server->findConnection("127.0.0.1", connection));
    ASSERT_TRUE(WaitForEvent([&] { return connection->hasEndedInput(); }));

    // Call 2's turn comes while call 1 has sent nothing yet.
    turns->open = true;
    ASSERT_TRUE(WaitForEvent([&] { return gAcknowledgementStepsTaken.load() == 0 && connection->isAwaitingAcknowledgement(); }));
    EXPECT_EQ(turns->started(), 1u);
    // Its reply goes out and is taken: the wait goes on only then.
    *quickOpen = true;
    std::string replies = caller.readFrames(1);
    EXPECT_TRUE(WaitForEvent([&] { return connection->showsItReads(); }));
    gAcknowledgementSteps = 1 << 30;
    EXPECT_TRUE(caller.waitClosed());
    replies += caller.buffer;
    for (const int stub : {1, 2, 3}) {
        EXPECT_NE(replies.find(R"("MethodOutput":)" + std::to_string(stub) + R"(,"Result":true,"Stub":)" +
                                     std::to_string(stub) + "}"),
                  std::string::npos)
            << stub;
    }
    EXPECT_EQ(turns->seen(), (std::vector<int>{100, 2, 3}));
    for (const std::string& message : log.messages()) EXPECT_EQ(message.find(" not run: "), std::string::npos) << message;
}

// A caller at its bound of calls in hand behind another's running call: the
// holder (from 127.0.0.2) runs "Turn" 100, the one place, and the caller
// sends `calls` in one write, eight turn calls first; true once those wait
// their turn and the caller's reader has left its socket behind the rest.
bool HoldAtTheBound(RpcServer& server, TurnRecord& turns, Peer& holder, Peer& caller,
                    const std::string& calls) {
    using TestSupport::WaitForEvent;
    const auto port = static_cast<std::uint16_t>(server.port);
    if (!holder.connect(port, "127.0.0.1", "127.0.0.2") || !holder.send(NumberedCall("Turn", 100)) ||
        !WaitForEvent([&] { return turns.started() == 1; }) || !caller.connect(port) || !caller.send(calls))
        return false;
    return WaitForEvent([&] {
        std::shared_ptr<RpcConnection> connection;
        return server.findConnection("127.0.0.1", connection) && connection->isReaderParked() &&
               server.getWaitingTurnCount() == 8;
    });
}

// Holds a non-blocking thread until its gate opens.
class QueueHolder : public PluginJob {
public:
    struct Gate {
        std::atomic<std::size_t> inside{0};
        std::atomic<bool> open{false};
    };
    explicit QueueHolder(std::shared_ptr<Gate> gate)
        : PluginJob(nullptr, 1, "QueueHolder", 0), gate(std::move(gate)) {}
    bool runImpl() override {
        ++gate->inside;
        return TestSupport::WaitForEvent([this] { return gate->open.load(); }, 2 * TestSupport::kHangGuard);
    }
    std::shared_ptr<Gate> gate;
};

// The Stubs of the whole replies in what a peer read, each as often as it came.
std::map<int, int> AnsweredStubs(const std::string& bytes) {
    std::map<int, int> stubs;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = bytes.find("\r\n\r\n", at);
        const std::size_t field = bytes.find("Content-Length: ", at);
        if (end == std::string::npos || field == std::string::npos || field > end) break;
        const std::size_t length = std::stoul(bytes.substr(field + 16, 20));
        if (bytes.size() < end + 4 + length) break;
        const std::string body = bytes.substr(end + 4, length);
        const std::size_t stub = body.rfind(R"("Stub":)");
        if (stub != std::string::npos) ++stubs[std::stoi(body.substr(stub + 7))];
        at = end + 4 + length;
    }
    return stubs;
}

// The Stubs of the calls the records from `first` on name, not run or run
// for nobody ("Method(Stub) rpc call from <ip> ..."), each as often as named.
std::map<int, int> NamedStubs(const std::vector<std::string>& messages, std::size_t first,
                              const std::string& ip) {
    std::map<int, int> stubs;
    const std::string from = ") rpc call from " + ip + " ";
    for (std::size_t i = first; i < messages.size(); ++i) {
        const std::size_t at = messages[i].find(from);
        const std::size_t open = messages[i].rfind('(', at);
        if (at == std::string::npos || open == std::string::npos) continue;
        ++stubs[std::stoi(messages[i].substr(open + 1, at - open - 1))];
    }
    return stubs;
}

// The stop takes nothing new and tells once whatever it leaves: a caller
// whose calls wait their turn, with more held back past those it may have in
// hand (a quick one among them), has each of them named as not run, none
// answered busy; a call queued when the stop comes is not run and is told,
// whether a thread takes it up after the stop or the host deletes it unrun;
// a call running then finishes, and its reply is told as reaching nobody;
// a call holding a place for a remote host, queued behind the busy blocking
// thread, never runs. With the job threads free, and held busy through the
// host's own stop order: the plug-ins' stop, the dispatcher's, the threads'
// end, the jobs left deleted.
TEST_F(RpcServerTest, TheStopTakesNothingNewAndTellsEveryCallItLeavesOnce) {
    using TestSupport::WaitForEvent;
    const struct Case {
        const char* name;
        bool threadsHeld;
    } cases[] = {
        {"the job threads are free", false},
        {"the job threads are held busy through the host's stop", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t logged = log.messages().size();
        const auto turns = std::make_shared<TurnRecord>();
        const auto held = std::make_shared<QueueHolder::Gate>();
        // The stop is for good: a server and a host of the row's own, the
        // host's threads stopped before the server's sockets close.
        const auto rowServer = std::make_shared<RpcServer>();
        Host rowHost;
        const std::shared_ptr<void> opener(nullptr,
                                           [turns, held](void*) { turns->open = held->open = true; });
        rowHost.dispatcher.setMaxBlockingThreads(1);
        rowServer->maxTurnsRunning = 1;
        rowServer->addMethod(new FunctionMethod("Echo", Echo));
        rowServer->addMethod(RecordingTurnMethod(turns));
        const auto remoteRuns = std::make_shared<std::atomic<int>>(0);
        auto* remote =
            new FunctionMethod("Remote", [remoteRuns](FunctionMethod& self, JsonValue& input, JsonValue& output) {
                ++*remoteRuns;
                return Echo(self, input, output);
            });
        remote->kind = RpcCallKind::kRemote;
        rowServer->addMethod(remote);
        rowHost.startServer(rowServer);
        const auto port = static_cast<std::uint16_t>(rowServer->port);

        Peer holder, caller, late, distant;
        // Two more turn calls and a quick call are held back.
        std::string calls;
        for (int stub = 1; stub <= 10; ++stub) calls += NumberedCall("Turn", stub);
        calls += NumberedCall("Echo", 11);
        ASSERT_TRUE(HoldAtTheBound(*rowServer, *turns, holder, caller, calls));
        const std::size_t threads = rowHost.dispatcher.jobThreads.size();
        if (c.threadsHeld) {
            for (std::size_t i = 0; i < threads; ++i)
                ASSERT_TRUE(rowHost.hostInterface.addJob(new QueueHolder(held)));
            ASSERT_TRUE(WaitForEvent([&] { return held->inside.load() == threads; }));
        }
        // A quick call queued when the stop comes (answered at once while
        // the threads are free).
        std::string replies;
        ASSERT_TRUE(late.connect(port, "127.0.0.1", "127.0.0.3"));
        late.send(NumberedCall("Echo", 50));
        if (c.threadsHeld) {
            // Taken, so queued (the sweep may sit in the queue too).
            ASSERT_TRUE(WaitForEvent([&] {
                std::shared_ptr<RpcConnection> taken;
                return rowServer->findConnection("127.0.0.3", taken) && taken->isBusy();
            }));
        } else {
            replies += late.readFrames(1);
        }
        // A call that holds its remote place waits behind the blocking
        // thread the running turn call keeps.
        ASSERT_TRUE(distant.connect(port, "127.0.0.1", "127.0.0.4"));
        distant.send(NumberedCall("Remote", 60));
        ASSERT_TRUE(WaitForEvent([&] { return rowHost.blockingQueue.size() == 1; }));

        rowServer->stop();
        if (c.threadsHeld) {
            rowHost.dispatcher.stop();
            turns->open = held->open = true;
            ASSERT_TRUE(rowHost.dispatcher.waitForThreads(kWaitMs));
            rowHost.dispatcher.deleteJobs();
        } else {
            turns->open = true;
        }
        const std::vector<int> stubs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 50, 60, 100};
        std::map<int, int> told;
        const auto allTold = [&] {
            told.clear();
            for (const auto* named : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
                for (const auto& [stub, times] : NamedStubs(log.messages(), logged, named))
                    told[stub] += times;
            }
            return std::all_of(stubs.begin(), stubs.end(), [&](int stub) { return told[stub] > 0; });
        };
        // Named, or answered before the stop.
        EXPECT_TRUE(WaitForEvent([&] {
            allTold();
            return std::count_if(stubs.begin(), stubs.end(), [&](int stub) { return told[stub] == 0; }) ==
                   (c.threadsHeld ? 0 : 1);
        }));
        for (Peer* peer : {&holder, &caller, &late, &distant}) {
            EXPECT_TRUE(peer->waitClosed());
            replies += peer->buffer;
        }
        const std::map<int, int> answered = AnsweredStubs(replies);
        for (const int stub : stubs) {
            const int times = told[stub] + (answered.count(stub) > 0 ? answered.at(stub) : 0);
            EXPECT_EQ(times, 1) << "Stub " << stub << ": named " << told[stub] << " times";
        }
        EXPECT_EQ(turns->started(), 1u);
        EXPECT_EQ(replies.find(kRpcTurnBusyMessage), std::string::npos) << replies;
        const std::vector<std::string> messages = log.messages();
        for (std::size_t i = logged; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].find("Too many rpc calls are waiting their turn"), std::string::npos)
                << messages[i];
            EXPECT_EQ(messages[i].find(" more rpc requests "), std::string::npos) << messages[i];
        }
        EXPECT_TRUE(log.contains(
            "Turn(100) rpc call from 127.0.0.2 ran, but its reply reached nobody: the server stops"));
        EXPECT_TRUE(log.contains("Remote(60) rpc call from 127.0.0.4 not run: the server stops"));
        EXPECT_EQ(*remoteRuns, 0);
        EXPECT_EQ(rowServer->getConnectionCount(), 0u);
    }
}

// The host's own stop ends a reader left parked on a connection it ends: its
// watcher, deleted unrun, ends it as its run would, and what the connection
// held is told.
TEST_F(RpcServerTest, AReaderLeftParkedEndsWithTheHostsStop) {
    const OneTurnPlace place = startWithOneTurnPlace();
    Peer holder, caller;
    std::string calls;
    for (int stub = 1; stub <= 9; ++stub) calls += NumberedCall("Turn", stub);
    ASSERT_TRUE(HoldAtTheBound(*server, *place.turns, holder, caller, calls));

    host.dispatcher.stop();
    place.turns->open = true;
    ASSERT_TRUE(host.dispatcher.waitForThreads(kWaitMs));
    host.dispatcher.deleteJobs();
    EXPECT_TRUE(log.contains("Turn(9) rpc call from 127.0.0.1 not run: its connection is gone"));
}

// Connects from 127.0.0.1 with a receive buffer of a few KiB, set before the
// connect so the window is small from the start: replies wait in the
// kernels until the peer reads.
bool ConnectWithATinyWindow(Peer& peer, std::uint16_t port) {
    return peer.connect(port, "127.0.0.1", nullptr, [](int fd) {
        const int tiny = 4096;
        return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny) == 0;
    });
}

// When the stop ends a connection each reply its peer did not take whole is
// told once as reaching nobody, those the kernel held included, and none of
// them reaches the peer afterwards: here a caller that reads nothing, with a
// reply handed whole to the kernel, a page larger than the kernel's buffers
// behind it and the replies of later calls behind that. A caller that took
// every reply made for it reads the end, never a reset, though requests it
// sent were still unread.
TEST_F(RpcServerTest, TheStopTellsEachReplyItsPeerDidNotTakeWhole) {
    using TestSupport::WaitForEvent;
    const auto turns = std::make_shared<TurnRecord>();
    const std::shared_ptr<void> opener(nullptr, [turns](void*) { turns->open = true; });
    const auto laterRuns = std::make_shared<std::atomic<int>>(0);
    auto* later =
        new FunctionMethod("Later", [laterRuns](FunctionMethod& self, JsonValue& input, JsonValue& output) {
            ++*laterRuns;
            return Echo(self, input, output);
        });
    later->kind = RpcCallKind::kRemote;  // holds a place: runs with a reply waiting
    server->addMethod(later);
    server->maxTurnsRunning = 1;
    server->addMethod(RecordingTurnMethod(turns));
    start();
    const int small = 64 * 1024;
    ASSERT_EQ(
        ::setsockopt(server->getListenSocket()->getHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const auto port = static_cast<std::uint16_t>(server->port);
    const auto huge = [](int size, int stub) {
        return Frame(R"({"MethodName":"Huge","MethodInput":)" + std::to_string(size) + R"(,"Stub":)" +
                     std::to_string(stub) + "}");
    };

    // The caller that reads nothing, with a receive buffer of a few KiB.
    Peer sleeper;
    ASSERT_TRUE(ConnectWithATinyWindow(sleeper, port));
    sleeper.send(huge(20000, 1));
    std::shared_ptr<RpcConnection> connection;
    ASSERT_TRUE(WaitForEvent([&] {
        return server->findConnection("127.0.0.1", connection) && connection->getUnsentBytes() == 0 &&
               connection->hasUntakenReplies();
    })) << "the first reply is the kernel's alone";
    sleeper.send(huge(512 * 1024, 2));
    ASSERT_TRUE(WaitForEvent([&] { return connection->getUnsentBytes() > 0; }));
    sleeper.send(NumberedCall("Later", 3) + NumberedCall("Later", 4));
    // Their requests' bytes go back once their replies are made.
    ASSERT_TRUE(WaitForEvent([&] { return *laterRuns == 2 && server->requestBudget->used() == 0; }));

    // The reader: its first reply taken, then calls it may have in hand
    // (one runs, seven wait their turn) and a flood behind them that stays
    // in the socket.
    Peer reader;
    ASSERT_TRUE(reader.connect(port, "127.0.0.1", "127.0.0.2"));
    reader.send(NumberedCall("Echo", 10));
    EXPECT_NE(reader.readFrames(1).find(R"("Stub":10})"), std::string::npos);
    std::string flood;
    for (int stub = 20; stub < 28; ++stub) flood += NumberedCall("Turn", stub);
    while (flood.size() < 32 * 1024) flood += NumberedCall("Echo", 1000);
    ASSERT_TRUE(reader.send(flood));
    std::weak_ptr<RpcConnection> readerConnection;
    ASSERT_TRUE(WaitForEvent([&] {
        std::shared_ptr<RpcConnection> reading;
        if (!server->findConnection("127.0.0.2", reading)) return false;
        readerConnection = reading;
        return turns->started() == 1 && server->getWaitingTurnCount() == 7 && reading->isReaderParked();
    }));
    connection.reset();

    const std::size_t logged = log.messages().size();
    server->stop();
    const std::string nobody = " ran, but its reply reached nobody: the server stops";
    const std::vector<std::string> said = log.messages();
    for (const char* call : {"Huge(1)", "Huge(2)", "Later(3)", "Later(4)"}) {
        const std::string record = call + (" rpc call from 127.0.0.1" + nobody);
        EXPECT_EQ(std::count(said.begin() + static_cast<std::ptrdiff_t>(logged), said.end(), record), 1)
            << record;
    }
    EXPECT_TRUE(AnsweredStubs(sleeper.readFrames(1)).empty()) << "no reply reaches it whole";
    // The reader's call that ran comes too late; the one it took is not told.
    turns->open = true;
    EXPECT_TRUE(WaitForEvent([&] { return log.contains("Turn(20) rpc call from 127.0.0.2" + nobody); }));
    EXPECT_EQ(NamedStubs(log.messages(), logged, "127.0.0.2").count(10), 0u);
    EXPECT_TRUE(reader.waitClosed());
    EXPECT_EQ(reader.buffer, "");
    // Its socket closes once the host stopped and deleted what was left:
    // nothing it sent was left unread to reset it for.
    host.stop();
    host.dispatcher.deleteJobs();
    ASSERT_TRUE(WaitForEvent([&] { return readerConnection.expired(); }));
    int error = -1;
    socklen_t length = sizeof error;
    ASSERT_EQ(::getsockopt(reader.fd, SOL_SOCKET, SO_ERROR, &error, &length), 0);
    EXPECT_EQ(error, 0) << std::strerror(error);
}

// What a reader read up to the end of its connection, and how that ended:
// 0 for the end of stream, else the error its read met (a reset).
struct ReadToTheEnd {
    std::string bytes;
    int ending = -1;
};

ReadToTheEnd ReadUntilTheEnd(int fd) {
    ReadToTheEnd read;
    const auto deadline = TestSupport::GuardDeadline(std::chrono::milliseconds(kWaitMs));
    char chunk[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return read;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            read.ending = n == 0 ? 0 : errno;
            return read;
        }
        read.bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

// A reader that takes its reply only once the stop has begun: at the stop's
// first step of its wait it reads to the end; the steps after that wait for
// its acknowledgement to arrive, as the real wait's time would.
struct ReaderAtTheStop {
    int fd = -1;
    std::shared_ptr<RpcConnection> connection;
    int steps = 0;
    ReadToTheEnd read;
};
ReaderAtTheStop gReaderAtTheStop;

void ReadWhileTheStopWaits(std::uint32_t) {
    ReaderAtTheStop& reader = gReaderAtTheStop;
    if (reader.steps++ == 0) {
        reader.read = ReadUntilTheEnd(reader.fd);
        return;
    }
    TestSupport::WaitForEvent([&] { return !reader.connection->awaitsAcknowledgement(); });
}

// A caller at the stop's first pause: resets its connection.
int gResetAtTheStop = -1;
void ResetAtTheStop(std::uint32_t) {
    if (gResetAtTheStop < 0) return;
    const linger abort{1, 0};
    ::setsockopt(gResetAtTheStop, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(gResetAtTheStop);
    gResetAtTheStop = -1;
}

// A caller that takes its reply while the stop waits, or took it just
// before (its acknowledgement still on the way), reads it whole and then
// the end, never a reset, and the reply is not told as reaching nobody: the
// stop ends the sending side first and judges what the kernel holds only
// once acknowledgements in flight had their time. Nor is one whose kernel
// acknowledged it before the stop, unseen by the server, though the caller
// resets while its kernel still holds back the acknowledgement of the end
// of stream: the end is the server's own, not a byte of a reply.
TEST_F(RpcServerTest, AReplyItsCallerTookOrTakesWhileTheStopWaitsReachesItWhole) {
    using TestSupport::WaitForEvent;
    enum How { kReadsWhileTheStopWaits, kReadJustBefore, kTookThenResetsAtTheStop };
    const struct Case {
        const char* name;
        How how;
    } cases[] = {
        {"the kernel holds the reply when the stop comes, the caller reads it then", kReadsWhileTheStopWaits},
        {"the caller read its reply whole just before the stop", kReadJustBefore},
        {"the caller's kernel acknowledged its reply, the caller resets at the stop", kTookThenResetsAtTheStop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t logged = log.messages().size();
        // The stop is for good: a server and a host of the row's own.
        const auto rowServer = std::make_shared<RpcServer>();
        rowServer->addMethod(new FunctionMethod("Huge", [](FunctionMethod&, JsonValue& input, JsonValue& output) {
            output = std::string(static_cast<size_t>(input.asInt()), 'h');
            return true;
        }));
        // Its steps alone bound the stop's wait: the reads take real time.
        rowServer->clock = [] { return std::int64_t{0}; };
        Host rowHost;
        rowHost.startServer(rowServer);
        const int small = 64 * 1024;
        ASSERT_EQ(::setsockopt(rowServer->getListenSocket()->getHandle(), SOL_SOCKET, SO_SNDBUF, &small,
                               sizeof small),
                  0);
        Peer caller;
        // The console keeps its default window: a tiny one is reopened at
        // once by every read, which the kernel acknowledges at once.
        ASSERT_TRUE(c.how == kReadsWhileTheStopWaits
                        ? ConnectWithATinyWindow(caller, static_cast<std::uint16_t>(rowServer->port))
                        : caller.connect(static_cast<std::uint16_t>(rowServer->port)));
        ReadToTheEnd read;
        std::shared_ptr<RpcConnection> connection;
        // The call whose reply the caller takes last.
        int lastStub = 1;
        if (c.how == kTookThenResetsAtTheStop) {
            // Acknowledgements delayed, as a console's kernel soon has them:
            // the one of the server's end of stream is still held back when
            // the stop first looks.
            const int off = 0;
            ASSERT_EQ(::setsockopt(caller.fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
            caller.send(Frame(R"({"MethodName":"Huge","MethodInput":600,"Stub":1})"));
            read.bytes = caller.readFrames(1);
            ASSERT_EQ(AnsweredStubs(read.bytes).count(1), 1u);
            ASSERT_TRUE(rowServer->findConnection("127.0.0.1", connection));
            // Asked of the server's socket itself: no look of the server has
            // seen the reply taken.
            const int serverSide = connection->getHandle();
            ASSERT_TRUE(WaitForEvent([serverSide] {
                int queued = -1;
                return ::ioctl(serverSide, SIOCOUTQ, &queued) == 0 && queued == 0;
            })) << "the caller's kernel acknowledges the reply";
            gResetAtTheStop = caller.fd;
            rowServer->pauseAtStop = &ResetAtTheStop;
            rowServer->stop();
            // No pause came: every reply byte was seen taken at once.
            if (gResetAtTheStop >= 0) ResetAtTheStop(0);
            caller.fd = -1;
        } else if (c.how == kReadsWhileTheStopWaits) {
            caller.send(Frame(R"({"MethodName":"Huge","MethodInput":20000,"Stub":1})"));
            ASSERT_TRUE(WaitForEvent([&] {
                return rowServer->findConnection("127.0.0.1", connection) && connection->getUnsentBytes() == 0 &&
                       connection->hasUntakenReplies();
            })) << "the reply is the kernel's alone";
            gReaderAtTheStop.fd = caller.fd;
            gReaderAtTheStop.connection = connection;
            rowServer->pauseAtStop = &ReadWhileTheStopWaits;
            rowServer->stop();
            read = gReaderAtTheStop.read;
            if (gReaderAtTheStop.steps == 0) read = ReadUntilTheEnd(caller.fd);
            gReaderAtTheStop = ReaderAtTheStop{};
        } else {
            // A console's calls and small replies, one after the other: its
            // kernel delays acknowledgements to ride on its next call (asked
            // to before each call, as it soon would by itself). The stop
            // comes once the caller read a reply whose acknowledgement its
            // kernel still holds back; a reply acknowledged already (a
            // delay that ran out before the look) is followed by another call.
            constexpr int kCalls = 200;
            bool heldBack = false;
            for (int stub = kCalls; stub > 0 && !heldBack; --stub) {
                const int off = 0;
                ASSERT_EQ(::setsockopt(caller.fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
                caller.send(Frame(R"({"MethodName":"Huge","MethodInput":600,"Stub":)" + std::to_string(stub) + "}"));
                read.bytes = caller.readFrames(1);
                ASSERT_EQ(AnsweredStubs(read.bytes).count(stub), 1u);
                if (!connection) {
                    ASSERT_TRUE(rowServer->findConnection("127.0.0.1", connection));
                }
                connection->observePeer();
                heldBack = connection->hasUntakenReplies();
                if (heldBack) lastStub = stub;
            }
            ASSERT_TRUE(heldBack) << "the caller's kernel acknowledged every reply at once";
            rowServer->stop();
            const ReadToTheEnd rest = ReadUntilTheEnd(caller.fd);
            read.bytes += rest.bytes;
            read.ending = rest.ending;
        }
        connection.reset();
        EXPECT_EQ(AnsweredStubs(read.bytes).count(lastStub), 1u) << "the reply arrives whole";
        if (c.how != kTookThenResetsAtTheStop) {
            EXPECT_EQ(read.ending, 0) << std::strerror(read.ending);
        }
        const std::vector<std::string> said = log.messages();
        for (std::size_t i = logged; i < said.size(); ++i)
            EXPECT_EQ(said[i].find("reached nobody"), std::string::npos) << said[i];
        rowHost.stop();
    }
}

// No request of a caller that resets its connection is dropped without a
// record: the call that runs when the reset comes ran, its reply reached
// nobody; those waiting their turn and those the server holds not yet taken
// (past the calls one connection may have in hand) are not run, each told
// once: named, or past the first few counted.
TEST_F(RpcServerTest, EveryRequestOfACallerThatResetsIsRunOrRecorded) {
    using TestSupport::WaitForEvent;
    const auto turns = std::make_shared<TurnRecord>();
    const std::shared_ptr<void> opener(nullptr, [turns](void*) { turns->open = true; });
    server->maxTurnsRunning = 1;
    server->addMethod(RecordingTurnMethod(turns));
    start();
    const std::string gone = " rpc call from 127.0.0.1 not run: its connection is gone";
    const std::string more = " more rpc requests from 127.0.0.1 not run: its connection is gone";
    const std::string ran = "Turn(1) rpc call from 127.0.0.1 ran, but its reply reached nobody: its connection is gone";
    const struct Case {
        const char* name;
        const char* tail;  // ten calls behind the eight in hand
        bool endFirst;     // the caller ends its input before the reset
    } cases[] = {
        // The reset is read with the requests: none of the tail is taken.
        {"resets", "Echo", false},
        // The end of input first: the tail is taken, and each call of it that
        // must wait counts as gone, no reply having been sent since; or the
        // reset is read with the end and none is taken.
        {"ends its input, then resets", "Turn", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        turns->open = false;
        const std::size_t logged = log.messages().size();
        Peer caller;
        ASSERT_TRUE(caller.connect(static_cast<std::uint16_t>(server->port)));
        // Eight turn calls fill what one connection has in hand: one runs,
        // seven wait; the ten calls behind them stay with the connection.
        std::string calls;
        for (int stub = 1; stub <= 8; ++stub) calls += NumberedCall("Turn", stub);
        for (int stub = 11; stub <= 20; ++stub) calls += NumberedCall(c.tail, stub);
        caller.send(calls);
        ASSERT_TRUE(WaitForEvent([&] {
            return turns->seen().size() == 1 && server->getWaitingTurnCount() == 7 &&
                   server->requestBudget->used() == calls.size();
        }));
        if (c.endFirst) {
            ASSERT_TRUE(caller.sendAndEndInput(""));
        }
        caller.reset();
        // What was said of this caller's calls, each call told once.
        std::map<std::string, int> told;
        int counted = 0;
        const auto tally = [&] {
            told.clear();
            counted = 0;
            const std::vector<std::string> messages = log.messages();
            for (std::size_t i = logged; i < messages.size(); ++i) {
                const std::string& message = messages[i];
                if (message.size() > more.size() && message.compare(message.size() - more.size(), more.size(), more) == 0) {
                    counted += std::stoi(message);
                } else if (message.find(" rpc call from ") != std::string::npos) {
                    ++told[message];
                }
            }
            int tail = 0;
            for (int stub = 11; stub <= 20; ++stub) tail += told.count(c.tail + ("(" + std::to_string(stub) + ")") + gone) > 0;
            return tail + counted;
        };
        const auto waitingTold = [&] {
            int count = 0;
            for (int stub = 2; stub <= 8; ++stub) count += told.count("Turn(" + std::to_string(stub) + ")" + gone) > 0;
            return count;
        };
        EXPECT_TRUE(WaitForEvent([&] { return tally() == 10 && waitingTold() == 7; }));
        turns->open = true;
        EXPECT_TRUE(WaitForEvent([&] {
            tally();
            return told.count(ran) > 0;
        })) << ran;
        EXPECT_TRUE(WaitForEvent(
            [&] { return server->getConnectionCount() == 0 && server->requestBudget->used() == 0; }));
        tally();
        for (int stub = 2; stub <= 8; ++stub) EXPECT_EQ(told["Turn(" + std::to_string(stub) + ")" + gone], 1) << stub;
        EXPECT_EQ(told[ran], 1);
        // Ten told in the tail, none twice, and nothing else said.
        int tail = 0;
        for (int stub = 11; stub <= 20; ++stub) {
            const int times = told[c.tail + ("(" + std::to_string(stub) + ")") + gone];
            EXPECT_LE(times, 1) << stub;
            tail += times;
        }
        EXPECT_EQ(tail + counted, 10);
        EXPECT_LE(counted, 10 - 8) << "the first eight are named";
        std::erase_if(told, [](const auto& entry) { return entry.second == 0; });
        EXPECT_EQ(told.size(), 1u + 7u + static_cast<std::size_t>(tail));
        turns->order.clear();
    }
}

}  // namespace
