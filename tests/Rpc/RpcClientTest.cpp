#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RpcTestSupport.h"

using namespace RpcTest;
using Utilities::JsonValue;

namespace {

// Reads the next request frame a stand-in server gets; null when none came.
std::unique_ptr<RpcRequest> NextRequest(Peer& peer) {
    // Two tries: first the bytes already buffered, which may hold a frame left by an earlier read,
    // then one more frame read from the socket.
    for (int attempt = 0; attempt < 2; ++attempt) {
        size_t taken = 0;
        std::unique_ptr<RpcRequest> request;
        if (RpcProtocol::read(peer.buffer, taken, request) == RpcReadResult::kFrame) {
            // Only the frame just parsed is erased; any bytes after it stay for the next call.
            peer.buffer.erase(0, taken);
            return request;
        }
        peer.buffer = peer.readFrames(1);
    }
    return nullptr;
}

std::string ResponseTo(std::int32_t stub, bool result, const char* output) {
    RpcResponse response;
    response.Stub = stub;
    response.Result = result;
    response.MethodName = "Any";
    response.MethodOutput = output;
    std::string frame;
    RpcProtocol::write(response, frame);
    return frame;
}

class RpcClientTest : public testing::Test {
protected:
    // Refuse writes "partial" and returns false, which lets a test show that a false Result leaves
    // the caller's output untouched.
    RpcClientTest() {
        for (auto& server : servers) {
            server->addMethod(
                new FunctionMethod("Echo", [](FunctionMethod&, JsonValue& input, JsonValue& output) {
                    output = input;
                    return true;
                }));
            server->addMethod(
                new FunctionMethod("Refuse", [](FunctionMethod&, JsonValue&, JsonValue& output) {
                    output = "partial";
                    return false;
                }));
        }
    }
    // The host's threads stop before the sockets they watch are closed.
    ~RpcClientTest() override { host.stop(); }
    void startServers() {
        for (auto& server : servers) host.startServer(server);
    }
    // Runs a call on another thread, so that a call that never returns fails
    // the test instead of hanging it (the host's stop releases it).
    std::future<bool> callAsync(std::uint16_t port, const char* method, JsonValue& output) {
        // port, method and output are used on the other thread, so output and the fixture must
        // outlive the future.
        return std::async(std::launch::async, [this, port, method, &output] {
            return client.call("127.0.0.1", port, method, JsonValue(), output);
        });
    }

