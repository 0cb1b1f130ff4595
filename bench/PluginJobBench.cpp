// Throughput of the non-blocking queue and the blocking threads, and the time
// from a socket event to the run of its IO job.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "Plugin/PluginJob.h"
#include "PluginHost/PluginBlockingJobQueue.h"
#include "PluginHost/PluginJobDispatcher.h"
#include "PluginHost/PluginJobQueue.h"
#include "Utilities/Sync.h"

namespace {

// Jobs submitted per timed iteration, so the items processed reported are the iterations times
// this.
constexpr int kBatch = 1000;

// Counts down a shared counter and signals when it reaches zero.
struct Batch {
    // Set to kBatch before each batch; each job takes one off, and only the job that takes the
    // last one signals done, so each batch gives one signal.
    std::atomic<int> left{0};
    Utilities::Event done;
};

class CountingJob : public PluginJob {
public:
    explicit CountingJob(Batch& batch) : PluginJob(nullptr, 1, "CountingJob", 2), batch(batch) {}
    // Runs on a worker thread; returning true is all the benchmark needs from the job itself.
    bool runImpl() override {
        // fetch_sub returns the value before the decrement, so seeing 1 means this was the last
        // job; with kBatch 1000, the thousandth job to run sees 1.
        if (batch.left.fetch_sub(1) == 1) batch.done.signal();
        return true;
    }
    Batch& batch;
};

class CountingBlockingJob : public PluginBlockingJob {
public:
    explicit CountingBlockingJob(Batch& batch)
        : PluginBlockingJob(nullptr, 1, "CountingBlockingJob", 2), batch(batch) {}
    bool doWork() override {
        if (batch.left.fetch_sub(1) == 1) batch.done.signal();
        return true;
    }
    Batch& batch;
};

// Submits batches of counting jobs and waits for each batch to have run.
template <typename Submit>
void RunBatches(benchmark::State& state, PluginJobDispatcher& dispatcher, Submit&& submit) {
    // Worker threads start before the timed loop, so their start-up is not measured.
    dispatcher.start();
    Batch batch;
    for (auto _ : state) {
        // Refilled before any job of the batch is submitted, because jobs can run while submission
        // is still going on.
        batch.left = kBatch;
        for (int i = 0; i < kBatch; ++i) submit(batch);
        // Each iteration covers the whole batch, from the first submission to the run of the last
        // job.
        batch.done.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    // Threads are stopped and joined here, while the queues declared by the caller are still
    // alive.
    dispatcher.stop();
    dispatcher.waitForThreads(5000);
}

void NonBlockingJobs(benchmark::State& state) {
    PluginJobQueue queue;
    PluginBlockingJobQueue blockingQueue;
    // One worker per processor, since these jobs need only the non-blocking queue.
    PluginJobDispatcher dispatcher(queue, blockingQueue, PluginJobDispatcher::GetProcessorCount(), nullptr);
    RunBatches(state, dispatcher, [&](Batch& batch) { queue.push(new CountingJob(batch)); });
}
BENCHMARK(NonBlockingJobs)->UseRealTime();

void BlockingJobs(benchmark::State& state) {
    PluginJobQueue queue;
    PluginBlockingJobQueue blockingQueue;
    PluginJobDispatcher dispatcher(queue, blockingQueue, 2, nullptr);
    // The blocking thread limit comes from the benchmark argument: 1, 8 or 100.
    dispatcher.setMaxBlockingThreads(static_cast<std::uint32_t>(state.range(0)));
    RunBatches(state, dispatcher,
               [&](Batch& batch) { dispatcher.addBlockingJob(new CountingBlockingJob(batch)); });
}
BENCHMARK(BlockingJobs)->Arg(1)->Arg(8)->Arg(100)->UseRealTime();

// Reads what arrived and signals; its socket stays registered.
class EchoIOJob : public PluginIOJob {
public:
    EchoIOJob(int fd, Utilities::Event& ran)
        : PluginIOJob(nullptr, 7, "EchoIOJob", 1,
                      SocketEventEntry{static_cast<std::uint32_t>(fd), 1, 0, nullptr}),
          ran(ran) {}
    bool runImpl() override {
        char buffer[64];
        // Reads until nothing is left, without blocking, so the next event comes from the next
        // send and not from bytes left over.
        while (recv(static_cast<int>(socketEntry.socket), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        ran.signal();
        return true;
    }
    Utilities::Event& ran;
};

void IOWakeToRun(benchmark::State& state) {
    // A loopback pair: the listener binds port 0 and getsockname then reports the port the kernel
    // chose, for the peer to connect to.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int one = 1;
    // With no delay, each one-byte send leaves at once rather than waiting to be combined with
    // later ones.
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The accepted end is non-blocking, so the job's read loop ends as soon as the data is
    // drained.
    const int ours = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    close(listener);

    PluginJobQueue queue;
    PluginBlockingJobQueue blockingQueue;
    Utilities::Event ran;
    {
        // The dispatcher lives in this inner scope, so it is stopped and destroyed before either
        // socket is closed.
        PluginJobDispatcher dispatcher(queue, blockingQueue, 2, nullptr);
        dispatcher.start();
        // Registered once; the same job runs again on each event of the socket.
        dispatcher.addIOJob(new EchoIOJob(ours, ran));
        for (auto _ : state) {
            const char byte = 'x';
            send(peer, &byte, 1, MSG_NOSIGNAL);
            // One iteration is the time from one byte sent to the run of the job that reads it.
            ran.wait();
        }
        dispatcher.stop();
        dispatcher.waitForThreads(5000);
    }
    close(ours);
    close(peer);
}
BENCHMARK(IOWakeToRun)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
