#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../support/HangGuard.h"
#include "RpcTestSupport.h"

using namespace RpcTest;
using Utilities::JsonValue;

// The limits the README states for both RPC servers, each at its boundary.
namespace {

const std::string kEcho = Frame(R"({"MethodName":"Echo","MethodInput":"in","Stub":1})");

bool Answered(const std::string& bytes) {
    return bytes.find(R"("MethodOutput":"in","Result":true,"Stub":1})") != std::string::npos;
}

// A request of 700,000 input bytes, and whether its answer came.
const std::string kLarge =
    Frame(R"({"MethodName":"Echo","Stub":1,"MethodInput":")" + std::string(700000, 'x') + R"("})");

bool AnsweredLarge(const std::string& bytes) {
    return bytes.find(std::string(700000, 'x')) != std::string::npos;
}

int Count(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// An Echo request of exactly `bytes` frame bytes, and whether its answer came.
std::string Sized(std::size_t bytes) {
    const std::string head = R"({"MethodName":"Echo","Stub":1,"MethodInput":")";
    std::size_t fill = bytes - Frame(head + R"("})").size();
    while (Frame(head + std::string(fill, 'x') + R"("})").size() > bytes) --fill;
    return Frame(head + std::string(fill, 'x') + R"("})");
}

bool AnsweredSized(const std::string& reply, std::size_t bytes) {
    const std::string request = Sized(bytes);
    const std::size_t fill = static_cast<std::size_t>(std::count(request.begin(), request.end(), 'x'));
    return reply.find(R"(","Result":true,"Stub":1})") != std::string::npos &&
           reply.find(std::string(fill, 'x')) != std::string::npos;
}

// The clock of the servers that a test drives by hand.
std::atomic<std::int64_t> gTestNow{1'000'000};
std::int64_t TestNow() {
    return gTestNow.load();
}

constexpr int kGuardMs = static_cast<int>(TestSupport::kHangGuard.count());

std::string Post(const std::string& body) {
    return "POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// An idle limit no test reaches.
constexpr std::uint32_t kNoIdleClose = 24 * 3600 * 1000;

// Small kernel buffers both ways (an accepted socket takes the listener's),
// so what holds requests and replies back is the server's own rules, not
// what the kernels take in between. Buffers below a loopback segment (64 KiB)
// want smaller segments too (`segment`, 0: the kernel's), or every window
// waits for a timer of TCP's before it is filled.
bool ShrinkKernelBuffers(int fd, int bytes = 64 * 1024, int segment = 0) {
    if (segment != 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment) != 0)
        return false;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

// The server's connection of a peer, by the peer's address and port.
std::shared_ptr<RpcConnection> ConnectionOf(RpcServer& server, const Peer& peer) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    std::shared_ptr<RpcConnection> connection;
    if (::getsockname(peer.fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
        server.findConnection(ip, ntohs(local.sin_port), connection);
    }
    return connection;
}

// Once the kernels between the server and these peers have settled (see
// WaitForSettledKernels); peers whose connection is gone are left out.
bool KernelsSettled(RpcServer& server, const std::vector<const Peer*>& peers) {
    std::vector<int> sockets;
    for (const Peer* peer : peers) {
        const auto connection = ConnectionOf(server, *peer);
        if (connection && !connection->repliesReachNobody()) {
            sockets.push_back(connection->getHandle());
            sockets.push_back(peer->fd);
        }
    }
    return WaitForSettledKernels(sockets);
}

// Every connection of the server gone and every byte back in its budgets.
bool ReleasesEverything(RpcServer& server) {
    return TestSupport::WaitForEvent([&] {
        return server.getConnectionCount() == 0 && server.requestBudget->used() == 0 &&
               server.replyBudget->used() == 0;
    });
}

// An Echo or other call whose input is a number.
std::string Call(const char* method, int input, int stub) {
    return Frame(std::string(R"({"MethodName":")") + method + R"(","MethodInput":)" + std::to_string(input) +
                 R"(,"Stub":)" + std::to_string(stub) + "}");
}

class RpcLimitsTest : public testing::Test {
protected:
    ~RpcLimitsTest() override { host->stop(); }

    std::shared_ptr<RpcServer> start(std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>()) {
        server->addMethod(new FunctionMethod("Echo", [](FunctionMethod&, JsonValue& input, JsonValue& output) {
            output = input;
            return true;
        }));
        servers.push_back(server);
        return host->startServer(server);
    }
    // `count` connections from `from`, in order.
    static void open(std::vector<std::unique_ptr<Peer>>& peers, const RpcServer& server, int count,
                     const char* from = "127.0.0.1") {
        for (int i = 0; i < count; ++i) {
            peers.push_back(std::make_unique<Peer>());
            ASSERT_TRUE(peers.back()->connect(static_cast<std::uint16_t>(server.port), "127.0.0.1", from)) << i;
        }
    }
    int lines(const std::string& text) {
        const auto messages = log.messages();
        return static_cast<int>(std::count(messages.begin(), messages.end(), text));
    }

    CapturedLog log;
    std::vector<std::shared_ptr<RpcServer>> servers;  // outlive the host's threads
    std::unique_ptr<Host> host = std::make_unique<Host>();
};

// Every connection up to a cap is kept; the next one takes the place of the
// one idle longest, of the same address when the address is at its own cap.
TEST_F(RpcLimitsTest, ConnectionsUpToACapAreKeptAndTheNextOneDisplacesTheLongestIdle) {
    if (!EnsureDescriptors(2048)) GTEST_SKIP() << "needs 2048 descriptors";
    const struct Case {
        const char* name;
        std::uint32_t perAddress;  // 0: the server's default
        bool bystander;            // one connection from another address, made first
        const char* from;
        int kept;
    } cases[] = {
        {"server cap", 0, false, "127.0.0.1", 512},
        {"per-address cap", 16, true, "127.0.0.2", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_shared<RpcServer>();
        if (c.perAddress != 0) server->maxConnectionsPerAddress = c.perAddress;
        // However slowly a loaded machine fills the cap, no idle close joins in.
        server->idleTimeoutMs = kNoIdleClose;
        start(server);
        std::vector<std::unique_ptr<Peer>> bystander;
        if (c.bystander) open(bystander, *server, 1, "127.0.0.9");
        std::vector<std::unique_ptr<Peer>> peers;
        open(peers, *server, c.kept, c.from);
        const std::size_t total = peers.size() + bystander.size();
        ASSERT_TRUE(WaitUntil([&] { return server->getConnectionCount() == total; }))
            << server->getConnectionCount();
        EXPECT_EQ(CountClosed(peers), 0u);

        // One more: served, and the first of that address is the one closed.
        Peer next;
        ASSERT_TRUE(next.connect(static_cast<std::uint16_t>(server->port), "127.0.0.1", c.from));
        next.send(kEcho);
        EXPECT_TRUE(Answered(next.readFrames()));
        EXPECT_TRUE(peers.front()->waitClosed());
        EXPECT_EQ(CountClosed(peers), 1u);
        EXPECT_EQ(CountClosed(bystander), 0u);
        EXPECT_EQ(server->getConnectionCount(), total);
    }
}

// Up to 8 requests of one connection run at once; with 9 threads the ninth
// thread is free for another connection only if the ninth request waits.
TEST_F(RpcLimitsTest, NineRequestsOnOneConnectionRunEightAtOnceWhileAnotherConnectionIsServed) {
    host->stop();
    host = std::make_unique<Host>(9);
    std::atomic<int> inside{0};
    std::atomic<bool> release{false};
    auto server = std::make_shared<RpcServer>();
    server->addMethod(new FunctionMethod("Hold", [&](FunctionMethod&, JsonValue&, JsonValue&) {
        ++inside;
        WaitUntil([&] { return release.load(); });
        return true;
    }));
    start(server);
    Peer busy;
    ASSERT_TRUE(busy.connect(static_cast<std::uint16_t>(server->port)));
    std::string nine;
    for (int stub = 1; stub <= 9; ++stub)
        nine += Frame(R"({"MethodName":"Hold","Stub":)" + std::to_string(stub) + "}");
    busy.send(nine);
    ASSERT_TRUE(WaitUntil([&] { return inside.load() == 8; }));

    Peer other;
    ASSERT_TRUE(other.connect(static_cast<std::uint16_t>(server->port)));
    other.send(kEcho);
    EXPECT_TRUE(Answered(other.readFrames()));
    EXPECT_EQ(inside.load(), 8);

    release = true;
    EXPECT_EQ(Count(busy.readFrames(9), R"("MethodName":"Hold","MethodOutput":null,"Result":true)"), 9);
    EXPECT_EQ(inside.load(), 9);
}

// Idle connections and headers that never end hold no caller out: a new
// connection takes the place of the one idle longest at once. (A smaller cap
// shows it with fewer descriptors; the cap itself is checked above.)
TEST_F(RpcLimitsTest, ACallOnANewConnectionIsAnsweredBesideAFloodOfIdleAndEndlessConnections) {
    if (!EnsureDescriptors(1024)) GTEST_SKIP() << "needs 1024 descriptors";
    auto server = std::make_shared<RpcServer>();
    server->maxConnections = 64;
    server->idleTimeoutMs = kNoIdleClose;
    start(server);
    std::vector<std::unique_ptr<Peer>> flood;
    open(flood, *server, 250);
    open(flood, *server, 50);
    for (std::size_t i = 250; i < flood.size(); ++i) flood[i]->send("HTTP/1.1 200 OK\r\nContent-Le");
    // Every one of them accepted: all but the cap's worth displaced.
    ASSERT_TRUE(WaitUntil([&] { return CountClosed(flood) == flood.size() - 64; }))
        << CountClosed(flood);

    Peer good;
    ASSERT_TRUE(good.connect(static_cast<std::uint16_t>(server->port)));
    good.send(kEcho);
    EXPECT_TRUE(Answered(good.readFrames()));
}

// A request the server can never take is closed at once, with one record
// saying why.
TEST_F(RpcLimitsTest, RequestsTheServerCannotTakeAreClosedAtOnceWithTheirReason) {
    auto server = start();
    const struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"GET", "GET /GetSSOVersion HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n",
         "no Content-Length in the header"},
        {"POST without Stub", Post(R"({"MethodName":"Echo","MethodInput":{}})"), "Stub missing or not an integer"},
        {"JSON sent as a form, as curl -d does without a type",
         Frame(R"({"Stub":1,"MethodName":"Echo","MethodInput":{}})", "application/x-www-form-urlencoded"),
         "no Stub field in the form body (a JSON body needs Content-Type: application/json)"},
        {"POST of a type the server does not read", Frame(R"({"MethodName":"Echo","Stub":1})", "text/plain"),
         "unsupported Content-Type"},
        {"POST of a JSON array", Frame("[1,2]"), "body is not a JSON object"},
    };
    int connections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        ASSERT_TRUE(peer.connect(static_cast<std::uint16_t>(server->port)));
        // The same request twice: still one pair of records for the connection.
        peer.send(c.bytes + c.bytes);
        EXPECT_TRUE(peer.waitClosed());
        EXPECT_EQ(peer.buffer, "");
        EXPECT_EQ(lines("Invalid rpc request from 127.0.0.1"), ++connections);
        EXPECT_EQ(lines(std::string("Rpc connection from 127.0.0.1 closed: ") + c.reason), 1);
    }
}

