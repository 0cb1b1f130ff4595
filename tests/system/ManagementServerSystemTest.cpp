// The management server of the agent under the real host, called over
// loopback as the management console calls it.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../Tamrix/TamrixProcess.h"
#include "AgentInstallation.h"
#include "ApplianceSocket.h"
#include "Rpc/RpcEndPoint.h"
#include "Utilities/ProductInfo.h"

using namespace SystemTest;

namespace {

std::string Frame(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nServer: RPC\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ManagementServerTest : public AgentTest {
protected:
    std::string update(const std::string& bindIp, int port, const std::string& level, int prefixNameType) {
        return call(
            "UpdateAgentProperties",
            "{\"BindIp\":\"" + bindIp + "\",\"Port\":" + std::to_string(port) + ",\"SyncPort\":" +
                std::to_string(syncPort_) + ",\"CurrentProtocolVersion\":5,\"LoggingLevel\":\"" + level +
                "\",\"ThreadMaxCount\":60,\"CacheDuration\":1800,\"SaveUsers\":false,\"ScanUsers\":true,"
                "\"ScanUsersInterval\":30,\"UserQueryMethodsOrder\":\"2\",\"PrefixNameType\":" +
                std::to_string(prefixNameType) + "}");
    }
};

TEST_F(ManagementServerTest, MethodsNotOnThisServerAreNotFound) {
    writeConfig();
    const int pid = startAgent();
    for (const char* method : {"VeldrakeSyncPing", "UpdateeDirectory"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(call(method, "{}", 11),
                  Frame(std::string(R"({"Message":"Could not find the rpc method","MethodName":")") + method +
                        R"(","MethodOutput":null,"Result":false,"Stub":11})"));
    }
    EXPECT_TRUE(stop(pid));
}

TEST_F(ManagementServerTest, SettingsAreCheckedStoredInConfigXmlAndApplied) {
    writeConfig();
    const int pid = startAgent();

    std::string reply = update("127.0.0.1", 0, "Info", 3);
    EXPECT_NE(
        reply.find(R"("Message":"failed","MethodName":"UpdateAgentProperties",)"
                   R"("MethodOutput":{"Message":"Port number is invalid. Donmain Name Type is invalid. "},)"
                   R"("Result":false)"),
        std::string::npos)
        << reply;

    reply = update("127.0.0.1", udpPort_, "Debug", 2);
    EXPECT_NE(reply.find(R"("Message":"success","MethodName":"UpdateAgentProperties","MethodOutput":null,)"
                         R"("Result":true)"),
              std::string::npos)
        << reply;
    // On disk by the time the reply is read.
    const std::string config = ReadFileBytes(configPath());
    for (const char* attribute :
         {"LoggingLevel=\"Debug\"", "ThreadMaxCount=\"60\"", "ScanUsersInterval=\"30\"",
          "UserQueryMethodsOrder=\"2\"", "PrefixNameType=\"2\""})
        EXPECT_NE(config.find(attribute), std::string::npos) << attribute << "\n" << config;
    // The agent's verbosity follows at once: debug records of the framework.
    EXPECT_TRUE(host_.waitForAgentLog("TAG_DEBUG ")) << host_.agentLog();

    reply = call("GetAgentProperties", "null");
    for (const char* member : {R"("LoggingLevel":"Debug")", R"("ThreadMaxCount":60)", R"("PrefixNameType":2)",
                               R"("SharedAPIKey":")", R"("Ips":[)"})
        EXPECT_NE(reply.find(member), std::string::npos) << member << "\n" << reply;

    std::filesystem::remove(configPath());
    reply = call("SaveAgentConfig", "{}");
    EXPECT_NE(reply.find(R"("Message":"success")"), std::string::npos) << reply;
    EXPECT_NE(ReadFileBytes(configPath()).find("ThreadMaxCount=\"60\""), std::string::npos);
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

TEST_F(ManagementServerTest, AnUnwritableConfigXmlStillStoresTheUpdateButFailsSaveAgentConfig) {
    writeConfig();
    const int pid = startAgent();
    // A folder in its place: nothing can be renamed over it, not even by root.
    std::filesystem::remove(configPath());
    std::filesystem::create_directories(configPath() + "/kept");
    const std::string updated = update("127.0.0.1", udpPort_, "Info", 1);
    const std::string saved = call("SaveAgentConfig", "{}");

    // In effect, but the replies say it is not saved and why, and so does the log.
    EXPECT_NE(updated.find(R"("Message":"failed","MethodName":"UpdateAgentProperties","MethodOutput":{"Message":)"
                           R"("The change is in effect but could not be saved to config.xml ()"),
              std::string::npos)
        << updated;
    EXPECT_NE(updated.find(R"(), so it is lost when the agent restarts. "},"Result":false)"), std::string::npos)
        << updated;
    EXPECT_TRUE(host_.waitForAgentLog("TAG_ERROR Could not save config.xml, errMsg(")) << host_.agentLog();
    EXPECT_NE(saved.find(R"("Message":"failed","MethodName":"SaveAgentConfig","MethodOutput":{"Message":)"
                         R"("The running configuration could not be saved to config.xml (Access is denied.), )"
                         R"(so it is lost when the agent restarts. "},"Result":false)"),
              std::string::npos)
        << saved;
    EXPECT_TRUE(std::filesystem::is_directory(configPath()));
    EXPECT_NE(call("GetAgentProperties", "{}").find(R"("ThreadMaxCount":60)"), std::string::npos)
        << "stored in memory all the same";
    EXPECT_TRUE(host_.waitForAgentLog("TAG_WARNING Failed to save config\r")) << host_.agentLog();
    EXPECT_TRUE(host_.waitForAgentLog("TAG_ERROR Failed to save agent config\r")) << host_.agentLog();
    EXPECT_TRUE(stop(pid));
}

// config.xml edited by hand while the agent runs: the next change keeps the
// edited file aside instead of overwriting it unseen.
TEST_F(ManagementServerTest, AHandEditOfConfigXmlIsKeptAsideByTheNextChange) {
    writeConfig();
    const int pid = startAgent();
    const std::string byHand = ReadFileBytes(configPath()) + "<!-- edited by hand -->";
    WriteFileBytes(configPath(), byHand);
    const std::string updated = update("127.0.0.1", udpPort_, "Info", 1);
    EXPECT_TRUE(Succeeded(updated)) << updated;

    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(host_.installFolder())) {
        if (entry.path().filename().string().rfind("config.xml.edited-", 0) == 0) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFileBytes(kept[0]), byHand);
    EXPECT_EQ(std::filesystem::status(kept[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(host_.waitForAgentLog("/" + std::filesystem::path(kept[0]).filename().string() +
                                      "' and config.xml is written"))
        << host_.agentLog();
    EXPECT_NE(ReadFileBytes(configPath()).find("ThreadMaxCount=\"60\""), std::string::npos);
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

// A console connection with one call sent and its reply, as far as it came.
class PendingCall {
public:
    PendingCall(std::uint16_t port, const std::string& body)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const std::string frame =
            "HTTP/1.1 200 OK\r\nServer: RPC\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_EQ(::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    }
    ~PendingCall() { ::close(fd_); }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;

    int fd() const { return fd_; }
    // Takes what has arrived; true once the whole reply is here.
    bool read() {
        char buffer[4096];
        const ssize_t count = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count > 0) reply.append(buffer, static_cast<size_t>(count));
        return complete();
    }
    bool complete() const {
        const size_t end = reply.find("\r\n\r\n");
        const size_t field = reply.find("Content-Length: ");
        return end != std::string::npos && field != std::string::npos &&
               reply.size() >= end + 4 + std::stoul(reply.substr(field + 16));
    }

    std::string reply;

private:
    int fd_;
};

// Waits until `count` of the calls have their whole reply, or the hang guard
// runs out.
size_t AwaitReplies(std::vector<std::unique_ptr<PendingCall>>& calls, size_t count) {
    const auto deadline = TestSupport::GuardDeadline();
    auto done = [&] {
        return static_cast<size_t>(
            std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c->complete(); }));
    };
    while (done() < count && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> ready;
        for (const auto& c : calls) ready.push_back({c->fd(), POLLIN, 0});
        if (::poll(ready.data(), ready.size(), 100) <= 0) continue;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (ready[i].revents != 0) calls[i]->read();
        }
    }
    return done();
}

// The host's non-blocking job threads: max(2, processors it may run on).
size_t NonBlockingThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::max(2, count);
}

// Holds this thread, and the processes it starts, to two processors (the
// smallest host: two non-blocking threads) until release. Two picked at
// random, so that tests running at once do not all crowd onto the first two.
class TwoProcessors {
public:
    TwoProcessors() {
        CPU_ZERO(&previous_);
        if (sched_getaffinity(0, sizeof previous_, &previous_) != 0) return;
        std::vector<int> allowed;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &previous_)) allowed.push_back(cpu);
        }
        std::shuffle(allowed.begin(), allowed.end(), std::mt19937(std::random_device()()));
        cpu_set_t two;
        CPU_ZERO(&two);
        for (size_t i = 0; i < std::min<size_t>(2, allowed.size()); ++i) CPU_SET(allowed[i], &two);
        held_ = sched_setaffinity(0, sizeof two, &two) == 0;
    }
    ~TwoProcessors() {
        if (held_) sched_setaffinity(0, sizeof previous_, &previous_);
    }
    TwoProcessors(const TwoProcessors&) = delete;
    TwoProcessors& operator=(const TwoProcessors&) = delete;

private:
    cpu_set_t previous_;
    bool held_ = false;
};

