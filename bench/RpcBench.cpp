// Requests per second and call latency of a trivial method over loopback,
// with one connection and with 64 concurrent ones (one client and one calling
// thread per connection), on the host's real job dispatcher.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/Rpc/RpcTestSupport.h"

namespace {

constexpr int kCallsPerRound = 2048;

class PingMethod : public RpcMethod {
public:
    PingMethod() : RpcMethod("Ping") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override {
        output = input;
        return true;
    }
};

double Percentile(std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(fraction * sorted.size()))];
}

void Calls(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    // The test's host: the real dispatcher behind the real host interface.
    RpcTest::Host host(PluginJobDispatcher::GetProcessorCount());
    auto server = std::make_shared<RpcServer>();
    server->addMethod(new PingMethod);
    host.startServer(server);
    Plugin* plugin = &host.plugin;

    std::vector<std::unique_ptr<RpcClient>> clients;
    for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<RpcClient>(plugin));
    Utilities::JsonValue input;
    input["user"] = "bob";

    std::vector<double> latencies;
    std::mutex latencyLock;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int c = 0; c < connections; ++c) {
            threads.emplace_back([&, c] {
                std::vector<double> mine;
                const int calls = kCallsPerRound / connections;
                mine.reserve(calls);
                for (int i = 0; i < calls; ++i) {
                    Utilities::JsonValue output;
                    const auto start = std::chrono::steady_clock::now();
                    if (!clients[c]->call("127.0.0.1", server->port, "Ping", input, output)) ++failures;
                    mine.push_back(
                        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                            .count());
                }
                std::lock_guard<std::mutex> guard(latencyLock);
                latencies.insert(latencies.end(), mine.begin(), mine.end());
            });
        }
        for (auto& thread : threads) thread.join();
    }
    std::sort(latencies.begin(), latencies.end());
    state.SetItemsProcessed(static_cast<int64_t>(latencies.size()));
    state.counters["p50_us"] = Percentile(latencies, 0.50);
    state.counters["p90_us"] = Percentile(latencies, 0.90);
    state.counters["p99_us"] = Percentile(latencies, 0.99);
    state.counters["max_us"] = latencies.empty() ? 0 : latencies.back();
    state.counters["failures"] = failures.load();

    clients.clear();
}
BENCHMARK(Calls)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

class PageMethod : public RpcMethod {
public:
    PageMethod() : RpcMethod("Page") {}
    bool executeImpl(Utilities::JsonValue&, Utilities::JsonValue& output) override {
        output = std::string(20000, 'p');
        return true;
    }
};

// Connects with a receive buffer of a few KiB, so a page waits in the
// kernels until the peer reads it.
std::unique_ptr<RpcTest::Peer> TinyWindowPeer(std::uint16_t port) {
    auto peer = std::make_unique<RpcTest::Peer>();
    const bool connected = peer->connect(port, "127.0.0.1", nullptr, [](int fd) {
        const int tiny = 4096;
        return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny) == 0;
    });
    return connected ? std::move(peer) : nullptr;
}

// The stop's own time with this many connections: every other peer has a
// page of replies held in the kernels that it never reads, the rest took
// theirs. The one wait for acknowledgements in flight serves them all.
void Stop(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    if (!RpcTest::EnsureDescriptors(static_cast<rlim_t>(4 * connections + 64))) {
        state.SkipWithError("needs more descriptors");
        return;
    }
    const std::string page = RpcTest::Frame(R"({"MethodName":"Page","MethodInput":{},"Stub":1})");
    const std::string ping = RpcTest::Frame(R"({"MethodName":"Ping","MethodInput":{},"Stub":2})");
    for (auto _ : state) {
        state.PauseTiming();
        RpcTest::Host host(PluginJobDispatcher::GetProcessorCount());
        auto server = std::make_shared<RpcServer>();
        server->addMethod(new PingMethod);
        server->addMethod(new PageMethod);
        host.startServer(server);
        const auto port = static_cast<std::uint16_t>(server->port);
        std::vector<std::unique_ptr<RpcTest::Peer>> peers;
        for (int i = 0; i < connections; ++i) {
            auto peer = TinyWindowPeer(port);
            if (!peer) break;
            if (i % 2 == 0) {
                peer->send(page);
            } else {
                peer->send(ping);
                peer->readFrames(1);
            }
            peers.push_back(std::move(peer));
        }
        // Every page made and handed to the kernel.
        TestSupport::WaitForEvent([&] { return server->replyBudget->used() == 0 && server->requestBudget->used() == 0; });
        state.ResumeTiming();
        server->stop();
        state.PauseTiming();
        host.stop();
        peers.clear();
        state.ResumeTiming();
    }
    state.counters["connections"] = connections;
}
BENCHMARK(Stop)->Arg(500)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