// The server's request bytes across connections stay within its budget.
// When a read does not fit, the connection holding the most of an unfinished
// request gives way with a record, the reader itself when that is it; the
// others go on, and answered bytes go back to the budget.
TEST_F(RpcLimitsTest, BufferedRequestBytesStayWithinTheServersBudget) {
    auto server = std::make_shared<RpcServer>();
    server->requestBudget->limit = 1 << 20;
    // Unfinished requests wait here as long as a loaded machine makes them.
    server->minRequestRate = 0;
    start(server);
    const auto port = static_cast<std::uint16_t>(server->port);
    const std::string gaveWay =
        "Rpc connection from 127.0.0.1 closed: its unfinished requests held the most of the 1048576 bytes "
        "the server holds, so they gave way to another caller";
    const std::string refused =
        "Rpc connection from 127.0.0.1 closed: its requests would pass the 1048576 bytes the server holds";
    const struct Case {
        const char* name;
        std::vector<std::size_t> held;  // unfinished requests sent first, their bytes
        bool largeNext;                 // the next caller sends kLarge, else a small request
        int gone;                       // the one of `held` that gives way; -1: the next caller
    } cases[] = {
        {"a small request while unfinished bodies hold the whole budget", {524288, 524288}, false, 0},
        {"a large request beside a larger unfinished one", {600000}, true, 0},
        {"the reader holds the most", {400000}, true, -1},
    };
    int gaveWayLines = 0;
    int refusedLines = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Peer>> holders;
        std::size_t held = 0;
        for (const std::size_t bytes : c.held) {
            holders.push_back(std::make_unique<Peer>());
            ASSERT_TRUE(holders.back()->connect(port));
            holders.back()->send(kLarge.substr(0, bytes));
            held += bytes;
            ASSERT_TRUE(WaitUntil([&] { return server->requestBudget->used() == held; }));
        }

        Peer next;
        ASSERT_TRUE(next.connect(port));
        std::thread writer([&] { next.send(c.largeNext ? kLarge : kEcho); });
        if (c.gone < 0) {
            EXPECT_TRUE(next.waitClosed());
            EXPECT_EQ(lines(refused), ++refusedLines);
        } else {
            EXPECT_TRUE(holders[static_cast<std::size_t>(c.gone)]->waitClosed());
            const std::string reply = next.readFrames();
            EXPECT_TRUE(c.largeNext ? AnsweredLarge(reply) : Answered(reply));
            EXPECT_EQ(lines(gaveWay), ++gaveWayLines);
        }
        writer.join();
        EXPECT_EQ(lines(c.gone < 0 ? gaveWay : refused), c.gone < 0 ? gaveWayLines : refusedLines);

        // Every other holder finishes its request and is answered.
        for (std::size_t i = 0; i < holders.size(); ++i) {
            if (static_cast<int>(i) == c.gone) continue;
            holders[i]->send(kLarge.substr(c.held[i]));
            EXPECT_TRUE(AnsweredLarge(holders[i]->readFrames())) << i;
        }
        holders.clear();
        next.close();
        EXPECT_TRUE(
            WaitUntil([&] { return server->getConnectionCount() == 0 && server->requestBudget->used() == 0; }));
    }
}

// While the budget is contended (here it is smaller than one largest body),
// a request of the size the floor judges that stalls is closed one rate
// window after it began, long before the idle limit, with a record; one that
// keeps arriving at the floor rate or faster is kept. The sweep is given a
// clock a window past the moment both requests are known to be under way.
TEST_F(RpcLimitsTest, ARequestArrivingSlowerThanTheFloorIsClosedAndASteadyOneIsKept) {
    auto server = start();
    server->requestBudget->limit = 4 << 20;
    const auto port = static_cast<std::uint16_t>(server->port);
    const std::size_t frame = 2 << 20;
    ASSERT_GE(frame, RpcServer::kMinFlooredRequest);
    const std::string large = Sized(frame);
    Peer stalled;
    ASSERT_TRUE(stalled.connect(port));
    stalled.send(large.substr(0, 1000));
    // The floor asks 16 KiB a second: 1,900,000 bytes cover 115 s, a window
    // and far more than the steps below take on a loaded machine.
    Peer steady;
    ASSERT_TRUE(steady.connect(port));
    steady.send(large.substr(0, 1900000));
    ASSERT_TRUE(WaitUntil([&] { return server->requestBudget->used() == 1901000; }));
    const std::int64_t underWay = RpcConnection::Now();
    Peer idle;
    ASSERT_TRUE(idle.connect(port));
    ASSERT_TRUE(WaitUntil([&] { return server->getConnectionCount() == 3; }));

    server->closeIdleConnections(underWay + RpcServer::kRateWindowMs);
    EXPECT_TRUE(stalled.waitClosed());
    EXPECT_EQ(lines("Rpc connection from 127.0.0.1 closed: its request arrived at less than 16384 bytes a second"),
              1);
    steady.send(large.substr(1900000));
    EXPECT_TRUE(AnsweredSized(steady.readFrames(1, kGuardMs), frame));
    // Within its idle limit a connection with nothing under way stays.
    idle.send(kEcho);
    EXPECT_TRUE(Answered(idle.readFrames()));
}

// At the connection cap, an upload still sending its first request ranks by
// its last progress, not by when it connected: connections idle since before
// that progress give way first.
TEST_F(RpcLimitsTest, AtTheCapAnUploadUnderWayRanksByItsLastProgress) {
    auto server = std::make_shared<RpcServer>();
    server->maxConnections = 3;
    // The upload stays under way as long as a loaded machine makes it.
    server->minRequestRate = 0;
    start(server);
    const auto port = static_cast<std::uint16_t>(server->port);
    Peer upload;
    ASSERT_TRUE(upload.connect(port));
    upload.send(kLarge.substr(0, 1000));
    ASSERT_TRUE(WaitUntil([&] { return server->requestBudget->used() == 1000; }));
    std::vector<std::unique_ptr<Peer>> idle;
    open(idle, *server, 2);
    ASSERT_TRUE(WaitUntil([&] { return server->getConnectionCount() == 3; }));
    upload.send(kLarge.substr(1000, 1000));
    ASSERT_TRUE(WaitUntil([&] { return server->requestBudget->used() == 2000; }));

    Peer next;
    ASSERT_TRUE(next.connect(port));
    next.send(kEcho);
    EXPECT_TRUE(Answered(next.readFrames()));
    EXPECT_TRUE(idle.front()->waitClosed());
    upload.send(kLarge.substr(2000));
    EXPECT_TRUE(AnsweredLarge(upload.readFrames()));
    EXPECT_EQ(CountClosed(idle), 1u);
}

// Fairness under a full budget is by peer address: a peer that spreads its
// unfinished bodies over several connections, each smaller than another
// peer's one body, is the one that gives way, its connections one by one
// until the other body fits; then the rest of its requests are answered.
TEST_F(RpcLimitsTest, APeerSpreadingItsBytesOverConnectionsGivesWayToAnotherPeersLargerBody) {
    auto server = std::make_shared<RpcServer>();
    server->requestBudget->limit = 1 << 20;
    start(server);
    const auto port = static_cast<std::uint16_t>(server->port);
    const std::size_t body = 400000;  // the other peer's request
    const struct Case {
        const char* name;
        const char* spreader;
        int connections;
        std::size_t held;   // of each connection's request, sent first
        std::size_t frame;  // each connection's whole request
        const char* other;
        std::size_t gone;   // connections of the spreader that give way
    } cases[] = {
        {"three bodies", "127.0.0.2", 3, 250000, 300000, "127.0.0.3", 1},
        {"twelve bodies", "127.0.0.4", 12, 60000, 80000, "127.0.0.5", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string gaveWay = std::string("Rpc connection from ") + c.spreader +
                                    " closed: its unfinished requests held the most of the 1048576 bytes the "
                                    "server holds, so they gave way to another caller";
        std::vector<std::unique_ptr<Peer>> spread;
        open(spread, *server, c.connections, c.spreader);
        for (const auto& peer : spread) peer->send(Sized(c.frame).substr(0, c.held));
        ASSERT_TRUE(TestSupport::WaitForEvent(
            [&] { return server->requestBudget->used() == c.held * static_cast<std::size_t>(c.connections); }));

        Peer other;
        ASSERT_TRUE(other.connect(port, "127.0.0.1", c.other));
        std::thread writer([&] { other.send(Sized(body)); });
        EXPECT_TRUE(AnsweredSized(other.readFrames(1, kGuardMs), body));
        writer.join();
        EXPECT_EQ(CountClosed(spread), c.gone);
        EXPECT_EQ(lines(gaveWay), static_cast<int>(c.gone));

        for (std::size_t i = 0; i < spread.size(); ++i) {
            if (spread[i]->closed) continue;
            spread[i]->send(Sized(c.frame).substr(c.held));
            EXPECT_TRUE(AnsweredSized(spread[i]->readFrames(1, kGuardMs), c.frame)) << i;
        }
        spread.clear();
        other.close();
        ASSERT_TRUE(TestSupport::WaitForEvent(
            [&] { return server->getConnectionCount() == 0 && server->requestBudget->used() == 0; }));
    }
}

// When requests already being answered hold the budget, closing the others
// cannot make room: the newcomer that cannot fit is refused alone, and the
// call under way beside it is answered.
TEST_F(RpcLimitsTest, ANewcomerThatCannotFitIsRefusedAloneWhileTheBudgetIsHeldByAnswers) {
    std::atomic<int> inside{0};
    std::atomic<bool> release{false};
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } releaseAtEnd{release};
    auto server = std::make_shared<RpcServer>();
    server->requestBudget->limit = 1 << 20;
    server->addMethod(new FunctionMethod("Hold", [&](FunctionMethod&, JsonValue&, JsonValue&) {
        ++inside;
        TestSupport::WaitForEvent([&] { return release.load(); });
        return true;
    }));
    start(server);
    const auto port = static_cast<std::uint16_t>(server->port);

    // A request of all but 4,000 bytes of the budget, held in its method.
    std::string hold = Sized((1 << 20) - 4000);
    hold.replace(hold.find(R"("Echo")"), 6, R"("Hold")");
    Peer holder;
    ASSERT_TRUE(holder.connect(port));
    std::thread holdWriter([&] { holder.send(hold); });
    ASSERT_TRUE(TestSupport::WaitForEvent([&] { return inside.load() == 1; }));
    holdWriter.join();
    // A small call under way, holding more than the room left.
    const std::string small = Sized(3500);
    Peer underWay;
    ASSERT_TRUE(underWay.connect(port));
    underWay.send(small.substr(0, 3000));
    ASSERT_TRUE(TestSupport::WaitForEvent([&] { return server->requestBudget->used() == hold.size() + 3000; }));

    Peer newcomer;
    ASSERT_TRUE(newcomer.connect(port));
    std::thread writer([&] { newcomer.send(Sized(700000)); });
    EXPECT_TRUE(newcomer.waitClosed(kGuardMs));
    writer.join();
    EXPECT_EQ(lines("Rpc connection from 127.0.0.1 closed: its requests would pass the 1048576 bytes the server "
                    "holds"),
              1);
    EXPECT_EQ(lines("Rpc connection from 127.0.0.1 closed: its unfinished requests held the most of the 1048576 "
                    "bytes the server holds, so they gave way to another caller"),
              0);

    // The newcomer's bytes are back; the call under way finishes.
    ASSERT_TRUE(TestSupport::WaitForEvent([&] { return server->requestBudget->used() == hold.size() + 3000; }));
    underWay.send(small.substr(3000));
    EXPECT_TRUE(AnsweredSized(underWay.readFrames(1, kGuardMs), 3500));
    release = true;
    EXPECT_NE(holder.readFrames(1, kGuardMs).find(R"("MethodName":"Hold","MethodOutput":null,"Result":true)"),
              std::string::npos);
}