// Static-user calls wait for static.csv and rewrite all of it; on a host of
// two processors, with a long file and several callers at once, an
// appliance's ping is answered while the calls are under way, not behind
// them. How fast is a matter for bench/.
TEST_F(AgentTest, StaticUserCallsOnALongStaticCsvLeaveAppliancesAnswered) {
    using namespace SSOTlvType;
    ApplianceSocket appliance;
    std::string content;
    for (int i = 0; i < 50000; ++i) {
        content += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                   std::to_string(i % 256) + ",CORP\\user" + std::to_string(i) + "\r\n";
    }
    WriteFileBytes(host_.installFolder() + "/static.csv", content);
    writeConfig("LoggingLevel=\"info\"", "<Appliances><Appliance Index=\"1\" Ip=\"127.0.0.1\" Port=\"" +
                                             std::to_string(appliance.port) + "\" SharedKey=\"" + kApplianceKey +
                                             "\"/></Appliances>");
    int pid = 0;
    {
        TwoProcessors two;
        pid = startAgent();
    }
    callUnknownMethod();
    const std::vector<std::uint16_t> ping = {kSerialNumber, kProtocolVersion, kAgentIp, kIdentifyMechanisms};
    appliance.send(Datagram(5, 1, 5, ping), udpPort_);
    ASSERT_FALSE(appliance.response(1, kApplianceKey, TestSupport::GuardFromNow()).empty())
        << host_.agentLog();

    // Each caller in turn adds, moves, removes and exports.
    const auto body = [](int caller, int round, int step) {
        const std::string ip = "10.200." + std::to_string(caller) + "." + std::to_string(round);
        const std::string moved = "10.201." + std::to_string(caller) + "." + std::to_string(round);
        const std::string calls[] = {
            R"("AddStaticUser","MethodInput":{"Ip":")" + ip + R"(","UserName":"CORP\\c"})",
            R"("UpdateStaticUser","MethodInput":{"OrgIp":")" + ip + R"(","Ip":")" + moved + R"(","UserName":"CORP\\d"})",
            R"("RemoveUsers","MethodInput":[")" + moved + R"("])",
            R"("ExportStaticUsers","MethodInput":{})",
        };
        return R"({"Stub":9,"MethodName":)" + calls[step] + "}";
    };
    constexpr int kCallers = 4;
    constexpr int kRounds = 1;
    std::atomic<int> running{kCallers};
    std::atomic<int> inFlight{0};
    std::atomic<int> completed{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int round = 0; round < kRounds; ++round) {
                for (int step = 0; step < 4; ++step) {
                    ++inFlight;
                    // Each waits its turn behind the other callers' rewrites.
                    const std::string reply =
                        RpcExchange(rpcPort_, body(c, round, step), "application/json",
                                    TestSupport::GuardFromNow(TestSupport::kHangGuard * kCallers));
                    ++completed;
                    --inFlight;
                    // The export answers with the file.
                    if (reply.find("\"Result\":true") != std::string::npos ||
                        reply.find("filename=static.csv\r\n") != std::string::npos)
                        ++answered;
                }
            }
            --running;
        });
    }
    // A ping answered while calls were in flight and before any of them had
    // its reply did not wait behind them: on two threads busy with calls it
    // could not be answered before one of those calls ended.
    int pings = 0;
    int answeredAmidCalls = 0;
    for (std::uint32_t id = 2; running > 0; ++id) {
        const int before = completed;
        const bool amidCalls = inFlight > 0;
        appliance.send(Datagram(5, id, 5, ping), udpPort_);
        // The callers run on: the loop ends, never the test, so they are joined.
        if (appliance.response(id, kApplianceKey, TestSupport::GuardFromNow()).empty()) {
            ADD_FAILURE() << "ping " << id << " not answered, " << completed << " calls done";
            break;
        }
        ++pings;
        if (amidCalls && inFlight > 0 && completed == before) ++answeredAmidCalls;
        std::this_thread::sleep_for(20ms);
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_GT(answeredAmidCalls, 0) << "of " << pings << " pings, none was answered while the calls ran";
    EXPECT_EQ(answered, kCallers * kRounds * 4) << host_.agentLog();
    EXPECT_TRUE(stop(pid)) << host_.log() << host_.agentLog();
}