    // Declared first, so it is built before the host and client and captures their records
    // throughout.
    CapturedLog log;
    Host host;
    std::shared_ptr<RpcServer> servers[2] = {std::make_shared<RpcServer>(), std::make_shared<RpcServer>()};
    // Declared after host because it holds &host.plugin, so it is destroyed first.
    RpcClient client{&host.plugin};
};

TEST_F(RpcClientTest, CallsReachEachServerOverOneReusedConnection) {
    startServers();
    // Two rounds over two servers make four calls, yet only one connection to each server.
    for (int round = 0; round < 2; ++round) {
        for (auto& server : servers) {
            JsonValue input;
            input["round"] = round;
            JsonValue output;
            ASSERT_TRUE(client.call("127.0.0.1", server->port, "Echo", input, output));
            EXPECT_EQ(Text(output), Text(input));
        }
    }
    EXPECT_EQ(client.getConnectionCount(), 2u);
    for (auto& server : servers) EXPECT_EQ(server->getConnectionCount(), 1u);

    // Result false: the caller's output stays as it was.
    JsonValue output;
    output = "untouched";
    EXPECT_FALSE(client.call("127.0.0.1", servers[0]->port, "Refuse", JsonValue(), output));
    // A method no server has fails like Refuse and also leaves output alone.
    EXPECT_FALSE(client.call("127.0.0.1", servers[0]->port, "Missing", JsonValue(), output));
    EXPECT_EQ(Text(output), R"("untouched")");
}

TEST_F(RpcClientTest, EachCallGetsItsOwnAnswerUnderConcurrency) {
    startServers();
    constexpr int kThreads = 8;
    constexpr int kCalls = 50;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                JsonValue input;
                // The value is unique to each call (fewer than 1000 calls a thread): thread 3's
                // eighth call sends 3007, so a reply given to the wrong caller shows as a wrong
                // number.
                input = t * 1000 + i;
                JsonValue output;
                // t % 2 splits the eight threads four and four between the two servers.
                if (!client.call("127.0.0.1", servers[t % 2]->port, "Echo", input, output) ||
                    output.asInt() != t * 1000 + i) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Callers racing for a new address still open one connection to it.
    EXPECT_EQ(client.getConnectionCount(), 2u);
    for (auto& server : servers) EXPECT_EQ(server->getConnectionCount(), 1u);
}

TEST_F(RpcClientTest, StubsAreSuccessiveAndOnlyTheOwnAnswerEndsTheWait) {
    Listener standIn;
    JsonValue first;
    JsonValue second;
    std::future<bool> call = callAsync(standIn.port, "Any", first);
    std::unique_ptr<Peer> peer = standIn.accept();
    std::unique_ptr<RpcRequest> request = NextRequest(*peer);
    ASSERT_TRUE(request);
    // The stub the client chose, so the test can send one reply that is not for this call and one
    // that is.
    const std::int32_t stub = request->Stub;
    // An answer for another Stub first: it wakes nobody, and nobody keeps it.
    peer->send(ResponseTo(stub + 1000, true, "not yours"));
    // The call must still be pending 200 ms after the foreign reply arrives.
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    peer->send(ResponseTo(stub, true, "yours"));
    ASSERT_EQ(call.wait_for(TestSupport::GuardFromNow()), std::future_status::ready);
    EXPECT_TRUE(call.get());
    EXPECT_EQ(Text(first), R"("yours")");
    std::shared_ptr<RpcConnection> connection;
    ASSERT_TRUE(client.findConnection("127.0.0.1", standIn.port, connection));
    std::unique_ptr<RpcResponse> kept;
    // Both are gone: the foreign reply was thrown away and the caller's own reply was already
    // taken.
    EXPECT_FALSE(connection->takeResponse(stub + 1000, kept));
    EXPECT_FALSE(connection->takeResponse(stub, kept));

    call = callAsync(standIn.port, "Any", second);
    request = NextRequest(*peer);
    ASSERT_TRUE(request);
    // The next call on the same connection uses the next stub.
    EXPECT_EQ(request->Stub, stub + 1);
    peer->send(ResponseTo(stub + 1, true, "again"));
    ASSERT_EQ(call.wait_for(TestSupport::GuardFromNow()), std::future_status::ready);
    EXPECT_TRUE(call.get());
    EXPECT_EQ(Text(second), R"("again")");
    // Nothing more arrives at the listener, so the second call reused the connection.
    EXPECT_FALSE(standIn.accept(50)->fd >= 0);  // no second connection was opened
}

TEST_F(RpcClientTest, WaitingCallerIsReleasedWhenTheConnectionEnds) {
    const struct Case {
        const char* name;
        std::function<void(Peer&)> answer;
    } cases[] = {
        {"closed without an answer", [](Peer& peer) { peer.close(); }},
        {"reset",
         [](Peer& peer) {
             // A linger of zero makes close send a reset instead of an orderly end.
             const linger hard{1, 0};
             ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
             peer.close();
         }},
        {"undecodable answer", [](Peer& peer) { peer.send(Reply("{\"Stub\":")); }},
        {"negative length", [](Peer& peer) { peer.send("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"); }},
    };
    Listener standIn;
    // The same listener serves every case; each call opens a new connection because the one before
    // it ended.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonValue output;
        output = "untouched";
        std::future<bool> call = callAsync(standIn.port, "Any", output);
        std::unique_ptr<Peer> peer = standIn.accept();
        ASSERT_TRUE(NextRequest(*peer));
        c.answer(*peer);
        ASSERT_EQ(call.wait_for(TestSupport::GuardFromNow()), std::future_status::ready);
        EXPECT_FALSE(call.get());
        EXPECT_EQ(Text(output), R"("untouched")");
    }
    // At least one of the bad answers was logged as an invalid response.
    EXPECT_TRUE(log.contains("Invalid rpc response from 127.0.0.1"));
    // The next call opens a fresh connection and works.
    JsonValue output;
    std::future<bool> call = callAsync(standIn.port, "Any", output);
    std::unique_ptr<Peer> peer = standIn.accept();
    std::unique_ptr<RpcRequest> request = NextRequest(*peer);
    ASSERT_TRUE(request);
    peer->send(ResponseTo(request->Stub, true, "fresh"));
    ASSERT_EQ(call.wait_for(TestSupport::GuardFromNow()), std::future_status::ready);
    EXPECT_TRUE(call.get());
    // Retried until only the fresh connection is left after the ended ones are purged.
    EXPECT_TRUE(WaitUntil([&] {
        client.purgeConnections();
        return client.getConnectionCount() == 1;
    }));
}