// Whole requests waiting their turn count towards their address's holding
// and give way as unfinished ones do: with two large ones of one address
// waiting behind its own running call, a newcomer from another address that
// needs their room is read and answered. The larger waiting one gets the
// busy reply of a call past the bound at once, with a record, its bytes
// back and its connection kept; the other runs in its turn.
TEST_F(RpcLimitsTest, AWholeRequestWaitingItsTurnGivesWayToANewcomerFromAnotherAddress) {
    const auto open = std::make_shared<std::atomic<bool>>(false);
    const auto inside = std::make_shared<std::atomic<int>>(0);
    const std::shared_ptr<void> opener(nullptr, [open](void*) { *open = true; });
    auto server = std::make_shared<RpcServer>();
    server->requestBudget->limit = 1 << 20;
    server->maxTurnsRunning = 1;
    auto* turn = new FunctionMethod("Turn", [open, inside](FunctionMethod&, JsonValue&, JsonValue& output) {
        ++*inside;
        TestSupport::WaitForEvent([&] { return open->load(); });
        output = "done";
        return true;
    });
    turn->kind = RpcCallKind::kTurn;
    server->addMethod(turn);
    start(server);
    const auto port = static_cast<std::uint16_t>(server->port);
    // A Turn call of exactly `bytes` frame bytes with a one-digit Stub.
    const auto turnCall = [](std::size_t bytes, int stub) {
        std::string call = Sized(bytes);
        call.replace(call.find(R"("Echo")"), 6, R"("Turn")");
        call.replace(call.find(R"("Stub":1)"), 8, R"("Stub":)" + std::to_string(stub));
        return call;
    };

    Peer running;
    ASSERT_TRUE(running.connect(port, "127.0.0.1", "127.0.0.2"));
    running.send(turnCall(200, 1));
    ASSERT_TRUE(TestSupport::WaitForEvent([&] { return inside->load() == 1; }));
    Peer larger, smaller;
    ASSERT_TRUE(larger.connect(port, "127.0.0.1", "127.0.0.2"));
    ASSERT_TRUE(smaller.connect(port, "127.0.0.1", "127.0.0.2"));
    larger.send(turnCall(460000, 2));
    smaller.send(turnCall(440000, 3));
    ASSERT_TRUE(TestSupport::WaitForEvent(
        [&] { return server->getWaitingTurnCount() == 2 && server->requestBudget->used() == 900200; }));

    Peer newcomer;
    ASSERT_TRUE(newcomer.connect(port, "127.0.0.1", "127.0.0.3"));
    std::thread writer([&] { newcomer.send(Sized(300000)); });
    EXPECT_TRUE(AnsweredSized(newcomer.readFrames(1, kGuardMs), 300000));
    writer.join();
    EXPECT_EQ(larger.readFrames(1, kGuardMs),
              Reply(std::string(R"({"Message":")") + kRpcTurnBusyMessage +
                    R"(","MethodName":"Turn","MethodOutput":null,"Result":false,"Stub":2})"));
    EXPECT_EQ(lines("Rpc call Turn(2) from 127.0.0.2 answered busy: its address's requests held the most of the "
                    "1048576 bytes the server holds, so it gave way to another caller"),
              1);
    EXPECT_EQ(server->getWaitingTurnCount(), 1u);
    larger.send(kEcho);
    EXPECT_TRUE(Answered(larger.readFrames(1, kGuardMs)));

    *open = true;
    EXPECT_NE(running.readFrames(1, kGuardMs).find(R"("MethodOutput":"done","Result":true,"Stub":1})"),
              std::string::npos);
    EXPECT_NE(smaller.readFrames(1, kGuardMs).find(R"("MethodOutput":"done","Result":true,"Stub":3})"),
              std::string::npos);
    EXPECT_TRUE(TestSupport::WaitForEvent([&] { return server->requestBudget->used() == 0; }));
}

// A waiting call whose caller has gone gives its bytes back at once, as one
// that gave way does, not when its connection ends: here the connection
// lives on in the caller's call that runs before it. A caller that closes
// is judged when the call's turn comes: the reply before it draws a reset,
// and the call is not run either.
TEST_F(RpcLimitsTest, AWaitingCallOfAGoneCallerGivesItsBytesBackBeforeTheConnectionEnds) {
    const auto open = std::make_shared<std::atomic<bool>>(false);
    const auto inside = std::make_shared<std::atomic<int>>(0);
    const std::shared_ptr<void> opener(nullptr, [open](void*) { *open = true; });
    auto server = std::make_shared<RpcServer>();
    server->maxTurnsRunning = 1;
    auto* turn = new FunctionMethod("Turn", [open, inside](FunctionMethod&, JsonValue&, JsonValue&) {
        ++*inside;
        TestSupport::WaitForEvent([&] { return open->load(); });
        return true;
    });
    turn->kind = RpcCallKind::kTurn;
    server->addMethod(turn);
    start(server);
    const std::string running = Frame(R"({"MethodName":"Turn","MethodInput":null,"Stub":1})");
    const std::string waiting =
        Frame(R"({"MethodName":"Turn","MethodInput":")" + std::string(50000, 'w') + R"(","Stub":2})");
    const struct Case {
        const char* name;
        bool reset;  // else it closes
    } cases[] = {
        {"its caller closes", false},
        {"its caller resets the connection", true},
    };
    int records = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *open = false;
        *inside = 0;
        Peer caller;
        ASSERT_TRUE(caller.connect(static_cast<std::uint16_t>(server->port)));
        caller.send(running + waiting);
        ASSERT_TRUE(TestSupport::WaitForEvent([&] {
            return inside->load() == 1 && server->getWaitingTurnCount() == 1 &&
                   server->requestBudget->used() == running.size() + waiting.size();
        }));
        std::shared_ptr<RpcConnection> connection;
        ASSERT_TRUE(server->findConnection("127.0.0.1", connection));
        c.reset ? caller.reset() : caller.close();
        // A close reads as an end of input alone until a reply draws the
        // reset: the waiting call is judged when its turn comes.
        if (!c.reset) {
            ASSERT_TRUE(TestSupport::WaitForEvent([&] { return connection->hasEndedInput(); }));
            *open = true;
        }
        ASSERT_TRUE(TestSupport::WaitForEvent(
            [&] { return lines("Turn(2) rpc call from 127.0.0.1 not run: its connection is gone") == records + 1; }));
        ++records;
        if (c.reset) {
            EXPECT_TRUE(TestSupport::WaitForEvent([&] { return server->requestBudget->used() == running.size(); }))
                << server->requestBudget->used();
            EXPECT_EQ(inside->load(), 1) << "the connection lives on in the running call";
        }
        *open = true;
        ASSERT_TRUE(TestSupport::WaitForEvent(
            [&] { return server->getConnectionCount() == 0 && server->requestBudget->used() == 0; }));
        EXPECT_EQ(inside->load(), 1);
    }
}

// With room to spare in the budget the rate floor cuts nobody, and a request
// smaller than what it judges it never cuts: a 100 KB request arriving at
// 4 KiB a second is answered however long it takes, the budget contended or
// not, and only the idle limit ends one that stalls, with a record. The
// server's clock is the test's.
TEST_F(RpcLimitsTest, ASmallOrUncontendedSlowRequestIsAnsweredAndOnlyTheIdleLimitEndsAStalledOne) {
    auto server = std::make_shared<RpcServer>();
    server->clock = &TestNow;
    start(server);
    const auto port = static_cast<std::uint16_t>(server->port);
    const std::size_t frame = 100000;
    const std::string request = Sized(frame);
    const std::size_t roomy = server->requestBudget->limit.load();
    const std::string idleClosed = "Rpc connection from 127.0.0.1 closed: no bytes of its request arrived for 60000 ms";
    const struct Case {
        const char* name;
        std::size_t perSecond;  // after a first 1,000 bytes
        int seconds;
        bool contended;  // the budget is smaller than one largest body
        bool closed;     // at the last second
    } cases[] = {
        {"4 KiB a second for 24 s", 4096, 24, false, false},
        {"4 KiB a second for 24 s, contended", 4096, 24, true, false},
        {"nothing more for the idle limit, contended", 0, 60, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->requestBudget->limit = c.contended ? std::size_t{1} << 20 : roomy;
        ASSERT_EQ(server->isBudgetContended(), c.contended);
        Peer slow;
        ASSERT_TRUE(slow.connect(port));
        std::shared_ptr<RpcConnection> connection;
        ASSERT_TRUE(TestSupport::WaitForEvent([&] {
            connection = ConnectionOf(*server, slow);
            return connection != nullptr;
        }));
        // The connection's making is stamped a second before any read is.
        gTestNow += 1000;
        std::size_t sent = 0;
        for (int second = 0; second < c.seconds; ++second) {
            const std::size_t chunk = second == 0 ? 1000 : c.perSecond;
            if (chunk > 0) {
                slow.send(request.substr(sent, chunk));
                sent += chunk;
                // The reader stamps the peer's progress after it takes the
                // bytes into the budget: the clock moves once it has.
                ASSERT_TRUE(TestSupport::WaitForEvent([&] {
                    return server->requestBudget->used() == sent &&
                           connection->getLastActivity() == gTestNow.load();
                }));
            }
            gTestNow += 1000;
            server->closeIdleConnections();
            if (second + 1 < c.seconds) {
                ASSERT_EQ(server->getConnectionCount(), 1u) << second;
            }
        }
        EXPECT_EQ(lines(idleClosed), c.closed ? 1 : 0);
        if (c.closed) {
            EXPECT_EQ(server->getConnectionCount(), 0u);
            EXPECT_TRUE(slow.waitClosed(kGuardMs));
        } else {
            slow.send(request.substr(sent));
            EXPECT_TRUE(AnsweredSized(slow.readFrames(1, kGuardMs), frame));
        }
        connection.reset();
        slow.close();
        ASSERT_TRUE(TestSupport::WaitForEvent(
            [&] { return server->getConnectionCount() == 0 && server->requestBudget->used() == 0; }));
    }
    EXPECT_EQ(lines("Rpc connection from 127.0.0.1 closed: its request arrived at less than 16384 bytes a second"),
              0);
}

// Reply bytes going out count against the idle limit like request bytes
// read: a large reply read slowly keeps its connection however long it
// takes, while a reader that stops altogether is closed once the idle limit
// passes with nothing sent. The server's clock is the test's.
TEST_F(RpcLimitsTest, AReplyReadSlowlyKeepsItsConnectionAndOnlyTheIdleLimitEndsAReaderThatStops) {
    auto server = std::make_shared<RpcServer>();
    server->clock = &TestNow;
    std::atomic<std::size_t> step{0};  // bytes the client reads between two moves of the clock
    server->addMethod(new FunctionMethod("Large", [&](FunctionMethod&, JsonValue&, JsonValue& output) {
        output = std::string(4 * step.load(), 'y');
        return true;
    }));
    start(server);
    // A small, fixed send buffer on the server's side (an accepted socket
    // takes the listener's), so a reply of a few hundred KiB is more than
    // the kernels hold between the ends.
    const int listener = server->getListenSocket()->getHandle();
    int held = 64 * 1024;
    socklen_t heldLength = sizeof held;
    ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &held, heldLength), 0);
    ASSERT_EQ(::getsockopt(listener, SOL_SOCKET, SO_SNDBUF, &held, &heldLength), 0);
    const auto sendBuffer = static_cast<std::size_t>(held);
    const auto port = static_cast<std::uint16_t>(server->port);
    const std::string request = Frame(R"({"MethodName":"Large","MethodInput":null,"Stub":1})");
    auto readTo = [](Peer& peer, std::size_t bytes) {
        const auto deadline = TestSupport::GuardDeadline();
        char chunk[65536];
        while (peer.buffer.size() < bytes) {
            pollfd entry{peer.fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
            const ssize_t n = ::recv(peer.fd, chunk, std::min(sizeof chunk, bytes - peer.buffer.size()), 0);
            if (n <= 0) return false;
            peer.buffer.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    };
    // A client with a small receive buffer; true once the reply has begun.
    auto ask = [&](Peer& peer) {
        if (!peer.connect(port)) return false;
        int bytes = 64 * 1024;
        socklen_t length = sizeof bytes;
        ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &bytes, length);
        ::getsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &bytes, &length);
        // More than the two kernels hold between the ends, so the bytes read
        // in a step were sent after the clock moved.
        step = sendBuffer + static_cast<std::size_t>(bytes) + 64 * 1024;
        return TestSupport::WaitForEvent([&] { return server->getConnectionCount() == 1; }) && peer.send(request) &&
               readTo(peer, 1);
    };

    {
        SCOPED_TRACE("read slowly, 25 s of the clock a step");
        Peer slow;
        ASSERT_TRUE(ask(slow));
        for (int i = 1; i <= 3; ++i) {
            gTestNow += 25000;
            ASSERT_TRUE(readTo(slow, static_cast<std::size_t>(i) * step.load())) << i;
            server->closeIdleConnections();
            ASSERT_EQ(server->getConnectionCount(), 1u) << i;
        }
        const std::string reply = slow.readFrames(1, kGuardMs);
        EXPECT_NE(reply.find(R"("MethodName":"Large","MethodOutput":")" + std::string(4 * step.load(), 'y') +
                             R"(","Result":true,"Stub":1})"),
                  std::string::npos);
        slow.close();
        ASSERT_TRUE(TestSupport::WaitForEvent([&] { return server->getConnectionCount() == 0; }));
    }
    {
        SCOPED_TRACE("stops reading");
        Peer stopped;
        ASSERT_TRUE(ask(stopped));
        ASSERT_TRUE(readTo(stopped, step.load()));
        const std::int64_t stoppedAt = gTestNow.load();
        // A second at a time until the idle limit closes it.
        ASSERT_TRUE(TestSupport::WaitForEvent([&] {
            gTestNow += 1000;
            server->closeIdleConnections();
            return server->getConnectionCount() == 0;
        }));
        EXPECT_GE(gTestNow.load() - stoppedAt, static_cast<std::int64_t>(RpcServer::kIdleTimeoutMs));
        EXPECT_TRUE(stopped.waitClosed(kGuardMs));
        EXPECT_LT(stopped.buffer.size(), 4 * step.load());
    }
}