// Console calls that wait on a directory server that never answers run apart
// from datagram handling: with more of them waiting than the host has
// non-blocking threads, an appliance's ping is still answered at once, a call
// past the bound gets the busy test result at once, and a stop while they
// wait ends cleanly. Static-user calls and the client's commands are no such
// calls: they are answered while the tests still wait.
TEST_F(AgentTest, ConsoleCallsWaitingOnASilentDirectoryLeaveAppliancesAnswered) {
    using namespace SSOTlvType;
    ApplianceSocket appliance;
    constexpr const char* kApiKey = "Slow-Console-Key";
    writeConfig(std::string("LoggingLevel=\"info\" SaveUsers=\"1\" SharedAPIKey=\"") + kApiKey + "\"",
                "<Appliances><Appliance Index=\"1\" Ip=\"127.0.0.1\" Port=\"" +
                    std::to_string(appliance.port) + "\" SharedKey=\"" + kApplianceKey + "\"/></Appliances>");
    const int pid = startAgent();
    callUnknownMethod();
    const std::vector<std::uint16_t> ping = {kSerialNumber, kProtocolVersion, kAgentIp, kIdentifyMechanisms};
    appliance.send(Datagram(5, 1, 5, ping), udpPort_);
    ASSERT_FALSE(appliance.response(1, kApplianceKey, TestSupport::GuardFromNow()).empty())
        << host_.agentLog();

    // Takes LDAP connections and never says a word.
    const TestSupport::LoopbackPort directory = TestSupport::BindLoopback(false, 64);
    const std::string test =
        R"({"Stub":5,"MethodName":"TesteDirectoryConnection","MethodInput":{"Ip":"127.0.0.1",)"
        R"("Port":)" +
        std::to_string(directory.port) +
        R"(,"UserDN":"cn=admin,o=corp","Passwd":"pw","BaseDN":"o=corp","UsingSSL":false}})";
    const size_t bound = RpcServer::kMaxBlockingCalls;
    const size_t count = std::max(NonBlockingThreads() + 2, bound);
    std::vector<std::unique_ptr<PendingCall>> calls;
    for (size_t i = 0; i < count; ++i) calls.push_back(std::make_unique<PendingCall>(rpcPort_, test));

    // Every place is taken by a call that waits on the directory: each one's
    // bind has reached it.
    struct Accepted {
        std::vector<int> fds;
        ~Accepted() {
            for (const int fd : fds) ::close(fd);
        }
    } binds;
    for (size_t i = 0; i < bound; ++i) {
        pollfd ready{directory.socket->getHandle(), POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, static_cast<int>(TestSupport::GuardFromNow().count())), 1)
            << "call " << i << " never reached the directory\n"
            << host_.agentLog();
        const int fd = ::accept4(directory.socket->getHandle(), nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        binds.fds.push_back(fd);
    }
    // The calls past the bound are answered busy; those that wait, not.
    const std::string busy = R"("MethodName":"TesteDirectoryConnection","MethodOutput":{"Message":")" +
                             std::string(kRpcBusyMessage) + R"(","Result":false},"Result":true,"Stub":5})";
    EXPECT_EQ(AwaitReplies(calls, count - bound), count - bound) << host_.agentLog();

    // The waiting calls wait until the stop: what waits behind them never
    // comes before the hang guard runs out.
    appliance.send(Datagram(5, 2, 5, ping), udpPort_);
    EXPECT_FALSE(appliance.response(2, kApplianceKey, TestSupport::GuardFromNow()).empty())
        << "a ping waits behind console calls";
    EXPECT_NE(RpcExchange(rpcPort_, test).find(busy), std::string::npos)
        << "a further call is refused, not kept waiting";

    // Neither a static user nor the client's commands wait behind them.
    EXPECT_NE(RpcExchange(rpcPort_, R"({"Stub":6,"MethodName":"AddStaticUser","MethodInput":)"
                                    R"({"Ip":"10.9.0.1","UserName":"CORP\\slow"}})")
                  .find(R"("MethodName":"AddStaticUser","MethodOutput":{"Result":"Success"},"Result":true,"Stub":6})"),
              std::string::npos)
        << host_.agentLog();
    TempFolder clientRoot;
    const auto tamrix = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--server=127.0.0.1", std::string("--apikey=") + kApiKey});
        ScopedEnv redirect("QUILLMARK_CONNECT_TO", "127.0.0.1:12348:127.0.0.1:" + std::to_string(rpcPort_));
        return TamrixTest::RunTamrix(clientRoot.path(), arguments).output;
    };
    Utilities::DualString version;
    Utilities::ProductInfo::GetProductVersion(version);
    EXPECT_EQ(tamrix({"version"}), version.str() + "\n");
    EXPECT_EQ(tamrix({"adduser", "10.9.0.2", "CORP\\client"}), "Add user successfully!\n");
    const std::string staticCsv = ReadFileBytes(host_.installFolder() + "/static.csv");
    EXPECT_NE(staticCsv.find("10.9.0.1,CORP\\slow\r\n"), std::string::npos) << staticCsv;
    EXPECT_NE(staticCsv.find("10.9.0.2,CORP\\client\r\n"), std::string::npos) << staticCsv;

    size_t refused = 0;
    for (auto& c : calls) {
        c->read();
        if (c->complete()) {
            EXPECT_NE(c->reply.find(busy), std::string::npos) << c->reply;
            ++refused;
        }
    }
    EXPECT_EQ(refused, count - bound) << "the waiting calls are still waiting";
    EXPECT_TRUE(host_.waitForAgentLog(
        "Too many rpc calls are waiting on remote servers, TesteDirectoryConnection(5) refused"));

    // A stop while they wait ends cleanly, and users.xml is written.
    EXPECT_TRUE(stop(pid)) << host_.log() << host_.agentLog();
    EXPECT_TRUE(host_.waitForAgentLog("Veldrake ends")) << host_.agentLog();
    EXPECT_NE(ReadFileBytes(usersPath()).find("<Quillmark>"), std::string::npos) << "users.xml written";
    for (const auto& entry : std::filesystem::directory_iterator(host_.dataFolder()))
        EXPECT_NE(entry.path().extension(), ".dmp") << "crash report " << entry.path();
}

}  // namespace
