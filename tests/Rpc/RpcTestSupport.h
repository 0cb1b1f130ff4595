#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../Utilities/CapturedLog.h"
#include "../Utilities/LoopbackSockets.h"
#include "../Utilities/TempFolder.h"
#include "../support/HangGuard.h"
#include "Plugin/Plugin.h"
#include "PluginHost/DispatcherJobSink.h"
#include "PluginHost/PluginBlockingJobQueue.h"
#include "PluginHost/PluginJobDispatcher.h"
#include "PluginHost/PluginJobQueue.h"
#include "PluginHost/PluginManager.h"
#include "Rpc/RpcEndPoint.h"
#include "Rpc/RpcJobs.h"

namespace RpcTest {

// Bounds every wait for the other side: only a hang runs it out (or the
// test's deadline, see HangGuard.h). A wait meant to show that nothing comes
// passes its own short window instead.
constexpr int kWaitMs = static_cast<int>(TestSupport::kHangGuard.count());

inline bool WaitUntil(const std::function<bool()>& condition, int milliseconds = kWaitMs) {
    return TestSupport::WaitForEvent(condition, std::chrono::milliseconds(milliseconds));
}

// A loopback port nobody listens on at the moment.
inline std::uint16_t FreePort() {
    return TestSupport::FreePort(SOCK_STREAM);
}

inline int OpenFdCount() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

// The sockets this process holds: entries of /proc/self/fd whose link names a
// socket. A sanitizer runtime's own descriptors (a pipe it opens for a moment,
// on any thread) are never counted.
inline int OpenSocketCount() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int fds = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            char target[16];
            const ssize_t length = ::readlinkat(fds, entry->d_name, target, sizeof target);
            if (length >= 7 && std::string_view(target, 7) == "socket:") ++count;
        }
        ::closedir(dir);
    }
    return count;
}

inline std::string Frame(const std::string& body, const std::string& type = "application/json") {
    return "HTTP/1.1 200 OK\r\nServer: RPC\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string Reply(const std::string& body) {
    return Frame(body, "text/html");
}

// A blocking loopback socket that speaks raw bytes, for either side.
class Peer {
public:
    explicit Peer(int fd = -1) : fd(fd) {}
    ~Peer() { close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // `from`: the loopback address to connect from (IPv4 only). `prepare`
    // sets the socket up before the connect: a receive buffer shrunk later
    // holds less than the window the handshake offered, and the kernel drops
    // what passes it.
    bool connect(std::uint16_t port, const char* ip = "127.0.0.1", const char* from = nullptr,
                 const std::function<bool(int)>& prepare = nullptr) {
        const bool v6 = std::string(ip).find(':') != std::string::npos;
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (prepare && !prepare(fd)) return false;
        if (from != nullptr && !v6) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &source.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return false;
        }
        sockaddr_storage storage{};
        socklen_t length;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            ::inet_pton(AF_INET6, ip, &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            ::inet_pton(AF_INET, ip, &a->sin_addr);
            length = sizeof *a;
        }
        return ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    }
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until `count` whole frames arrived, the peer closed, or the time
    // (or the test's deadline) ran out.
    std::string readFrames(int count = 1, int milliseconds = kWaitMs) {
        const auto deadline = TestSupport::GuardDeadline(std::chrono::milliseconds(milliseconds));
        while (FrameCount(buffer) < count && !closed) {
            if (!readSome(deadline)) break;
        }
        std::string out;
        std::swap(out, buffer);
        return out;
    }
    // True when the peer closed within the time (data before the close is dropped).
    bool waitClosed(int milliseconds = kWaitMs) {
        const auto deadline = TestSupport::GuardDeadline(std::chrono::milliseconds(milliseconds));
        while (!closed && readSome(deadline)) {
        }
        return closed;
    }
    // Sends the bytes and closes the sending side at once: held back until
    // the close, so the bytes and the end of input arrive in one segment.
    bool sendAndEndInput(const std::string& bytes) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        return send(bytes) && ::shutdown(fd, SHUT_WR) == 0;
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Closes with a reset instead of an end of input.
    void reset() {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }

    int fd;
    bool closed = false;
    std::string buffer;

private:
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed = true;
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }
    // Whole frames at the start of the bytes (by their Content-Length).
    static int FrameCount(const std::string& bytes) {
        int count = 0;
        size_t at = 0;
        for (;;) {
            const size_t end = bytes.find("\r\n\r\n", at);
            const size_t field = bytes.find("Content-Length: ", at);
            if (end == std::string::npos || field == std::string::npos || field > end) return count;
            const size_t length = std::stoul(bytes.substr(field + 16, 20));
            if (bytes.size() < end + 4 + length) return count;
            at = end + 4 + length;
            ++count;
        }
    }
};