// A connection costs what its peer takes: one that pipelines requests and
// reads none of its replies holds one reply made and the frame at the front
// of what it sent, no more, and is closed at the idle limit with a record;
// what it left is told in a few records: the requests read and not taken
// (named, then counted) and the replies made and never taken. One that
// pipelines while it reads gets every reply once, however often the server
// holds it back. The server's clock is the test's.
TEST_F(RpcLimitsTest, APeerThatTakesNoRepliesIsHeldAtTheBoundAndClosedAtTheIdleLimit) {
    auto server = std::make_shared<RpcServer>();
    server->clock = &TestNow;
    constexpr int kFill = 16 * 1024;
    server->addMethod(new FunctionMethod("Fill", [](FunctionMethod&, JsonValue&, JsonValue& output) {
        output = std::string(kFill, 'f');
        return true;
    }));
    start(server);
    // Small kernel buffers at both ends (an accepted socket takes the
    // listener's), so the server's own rules are what hold the replies.
    int small = 64 * 1024;
    ASSERT_EQ(::setsockopt(server->getListenSocket()->getHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const std::string idleClosed = "Rpc connection from 127.0.0.1 closed: it took no bytes of its replies for 60000 ms";
    const auto request = [](const char* method, int stub) {
        return Frame(std::string(R"({"MethodName":")") + method + R"(","MethodInput":)" + std::to_string(stub) +
                     R"(,"Stub":)" + std::to_string(stub) + "}");
    };
    const struct Case {
        const char* name;
        const char* method;  // Echo answers its input, Fill with 16 KiB
        int requests;
        bool reads;
    } cases[] = {
        {"100,000 requests, no reply read", "Fill", 100000, false},
        {"5,000 quick requests, the replies read meanwhile", "Echo", 5000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t logged = log.messages().size();
        Peer peer;
        ASSERT_TRUE(peer.connect(static_cast<std::uint16_t>(server->port)));
        ASSERT_EQ(::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        std::string requests;
        for (int stub = 0; stub < c.requests; ++stub) requests += request(c.method, stub);
        // Blocks once the server reads no more; ends when it closes.
        std::atomic<bool> sent{false};
        std::thread sender([&] {
            peer.send(requests);
            sent = true;
        });
        if (c.reads) {
            const std::string replies = peer.readFrames(c.requests, kGuardMs);
            std::vector<int> answered(static_cast<std::size_t>(c.requests), 0);
            for (std::size_t at = replies.find(R"("Stub":)"); at != std::string::npos;
                 at = replies.find(R"("Stub":)", at + 1)) {
                const int stub = std::stoi(replies.substr(at + 7, 8));
                if (stub >= 0 && stub < c.requests) ++answered[static_cast<std::size_t>(stub)];
            }
            EXPECT_EQ(std::count(answered.begin(), answered.end(), 1), c.requests);
        } else {
            std::shared_ptr<RpcConnection> connection;
            ASSERT_TRUE(TestSupport::WaitForEvent([&] { return server->findConnection("127.0.0.1", connection); }));
            // Held: a reply waits untaken, no call runs, and its reader has
            // left the socket behind a whole request it cannot take.
            ASSERT_TRUE(TestSupport::WaitForEvent([&] {
                return connection->getUnsentBytes() > 0 && connection->isIdleFor(0, gTestNow.load()) &&
                       connection->isReaderParked();
            })) << connection->getUnsentBytes();
            const std::string largestReply = Reply(R"({"Message":"success","MethodName":"Fill","MethodOutput":")" +
                                                   std::string(kFill, 'f') + R"(","Result":true,"Stub":99999})");
            // One reply made beyond what the sockets took (a second only if
            // it ran beside the first); of its requests, the frame at the
            // front and no more than one read beyond it.
            EXPECT_LE(connection->getUnsentBytes(), 2 * largestReply.size());
            EXPECT_LE(connection->getUnfinishedBytes(), request(c.method, 99999).size() + 4096);
            EXPECT_LE(server->replyBudget->used(), 2 * largestReply.size());
            const std::int64_t heldAt = gTestNow.load();
            ASSERT_TRUE(TestSupport::WaitForEvent([&] {
                gTestNow += 1000;
                server->closeIdleConnections();
                return server->getConnectionCount() == 0;
            }));
            EXPECT_GE(gTestNow.load() - heldAt, static_cast<std::int64_t>(RpcServer::kIdleTimeoutMs));
            EXPECT_EQ(lines(idleClosed), 1);
            EXPECT_TRUE(peer.waitClosed(kGuardMs));
            // What it left is told in a bounded number of records: the
            // request waiting at the front at least, and the reply held.
            const std::vector<std::string> messages = log.messages();
            int notRun = 0;
            int reachedNobody = 0;
            for (std::size_t i = logged; i < messages.size(); ++i) {
                notRun += messages[i].find("from 127.0.0.1 not run: its connection is gone") != std::string::npos;
                reachedNobody += messages[i].find("reached nobody: its connection is gone") != std::string::npos;
            }
            // Those it read and left: eight named and a count; those taken
            // and kept until it took a reply: one each, a few at most.
            EXPECT_GE(notRun, 1);
            EXPECT_LE(notRun, 9 + static_cast<int>(RpcServer::kRequestsInFlight));
            EXPECT_GE(reachedNobody, 1);
            EXPECT_LE(reachedNobody, 9);
        }
        // A server that never lets go of the socket is named here; the
        // shutdown ends the connection (for the reader) and frees the sender.
        EXPECT_TRUE(TestSupport::WaitForEvent([&] { return sent.load(); })) << "the sender is still blocked";
        ::shutdown(peer.fd, SHUT_RDWR);
        sender.join();
        ASSERT_TRUE(TestSupport::WaitForEvent([&] {
            return server->getConnectionCount() == 0 && server->requestBudget->used() == 0 &&
                   server->replyBudget->used() == 0;
        }));
    }
}

// Peers that pipeline requests and read nothing cost the others nothing: of
// each, the server reads no further than the calls it may take and the frame
// behind them (while a reply waits untaken: that frame and one chunk), so two
// of them leave the request budget, here one their read-ahead would soon
// fill, far from full, and a third caller's call is read and answered with
// nobody giving way. Once they reset, their connections are gone.
TEST_F(RpcLimitsTest, TwoPeersThatReadNothingLeaveTheRequestBudgetToAThirdCaller) {
    auto server = std::make_shared<RpcServer>();
    server->requestBudget->limit = 1 << 20;
    server->idleTimeoutMs = kNoIdleClose;
    start(server);
    ASSERT_TRUE(ShrinkKernelBuffers(server->getListenSocket()->getHandle()));
    // Each sends 4 MiB: several times the budget and what the kernels hold.
    std::string flood;
    for (int stub = 0; flood.size() < (4u << 20); ++stub) flood += Call("Echo", stub, stub);
    const std::size_t frame = Call("Echo", 999999, 999999).size();
    const std::size_t readAhead = (RpcServer::kRequestsInFlight + 1) * frame + 4096;

    std::vector<std::unique_ptr<Peer>> holders;
    open(holders, *server, 2, "127.0.0.2");
    std::vector<std::shared_ptr<RpcConnection>> held;
    for (const auto& peer : holders) {
        ASSERT_TRUE(ShrinkKernelBuffers(peer->fd));
        ASSERT_TRUE(TestSupport::WaitForEvent([&] { return ConnectionOf(*server, *peer) != nullptr; }));
        held.push_back(ConnectionOf(*server, *peer));
    }
    std::vector<std::thread> senders;
    // Each sender blocks once the server reads no more; a shutdown wakes it.
    const auto stopSenders = [&] {
        for (const auto& peer : holders) ::shutdown(peer->fd, SHUT_RDWR);
        for (std::thread& sender : senders) sender.join();
        senders.clear();
    };
    const std::shared_ptr<void> stopAtEnd(nullptr, [&](void*) { stopSenders(); });
    for (const auto& peer : holders) senders.emplace_back([&flood, &peer = *peer] { peer.send(flood); });

    std::size_t mostUnfinished = 0;
    std::size_t mostUsed = 0;
    const auto sample = [&] {
        for (const auto& connection : held)
            mostUnfinished = std::max(mostUnfinished, connection->getUnfinishedBytes());
        mostUsed = std::max(mostUsed, server->requestBudget->used());
    };
    const auto isClosed = [](const std::shared_ptr<RpcConnection>& c) {
        return c->getState() == RpcConnection::kStateFailed;
    };
    // Until each has been held (a reply waits untaken and its reader left the
    // socket), or one is closed (as one that gives way is).
    std::vector<bool> wasHeld(held.size(), false);
    ASSERT_TRUE(TestSupport::WaitForEvent([&] {
        sample();
        for (std::size_t i = 0; i < held.size(); ++i)
            wasHeld[i] = wasHeld[i] || (held[i]->isReaderParked() && held[i]->getUnsentBytes() > 0);
        return std::all_of(wasHeld.begin(), wasHeld.end(), [](bool was) { return was; }) ||
               std::any_of(held.begin(), held.end(), isClosed);
    }));

    Peer caller;
    ASSERT_TRUE(caller.connect(static_cast<std::uint16_t>(server->port), "127.0.0.1", "127.0.0.3"));
    caller.send(kEcho);
    EXPECT_TRUE(Answered(caller.readFrames(1, kGuardMs)));
    sample();
    EXPECT_LE(mostUnfinished, readAhead);
    // Each holds at most its calls in hand besides.
    EXPECT_LE(mostUsed, 2 * (readAhead + RpcServer::kRequestsInFlight * frame) + kEcho.size());
    const std::vector<std::string> messages = log.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.find("gave way") != std::string::npos; }),
              0);
    EXPECT_FALSE(std::any_of(held.begin(), held.end(), isClosed));

    // Closed with replies unread: a reset.
    stopSenders();
    holders.clear();
    held.clear();
    caller.close();
    EXPECT_TRUE(ReleasesEverything(*server)) << server->getConnectionCount() << " connections left, holding "
                                             << server->requestBudget->used() << " request bytes";
}

