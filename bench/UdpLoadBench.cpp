// Plays an appliance against the agent on loopback: the real host from the
// build's dist folder in a temporary installation with cached users, asked
// about those users (table answers only), beside a bare UDP echo server as
// the physical baseline. Both servers share the same cores; the client runs
// on its own. Each is measured with 1, 16 and 64 requests in flight and open
// loop at half the echo's saturated rate; the agent also under a flood of
// junk from an address that is no appliance, and while 1,000 questions about
// slow workstations (fixture hosts that answer after 2 s) are outstanding.
// Last, an appliance's PING every 0.1 s alone and beside management callers,
// one connection each from its own loopback address: 8 keeping 8
// GetAgentProperties calls outstanding each, then 8 and 64 keeping 200.
//
// Run: scripts/bench-udp   (release build, then this program)
//      UdpLoadBench [dist] [--pings-only]   (the last phases alone)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "SSOCore/SSOPacket.h"
#include "Utilities/DateTime.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kKey = "00112233AABBCCDD";
constexpr int kUsers = 1000;
// Pool slots hold the requests with ids 1 to kPool; slot n holds id n + 1.
constexpr std::uint32_t kPool = 65536;  // prebuilt requests, reused by id
constexpr auto kPhase = 3s;
constexpr int kSlowHosts = 1000;
constexpr int kSlowDelayMs = 2000;

// The client on core 0, servers on the others.
void Pin(bool client) {
    const int cores = int(std::thread::hardware_concurrency());
    // With fewer than two cores the affinity is left as it was, and client and servers share the
    // core.
    if (cores < 2) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (client) {
        CPU_SET(0, &set);
    } else {
        for (int core = 1; core < cores; ++core) CPU_SET(core, &set);
    }
    // Pid 0 applies the mask to the calling thread, so each thread that calls Pin sets only its
    // own core set.
    sched_setaffinity(0, sizeof set, &set);
}

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Buffers as large as the agent's socket has (the system may cap them).
int BoundSocket(bool largeBuffers = true) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port; PortOf reads it back.
    sockaddr_in address = Loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    if (largeBuffers) {
        // 4 << 20 is 4 MiB, asked for both directions.
        int size = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    return fd;
}

std::uint16_t PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::uint16_t FreeUdpPort() {
    // Binds, reads the chosen port and closes, leaving the port number free to write into the
    // agent's configuration.
    const int fd = BoundSocket();
    const std::uint16_t port = PortOf(fd);
    ::close(fd);
    return port;
}

std::string UserIp(std::uint32_t n) {
    return "10.1." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
}

// Workstations the table does not hold; their fixtures answer late.
std::string SlowIp(std::uint32_t n) {
    return "10.2." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
}

std::vector<std::uint8_t> Encipher(SSODataFactory& factory, std::uint32_t id) {
    std::vector<std::uint8_t> datagram;
    // Any failure to encipher ends the program, since a run without valid requests measures
    // nothing.
    if (!encryptSSOPacket(*factory.encode(5, kKey, id), kKey, datagram)) std::exit(1);
    return datagram;
}

// A question about one user: by default a cached one, answered from the
// table only (mechanism 4); with 1 and 2 a miss asks the workstation.
std::vector<std::uint8_t> UserQuery(std::uint32_t id, const std::string& ip = {}, std::uint8_t mechanisms = 4) {
    // The user name goes out empty; the address in the next attribute says which user is asked
    // about.
    SSODataFactory factory(kSSORequest);
    factory.attributes.push_back(makeStringTlv(SSOTlvType::kUserName, ""));
    // Without an explicit address, the id picks a cached user by id modulo kUsers, so the 65536
    // pool requests cycle through the 1000 users.
    factory.attributes.push_back(makeUserIpTlv(ip.empty() ? UserIp(id % kUsers) : ip));
    auto mechanismsTlv = SSOTlv::Make(SSOTlvType::kIdentifyMechanisms, 4);
    // The mechanisms value fills the last byte of the four-byte attribute; the other three stay as
    // Make leaves them.
    mechanismsTlv->value()[3] = mechanisms;
    factory.attributes.push_back(std::move(mechanismsTlv));
    factory.attributes.push_back(makeEmptyTlv(SSOTlvType::kNoImmediateResponse));
    return Encipher(factory, id);
}

// The id of a checked reply (the echo returns requests), or 0.
std::uint32_t ReplyId(const std::uint8_t* data, ssize_t length, std::vector<std::uint8_t>& packet) {
    // A reply that fails to decipher or check gives 0, which callers skip; no request uses id 0.
    if (!decryptSSOPacket(data, std::uint16_t(length), kKey, packet) || !checkSSOPacket(packet, kKey))
        return 0;
    // The id is the big-endian 32-bit word at byte 4 of the deciphered packet.
    return ReadBE32(&packet[4]);
}

struct Result {
    double rate = 0;  // answers per second
    double p50us = 0;
    double p99us = 0;
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
};