// What a TCP socket's kernel holds: bytes its peer has not acknowledged
// (sent or not), of them those not sent yet, and bytes received and not
// read.
struct KernelQueues {
    int unacknowledged = -1;
    int unsent = -1;
    int unread = -1;
    bool operator==(const KernelQueues&) const = default;
};

inline KernelQueues QueuesOf(int fd) {
    KernelQueues queues;
    ::ioctl(fd, SIOCOUTQ, &queues.unacknowledged);
    ::ioctl(fd, SIOCOUTQNSD, &queues.unsent);
    ::ioctl(fd, SIOCINQ, &queues.unread);
    return queues;
}

// Whether bytes the socket sent are on their way and may still be taken:
// in flight and not lost. Bytes a full peer dropped (its window was offered
// before its buffer shrank) are retransmitted only when a timer backs off,
// and taken only once that peer reads.
inline bool HasBytesInFlight(int fd, const KernelQueues& queues) {
    if (queues.unacknowledged <= queues.unsent) return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_backoff == 0;
}

// Waits, bounded by the hang guard, until the kernels behind these sockets
// have settled: no byte sent is on its way to the other end (a delayed
// acknowledgement comes or a retransmission times out first), and what each
// socket's queues hold is the same over `looks` looks in a row. A test clock
// over real sockets moves only then: the kernels run in real time, and a
// byte they pass on after the clock moved would count as progress of a
// later second. False when the guard ran out.
inline bool WaitForSettledKernels(const std::vector<int>& fds, int looks = 4) {
    std::vector<KernelQueues> last;
    int same = 0;
    return WaitUntil([&] {
        std::vector<KernelQueues> now;
        bool moving = false;
        for (const int fd : fds) {
            now.push_back(QueuesOf(fd));
            moving = moving || HasBytesInFlight(fd, now.back());
        }
        same = !moving && now == last ? same + 1 : 0;
        last = std::move(now);
        return same >= looks;
    });
}

// Raises the soft descriptor limit to at least `count` if the hard limit
// allows; false when it cannot (the caller skips, saying so).
inline bool EnsureDescriptors(rlim_t count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= count) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count) return false;
    limit.rlim_cur = count;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Marks the peers the other side has closed (nothing else is sent to them)
// without waiting; the number of them closed so far.
inline std::size_t CountClosed(const std::vector<std::unique_ptr<Peer>>& peers) {
    std::vector<pollfd> entries;
    for (const auto& peer : peers) entries.push_back(pollfd{peer->closed ? -1 : peer->fd, POLLIN, 0});
    if (!entries.empty()) ::poll(entries.data(), entries.size(), 0);
    std::size_t closed = 0;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (entries[i].revents != 0) {
            char byte;
            const ssize_t n = ::recv(peers[i]->fd, &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) peers[i]->closed = true;
        }
        if (peers[i]->closed) ++closed;
    }
    return closed;
}

// A listening loopback socket for stand-in servers.
class Listener {
public:
    Listener() : port(FreePort()) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 16);
    }
    ~Listener() { ::close(fd); }
    // The next connection, or an unconnected peer after the time.
    std::unique_ptr<Peer> accept(int milliseconds = kWaitMs) {
        pollfd entry{fd, POLLIN, 0};
        const auto guard = TestSupport::GuardFromNow(std::chrono::milliseconds(milliseconds));
        if (::poll(&entry, 1, static_cast<int>(guard.count())) <= 0) return std::make_unique<Peer>();
        return std::make_unique<Peer>(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    }

    std::uint16_t port;
    int fd;
};

// A loopback listener whose accept queue is full and never taken from: a
// further connect to it is never answered (its handshake is dropped).
class StalledListener {
public:
    StalledListener() : port(FreePort()) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 0);
        for (int i = 0; i < 8 && !full; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd entry{client, POLLOUT, 0};
            if (::poll(&entry, 1, 300) == 1) {
                fillers.push_back(client);
            } else {
                full = true;
                ::close(client);
            }
        }
    }
    ~StalledListener() {
        for (const int client : fillers) ::close(client);
        ::close(fd);
    }
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    std::uint16_t port;
    int fd;
    bool full = false;
    std::vector<int> fillers;
};

class TestPlugin : public Plugin {
public:
    explicit TestPlugin(PluginHostInterface* host) : Plugin(nullptr, "RpcTestPlugin", host) {}
    void* getInterface() override { return nullptr; }
    Utilities::DualString getName() override { return "RpcTestPlugin"; }
    Utilities::DualString getVersion() override { return "1"; }
    bool start() override { return true; }
    bool stop() override { return true; }
};

// Hands a host interface's jobs to the dispatcher, and keeps note of every
// server connection a reading job was made for, as long as anything holds it.
class NotingJobSink final : public PluginJobSink {
public:
    explicit NotingJobSink(PluginJobSink& next) : next(next) {}