// Reads the peer's bytes until it holds `bytes` of them; false on a close
// or a hang.
bool ReadTo(Peer& peer, std::size_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + TestSupport::kHangGuard;
    char chunk[65536];
    while (peer.buffer.size() < bytes) {
        pollfd entry{peer.fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
        const ssize_t n = ::recv(peer.fd, chunk, std::min(sizeof chunk, bytes - peer.buffer.size()), 0);
        if (n <= 0) return false;
        peer.buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// The reply of Large(`bytes`) (or another method answering as it does) with Stub 1.
std::string LargeReply(std::size_t bytes, const std::string& method = "Large") {
    return Reply(R"({"Message":"success","MethodName":")" + method + R"(","MethodOutput":")" +
                 std::string(bytes, 'y') + R"(","Result":true,"Stub":1})");
}

std::string GaveWayForReplies(const std::string& from, std::size_t bound) {
    return "Rpc connection from " + from + " closed: its replies not taken held the most of the " +
           std::to_string(bound) + " bytes the server holds for replies, so they gave way to another caller";
}

// Kernel buffers far smaller than the 64 KiB a reader takes in a step of the
// clock: the kernels never hold a step's bytes ahead, so what a reader takes
// in a step the server sends in that step, whatever the load.
constexpr int kStepKernelBuffer = 16 * 1024;

// A server on the test's clock whose Large answers as many bytes as its
// input asks, and whose Gated waits for the test to let it answer as Large.
struct ReplyBoundServer {
    std::shared_ptr<RpcServer> server;
    std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> gatedStarted = std::make_shared<std::atomic<int>>(0);

    explicit ReplyBoundServer(std::size_t bound, std::shared_ptr<RpcServer> made = std::make_shared<RpcServer>())
        : server(std::move(made)) {
        server->clock = &TestNow;
        server->idleTimeoutMs = kNoIdleClose;
        server->replyBudget->limit = bound;
        server->addMethod(new FunctionMethod("Large", [](FunctionMethod&, JsonValue& input, JsonValue& output) {
            output = std::string(static_cast<std::size_t>(input.asInt()), 'y');
            return true;
        }));
        server->addMethod(new FunctionMethod(
            "Gated", [open = open, started = gatedStarted](FunctionMethod&, JsonValue& input, JsonValue& output) {
                ++*started;
                TestSupport::WaitForEvent([&] { return open->load(); });
                output = std::string(static_cast<std::size_t>(input.asInt()), 'y');
                return true;
            }));
    }
};

// Only a peer that takes nothing of its replies gives way for the server's
// bound on unsent replies: peers taking theirs at a steady pace (the clock a
// second a step, 64 KiB a step) are never cut, however far past the bound
// their replies are together or alone, while the sweep runs each step and
// another caller's reply is made once the slice has run. A slice and a
// floor's window of a few steps judge them several times over.
TEST_F(RpcLimitsTest, PeersTakingTheirRepliesSteadilyAreNeverCutForTheReplyBound) {
    constexpr std::size_t kKiB = 1024;
    const struct Case {
        const char* name;
        std::size_t bound;
        int readers;          // from 127.0.0.2 up, each asking a reply of `output` bytes
        std::size_t output;
    } cases[] = {
        {"three 512 KiB replies under a 384 KiB bound", 384 * kKiB, 3, 512 * kKiB},
        {"one reply larger than the bound", 64 * kKiB, 1, 512 * kKiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t logged = log.messages().size();
        ReplyBoundServer made(c.bound);
        made.server->replyStallMs = 3000;
        made.server->replyRateWindowMs = 5000;
        auto server = start(made.server);
        ASSERT_TRUE(ShrinkKernelBuffers(server->getListenSocket()->getHandle(), kStepKernelBuffer, kStepKernelBuffer / 4));
        const auto port = static_cast<std::uint16_t>(server->port);

        std::vector<std::unique_ptr<Peer>> readers;
        std::vector<std::string> from;
        for (int i = 0; i < c.readers; ++i) {
            from.push_back("127.0.0." + std::to_string(2 + i));
            readers.push_back(std::make_unique<Peer>());
            ASSERT_TRUE(readers.back()->connect(port, "127.0.0.1", from.back().c_str()));
            ASSERT_TRUE(ShrinkKernelBuffers(readers.back()->fd, kStepKernelBuffer));
            ASSERT_TRUE(readers.back()->send(Call("Large", static_cast<int>(c.output), 1)));
        }
        const std::string whole = LargeReply(c.output);
        // Every reply made, each one past the bound or with the others.
        ASSERT_TRUE(TestSupport::WaitForEvent([&] {
            return std::all_of(readers.begin(), readers.end(), [&](const auto& reader) {
                const auto connection = ConnectionOf(*server, *reader);
                return connection && connection->getUnsentBytes() > 0;
            });
        }));
        EXPECT_TRUE(server->replyBudget->isOver());
        // Another caller's reply is made while they take theirs.
        Peer other;
        ASSERT_TRUE(other.connect(port, "127.0.0.1", "127.0.0.9"));
        bool asked = false;
        for (int step = 0, done = 0; !done; ++step) {
            ASSERT_LT(step, static_cast<int>(c.output / (64 * kKiB)) + 10);
            gTestNow += 1000;
            server->closeIdleConnections();
            done = 1;
            for (auto& reader : readers) {
                const std::size_t next = std::min(reader->buffer.size() + 64 * 1024, whole.size());
                ASSERT_TRUE(ReadTo(*reader, next)) << reader->buffer.size();
                done &= reader->buffer.size() == whole.size();
            }
            if (!asked && readers.front()->buffer.size() >= 256 * kKiB) {
                asked = true;
                EXPECT_TRUE(server->replyBudget->isOver()) << server->replyBudget->used();
                ASSERT_TRUE(other.send(kEcho));
                EXPECT_TRUE(Answered(other.readFrames(1, kGuardMs)));
            }
        }
        EXPECT_TRUE(asked);
        for (std::size_t i = 0; i < readers.size(); ++i) {
            EXPECT_TRUE(readers[i]->buffer == whole) << from[i];
        }
        const std::vector<std::string> messages = log.messages();
        for (std::size_t i = logged; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].find("gave way"), std::string::npos) << messages[i];
        }
        readers.clear();
        other.close();
        EXPECT_TRUE(ReleasesEverything(*server));
    }
}

// Sets a socket's send buffer to `bytes` (past the system's cap where the
// test may); what the kernel keeps (twice what was asked), 0 on failure.
std::size_t SetSendBuffer(int fd, int bytes) {
    socklen_t length = sizeof bytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, length) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, length) != 0)
        return 0;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, &length) != 0) return 0;
    return static_cast<std::size_t>(bytes);
}