// Sends the pool's requests to the server, either keeping `window` outstanding
// or paced at `pace` per second; replies are matched by id. The echo server
// returns the request itself, so both sides pay the same client work.
class Client {
public:
    Client(const std::vector<std::vector<std::uint8_t>>& pool, std::uint16_t server)
        : pool_(pool), fd_(BoundSocket()), server_(Loopback(server)), sentAt_(kPool), pending_(kPool) {}
    ~Client() { ::close(fd_); }
    std::uint16_t port() const { return PortOf(fd_); }
    void setServer(std::uint16_t server) { server_ = Loopback(server); }
    int fd() const { return fd_; }

    // A request unanswered this long counts as lost; in a window it is
    // replaced, so losses shrink no window.
    static constexpr auto kLostAfter = 100ms;

    // Window mode keeps `window` requests outstanding for `length`; with pace above 0, it sends at
    // that rate instead and ignores `window`. Either way it runs on past `length` until every
    // request is answered or counted lost.
    Result run(int window, double pace, std::chrono::nanoseconds length) {
        std::vector<double> latencies;
        // Reserved once, so growing the vector is kept out of the timed loop.
        latencies.reserve(1 << 20);
        std::uint64_t sent = 0;
        std::uint64_t answered = 0;
        int outstanding = 0;
        const auto start = Clock::now();
        const auto stopSending = start + length;
        // The pause between sends: a pace of 50,000 per second gives 20,000 ns.
        const auto gap = pace > 0 ? std::chrono::nanoseconds(std::int64_t(1e9 / pace)) : 0ns;
        auto nextSend = start;
        std::vector<std::uint8_t> packet;
        std::uint8_t buffer[65536];
        // Holds slots oldest first, so checking for losses only needs to look at the front.
        std::deque<std::uint32_t> order;  // slots in the order sent
        auto sendOne = [&] {
            // next_ runs on past kPool; the slot wraps, so request 65537 reuses slot 0 and its
            // datagram, which holds id 1.
            const std::uint32_t slot = std::uint32_t(next_++ % kPool);
            sentAt_[slot] = Clock::now();
            pending_[slot] = 1;
            order.push_back(slot);
            const auto& datagram = pool_[slot];
            ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
                     sizeof server_);
            ++sent;
            ++outstanding;
        };
        // In window mode the window is filled at the start; from then on each answer or loss sends
        // a replacement.
        if (pace <= 0)
            for (int i = 0; i < window; ++i) sendOne();
        auto lastAnswer = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            // Answered slots are popped as they reach the front, and so are pending ones older
            // than kLostAfter, which count as lost. The first pending slot that is still young
            // stops the scan.
            while (!order.empty()) {
                const std::uint32_t slot = order.front();
                if (pending_[slot] != 0) {
                    if (now - sentAt_[slot] < kLostAfter) break;
                    pending_[slot] = 0;
                    --outstanding;
                    // In window mode a lost request is replaced while sending time remains, so the
                    // window keeps its size.
                    if (pace <= 0 && now < stopSending) sendOne();
                }
                order.pop_front();
            }
            // The run ends only after sending has stopped and nothing is outstanding, losses
            // included.
            if (now >= stopSending && outstanding == 0) break;
            int wait = 1;
            // In paced mode, every send that has fallen due is made in one go, so a late wake-up
            // catches up. The poll then does not wait, which keeps the pacing on time.
            if (pace > 0 && now < stopSending) {
                while (nextSend <= now) {
                    sendOne();
                    nextSend += gap;
                }
                wait = 0;
            }
            pollfd ready{fd_, POLLIN, 0};
            // On a timeout, the loop goes round again to check for losses and due sends.
            if (::poll(&ready, 1, wait) <= 0) continue;
            for (;;) {
                const ssize_t count = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (count <= 0) break;
                const std::uint32_t id = ReplyId(buffer, count, packet);
                if (id == 0) continue;
                // The reverse of the pool's numbering: id 1 is slot 0, and id 65537 would also be
                // slot 0.
                const std::uint32_t slot = (id - 1) % kPool;
                // Also skips an answer whose slot was already answered.
                if (pending_[slot] == 0) continue;  // counted lost already
                pending_[slot] = 0;
                const auto at = Clock::now();
                lastAnswer = at;
                latencies.push_back(std::chrono::duration<double, std::micro>(at - sentAt_[slot]).count());
                ++answered;
                --outstanding;
                // A replacement goes out only while sending time remains, so the window drains
                // after it ends.
                if (pace <= 0 && at < stopSending) sendOne();
            }
        }
        // The rate's time span ends at the last answer, or at the end of sending if answers
        // continued after it, so the drain after sending stops does not lower the rate.
        const double seconds = std::chrono::duration<double>(std::min(lastAnswer, stopSending) - start).count();
        Result result;
        result.sent = sent;
        result.answered = answered;
        result.rate = answered / seconds;
        if (!latencies.empty()) {
            std::sort(latencies.begin(), latencies.end());
            result.p50us = latencies[latencies.size() / 2];
            // The index is clamped to the last element; with 1000 latencies the p99 is element
            // 990.
            result.p99us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        }
        return result;
    }

