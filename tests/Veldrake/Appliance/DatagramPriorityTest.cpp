// Who waits behind whom on the host's job queue: an appliance's datagram
// against management calls that keep the queue full, on the real host with
// the real RPC server and packet socket.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "../../Rpc/RpcTestSupport.h"
#include "../../system/ApplianceSocket.h"
#include "../LoopbackAppliance.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Appliance/SSOPacketWatchers.h"
#include "Veldrake/VeldrakePlugin.h"

namespace {

using RpcTest::Frame;
using RpcTest::FunctionMethod;
using RpcTest::Host;
using RpcTest::Peer;
using RpcTest::WaitUntil;

// Holds a job thread until its gate opens.
class HoldingJob : public PluginJob {
public:
    HoldingJob(std::uint32_t id, Utilities::Event& gate, std::atomic<int>& held)
        : PluginJob(nullptr, id, "HoldingJob", 0), gate(gate), held(held) {}
    bool runImpl() override {
        ++held;
        gate.wait(RpcTest::kWaitMs);
        return true;
    }

    Utilities::Event& gate;
    std::atomic<int>& held;
};

// Counts the calls' and the datagrams' jobs pushed onto the job queue.
class PushCounter : public PluginJobQueueWatcher {
public:
    PushCounter(std::atomic<int>& calls, std::atomic<int>& datagrams) : calls(calls), datagrams(datagrams) {}
    void onJobPushed(PluginJob* job) override {
        if (job->name == "RpcRequestProcessingJob") ++calls;
        if (job->name == "SSOPacketHandlingJob") ++datagrams;
    }

    std::atomic<int>& calls;
    std::atomic<int>& datagrams;
};

// The agent's plug-in object on the real host, as gPlugin while it lives.
class AgentOnHost {
public:
    explicit AgentOnHost(Host& host) : plugin(nullptr, "Veldrake.so", &host.hostInterface) {
        previous_ = gPlugin.exchange(&plugin);
    }
    ~AgentOnHost() { gPlugin = previous_; }

    VeldrakePlugin plugin;

private:
    AgentPlugin* previous_ = nullptr;
};

// The agent's watchers on the process's packet queues while it lives, as
// its start registers them; they stay registered (the queues keep their
// watchers) but do nothing afterwards, so other tests see no jobs of theirs.
class PacketWatchers {
public:
    PacketWatchers() {
        static const bool added = [] {
            gInboundPacketQueue.addWatcher(new WhileOn<SSOInboundInstanceWatcher>);
            gOutboundPacketQueue.addWatcher(new WhileOn<SSOOutboundInstanceWatcher>);
            return true;
        }();
        static_cast<void>(added);
        on = true;
    }
    ~PacketWatchers() { on = false; }

private:
    template <typename Watcher>
    class WhileOn : public SSOPacketQueueWatcher {
    public:
        void onPacketPushed(SSOPacketRecord* record) override {
            if (on) watcher.onPacketPushed(record);
        }
        std::string describePushed(const SSOPacketRecord& record) override {
            return on ? watcher.describePushed(record) : std::string();
        }
        void afterPacketPushed(const std::string& line) override {
            if (on) watcher.afterPacketPushed(line);
        }

        Watcher watcher;
    };

    static inline std::atomic<bool> on{false};
};

// Both job threads held, a connection's calls queued as many as it may have
// in flight, and then an appliance's PING queued behind them. Once one
// thread is let go, the PING's jobs run before any call: each call sees no
// datagram left in either packet queue. With the dump wanted the reply
// leaves through the sending job, which goes first as well.
TEST(DatagramPriorityTest, APingRunsBeforeTheManagementCallsThatFillTheJobQueue) {
    for (const bool dumpWanted : {false, true}) {
        SCOPED_TRACE(dumpWanted ? "reply through the sending job" : "reply sent by the handling job");
        CapturedLog log;  // debug: the dump is wanted
        if (!dumpWanted) Utilities::gLogLevel = 7;
        ASSERT_EQ(SSOPacketDumpWanted(), dumpWanted);
        LoopbackAppliance appliances(5);
        PacketWatchers watchers;
        // What the jobs touch outlives the host's threads.
        Utilities::Event gates[2]{Utilities::Event(true), Utilities::Event(true)};
        std::atomic<int> held{0};
        std::atomic<int> callsQueued{0};
        std::atomic<int> datagramsQueued{0};
        std::mutex seenLock;
        std::vector<std::size_t> datagramsSeen;  // by each call as it ran
        Host host(1);
        host.queue.addWatcher(new PushCounter(callsQueued, datagramsQueued));
        AgentOnHost agent(host);

        auto server = std::make_shared<RpcServer>();
        server->addMethod(new FunctionMethod("Look", [&](FunctionMethod&, Utilities::JsonValue&,
                                                         Utilities::JsonValue&) {
            std::lock_guard<std::mutex> lock(seenLock);
            datagramsSeen.push_back(gInboundPacketQueue.size() + gOutboundPacketQueue.size());
            return true;
        }));
        host.startServer(server);

        const std::uint16_t udpPort = TestSupport::FreePort(SOCK_DGRAM);
        SSOInitJob bind(&agent.plugin, host.hostInterface.nextJobId(), "127.0.0.1", udpPort);
        ASSERT_TRUE(bind.runImpl());

        for (Utilities::Event& gate : gates)
            ASSERT_TRUE(host.hostInterface.addJob(new HoldingJob(host.hostInterface.nextJobId(), gate, held)));
        ASSERT_TRUE(WaitUntil([&] { return held == 2; }));

        constexpr int kCalls = static_cast<int>(RpcServer::kRequestsInFlight);
        Peer caller;
        ASSERT_TRUE(caller.connect(static_cast<std::uint16_t>(server->port)));
        std::string calls;
        for (int stub = 1; stub <= kCalls; ++stub)
            calls += Frame(R"({"MethodName":"Look","MethodInput":{},"Stub":)" + std::to_string(stub) + "}");
        ASSERT_TRUE(caller.send(calls));
        ASSERT_TRUE(WaitUntil([&] { return callsQueued == kCalls; }));

        using namespace SSOTlvType;
        const SystemTest::ApplianceSocket appliance;
        appliance.send(SystemTest::Datagram(5, 41, 5, {kSerialNumber, kProtocolVersion, kAgentIp, kIdentifyMechanisms},
                                            LoopbackAppliance::kKey),
                       udpPort);
        ASSERT_TRUE(WaitUntil([&] { return datagramsQueued > 0; }));

        gates[0].signal();
        const std::string replies = caller.readFrames(kCalls);
        gates[1].signal();
        EXPECT_FALSE(appliance.response(41, LoopbackAppliance::kKey, TestSupport::kHangGuard).empty());
        host.stop();
        for (int stub = 1; stub <= kCalls; ++stub)
            EXPECT_NE(replies.find(R"("Result":true,"Stub":)" + std::to_string(stub) + "}"), std::string::npos)
                << replies;
        std::lock_guard<std::mutex> lock(seenLock);
        EXPECT_EQ(datagramsSeen, std::vector<std::size_t>(kCalls, 0));
    }
}

}  // namespace