// A connection's progress is what its peer took, the kernel's queue counted
// too, never what the kernel took from the server: the kernel wakes a writer
// only once a third of its send buffer drained, so with a large buffer a
// steady reader can go longer than the stall slice, or the idle limit,
// without a send. Readers taking their replies at a steady pace from large
// send buffers are never cut, while a peer that reads nothing gives way
// however the kernel's buffer for it grows (every growth takes more of its
// reply from the server). The clock is the test's, a second a step.
TEST_F(RpcLimitsTest, ReadersAreJudgedByWhatTheyTookNotByWhatTheKernelTookFromTheServer) {
    constexpr std::size_t kKiB = 1024;
    constexpr std::uint32_t kSlice = 5000;
    const struct Case {
        const char* name;
        int readers;             // from 127.0.0.2 up
        std::size_t step;        // bytes each reads a second
        std::size_t bound;       // the server's unsent reply bytes; 0: its default
        std::uint32_t idleMs;    // 0: no idle limit
        bool nonReader;          // one more, from 127.0.0.9, reads nothing
    } cases[] = {
        {"three readers past a small bound, a third of the send buffer slower than the slice", 3, 20 * kKiB,
         1 << 20, 0, false},
        {"beside them a peer that reads nothing while its kernel buffer grows", 3, 20 * kKiB, 1 << 20, 0, true},
        {"a reader at 17 KiB a second, slower than the idle limit drains the send buffer", 1, 17 * kKiB, 0, 6000,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t logged = log.messages().size();
        ReplyBoundServer made(c.bound != 0 ? c.bound : RpcServer::kMaxUnsentReplyBytesInAll);
        made.server->replyStallMs = kSlice;
        if (c.idleMs != 0) made.server->idleTimeoutMs = c.idleMs;
        auto server = start(made.server);
        const int listener = server->getListenSocket()->getHandle();
        // Small segments, so the readers' small windows fill without TCP's timers.
        const int segment = 4096;
        ASSERT_EQ(::setsockopt(listener, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment), 0);
        const std::size_t sendBuffer = SetSendBuffer(listener, 384 * 1024);
        // A third of it drains slower than the slice and the idle limit.
        ASSERT_GE(sendBuffer / 3, c.step * (std::max<std::uint32_t>(kSlice, c.idleMs) / 1000 + 1));
        const std::size_t output = 3 * sendBuffer;
        const std::string whole = LargeReply(output);
        const auto port = static_cast<std::uint16_t>(server->port);

        std::vector<std::unique_ptr<Peer>> readers;
        std::vector<std::string> from;
        for (int i = 0; i < c.readers; ++i) from.push_back("127.0.0." + std::to_string(2 + i));
        if (c.nonReader) from.push_back("127.0.0.9");
        for (const std::string& address : from) {
            readers.push_back(std::make_unique<Peer>());
            ASSERT_TRUE(readers.back()->connect(port, "127.0.0.1", address.c_str()));
            ASSERT_TRUE(ShrinkKernelBuffers(readers.back()->fd, kStepKernelBuffer));
        }
        std::unique_ptr<Peer> nonReader;
        int grownTo = 8 * 1024;
        std::shared_ptr<RpcConnection> held;
        if (c.nonReader) {
            nonReader = std::move(readers.back());
            readers.pop_back();
            ASSERT_TRUE(TestSupport::WaitForEvent([&] { return ConnectionOf(*server, *nonReader) != nullptr; }));
            held = ConnectionOf(*server, *nonReader);
            ASSERT_GT(SetSendBuffer(held->getHandle(), grownTo), 0u);
        }
        for (const auto& peer : readers) ASSERT_TRUE(peer->send(Call("Large", static_cast<int>(output), 1)));
        if (nonReader) {
            ASSERT_TRUE(nonReader->send(Call("Large", static_cast<int>(output), 1)));
        }
        ASSERT_TRUE(TestSupport::WaitForEvent([&] {
            return std::all_of(readers.begin(), readers.end(), [&](const auto& peer) {
                const auto connection = ConnectionOf(*server, *peer);
                return connection && connection->getUnsentBytes() > 0;
            }) && (!held || held->getUnsentBytes() > 0);
        }));
        if (c.bound != 0) {
            EXPECT_TRUE(server->replyBudget->isOver());
        }

        // A step: the clock moves a second, the kernel's buffer for the peer
        // that reads nothing doubles every other step (up to the readers'),
        // the sweep runs, and each reader takes its bytes of the second.
        const int mostSteps = static_cast<int>(whole.size() / c.step) + 30;
        int steps = 0;
        for (bool done = false; !done; ++steps) {
            ASSERT_LT(steps, mostSteps) << "the peer that reads nothing never gave way";
            gTestNow += 1000;
            if (held && steps % 2 == 1 && grownTo < 256 * 1024) {
                grownTo *= 2;
                SetSendBuffer(held->getHandle(), grownTo);
            }
            server->closeIdleConnections();
            done = !held || held->repliesReachNobody();
            for (const auto& reader : readers) {
                ASSERT_TRUE(ReadTo(*reader, std::min(reader->buffer.size() + c.step, whole.size())))
                    << reader->buffer.size() << " bytes of " << whole.size();
                done = done && reader->buffer.size() == whole.size();
            }
        }
        for (std::size_t i = 0; i < readers.size(); ++i) EXPECT_TRUE(readers[i]->buffer == whole) << from[i];
        const std::vector<std::string> messages = log.messages();
        int gaveWay = 0;
        for (std::size_t i = logged; i < messages.size(); ++i) {
            gaveWay += messages[i] == GaveWayForReplies("127.0.0.9", c.bound);
            EXPECT_EQ(messages[i].find("closed: it took no bytes"), std::string::npos) << messages[i];
            EXPECT_TRUE(c.nonReader || messages[i].find("gave way") == std::string::npos) << messages[i];
        }
        EXPECT_EQ(gaveWay, c.nonReader ? 1 : 0);
        if (nonReader) {
            EXPECT_TRUE(nonReader->waitClosed(kGuardMs));
        }
        readers.clear();
        nonReader.reset();
        held.reset();
        EXPECT_TRUE(ReleasesEverything(*server));
    }
}

// Past the server's reply bound, readers on slow links keep their place:
// readers at 2 to 4 KiB a second, far under what a console on a lossy link
// or a 96 kbit/s line gets and far above the reply floor, take their replies
// whole, while a peer that takes nothing gives way once its slice has run
// and a trickle under the floor (1 KiB a second) at the first sweep after
// its window of 60 s, though the sweeps looked at it every second meanwhile
// and the idle limit is shorter than the window. A reader whose kernel takes
// its page in bursts 40 s apart (its program frees its buffer slowly), above
// the floor over each window, keeps its place too: the slice is no shorter
// than the window. The server's own slice, floor and window; the clock is
// the test's, a second a step.
TEST_F(RpcLimitsTest, ReadersOnSlowLinksKeepTheirRepliesWhileANonReaderOrATrickleGivesWay) {
    constexpr std::size_t kKiB = 1024;
    constexpr int kSlice = static_cast<int>(RpcServer::kReplyStallMs / 1000);
    constexpr int kWindow = static_cast<int>(RpcServer::kReplyRateWindowMs / 1000);
    // Kernel buffers of a few KiB, so what a reader takes in a step the
    // server sends in about that step, and a small reply stays over the bound;
    // a reader's set before its connect, so its kernel drops nothing it was
    // offered and no byte waits for a retransmission's timer.
    constexpr int kKernelBuffer = 4 * 1024;
    struct Reader {
        const char* from;
        std::size_t output;  // the reply it asks
        std::size_t step;    // bytes it reads a step (0: none)
        int goesFrom = 0;    // the steps within which it gives way (0: never)
        int goesBy = 0;
        int every = 1;       // it reads only every so many steps
    };
    const struct Case {
        const char* name;
        std::size_t bound;
        std::uint32_t idleMs;
        std::vector<Reader> peers;
    } cases[] = {
        {"a trickle of 512 bytes a second beside a reader at 2 KiB a second", 32 * kKiB, 40000,
         {{"127.0.0.2", 128 * kKiB, 512, kWindow, kWindow}, {"127.0.0.3", 160 * kKiB, 2 * kKiB}}},
        // Its reply made at once, the peer that takes nothing is stalled a
        // step later at most, as its kernel's buffer takes the first bytes;
        // the readers are still reading then.
        {"a peer that takes nothing beside readers at 2, 3 and 4 KiB a second", 32 * kKiB, kNoIdleClose,
         {{"127.0.0.2", 64 * kKiB, 0, kSlice, kSlice + 1},
          {"127.0.0.3", 160 * kKiB, 2 * kKiB},
          {"127.0.0.4", 224 * kKiB, 3 * kKiB},
          {"127.0.0.5", 288 * kKiB, 4 * kKiB}}},
        // 64 KiB every 40 s: 1.6 KiB a second, and over 60 KiB in any window.
        {"a reader taking its page in bursts 40 s apart beside a peer that takes nothing", 32 * kKiB,
         kNoIdleClose,
         {{"127.0.0.2", 128 * kKiB, 0, kSlice, kSlice + 1},
          {.from = "127.0.0.3", .output = 120 * kKiB, .step = 64 * kKiB, .every = 40}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t logged = log.messages().size();
        ReplyBoundServer made(c.bound);
        made.server->idleTimeoutMs = c.idleMs;
        auto server = start(made.server);
        ASSERT_TRUE(ShrinkKernelBuffers(server->getListenSocket()->getHandle(), kKernelBuffer, kKernelBuffer / 4));
        const auto port = static_cast<std::uint16_t>(server->port);
        const auto shrink = [](int fd) { return ShrinkKernelBuffers(fd, kKernelBuffer); };
        std::vector<std::unique_ptr<Peer>> peers;
        std::vector<std::shared_ptr<RpcConnection>> connections;
        std::vector<std::string> pages;
        for (const Reader& r : c.peers) {
            peers.push_back(std::make_unique<Peer>());
            ASSERT_TRUE(peers.back()->connect(port, "127.0.0.1", r.from, shrink));
            ASSERT_TRUE(peers.back()->send(Call("Large", static_cast<int>(r.output), 1)));
            connections.push_back(nullptr);
            ASSERT_TRUE(TestSupport::WaitForEvent([&] {
                connections.back() = ConnectionOf(*server, *peers.back());
                return connections.back() && connections.back()->getUnsentBytes() > 0;
            })) << r.from;
            pages.push_back(LargeReply(r.output));
        }
        EXPECT_TRUE(server->replyBudget->isOver());

        // A step: once the kernels have passed on what they will, the clock
        // moves a second, the sweep runs, and each reader still there takes
        // its bytes of the second.
        for (int step = 1, done = 0; !done; ++step) {
            ASSERT_LE(step, 2 * kWindow);
            std::vector<const Peer*> there;
            for (const auto& peer : peers) there.push_back(peer.get());
            ASSERT_TRUE(KernelsSettled(*server, there)) << "at step " << step;
            gTestNow += 1000;
            server->closeIdleConnections();
            done = 1;
            for (std::size_t i = 0; i < peers.size(); ++i) {
                const Reader& r = c.peers[i];
                const bool gone = connections[i]->repliesReachNobody();
                ASSERT_EQ(gone, r.goesFrom != 0 && step >= r.goesFrom && (gone || step >= r.goesBy))
                    << r.from << " at step " << step;
                if (gone) continue;
                if (r.step != 0 && step % r.every == 0) {
                    ASSERT_TRUE(ReadTo(*peers[i], std::min(peers[i]->buffer.size() + r.step, pages[i].size())))
                        << r.from << " at step " << step;
                }
                done &= r.goesFrom == 0 && peers[i]->buffer.size() == pages[i].size();
            }
        }
        const std::vector<std::string> messages = log.messages();
        for (std::size_t i = 0; i < peers.size(); ++i) {
            const Reader& r = c.peers[i];
            const std::string record = GaveWayForReplies(r.from, c.bound);
            EXPECT_EQ(std::count(messages.begin() + static_cast<std::ptrdiff_t>(logged), messages.end(), record),
                      r.goesFrom != 0 ? 1 : 0)
                << r.from;
            if (r.goesFrom != 0) {
                EXPECT_TRUE(peers[i]->waitClosed(kGuardMs)) << r.from;
            } else {
                EXPECT_TRUE(peers[i]->buffer == pages[i]) << r.from;
            }
        }
        for (std::size_t i = logged; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].find("closed: it took no bytes"), std::string::npos) << messages[i];
        }
        peers.clear();
        connections.clear();
        EXPECT_TRUE(ReleasesEverything(*server));
    }
}

// A peer whose reply has only just been made has had no time to take any of
// it: it is not chosen over one that took nothing for the slice, although
// its request came first, longer than the slice before, nor closed while the
// server stays over its bound without it. The stalled one gives way with its
// record once it has taken nothing for the slice; the others take their
// replies whole, steadily, while the server holds more than the bound.
TEST_F(RpcLimitsTest, AReplyJustMadeIsNotCutWhileAPeerThatTookNothingForTheSliceGivesWay) {
    constexpr std::size_t kKiB = 1024;
    constexpr std::size_t kBound = 128 * kKiB;
    ReplyBoundServer made(kBound);
    // A slice of a few steps keeps the pages small.
    made.server->replyStallMs = 3000;
    auto server = start(made.server);
    ASSERT_TRUE(ShrinkKernelBuffers(server->getListenSocket()->getHandle(), kStepKernelBuffer, kStepKernelBuffer / 4));
    const auto port = static_cast<std::uint16_t>(server->port);
    const auto connect = [&](Peer& peer, const char* from) {
        return peer.connect(port, "127.0.0.1", from) && ShrinkKernelBuffers(peer.fd, kStepKernelBuffer);
    };
    const auto holdsReply = [&](Peer& peer) {
        return TestSupport::WaitForEvent([&] {
            const auto connection = ConnectionOf(*server, peer);
            return connection && connection->getUnsentBytes() > 0;
        });
    };
    // Each reader's page outlasts the slice by a few steps of 32 KiB, the
    // kernels' buffers between the ends taken off.
    const std::size_t large = 320 * kKiB;
    // Its page is built slowly: asked first, made last.
    Peer justMade;
    ASSERT_TRUE(connect(justMade, "127.0.0.3"));
    ASSERT_TRUE(justMade.send(Call("Gated", static_cast<int>(large), 1)));
    ASSERT_TRUE(TestSupport::WaitForEvent([&] { return made.gatedStarted->load() == 1; }));
    gTestNow += server->replyStallMs + 1000;
    Peer stalled;
    ASSERT_TRUE(connect(stalled, "127.0.0.2"));
    ASSERT_TRUE(stalled.send(Call("Large", static_cast<int>(192 * kKiB), 1)));
    ASSERT_TRUE(holdsReply(stalled));
    const auto stalledConnection = ConnectionOf(*server, stalled);
    ASSERT_TRUE(stalledConnection);
    // The clock moves once the kernels have passed on what they will: what
    // the stalled peer's kernel takes is taken before its slice begins.
    ASSERT_TRUE(KernelsSettled(*server, {&stalled}));
    gTestNow += 1000;
    *made.open = true;
    ASSERT_TRUE(holdsReply(justMade));
    // A third reply passes the bound.
    Peer writer;
    ASSERT_TRUE(connect(writer, "127.0.0.4"));
    ASSERT_TRUE(writer.send(Call("Large", static_cast<int>(large), 1)));
    ASSERT_TRUE(holdsReply(writer));
    EXPECT_TRUE(server->replyBudget->isOver());
    // The two take their pages at 32 KiB a second of the clock; the sweep
    // runs each second. The server stays past its bound all along.
    const std::vector<std::pair<Peer*, std::string>> readers{{&justMade, LargeReply(large, "Gated")},
                                                             {&writer, LargeReply(large)}};
    int steps = 0;
    for (bool done = false; !done; ++steps) {
        ASSERT_LT(steps, static_cast<int>(large / (32 * kKiB)) + 10) << "the stalled peer never gave way";
        ASSERT_TRUE(KernelsSettled(*server, {&stalled, &justMade, &writer}));
        gTestNow += 1000;
        server->closeIdleConnections();
        done = stalledConnection->repliesReachNobody();
        for (const auto& [reader, page] : readers) {
            ASSERT_TRUE(ReadTo(*reader, std::min(reader->buffer.size() + 32 * kKiB, page.size())));
            done = done && reader->buffer.size() == page.size();
        }
    }
    EXPECT_GE(steps, static_cast<int>(server->replyStallMs / 1000));
    EXPECT_TRUE(stalled.waitClosed(kGuardMs));
    for (const auto& [reader, page] : readers) EXPECT_TRUE(reader->buffer == page);
    EXPECT_EQ(lines(GaveWayForReplies("127.0.0.2", kBound)), 1);
    EXPECT_EQ(lines(GaveWayForReplies("127.0.0.3", kBound)), 0);
    EXPECT_EQ(lines(GaveWayForReplies("127.0.0.4", kBound)), 0);
    justMade.close();
    writer.close();
    EXPECT_TRUE(ReleasesEverything(*server));
}

// The stall of a reply is counted from when it was made, not from the
// request that asked for it, however long its making took: a peer that
// takes nothing of it is judged a slice after it was made. Over a socket
// pair whose peer reads nothing, so nothing of the reply is ever taken.
TEST_F(RpcLimitsTest, TheStallOfAReplyCountsFromWhenItWasMadeNotFromItsRequest) {
    constexpr std::int64_t kSlice = 5000;
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    Peer peer(ends[1]);
    RpcConnection connection(std::make_unique<Utilities::TcpSocket>(ends[0], AF_INET), "127.0.0.1", 1);
    connection.setClock(&TestNow);
    ASSERT_TRUE(peer.send(Call("Large", 1, 1)));
    std::uint32_t code = 0;
    connection.receive(code);
    std::unique_ptr<RpcRequest> request;
    ASSERT_TRUE(connection.takeRequest(request, RpcServer::kRequestsInFlight));

    // The page takes longer than the slice to make.
    gTestNow += kSlice + 1000;
    RpcResponse reply;
    reply.Stub = request->Stub;
    reply.MethodName = request->MethodName;
    reply.Result = true;
    reply.MethodOutput = std::string(1 << 20, 'y');
    ASSERT_TRUE(connection.writeResponse(&reply));
    const std::int64_t madeAt = gTestNow.load();
    bool needWriter = false;
    EXPECT_FALSE(connection.send(code, needWriter));  // the socket takes part of it
    connection.releaseWriter();
    connection.finishRequest(request->FrameSize);
    std::int64_t since = 0;
    EXPECT_EQ(connection.replyPace(madeAt + kSlice - 1, kSlice, 0, kSlice, true, since), RpcReplyPace::kTaking);
    EXPECT_EQ(since, madeAt);
    EXPECT_EQ(connection.replyPace(madeAt + kSlice, kSlice, 0, kSlice, true, since), RpcReplyPace::kStalled);
}

// A server's connection over a socket pair whose other end is `peer`, as the
// server admits one, with a reply of `output` bytes made at the test's clock
// and handed to the socket as far as it takes it.
std::shared_ptr<RpcConnection> WithReplyMade(RpcServer& server, Peer& peer, const char* from, std::size_t output) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return nullptr;
    peer.fd = ends[1];
    auto connection =
        std::make_shared<RpcConnection>(std::make_unique<Utilities::TcpSocket>(ends[0], AF_INET), from, 1);
    // The socket holds a few KiB of the reply, the rest waits in the server.
    const int bytes = 4096;
    if (::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) return nullptr;
    connection->setClock(&TestNow);
    server.admit(*connection);
    if (!server.addConnection(connection) || !peer.send(Call("Large", static_cast<int>(output), 1))) return nullptr;
    std::uint32_t code = 0;
    connection->receive(code);
    std::unique_ptr<RpcRequest> request;
    if (!connection->takeRequest(request, RpcServer::kRequestsInFlight)) return nullptr;
    RpcResponse reply;
    reply.Stub = request->Stub;
    reply.MethodName = request->MethodName;
    reply.Result = true;
    reply.MethodOutput = std::string(output, 'y');
    if (!connection->writeResponse(&reply)) return nullptr;
    bool needWriter = false;
    connection->send(code, needWriter);
    connection->releaseWriter();
    connection->finishRequest(request->FrameSize);
    return connection;
}