TEST_F(RpcClientTest, AnAnswerThatComesWithTheCloseIsDelivered) {
    Listener standIn;
    JsonValue output;
    std::future<bool> call = callAsync(standIn.port, "Any", output);
    std::unique_ptr<Peer> peer = standIn.accept();
    std::unique_ptr<RpcRequest> request = NextRequest(*peer);
    ASSERT_TRUE(request);
    // The reply and the close come back to back; the client must still hand over the reply that
    // came before the end.
    peer->send(ResponseTo(request->Stub, true, "last words"));
    peer->close();
    ASSERT_EQ(call.wait_for(TestSupport::GuardFromNow()), std::future_status::ready);
    EXPECT_TRUE(call.get());
    EXPECT_EQ(Text(output), R"("last words")");
}

TEST_F(RpcClientTest, ConnectAndAnswerWaitsAreBoundedAndHoldUpNoOtherPeer) {
    startServers();
    // Held in an optional so that reset (460) can destroy the listener halfway through the test;
    // full means connects to it are left unanswered.
    std::optional<StalledListener> stalled(std::in_place);
    ASSERT_TRUE(stalled->full);
    // A connect nobody answers ends at its limit, with a record.
    client.setTimeouts(2000, 1000);
    // With limits of 2000 and 1000 ms, a call that ends after at least 1900 ms shows that the 2000
    // ms limit bounds the connect.
    const auto started = std::chrono::steady_clock::now();
    JsonValue output;
    EXPECT_FALSE(client.call("127.0.0.1", stalled->port, "Any", JsonValue(), output));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_TRUE(log.contains("Failed to connect to 127.0.0.1:" + std::to_string(stalled->port)));

    // While a connect waits, a call to another peer is answered. The stalled
    // connect's limit is one only a hang reaches; it ends when its listener goes.
    client.setTimeouts(kWaitMs, kWaitMs);
    JsonValue stalledOutput;
    std::future<bool> stalledCall = callAsync(stalled->port, "Any", stalledOutput);
    // Gives the stalled call time to be inside its connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(client.call("127.0.0.1", servers[0]->port, "Echo", JsonValue(), output));
    // The stalled call is still pending after the Echo call finished, so its wait held up no other
    // peer.
    EXPECT_EQ(stalledCall.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    stalled.reset();
    ASSERT_EQ(stalledCall.wait_for(TestSupport::GuardFromNow(2 * TestSupport::kHangGuard)),
              std::future_status::ready);
    EXPECT_FALSE(stalledCall.get());

    // A peer that takes the call and never answers: the wait ends with its record.
    client.setTimeouts(2000, 1000);
    Listener silent;
    // This peer reads the request but never replies, so the call can only end at its time limit.
    std::future<bool> silentCall = callAsync(silent.port, "Any", output);
    std::unique_ptr<Peer> peer = silent.accept();
    std::unique_ptr<RpcRequest> request = NextRequest(*peer);
    ASSERT_TRUE(request);
    ASSERT_EQ(silentCall.wait_for(
                  TestSupport::GuardFromNow(TestSupport::kHangGuard + std::chrono::milliseconds(1000))),
              std::future_status::ready);
    EXPECT_FALSE(silentCall.get());
    // The timeout record names the stub of the call and the peer's address and port.
    EXPECT_TRUE(log.contains("Timeout in waiting for rpc response(" + std::to_string(request->Stub) +
                             ") from 127.0.0.1:" + std::to_string(silent.port)));
}

TEST_F(RpcClientTest, UnreachableOrInvalidHostFailsWithARecord) {
    const std::uint16_t closedPort = FreePort();
    const struct Case {
        const char* host;
        std::uint32_t port;
    } cases[] = {{"127.0.0.1", closedPort}, {"localhost", closedPort}, {"127.0.0.1", 70000}, {"", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        JsonValue output;
        EXPECT_FALSE(client.call(c.host, c.port, "Echo", JsonValue(), output));
        const std::string expected =
            "Failed to connect to " + std::string(c.host) + ":" + std::to_string(c.port);
        bool found = false;
        for (const auto& record : log.records()) {
            if (record.getMessage().str() == expected) {
                found = true;
                EXPECT_EQ(record.getLevel(), Utilities::kLogError);
                EXPECT_EQ(record.getSourceFile().str(), "..\\..\\..\\src\\Rpc\\RpcEndPoint");
            }
        }
        EXPECT_TRUE(found);
    }
    // No failed attempt leaves a connection behind.
    EXPECT_EQ(client.getConnectionCount(), 0u);
}

}  // namespace