private:
    const std::vector<std::vector<std::uint8_t>>& pool_;
    int fd_;
    sockaddr_in server_;
    std::vector<Clock::time_point> sentAt_;
    std::vector<std::uint8_t> pending_;  // per slot: sent, not yet answered or lost
    // The count of requests sent so far; the next one uses slot next_ % kPool.
    std::uint64_t next_ = 0;  // id - 1
};

void Print(const char* what, const Result& r) {
    std::printf("%-34s %10.0f answers/s   p50 %8.1f us   p99 %8.1f us   (%llu sent, %llu answered)\n", what,
                r.rate, r.p50us, r.p99us, static_cast<unsigned long long>(r.sent),
                static_cast<unsigned long long>(r.answered));
}

// The agent in a temporary installation; removed, and the host killed, at the end.
class Agent {
public:
    Agent(const std::string& dist, std::uint16_t appliancePort) {
        char pattern[] = "/tmp/udpbench.XXXXXX";
        // mkdtemp replaces the X's with a unique name and creates the folder.
        root_ = ::mkdtemp(pattern);
        fs::create_directories(root_ / "install/Plugins");
        fs::create_directories(root_ / "appdata");
        fs::copy_file(dist + "/Tarnhollow", root_ / "install/Tarnhollow");
        fs::copy_file(dist + "/Plugins/Veldrake.so", root_ / "install/Plugins/Veldrake.so");
        // Each of the three ports is a free port found with a UDP socket and released before the
        // agent starts.
        port = FreeUdpPort();
        rpcPort = FreeUdpPort();
        const std::uint16_t sync = FreeUdpPort();
        // The appliance entry points at the client's own port and uses the benchmark's key, so the
        // client can pass for the appliance.
        std::ofstream(root_ / "install/config.xml")
            << "<Quillmark><Veldrake BindIp=\"127.0.0.1\" Port=\"" << port
            << "\" RpcIp=\"127.0.0.1\" RpcPort=\"" << rpcPort << "\" SyncPort=\"" << sync
            << "\" InstallationInfoSent=\"1\" SaveUsers=\"1\">"
            << "<Appliances><Appliance Index=\"1\" Ip=\"127.0.0.1\" Port=\"" << appliancePort
            << "\" SharedKey=\"" << kKey << "\"/></Appliances></Veldrake></Quillmark>";
        std::ofstream users(root_ / "install/users.xml");
        // The timestamp is the current time, and the next session id follows the last one written:
        // users get 1 to kUsers.
        users << "<Quillmark><Timestamp>" << Utilities::CurrentFileTime() << "</Timestamp><NextSessionId>"
              << kUsers + 1 << "</NextSessionId><Users>";
        for (int n = 0; n < kUsers; ++n)
            users << "<User Ip=\"" << UserIp(n) << "\" UserName=\"CORP\\user" << n << "\" SessionId=\""
                  << n + 1 << "\" IdentifyMechanism=\"4\" LoginTime=\"1\" RefreshTime=\"1\" SourceIp=\"\"/>";
        users << "</Users></Quillmark>";
        users.close();
        fs::create_directories(root_ / "fixtures");
        // One fixture per slow address, with the configured delay on the user enumeration.
        for (int n = 0; n < kSlowHosts; ++n)
            std::ofstream(root_ / "fixtures" / (SlowIp(n) + ".json"))
                << R"({"ports": [445], "logons": [{"user": "slow)" << n
                << R"(", "domain": "CORP", "logonServer": "DC1"}], "netapi": {"NetWkstaUserEnum": {"delayMs": )"
                << kSlowDelayMs << "}}}";

        pid_ = ::fork();
        // The child pins itself to the server cores, points the agent at its data and fixture
        // folders, and replaces itself with the host; 127 marks a failed exec.
        if (pid_ == 0) {
            Pin(false);
            ::setenv("QUILLMARK_APPDATA", (root_ / "appdata").c_str(), 1);
            ::setenv("QUILLMARK_FIXTURES", (root_ / "fixtures").c_str(), 1);
            const std::string program = root_ / "install/Tarnhollow";
            ::execl(program.c_str(), program.c_str(), "--test", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Agent() {
        ::kill(pid_, SIGTERM);
        // After SIGTERM, the child is polled up to 1000 times, 10 ms apart, so it gets about 10 s
        // before SIGKILL.
        for (int i = 0; i < 1000 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(10ms);
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        // Errors are ignored so the destructor never throws.
        fs::remove_all(root_, ignored);
    }
    std::string log() const {
        // Read when the agent fails to answer, for the error message.
        std::ifstream file(root_ / "appdata/Quillmark/Veldrake/Veldrake.log");
        return {std::istreambuf_iterator<char>(file), {}};
    }

    std::uint16_t port = 0;
    std::uint16_t rpcPort = 0;

private:
    fs::path root_;
    pid_t pid_ = -1;
};

// Negotiates version 5 and checks a cached user is answered from the table;
// retried while the agent starts (at most 20 s).
bool AgentReady(const Client& client, std::uint16_t agentPort) {
    SSODataFactory negotiate(kSSORequest);
    auto version = SSOTlv::Make(SSOTlvType::kProtocolVersion, 4);
    version->value()[3] = 5;
    negotiate.attributes.push_back(std::move(version));
    // The ids used here are above any pool id, so they cannot be mistaken for pool replies.
    const std::vector<std::uint8_t> hello = Encipher(negotiate, 0x7fffff00);
    const std::vector<std::uint8_t> query = UserQuery(0x7fffff01);
    const sockaddr_in to = Loopback(agentPort);
    std::vector<std::uint8_t> packet;
    std::uint8_t buffer[65536];
    bool negotiated = false;
    // 200 attempts, each waiting up to 100 ms for a reply, give the 20 s limit. Until the hello is
    // answered it is sent again; after that, the query is sent.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto& datagram = negotiated ? query : hello;
        ::sendto(client.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
        pollfd ready{client.fd(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        const ssize_t count = ::recv(client.fd(), buffer, sizeof buffer, 0);
        const std::uint32_t id = count > 0 ? ReplyId(buffer, count, packet) : 0;
        if (id == 0x7fffff00) negotiated = true;
        if (id == 0x7fffff01) {
            for (const SSOTlvView& attribute : ReadSSOAttributes(packet))
                if (attribute.type == SSOTlvType::kUserName)
                    return attribute.readText() == "CORP\\user" + std::to_string(id % kUsers);
            return false;
        }
    }
    return false;
}

// Junk from an address that is no appliance, as fast as the socket takes it,
// until stopped.
void Flood(std::uint16_t agentPort, const std::atomic<bool>& stop, std::uint64_t& sent) {
    Pin(false);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = Loopback(0);
    // A second loopback address, so the agent sees a sender other than the configured appliance.
    from.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        std::perror("bind 127.0.0.2");
        ::close(fd);
        return;
    }
    const sockaddr_in to = Loopback(agentPort);
    const std::vector<std::uint8_t> junk(200, 0x5A);
    // Sends without pause; failed sends are not counted.
    while (!stop) {
        if (::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
            ++sent;
    }
    ::close(fd);
}

// Asks once about every slow workstation from a socket of its own; the
// answers, when they come, go there.
class SlowQuestions {
public:
    // The questions go out at once in the constructor, all kSlowHosts of them, with ids 0x40000000
    // onward and every mechanism allowed.
    explicit SlowQuestions(std::uint16_t agentPort) : fd_(BoundSocket()), agent_(Loopback(agentPort)) {
        for (int n = 0; n < kSlowHosts; ++n) {
            const std::vector<std::uint8_t> query = UserQuery(0x40000000u + std::uint32_t(n), SlowIp(n), 1 | 2 | 4);
            ::sendto(fd_, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&agent_),
                     sizeof agent_);
        }
    }
    ~SlowQuestions() { ::close(fd_); }
    // Answers that have arrived so far.
    int answered() {
        std::uint8_t buffer[65536];
        while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++answered_;
        return answered_;
    }

private:
    int fd_;
    sockaddr_in agent_;
    int answered_ = 0;
};

// Management callers, one connection each from its own loopback address
// (127.0.0.2 on), each keeping `outstanding` GetAgentProperties calls in
// flight: every reply is read as it comes and replaced by a new call.
class RpcCallers {
public:
    RpcCallers(std::uint16_t rpcPort, int callers, int outstanding) : outstanding_(outstanding) {
        for (int i = 0; i < callers; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in from = Loopback(0);
            from.sin_addr.s_addr = htonl(0x7f000002u + std::uint32_t(i));
            sockaddr_in to = Loopback(rpcPort);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                std::perror("management caller");
                ::close(fd);
                // A caller that fails to bind or connect is left out; connections() reports how
                // many are left.
                continue;
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            callers_.push_back(Caller{fd, {}, 0, {}});
        }
        thread_ = std::thread([this] { run(); });
    }
    ~RpcCallers() {
        stop();
        for (const Caller& caller : callers_) ::close(caller.fd);
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Replies that said Result true, and the others.
    std::uint64_t answered() const { return answered_; }
    std::uint64_t failed() const { return failed_; }
    int connections() const { return int(callers_.size()); }

private:
    // Per connection: received bytes, with the number already parsed, and bytes still to send.
    struct Caller {
        int fd;
        std::string in;
        std::size_t consumed;
        std::string out;
    };

    static std::string Call(std::uint64_t stub) {
        const std::string body =
            R"({"Stub":)" + std::to_string(stub % 1000000) + R"(,"MethodName":"GetAgentProperties","MethodInput":{}})";
        return "HTTP/1.1 200 OK\r\nServer: RPC\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // Whole replies at the front of the caller's input; each adds a call.
    void takeReplies(Caller& caller) {
        for (;;) {
            // Parsing starts after what is already consumed, so the input is not erased after each
            // reply.
            const std::string_view rest = std::string_view(caller.in).substr(caller.consumed);
            const std::size_t end = rest.find("\r\n\r\n");
            if (end == std::string_view::npos) break;
            const std::size_t field = rest.substr(0, end).find("Content-Length: ");
            if (field == std::string_view::npos) {
                // Without a length the reply cannot be delimited, so everything received is
                // dropped and counted as one failure.
                caller.consumed = caller.in.size();
                ++failed_;
                break;
            }
            // 16 is the length of "Content-Length: ", so the number is read right after it.
            const std::size_t length = std::strtoul(rest.data() + field + 16, nullptr, 10);
            // Waits for more data when the body is not complete yet.
            if (rest.size() < end + 4 + length) break;
            const std::string_view body = rest.substr(end + 4, length);
            if (body.find(R"("Result":true)") != std::string_view::npos) {
                ++answered_;
            } else {
                ++failed_;
            }
            caller.consumed += end + 4 + length;
            // One new call per reply read keeps each connection at `outstanding` calls in flight.
            caller.out += Call(next_++);
        }
        // Parsed input is erased only when more than 1 MiB has built up or all of it is consumed,
        // which keeps copying rare.
        if (caller.consumed > (1u << 20) || caller.consumed == caller.in.size()) {
            caller.in.erase(0, caller.consumed);
            caller.consumed = 0;
        }
    }

    void run() {
        // The callers run on the client's core, away from the agent's.
        Pin(true);
        for (Caller& caller : callers_)
            for (int i = 0; i < outstanding_; ++i) caller.out += Call(next_++);
        std::vector<pollfd> ready(callers_.size());
        char buffer[65536];
        while (!stop_) {
            for (std::size_t i = 0; i < callers_.size(); ++i) {
                Caller& caller = callers_[i];
                if (!caller.out.empty()) {
                    const ssize_t sent =
                        ::send(caller.fd, caller.out.data(), caller.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (sent > 0) caller.out.erase(0, std::size_t(sent));
                }
                // POLLOUT is asked for only while something is queued, so a caller with nothing to
                // send does not wake poll again and again.
                ready[i] = pollfd{caller.fd, short(POLLIN | (caller.out.empty() ? 0 : POLLOUT)), 0};
            }
            // The 10 ms timeout bounds how long stop() waits for the loop to see stop_.
            if (::poll(ready.data(), ready.size(), 10) <= 0) continue;
            for (std::size_t i = 0; i < callers_.size(); ++i) {
                // Hang-up and error events also lead to a read, whose 0 or -1 result ends the
                // inner loop.
                if ((ready[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                Caller& caller = callers_[i];
                for (;;) {
                    const ssize_t count = ::recv(caller.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (count <= 0) break;
                    caller.in.append(buffer, std::size_t(count));
                }
                takeReplies(caller);
            }
        }
    }

    const int outstanding_;
    std::vector<Caller> callers_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Atomic because answered() and failed() are read from other threads while run() counts.
    std::atomic<std::uint64_t> answered_{0};
    std::atomic<std::uint64_t> failed_{0};
    // Touched only by the thread that runs run(), so it needs no atomic.
    std::uint64_t next_ = 1;
};

// An appliance's PINGs every 0.1 s beside management callers, and how long
// each waited for its answer.
struct PingResult {
    int callers = 0;
    int outstanding = 0;
    int connected = 0;
    int sent = 0;
    int answered = 0;         // in the end
    int withinLimit = 0;      // within 2 s
    double medianMs = 0;      // unanswered ones count as slowest
    double maxMs = 0;         // of the answered
    double callsPerSecond = 0;  // management replies while the PINGs went
    std::uint64_t callsFailed = 0;
};

constexpr auto kPingGap = 100ms;
constexpr auto kPingPhase = 15s;
constexpr auto kPingLimit = 2s;
// A cap on the wait after the callers stop, before unanswered PINGs are counted as such.
constexpr auto kPingDrain = 30s;  // after the callers stop: every PING is answered in the end

std::vector<std::uint8_t> Ping(std::uint32_t id) {
    SSODataFactory factory(kSSORequest);
    for (const std::uint16_t type : {SSOTlvType::kSerialNumber, SSOTlvType::kProtocolVersion, SSOTlvType::kAgentIp,
                                     SSOTlvType::kIdentifyMechanisms}) {
        // Only the protocol version gets a value, 4 bytes with 5 in the last; the other attributes
        // are empty.
        auto tlv = SSOTlv::Make(type, type == SSOTlvType::kProtocolVersion ? 4 : 0);
        if (type == SSOTlvType::kProtocolVersion) tlv->value()[3] = 5;
        factory.attributes.push_back(std::move(tlv));
    }
    return Encipher(factory, id);
}

PingResult PingsBesideCallers(std::uint16_t agentPort, std::uint16_t rpcPort, int callers, int outstanding) {
    PingResult result;
    result.callers = callers;
    result.outstanding = outstanding;
    const int fd = BoundSocket(false);
    const sockaddr_in to = Loopback(agentPort);
    // Without callers, no load object is made and the PINGs run alone.
    auto load = callers > 0 ? std::make_unique<RpcCallers>(rpcPort, callers, outstanding) : nullptr;
    result.connected = load ? load->connections() : 0;
    std::this_thread::sleep_for(1s);  // the pipelines fill
    const std::uint64_t callsBefore = load ? load->answered() : 0;
    // Each row gets its own range of ids, 0x10000 per caller count: 8 callers start at 0x20080000,
    // so a late answer to an earlier row falls outside this row's range and is ignored.
    const std::uint32_t firstId = 0x20000000u + std::uint32_t(callers) * 0x10000u;
    std::vector<Clock::time_point> sentAt;
    std::vector<double> waitedMs;
    std::vector<std::uint8_t> packet;
    std::uint8_t buffer[65536];
    const auto start = Clock::now();
    const auto lastSend = start + kPingPhase;
    auto receive = [&] {
        for (;;) {
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count <= 0) return;
            const std::uint32_t id = ReplyId(buffer, count, packet);
            // Ignores ids outside this row's sent PINGs, including the unsigned wrap below
            // firstId.
            if (id < firstId || id - firstId >= sentAt.size()) continue;
            double& waited = waitedMs[id - firstId];
            // A waited time of -1 marks a PING not yet answered; a second answer to a PING is not
            // counted.
            if (waited >= 0) continue;
            waited = std::chrono::duration<double, std::milli>(Clock::now() - sentAt[id - firstId]).count();
            ++result.answered;
        }
    };
    auto wait = [&](Clock::time_point until) {
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            pollfd ready{fd, POLLIN, 0};
            // left is cut down to whole milliseconds, and the extra millisecond keeps poll from
            // returning just before `until` again and again.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            if (::poll(&ready, 1, int(left) + 1) > 0) receive();
        }
    };
    // PINGs are scheduled every 100 ms from the start, not from the previous send, so slow
    // receiving does not stretch the schedule: 15 s give 150 PINGs.
    for (auto next = start; next < lastSend; next += kPingGap) {
        wait(next);
        const std::vector<std::uint8_t> ping = Ping(firstId + std::uint32_t(sentAt.size()));
        sentAt.push_back(Clock::now());
        waitedMs.push_back(-1);
        ::sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The last PING's 2 s pass under load too.
    wait(Clock::now() + kPingLimit);
    if (load) {
        // The call rate is counted from after the 1 s fill to now, including the extra 2 s.
        result.callsPerSecond = double(load->answered() - callsBefore) /
                                std::chrono::duration<double>(Clock::now() - start).count();
        // The callers stop before the drain, so PINGs still unanswered can be answered without
        // load.
        load->stop();
        result.callsFailed = load->failed();
    }
    const auto drainEnd = Clock::now() + kPingDrain;
    while (result.answered < int(sentAt.size()) && Clock::now() < drainEnd) wait(Clock::now() + 100ms);
    load.reset();
    ::close(fd);

    result.sent = int(sentAt.size());
    std::vector<double> ordered;
    for (const double waited : waitedMs) {
        // Unanswered PINGs count as 1e12 ms, which puts them at the slow end of the median.
        ordered.push_back(waited < 0 ? 1e12 : waited);
        // Only PINGs answered within 2 s count toward the limit, and only answered ones toward the
        // maximum.
        if (waited >= 0 && waited <= std::chrono::duration<double, std::milli>(kPingLimit).count())
            ++result.withinLimit;
        if (waited >= 0) result.maxMs = std::max(result.maxMs, waited);
    }
    std::sort(ordered.begin(), ordered.end());
    if (!ordered.empty()) result.medianMs = ordered[ordered.size() / 2];
    return result;
}

void PingRow(const PingResult& r) {
    char load[48];
    if (r.callers == 0) {
        std::snprintf(load, sizeof load, "none");
    } else {
        std::snprintf(load, sizeof load, "%d x %d", r.callers, r.outstanding);
    }
    std::printf("| %9s | %10.0f | %5d | %6.1f %% | %9.1f ms | %9.1f ms | %d/%d |\n", load, r.callsPerSecond, r.sent,
                r.sent > 0 ? 100.0 * r.withinLimit / r.sent : 0.0, r.medianMs, r.maxMs, r.answered, r.sent);
    // A note is printed only when some callers failed to connect or some replies lacked Result
    // true.
    if (r.callers > 0 && (r.connected != r.callers || r.callsFailed > 0))
        std::printf("  (%d of %d callers connected, %llu replies without Result true)\n", r.connected, r.callers,
                    static_cast<unsigned long long>(r.callsFailed));
}

void Row(int window, const Result& echo, const Result& agent) {
    // The ratio is agent rate over echo rate for the same window.
    std::printf("| %9d | %14.0f | %5.0f / %5.0f us | %15.0f | %6.0f / %6.0f us | %5.2f |\n", window, echo.rate,
                echo.p50us, echo.p99us, agent.rate, agent.p50us, agent.p99us, agent.rate / echo.rate);
}

const char* Verdict(bool met) {
    return met ? "met" : "NOT MET";
}

// The PING rows: alone, beside 8 callers keeping 8 calls outstanding each
// (the work rate of the next row), then 8 and 64 keeping 200 each.
std::vector<PingResult> PingRows(const Agent& agent) {
    std::vector<PingResult> rows;
    // Rows in order: alone, 8 x 8, 8 x 200, 64 x 200, each measured with its own set of callers.
    for (const auto& [callers, outstanding] : {std::pair{0, 0}, {8, 8}, {8, 200}, {64, 200}})
        rows.push_back(PingsBesideCallers(agent.port, agent.rpcPort, callers, outstanding));
    return rows;
}

void PrintPingRows(const std::vector<PingResult>& rows) {
    std::printf("\nPINGs every %lld ms for %lld s beside management callers (GetAgentProperties)\n",
                static_cast<long long>(kPingGap.count()), static_cast<long long>(kPingPhase.count()));
    std::printf("| callers x outstanding | calls answered/s | PINGs | within 2 s | PING median | PING max | answered |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const PingResult& row : rows) PingRow(row);
}

// Beside 8 callers keeping 200 each: 95 % of the PINGs within 2 s, a median
// under 50 ms, and the callers still answered.
void PingGoal(const std::vector<PingResult>& rows) {
    for (const PingResult& row : rows) {
        // The goal is judged on the 8 x 200 row alone; the other rows only print.
        if (row.callers != 8 || row.outstanding != 200) continue;
        const double share = row.sent > 0 ? double(row.withinLimit) / row.sent : 0;
        std::printf("  PINGs beside 8 x 200 calls: %.1f %% within 2 s, median %.1f ms, %.0f calls/s   %s\n",
                    100 * share, row.medianMs, row.callsPerSecond,
                    Verdict(share >= 0.95 && row.medianMs < 50 && row.callsPerSecond > 0));
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool pingsOnly = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--pings-only") {
            pingsOnly = true;
        } else {
            args.emplace_back(argv[i]);
        }
    }
    // The first argument that is not the flag is the dist folder; without one, the build's default
    // folder is used.
    const std::string dist = !args.empty() ? args[0] : QM_DIST_DIR;
    if (!fs::exists(dist + "/Tarnhollow") || !fs::exists(dist + "/Plugins/Veldrake.so")) {
        std::fprintf(stderr, "usage: %s [dist folder with Tarnhollow and Plugins/Veldrake.so] [--pings-only]\n",
                     argv[0]);
        return 2;
    }
    std::vector<std::vector<std::uint8_t>> pool;
    pool.reserve(kPool);
    // Built once before any timing; the request with id n sits at index n - 1, as Client expects.
    for (std::uint32_t id = 1; id <= kPool; ++id) pool.push_back(UserQuery(id));
    constexpr int kWindows[] = {1, 16, 64};
    std::printf("%d cached users, %zu-byte requests, %lld s per phase, %u cores\n", kUsers, pool[0].size(),
                static_cast<long long>(kPhase.count()), std::thread::hardware_concurrency());

    // Echo baseline: one thread on the server cores returning each datagram.
    Result echo[3], echoPaced;
    if (!pingsOnly) {
        const int echoFd = BoundSocket();
        std::atomic<bool> stop{false};
        // The echo server polls with a 50 ms timeout so it sees stop within that time after the
        // client finishes.
        std::thread server([&] {
            Pin(false);
            std::uint8_t buffer[65536];
            sockaddr_in from{};
            while (!stop) {
                pollfd ready{echoFd, POLLIN, 0};
                if (::poll(&ready, 1, 50) <= 0) continue;
                socklen_t length = sizeof from;
                const ssize_t count = ::recvfrom(echoFd, buffer, sizeof buffer, MSG_DONTWAIT,
                                                 reinterpret_cast<sockaddr*>(&from), &length);
                if (count > 0)
                    ::sendto(echoFd, buffer, size_t(count), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        });
        std::thread client([&] {
            Pin(true);
            Client c(pool, PortOf(echoFd));
            for (int i = 0; i < 3; ++i) echo[i] = c.run(kWindows[i], 0, kPhase);
            // Open loop at half the higher of the echo's rates with 16 and 64 in flight.
            echoPaced = c.run(0, std::max(echo[1].rate, echo[2].rate) / 2, kPhase);
        });
        client.join();
        stop = true;
        server.join();
        ::close(echoFd);
    }
    // Stays 0 with --pings-only, but that path returns before the paced run would use it.
    const double halfEcho = std::max(echo[1].rate, echo[2].rate) / 2;

    Result agent[3], agentPaced, agentFlooded, agentSlow;
    std::vector<PingResult> pings;
    std::uint64_t floodSent = 0;
    int slowAnswered = 0;
    bool ready = false;
    std::string log;
    std::thread client([&] {
        Pin(true);
        // The client binds first with no server, because the agent's configuration needs the
        // client's port as the appliance's; the agent's port is set once it is known.
        Client measured(pool, 0);
        Agent agentProcess(dist, measured.port());
        measured.setServer(agentProcess.port);
        // ready is read only after this thread is joined.
        ready = AgentReady(measured, agentProcess.port);
        if (!ready) {
            log = agentProcess.log();
            return;
        }
        // With --pings-only, the PING rows run right after the readiness check.
        if (pingsOnly) {
            pings = PingRows(agentProcess);
            return;
        }
        for (int i = 0; i < 3; ++i) agent[i] = measured.run(kWindows[i], 0, kPhase);
        agentPaced = measured.run(0, halfEcho, kPhase);

        std::atomic<bool> stop{false};
        std::thread flood([&] { Flood(agentProcess.port, stop, floodSent); });
        agentFlooded = measured.run(16, 0, kPhase);
        stop = true;
        flood.join();
        // Gives the agent time to work off the queued junk before the slow questions are measured.
        std::this_thread::sleep_for(500ms);  // the flood's backlog drains

        // The slow questions stay outstanding during the 16-in-flight run, and those answered by
        // its end are counted.
        SlowQuestions slow(agentProcess.port);
        agentSlow = measured.run(16, 0, kPhase);
        slowAnswered = slow.answered();
        pings = PingRows(agentProcess);
    });
    // The Agent object is destroyed inside the thread, so the host is stopped and its folder
    // removed before the results print.
    client.join();
    if (!ready) {
        std::fprintf(stderr, "the agent did not answer a cached user\n%s\n", log.c_str());
        return 1;
    }
    if (pingsOnly) {
        PrintPingRows(pings);
        std::printf("\ngoals\n");
        PingGoal(pings);
        return 0;
    }
    std::printf("\n| in flight | echo replies/s | echo p50 / p99 | agent replies/s | agent p50 / p99 | ratio |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (int i = 0; i < 3; ++i) Row(kWindows[i], echo[i], agent[i]);
    std::printf("\n");
    Print("echo, open loop at half echo rate", echoPaced);
    Print("agent, open loop at half echo rate", agentPaced);
    // With paced runs every request is either answered or counted lost, so this difference is the
    // loss.
    const std::uint64_t lost = agentPaced.sent - agentPaced.answered;
    Print("agent, 16 in flight, flooded", agentFlooded);
    std::printf("  %llu junk datagrams from 127.0.0.2 meanwhile\n", static_cast<unsigned long long>(floodSent));
    Print("agent, 16 in flight, slow queries", agentSlow);
    std::printf("  %d questions about workstations answering after %d ms; %d answered by the end, %d outstanding\n",
                kSlowHosts, kSlowDelayMs, slowAnswered, kSlowHosts - slowAnswered);
    PrintPingRows(pings);

    const double saturated16 = agent[1].rate / echo[1].rate;
    const double saturated64 = agent[2].rate / echo[2].rate;
    const double oneInFlight = agent[0].p50us / echo[0].p50us;
    const double flooded = agentFlooded.rate / agent[1].rate;
    // The share of the unloaded 16-in-flight rate lost to the slow questions; 90,000 against
    // 100,000 answers per second is 0.10, which does not meet the goal.
    const double slowLoss = 1 - agentSlow.rate / agent[1].rate;
    std::printf("\ngoals\n");
    std::printf("  saturated hits >= 0.5 of echo:        16: %.2f, 64: %.2f   %s\n", saturated16, saturated64,
                Verdict(saturated16 >= 0.5 && saturated64 >= 0.5));
    std::printf("  one in flight p50 <= 3x echo:         %.1fx   %s\n", oneInFlight, Verdict(oneInFlight <= 3));
    std::printf("  open loop at half echo: no loss, p99 < 1 ms: lost %llu, p99 %.0f us   %s\n",
                static_cast<unsigned long long>(lost), agentPaced.p99us,
                Verdict(lost == 0 && agentPaced.p99us < 1000));
    std::printf("  slow queries cost hits < 10 %%:        %.1f %%   %s\n", 100 * slowLoss, Verdict(slowLoss < 0.10));
    std::printf("  flooded hits >= 0.5 of unloaded:      %.2f   %s\n", flooded, Verdict(flooded >= 0.5));
    PingGoal(pings);
    return 0;
}