// Past the reply bound, every peer that took nothing for the slice gives way
// before any that takes its bytes under the reply floor, although the one
// under the floor holds more: in one sweep, once the trickle's window has
// run and the other's slice, the stalled one goes first, and the trickle
// only when the bound needs it too and a floor is set. Over socket pairs,
// whose peers take bytes only by reading them.
TEST_F(RpcLimitsTest, APeerThatTookNothingForTheSliceGivesWayBeforeATrickleUnderTheFloor) {
    constexpr std::size_t kKiB = 1024;
    const struct Case {
        const char* name;
        bool bothNeeded;  // the bound holds once both went, else once one did
        std::uint32_t floor;
        std::vector<std::string> gone;  // in the order they give way
    } cases[] = {
        {"the bound needing one", false, RpcServer::kMinReplyRate, {"127.0.0.2"}},
        {"the bound needing both", true, RpcServer::kMinReplyRate, {"127.0.0.2", "127.0.0.3"}},
        {"the bound needing both, without a reply floor", true, 0, {"127.0.0.2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t logged = log.messages().size();
        auto server = std::make_shared<RpcServer>();
        server->clock = &TestNow;
        server->idleTimeoutMs = kNoIdleClose;
        server->minReplyRate = c.floor;
        Peer stalled, trickle;
        const auto trickleConnection = WithReplyMade(*server, trickle, "127.0.0.3", 96 * kKiB);
        const auto stalledConnection = WithReplyMade(*server, stalled, "127.0.0.2", 32 * kKiB);
        ASSERT_TRUE(trickleConnection && stalledConnection);
        // The trickle takes what its socket holds: a few KiB in the window,
        // far under the floor's 60 KiB, and nothing more is sent.
        char chunk[4096];
        while (::recv(trickle.fd, chunk, sizeof chunk, 0) > 0) {
        }
        const std::size_t trickleHolds = trickleConnection->getUnsentBytes();
        ASSERT_GT(trickleHolds, stalledConnection->getUnsentBytes());
        server->replyBudget->limit = c.bothNeeded ? 0 : trickleHolds;
        ASSERT_TRUE(server->replyBudget->isOver());

        gTestNow += RpcServer::kReplyRateWindowMs;
        server->closeIdleConnections();
        std::vector<std::string> gone;
        const std::vector<std::string> messages = log.messages();
        for (std::size_t i = logged; i < messages.size(); ++i) {
            for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
                if (messages[i] == GaveWayForReplies(from, server->replyBudget->limit.load())) gone.push_back(from);
            }
        }
        EXPECT_EQ(gone, c.gone);
        EXPECT_TRUE(stalledConnection->repliesReachNobody());
        EXPECT_EQ(trickleConnection->repliesReachNobody(), c.gone.size() == 2);
    }
}

// While a reply waits untaken in the kernel (the server itself holds none
// of it), the peer's requests are no progress: a peer that reads nothing and
// sends a small call every two seconds of the clock, each answered into the
// kernel too, is closed at the idle limit with the record of a peer that
// took nothing of its replies. The clock is the test's.
TEST_F(RpcLimitsTest, RequestsOfAPeerWhoseReplyWaitsInTheKernelAreNoProgress) {
    constexpr std::uint32_t kIdleMs = 6000;
    auto server = std::make_shared<RpcServer>();
    server->clock = &TestNow;
    server->idleTimeoutMs = kIdleMs;
    std::atomic<int> calls{0};
    server->addMethod(new FunctionMethod("Large", [&](FunctionMethod&, JsonValue& input, JsonValue& output) {
        output = std::string(static_cast<std::size_t>(input.asInt()), 'y');
        ++calls;
        return true;
    }));
    start(server);
    // The server's kernel takes the whole reply; the peer's takes a part.
    ASSERT_GE(SetSendBuffer(server->getListenSocket()->getHandle(), 256 * 1024), 256u * 1024);
    Peer peer;
    ASSERT_TRUE(peer.connect(static_cast<std::uint16_t>(server->port)));
    ASSERT_TRUE(ShrinkKernelBuffers(peer.fd, kStepKernelBuffer));
    ASSERT_TRUE(peer.send(Call("Large", 100 * 1024, 1)));
    std::shared_ptr<RpcConnection> connection;
    const auto answered = [&](int count) {
        return TestSupport::WaitForEvent([&] {
            if (!connection) connection = ConnectionOf(*server, peer);
            return connection && calls.load() == count && !connection->isBusy();
        });
    };
    ASSERT_TRUE(answered(1));
    connection->observePeer();
    ASSERT_EQ(connection->getUnsentBytes(), 0u);
    ASSERT_TRUE(connection->hasUntakenReplies());
    for (int stub = 2; server->getConnectionCount() != 0; ++stub) {
        ASSERT_LE(stub, 20) << "its requests kept it open";
        gTestNow += 2000;
        ASSERT_TRUE(peer.send(Call("Large", 1, stub)));
        ASSERT_TRUE(answered(stub));
        server->closeIdleConnections();
    }
    EXPECT_GE(gTestNow.load() - connection->getLastActivity(), static_cast<std::int64_t>(kIdleMs));
    EXPECT_EQ(lines("Rpc connection from 127.0.0.1 closed: it took no bytes of its replies for 6000 ms"), 1);
    EXPECT_TRUE(peer.waitClosed(kGuardMs));
    connection.reset();
    peer.close();
    EXPECT_TRUE(ReleasesEverything(*server));
}

// The idle sweep's pass over the reply bound has no writer, and so no
// configured peer to give way to: a listed peer whose reply waits untaken
// past the stall keeps its connection there, with no record, while an
// unlisted one in the same state gives way; the listed one still gets its
// whole reply once it reads.
TEST_F(RpcLimitsTest, TheIdleSweepNeverMakesAListedPeerGiveWayForTheReplyBound) {
    struct ListingServer : RpcServer {
        bool isListed(const Utilities::DualString& ip) const override { return ip == "127.0.0.2"; }
    };
    constexpr std::size_t kBound = 256 * 1024;
    constexpr std::size_t kOutput = 1024 * 1024;
    ReplyBoundServer made(kBound, std::make_shared<ListingServer>());
    auto server = start(made.server);
    ASSERT_TRUE(ShrinkKernelBuffers(server->getListenSocket()->getHandle(), kStepKernelBuffer, kStepKernelBuffer / 4));
    const auto port = static_cast<std::uint16_t>(server->port);
    // Each asks a reply that alone passes the bound, and reads nothing.
    Peer listed, unlisted;
    std::shared_ptr<RpcConnection> listedConnection, unlistedConnection;
    for (auto [peer, from, connection] : {std::tuple(&listed, "127.0.0.2", &listedConnection),
                                          std::tuple(&unlisted, "127.0.0.3", &unlistedConnection)}) {
        ASSERT_TRUE(peer->connect(port, "127.0.0.1", from) && ShrinkKernelBuffers(peer->fd, kStepKernelBuffer));
        ASSERT_TRUE(peer->send(Call("Large", static_cast<int>(kOutput), 1)));
        ASSERT_TRUE(TestSupport::WaitForEvent([&, peer = peer, connection = connection] {
            *connection = ConnectionOf(*server, *peer);
            return *connection && (*connection)->getUnsentBytes() > kBound;
        })) << from;
    }
    ASSERT_TRUE(listedConnection->isListed());
    ASSERT_FALSE(unlistedConnection->isListed());
    EXPECT_TRUE(server->replyBudget->isOver());

    // The sweep runs each second of the clock until the unlisted peer gives
    // way, then for as long again.
    const int mostSteps = 2 * static_cast<int>(RpcServer::kReplyStallMs / 1000);
    int steps = 0;
    for (; steps < mostSteps && !unlistedConnection->repliesReachNobody(); ++steps) {
        gTestNow += 1000;
        server->closeIdleConnections();
    }
    EXPECT_TRUE(unlistedConnection->repliesReachNobody());
    for (int more = 0; more < steps; ++more) {
        gTestNow += 1000;
        server->closeIdleConnections();
    }
    EXPECT_EQ(lines(GaveWayForReplies("127.0.0.3", kBound)), 1);
    EXPECT_EQ(lines(GaveWayForReplies("127.0.0.2", kBound)), 0);
    EXPECT_FALSE(listedConnection->isGone());
    EXPECT_TRUE(server->replyBudget->isOver()) << "the listed peer's reply alone passes the bound";

    EXPECT_TRUE(unlisted.waitClosed(kGuardMs));
    const std::string whole = LargeReply(kOutput);
    ASSERT_TRUE(ReadTo(listed, whole.size()));
    EXPECT_TRUE(listed.buffer == whole);
    listed.close();
    unlisted.close();
    EXPECT_TRUE(ReleasesEverything(*server));
}

// A peer that pipelines calls whose replies are large and reads nothing gets
// one reply made (a second only if two ran at once, one on each job thread)
// until it reads; then every reply comes, once. Over many such peers the
// unsent reply bytes stay within the server's bound and the replies being
// made; the connections past it give way, each with its record and every
// call it left told once. (Kernel buffers of 8 KiB and replies of 128 KiB,
// four times what the kernels hold between the ends, show it at an eighth
// of the cost of replies of a MiB, which a sanitizer makes slow.)
TEST_F(RpcLimitsTest, LargeRepliesNotTakenStayWithinTheConnectionsAndTheServersBounds) {
    constexpr std::size_t kOutput = 128 << 10;
    constexpr int kKernelBuffer = 8 * 1024;
    constexpr int kCalls = 8;
    constexpr int kMostPeers = 20;
    const std::size_t reply = Reply(R"({"Message":"success","MethodName":"Large","MethodOutput":")" +
                                    std::string(kOutput, 'y') + R"(","Result":true,"Stub":999})")
                                  .size();
    const struct Case {
        const char* name;
        int peers;          // from 127.0.0.2 to 127.0.0.5 in turn
        std::size_t bound;  // the server's unsent reply bytes; 0: its default
    } cases[] = {
        {"one peer", 1, 0},
        {"20 peers, a 512 KiB bound", kMostPeers, 512 << 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t logged = log.messages().size();
        auto server = std::make_shared<RpcServer>();
        if (c.bound != 0) server->replyBudget->limit = c.bound;
        server->idleTimeoutMs = kNoIdleClose;
        // The test moves the clock, so a peer that takes nothing is seen to.
        server->clock = &TestNow;
        // Runs by peer, whose number is the input.
        const auto runs = std::make_shared<std::array<std::atomic<int>, kMostPeers>>();
        server->addMethod(
            new FunctionMethod("Large", [runs](FunctionMethod&, JsonValue& input, JsonValue& output) {
                ++runs->at(static_cast<std::size_t>(input.asInt()));
                output = std::string(kOutput, 'y');
                return true;
            }));
        start(server);
        ASSERT_TRUE(
            ShrinkKernelBuffers(server->getListenSocket()->getHandle(), kKernelBuffer, kKernelBuffer / 4));
        const std::size_t bound = server->replyBudget->limit.load();

        std::vector<std::unique_ptr<Peer>> peers;
        std::vector<std::string> from;
        std::vector<std::shared_ptr<RpcConnection>> connections;
        for (int i = 0; i < c.peers; ++i) {
            from.push_back("127.0.0." + std::to_string(2 + i % 4));
            open(peers, *server, 1, from.back().c_str());
            ASSERT_TRUE(ShrinkKernelBuffers(peers.back()->fd, kKernelBuffer));
            ASSERT_TRUE(
                TestSupport::WaitForEvent([&] { return ConnectionOf(*server, *peers.back()) != nullptr; }));
            connections.push_back(ConnectionOf(*server, *peers.back()));
        }
        const auto stub = [](int peer, int call) { return peer * 10 + call; };
        for (int i = 0; i < c.peers; ++i) {
            std::string calls;
            for (int k = 1; k <= kCalls; ++k) calls += Call("Large", i, stub(i, k));
            ASSERT_TRUE(peers[static_cast<std::size_t>(i)]->send(calls));
        }

        const auto gone = [](const std::shared_ptr<RpcConnection>& connection) {
            return connection->repliesReachNobody();
        };
        // Nothing runs any more, and the last reply made has made room.
        const auto quiet = [&] {
            return server->replyBudget->used() <= bound &&
                   std::all_of(connections.begin(), connections.end(), [](const auto& connection) {
                       return connection->isIdleFor(0, TestNow());
                   });
        };
        // Sampled until it is quiet and every connection is held (a reply
        // waits untaken) or gone.
        std::size_t mostHeld = 0;
        std::size_t mostOfOne = 0;
        const bool settled = TestSupport::WaitForEvent([&] {
            // A second a poll: peers that took nothing for the slice give way.
            gTestNow += 1000;
            server->makeRoomForReplies(nullptr);
            mostHeld = std::max(mostHeld, server->replyBudget->used());
            bool held = true;
            for (const auto& connection : connections) {
                const std::size_t unsent = gone(connection) ? 0 : connection->getUnsentBytes();
                mostOfOne = std::max(mostOfOne, unsent);
                held = held && (gone(connection) || unsent > 0);
            }
            return held && quiet();
        });
        ASSERT_TRUE(settled) << "reply bytes held at most: " << mostHeld;
        EXPECT_LE(mostOfOne, 2 * reply);
        // Until the slice has passed, nobody is known to take nothing: the
        // server holds at most what each connection's own bound lets it.
        EXPECT_LE(mostHeld, std::max(bound, static_cast<std::size_t>(c.peers) * 2 * reply));
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (!gone(connections[i])) {
                EXPECT_LE(runs->at(i).load(), 2) << i;
            }
        }

        // A peer still held reads: every reply comes, once.
        const auto reader = std::find_if_not(connections.begin(), connections.end(), gone);
        ASSERT_NE(reader, connections.end());
        const auto r = static_cast<std::size_t>(reader - connections.begin());
        const std::string replies = peers[r]->readFrames(kCalls, kGuardMs);
        for (int k = 1; k <= kCalls; ++k) {
            const std::string answered =
                R"("Result":true,"Stub":)" + std::to_string(stub(static_cast<int>(r), k));
            EXPECT_EQ(Count(replies, answered + "}"), 1) << k;
        }
        EXPECT_EQ(runs->at(r).load(), kCalls);

        // What is due of the connections that gave way, and what was said:
        // by address, a record for each; each of their calls told once, not
        // run or its reply reached nobody.
        const auto tally = [&] {
            const std::vector<std::string> messages = log.messages();
            std::map<std::string, int> said;
            for (std::size_t i = logged; i < messages.size(); ++i) ++said[messages[i]];
            std::map<std::string, std::pair<int, int>> due;  // what: said, due
            for (std::size_t i = 0; i < connections.size(); ++i) {
                if (!gone(connections[i])) continue;
                const std::string record =
                    "Rpc connection from " + from[i] +
                    " closed: its replies not taken held the most of the " + std::to_string(bound) +
                    " bytes the server holds for replies, so they gave way to another caller";
                due[record] = {said[record], due[record].second + 1};
                for (int k = 1; k <= kCalls; ++k) {
                    const std::string call = "Large(" + std::to_string(stub(static_cast<int>(i), k)) +
                                             ") rpc call from " + from[i];
                    const int told =
                        said[call + " not run: its connection is gone"] +
                        said[call + " ran, but its reply reached nobody: its connection is gone"];
                    due[call] = {told, 1};
                }
            }
            return due;
        };
        EXPECT_TRUE(TestSupport::WaitForEvent([&] {
            const auto due = tally();
            return quiet() && std::all_of(due.begin(), due.end(), [](const auto& entry) {
                       return entry.second.first >= entry.second.second;
                   });
        }));
        for (const auto& [what, count] : tally()) EXPECT_EQ(count.first, count.second) << what;
        if (c.peers > 1) {
            EXPECT_GT(std::count_if(connections.begin(), connections.end(), gone), 0);
        }

        peers.clear();
        connections.clear();
        EXPECT_TRUE(ReleasesEverything(*server));
    }
}