    void setMaxBlockingThreads(std::uint32_t cap) override { next.setMaxBlockingThreads(cap); }
    bool addJob(PluginJob* job) override { return next.addJob(job); }
    bool addBlockingJob(PluginJob* job) override { return next.addBlockingJob(job); }
    bool addDelayJob(PluginJob* job) override { return next.addDelayJob(job); }
    bool addIOJob(PluginJob* job) override {
        // Noted before the job is handed on: from then on it may be gone.
        if (const auto* reader = dynamic_cast<const RpcRequestReceivingJob*>(job)) {
            std::lock_guard<std::mutex> hold(lock);
            seen.insert(reader->connection);
        }
        return next.addIOJob(job);
    }
    bool removeIOJob(std::uint32_t jobId) override { return next.removeIOJob(jobId); }

    // The connections noted that something still holds.
    std::vector<std::shared_ptr<RpcConnection>> connections() {
        std::vector<std::shared_ptr<RpcConnection>> alive;
        std::lock_guard<std::mutex> hold(lock);
        for (const std::weak_ptr<RpcConnection>& noted : seen) {
            if (std::shared_ptr<RpcConnection> connection = noted.lock()) alive.push_back(std::move(connection));
        }
        return alive;
    }

private:
    PluginJobSink& next;
    std::mutex lock;
    std::set<std::weak_ptr<RpcConnection>, std::owner_less<std::weak_ptr<RpcConnection>>> seen;
};

// The real job dispatcher behind a real host interface, started for one test.
class Host {
public:
    explicit Host(std::uint32_t processors = 2) : dispatcher(queue, blockingQueue, processors, nullptr) {
        dispatcher.start();
    }
    ~Host() { stop(); }

    // Ends every job thread; a test stops the host before it destroys what
    // the host's threads may still be watching. Once every thread has ended,
    // the rules of each server connection its jobs worked on that is still
    // held, and of the servers it started, are checked (in builds that
    // define QM_RPC_INVARIANTS, which abort on one broken). That a parked
    // reader's connection is open is checked where each connection ends.
    void stop() {
        const bool check = !std::exchange(stopped, true);
        dispatcher.stop();
        // A job still running leaves nothing settled to check.
        if (!dispatcher.waitForThreads(kWaitMs) || !check) return;
        for (const auto& connection : noting.connections())
            connection->checkInvariants(RpcConnection::Moment::kSendDecided);
        for (const std::weak_ptr<RpcServer>& started : servers) {
            if (const std::shared_ptr<RpcServer> server = started.lock()) server->checkInvariants();
        }
    }

    // Starts a server on 127.0.0.1 (or the address given) at a free port.
    std::shared_ptr<RpcServer> startServer(std::shared_ptr<RpcServer> server,
                                           const char* address = "127.0.0.1") {
        servers.push_back(server);
        server->bindAddress = address;
        if (server->port == 0) server->port = FreePort();
        // Run here rather than queued, so the listening socket is set before
        // this returns and before any job thread can look at it.
        RpcInitJob(&plugin, hostInterface.nextJobId(), server).runImpl();
        return server;
    }

    PluginJobQueue queue;
    PluginBlockingJobQueue blockingQueue;
    PluginJobDispatcher dispatcher;
    DispatcherJobSink sink{dispatcher, queue};
    NotingJobSink noting{sink};
    PluginList plugins;
    PluginHostInterfaceImpl hostInterface{nullptr, nullptr, plugins, noting};
    TestPlugin plugin{&hostInterface};

private:
    std::vector<std::weak_ptr<RpcServer>> servers;
    bool stopped = false;
};

// The IO jobs registered with the host, by name. A job leaves the list
// under its lock before it is deleted, so the lock keeps them all alive.
inline std::vector<std::string> RegisteredIOJobs(Host& host) {
    std::vector<std::string> names;
    for (const auto& thread : host.dispatcher.ioJobThreads) {
        Utilities::SyncLock lock(thread->activeJobs.get());
        for (std::size_t i = 0; PluginJob* job = thread->activeJobs->at(i); ++i) names.push_back(job->name.str());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A method whose body is a function of the test.
class FunctionMethod : public RpcMethod {
public:
    using Body = std::function<bool(FunctionMethod&, Utilities::JsonValue&, Utilities::JsonValue&)>;
    FunctionMethod(const char* name, Body body, bool isFile = false)
        : RpcMethod(name, isFile), body(std::move(body)) {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override {
        return body(*this, input, output);
    }
    using RpcMethod::getContext;
    using RpcMethod::setMessage;

    Body body;
};

inline std::string Text(const Utilities::JsonValue& value) {
    std::string out;
    value.toString(out);
    return out;
}

}  // namespace RpcTest