// A caller that resets its connection before the server first reads it is
// named in every record of what it left: its address is the one the accept
// gave, which asking the socket after the reset no longer tells.
TEST_F(RpcLimitsTest, RecordsOfACallerThatResetBeforeItsFirstReadNameItsAddress) {
    auto server = std::make_shared<RpcServer>();
    server->bindAddress = "127.0.0.1";
    server->port = FreePort();
    // Listening before the server's jobs start: the reset comes while the
    // connection waits to be accepted.
    ASSERT_TRUE(server->listen());
    constexpr int kCalls = 20;  // past the eight in hand: some are held
    std::string calls;
    for (int stub = 1; stub <= kCalls; ++stub) calls += Call("Echo", stub, stub);
    {
        Peer caller;
        ASSERT_TRUE(caller.connect(static_cast<std::uint16_t>(server->port)));
        ASSERT_TRUE(caller.send(calls));
        caller.reset();
    }
    start(server);

    // Each call is told once, named or counted: not run, or ran and its
    // reply reached nobody.
    std::map<int, int> named;
    int counted = 0;
    std::vector<std::string> naming;  // every record that names a caller
    const auto tally = [&] {
        named.clear();
        counted = 0;
        naming.clear();
        for (const std::string& message : log.messages()) {
            if (message.find(" from ") == std::string::npos) continue;
            naming.push_back(message);
            if (message.rfind("Echo(", 0) == 0) {
                ++named[std::stoi(message.substr(5))];
            } else if (message.find(" more rpc ") != std::string::npos) {
                counted += std::stoi(message);
            }
        }
        return static_cast<int>(named.size()) + counted;
    };
    ASSERT_TRUE(TestSupport::WaitForEvent([&] { return tally() == kCalls; }));
    EXPECT_TRUE(ReleasesEverything(*server));
    tally();
    for (const auto& [stub, times] : named) EXPECT_EQ(times, 1) << stub;
    for (const std::string& message : naming) {
        EXPECT_NE(message.find(" from 127.0.0.1 "), std::string::npos) << message;
        EXPECT_EQ(message.find("from  "), std::string::npos) << message;
    }
}

}  // namespace
