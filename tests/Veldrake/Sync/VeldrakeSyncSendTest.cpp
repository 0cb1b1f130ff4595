#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../Rpc/RpcTestSupport.h"
#include "../../Utilities/TempFolder.h"
#include "../AgentLogCapture.h"
#include "../UserRecords.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/ConfigChangedJobs.h"
#include "Veldrake/Sync/SyncRpc.h"
#include "Veldrake/Sync/VeldrakeSync.h"
#include "Veldrake/Table/StaticCsv.h"
#include "Veldrake/Table/UserInfoChangingList.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakePlugin.h"

using RpcTest::FunctionMethod;
using RpcTest::WaitUntil;
using Utilities::JsonValue;

namespace {

// A remote agent on 127.0.0.1 that records every call it gets and answers
// with its start time and the acknowledgement the test scripts.
class FakePeer {
public:
    // On the given port, or a free one.
    explicit FakePeer(RpcTest::Host& host, std::uint16_t port = 0) : host_(host) {
        server->port = port;
        server->addMethod(
            new FunctionMethod("VeldrakeSyncPing", [this](FunctionMethod&, JsonValue&, JsonValue& out) {
                std::lock_guard<std::mutex> lock(mutex);
                ++pings;
                out = startTime;
                return true;
            }));
        server->addMethod(
            new FunctionMethod("VeldrakeSync", [this](FunctionMethod&, JsonValue& in, JsonValue& out) {
                std::function<void()> hook;
                unsigned count = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    batches.push_back(in);
                    count = static_cast<unsigned>(in.size());
                    if (batches.size() == 1) hook = onFirstBatch;
                    if (count > 0 && batches.size() == ackShortAt) --count;
                }
                if (hook) hook();
                out = count;
                return true;
            }));
        host_.startServer(server);
    }
    // Peers live to the end of their test: the host stops first, so none of
    // its threads still watches the server's sockets or calls its methods.
    ~FakePeer() { host_.stop(); }

    std::vector<std::size_t> sizes() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::size_t> out;
        for (JsonValue& batch : batches) out.push_back(batch.size());
        return out;
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const JsonValue& batch : batches) out.push_back(RpcTest::Text(batch));
        return out;
    }
    std::size_t batchCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return batches.size();
    }
    int pingCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return pings;
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(server->port); }

    std::mutex mutex;
    unsigned startTime = 1700000123;
    std::size_t ackShortAt = 0;          // the batch (1-based) acknowledged one short
    std::function<void()> onFirstBatch;  // runs while the sender waits for the first ack
    int pings = 0;
    std::vector<JsonValue> batches;
    std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();

private:
    RpcTest::Host& host_;
};

RemoteAgentInfo Agent(std::uint16_t port, bool disabled = false) {
    RemoteAgentInfo agent;
    agent.Ip = "127.0.0.1";
    agent.Port = port;
    agent.Disabled = disabled;
    return agent;
}

std::string UserIp(int i) {
    return "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
}

// The retry back-off's clock: it stands still unless a test moves it.
std::atomic<std::int64_t> gTestNow{1000000};

// The sync client on a real dispatcher, the table empty, the change list
// empty and the given remote agents configured; all put back afterwards.
class SyncSendTest : public testing::Test {
protected:
    SyncSendTest() {
        SetSyncClock([] { return gTestNow.load(); });
        gVeldrakeSyncRpcClient.setPlugin(&host.plugin);
        {
            Utilities::SyncLock lock(gVeldrakeConfig);
            savedAgents_ = std::exchange(gVeldrakeConfig.RemoteAgents, {});
        }
        clearTable();
        gUserInfoChangingList.clear();
        gUserInfoChangingList.takeOverflow();
        ResetSyncDelivery();
    }
    ~SyncSendTest() override {
        clearTable();
        gUserInfoChangingList.clear();
        gUserInfoChangingList.takeOverflow();
        ResetSyncDelivery();
        gVeldrakeSyncRpcClient.setTimeouts(RpcClient::kConnectTimeoutMs,
                                           VeldrakeSyncRpcClient::kSyncResponseTimeoutMs);
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.RemoteAgents = std::move(savedAgents_);
        gVeldrakeSyncRpcClient.setPlugin(nullptr);
        SetSyncClock(nullptr);
    }

    // Entries are updated by Index, so each gets its own as the config would.
    static void setAgents(std::vector<RemoteAgentInfo> agents) {
        for (std::size_t i = 0; i < agents.size(); ++i) agents[i].Index = static_cast<std::uint32_t>(i + 1);
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.RemoteAgents = std::move(agents);
    }
    static RemoteAgentInfo agentAt(std::size_t i) {
        Utilities::SyncLock lock(gVeldrakeConfig);
        return gVeldrakeConfig.RemoteAgents.at(i);
    }
    static void clearTable() {
        std::deque<UserInfo> users;
        table().getAllUsers(users);
        UserInfo out;
        for (const UserInfo& user : users) table().extractUser(user.Ip, out, false);
    }
    static UserLookupTable& table() { return UserLookupTable::getInstance(); }
    static void addUsers(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string ip = UserIp(i);
            table().addOrUpdateUser(ip.c_str(), MakeUser(ip.c_str(), "alice"), false);
        }
    }

    bool fullSync(std::uint16_t port) {
        auto* job = new VeldrakeFullSyncJob(&host.plugin, 1, "127.0.0.1", port, 1);
        const bool result = job->doWork();
        job->release();
        return result;
    }
    bool logged(const std::string& text) {
        for (const std::string& message : log_.messages())
            if (message.find(text) != std::string::npos) return true;
        return false;
    }

    AgentLogCapture log_;
    RpcTest::Host host;

private:
    std::vector<RemoteAgentInfo> savedAgents_;
};

TEST_F(SyncSendTest, FullSyncSendsTheTableInBatchesOfAHundredThenOnlyPingsWhileThePeerStaysUp) {
    FakePeer peer(host);
    setAgents({Agent(peer.port())});
    addUsers(250);

    ASSERT_TRUE(fullSync(peer.port()));
    EXPECT_EQ(peer.sizes(), (std::vector<std::size_t>{100, 100, 50}));
    EXPECT_EQ(agentAt(0).PeerStartTime, peer.startTime);
    EXPECT_EQ(agentAt(0).HealthStatus, 1u);
    EXPECT_EQ(agentAt(0).Hint.str(), "Connected");

    // Every user exactly once, as an added record with the table's values.
    std::set<std::string> ips;
    {
        std::lock_guard<std::mutex> lock(peer.mutex);
        for (JsonValue& batch : peer.batches) {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                ASSERT_EQ(batch[i].size(), 8u);
                const std::string ip = batch[i][1].asCString();
                EXPECT_EQ(RpcTest::Text(batch[i]),
                          "[0,\"" + ip + "\",\"alice\",12,4,1700000000,1700000100,\"10.1.1.1\"]");
                ips.insert(ip);
            }
        }
    }
    EXPECT_EQ(ips.size(), 250u);

    // The same start time: the peer has it all.
    ASSERT_TRUE(fullSync(peer.port()));
    EXPECT_EQ(peer.pingCount(), 2);
    EXPECT_EQ(peer.batchCount(), 3u);

    // The peer restarted: everything again.
    {
        std::lock_guard<std::mutex> lock(peer.mutex);
        peer.startTime += 5;
    }
    ASSERT_TRUE(fullSync(peer.port()));
    EXPECT_EQ(peer.sizes(), (std::vector<std::size_t>{100, 100, 50, 100, 100, 50}));
    EXPECT_EQ(agentAt(0).PeerStartTime, peer.startTime);
}

TEST_F(SyncSendTest, FullSyncStopsAtAShortAckAndLeavesTheStartTimeForTheNextRun) {
    FakePeer peer(host);
    peer.ackShortAt = 1;
    setAgents({Agent(peer.port())});
    addUsers(250);

    EXPECT_FALSE(fullSync(peer.port()));
    EXPECT_EQ(peer.sizes(), (std::vector<std::size_t>{100}));
    EXPECT_EQ(agentAt(0).PeerStartTime, 0u);
    EXPECT_TRUE(
        logged("The VeldrakeSync ack size is not equal with input size, some user info records "
               "may have lost"));
}

TEST_F(SyncSendTest, FullSyncSendsWhatChangedDuringTheFirstPass) {
    FakePeer peer(host);
    setAgents({Agent(peer.port())});
    addUsers(3);
    // While the first batch is acknowledged, one user leaves and one is refreshed.
    peer.onFirstBatch = [] {
        UserInfo out;
        table().extractUser(UserIp(0).c_str(), out, false);
        UserInfo refreshed = MakeUser(UserIp(2).c_str(), "alice");
        refreshed.RefreshTime += 60;
        table().addOrUpdateUser(refreshed.Ip, refreshed, false);
    };

    ASSERT_TRUE(fullSync(peer.port()));
    const auto texts = peer.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], R"([[1,"10.0.0.1"],[2,"10.0.0.3","alice",12,4,1700000000,1700000160,"10.1.1.1"]])");
}

// Records received from peers travel neither back nor onward: a full sync
// sends this agent's own, and a peer's record that took the place of an own
// one meanwhile is no change of this agent's to send in the second pass.
TEST_F(SyncSendTest, FullSyncSendsOnlyTheAgentsOwnRecords) {
    FakePeer peer(host);
    setAgents({Agent(peer.port())});
    table().addOrUpdateUser("10.0.0.1", MakeUser("10.0.0.1", "alice"), false);
    table().addOrUpdateUser("10.0.0.2", MakeUser("10.0.0.2", "bob", 1024), false, UserOrigin::kReceived);
    table().addOrUpdateUser("10.0.0.3", MakeUser("10.0.0.3", "cid"), false, UserOrigin::kReceived);
    table().addOrUpdateUser("10.0.0.4", MakeUser("10.0.0.4", "dan", 1024), false);
    peer.onFirstBatch = [] {
        table().addOrUpdateUser("10.0.0.4", MakeUser("10.0.0.4", "eve"), false, UserOrigin::kReceived);
    };

    ASSERT_TRUE(fullSync(peer.port()));
    EXPECT_EQ(peer.texts(), std::vector<std::string>{R"([[0,"10.0.0.1","alice",12,4,1700000000,1700000100,)"
                                                     R"("10.1.1.1"],[0,"10.0.0.4","dan",12,1024,1700000000,)"
                                                     R"(1700000100,"10.1.1.1"]])"});
}

// A full sync that runs before any read of static.csv since the start reads
// it first: the agent's static users it sends are the file's, not one that
// users.xml brought back and the file no longer holds.
TEST_F(SyncSendTest, AFullSyncBeforeTheFirstCheckOfStaticCsvSendsTheFilesStaticUsers) {
    TempFolder folder;
    const std::string path = folder / "static.csv";
    WriteFileBytes(path, "10.0.0.5,CORP\\kept\r\n");
    SetDefaultStaticCsvPath(path);
    const auto forget = [] {
        std::lock_guard<std::mutex> lock(gStaticCsvLock);
        gStaticCsvPollState = StaticCsvPollState();
    };
    forget();
    FakePeer peer(host);
    setAgents({Agent(peer.port())});
    table().addOrUpdateUser("10.0.0.4", MakeUser("10.0.0.4", "CORP\\gone", 1024), false);

    ASSERT_TRUE(fullSync(peer.port()));
    const auto texts = peer.texts();
    SetDefaultStaticCsvPath("");
    forget();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].find("10.0.0.4"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find(R"([0,"10.0.0.5","CORP\\kept",)"), std::string::npos) << texts[0];
}

TEST_F(SyncSendTest, FullSyncToAnUnreachablePeerMarksItDisconnected) {
    const std::uint16_t port = RpcTest::FreePort();
    setAgents({Agent(port)});
    addUsers(1);

    EXPECT_FALSE(fullSync(port));
    EXPECT_EQ(agentAt(0).HealthStatus, 2u);
    EXPECT_EQ(agentAt(0).Hint.str(), "Disconnected");
    EXPECT_TRUE(logged("Failed to call VeldrakeSyncPing rpc method(127.0.0.1:" + std::to_string(port) + ")"));
}

TEST_F(SyncSendTest, AnAgentThatNeverCompletesItsHandshakeHoldsUpNoOther) {
    std::optional<RpcTest::StalledListener> stalled(std::in_place);
    ASSERT_TRUE(stalled->full);
    const std::uint16_t stalledPort = stalled->port;
    FakePeer peer(host);
    setAgents({Agent(stalledPort), Agent(peer.port())});
    addUsers(3);
    // A connect limit only a hang reaches: the stalled connect ends when its
    // listener goes, after the other agent's sync, however slow the machine.
    gVeldrakeSyncRpcClient.setTimeouts(RpcTest::kWaitMs, VeldrakeSyncRpcClient::kSyncResponseTimeoutMs);

    std::future<bool> first = std::async(std::launch::async, [&] { return fullSync(stalledPort); });
    // Gives the first sync time to be inside its connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(fullSync(peer.port()));
    EXPECT_EQ(peer.sizes(), (std::vector<std::size_t>{3}));
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    stalled.reset();
    ASSERT_EQ(first.wait_for(std::chrono::milliseconds(2 * RpcTest::kWaitMs)), std::future_status::ready);
    EXPECT_FALSE(first.get());
    EXPECT_EQ(agentAt(0).HealthStatus, 2u);
    EXPECT_EQ(agentAt(0).Hint.str(), "Disconnected");
    EXPECT_EQ(agentAt(1).Hint.str(), "Connected");
}

TEST_F(SyncSendTest, TheSyncServerRefusesALargeFrameOfAnUnlistedPeerOnItsHeader) {
    auto server = std::make_shared<VeldrakeSyncRpcServer>();
    server->init();
    server->port = RpcTest::FreePort();
    host.startServer(server);
    const auto port = static_cast<std::uint16_t>(server->port);
    RemoteAgentInfo other = Agent(2260);
    other.Ip = "127.0.0.9";
    setAgents({other});

    // Anyone may ping.
    RpcTest::Peer pinger;
    ASSERT_TRUE(pinger.connect(port));
    pinger.send(RpcTest::Frame(R"({"MethodName":"VeldrakeSyncPing","Stub":1})"));
    EXPECT_NE(pinger.readFrames().find(R"("Result":true)"), std::string::npos);

    // A large frame from anyone else ends before its body is sent.
    RpcTest::Peer unlisted;
    ASSERT_TRUE(unlisted.connect(port));
    unlisted.send("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n");
    EXPECT_TRUE(unlisted.waitClosed());

    // A configured remote agent may send it.
    setAgents({other, Agent(2260)});
    RpcTest::Peer agent;
    ASSERT_TRUE(agent.connect(port));
    std::string body = R"({"MethodInput":[],"MethodName":"VeldrakeSync","Stub":2})";
    body.resize(1 << 20, ' ');
    agent.send(RpcTest::Frame(body));
    EXPECT_NE(agent.readFrames().find(R"("MethodOutput":0,"Result":true,"Stub":2})"), std::string::npos);
    host.stop();  // before the server goes
}

// Runs the incremental sync on its own thread until the test stops it.
class IncrementalSync {
public:
    explicit IncrementalSync(Plugin* plugin)
        : thread_([plugin] {
              try {
                  RunIncrementalSync(plugin);
              } catch (...) {
                  ADD_FAILURE() << "the incremental sync threw";
              }
          }) {}
    // As at the agent's stop; then the senders end, and the client takes
    // calls as before.
    ~IncrementalSync() {
        gUserInfoChangingList.stopFlag = true;
        gUserInfoChangingList.event.signal();
        thread_.join();
        EXPECT_TRUE(WaitUntil([] { return RunningSyncSenders() == 0; })) << "a sender outlives the stop";
        gVeldrakeSyncRpcClient.setTimeouts(RpcClient::kConnectTimeoutMs,
                                           VeldrakeSyncRpcClient::kSyncResponseTimeoutMs);
        gUserInfoChangingList.stopFlag = false;
    }

private:
    std::thread thread_;
};

void Queue(std::uint32_t type, const UserInfo& info) {
    gUserInfoChangingList.push({type, info});
}

TEST_F(SyncSendTest, IncrementalSyncMergesAChangeBatchAndSendsItOnceToEveryEnabledAgent) {
    FakePeer enabled(host);
    const std::uint16_t unreachable = RpcTest::FreePort();
    setAgents({Agent(unreachable), Agent(enabled.port())});

    const UserInfo a = MakeUser("10.0.0.5", "alice");
    UserInfo laterA = a;
    laterA.RefreshTime += 30;
    const UserInfo b = MakeUser("10.0.0.6", "bob", 16);
    Queue(UserInfoChanging::kAdded, a);
    Queue(UserInfoChanging::kAdded, b);
    Queue(UserInfoChanging::kUpdated, laterA);
    gUserInfoChangingList.event.signal();
    {
        IncrementalSync sync(&host.plugin);
        // The status is set once the answer is in.
        ASSERT_TRUE(WaitUntil([&] { return agentAt(1).HealthStatus == 1 && agentAt(0).HealthStatus == 2; }));
    }

    EXPECT_EQ(enabled.texts(),
              std::vector<std::string>{R"([[2,"10.0.0.5","alice",12,4,1700000000,1700000130,"10.1.1.1"],)"
                                       R"([0,"10.0.0.6","bob",12,16,1700000000,1700000100,"10.1.1.1"]])"});
    EXPECT_EQ(agentAt(0).Hint.str(), "Disconnected");
    EXPECT_EQ(agentAt(1).HealthStatus, 1u);
    EXPECT_EQ(agentAt(1).Hint.str(), "Connected");
    EXPECT_TRUE(
        logged("Failed to call VeldrakeSync rpc method(127.0.0.1:" + std::to_string(unreachable) + ")"));
    EXPECT_EQ(gUserInfoChangingList.size(), 0u);
}

TEST_F(SyncSendTest, AnAgentThatNeverAnswersHoldsUpNoOtherAndTheStopReleasesItsCall) {
    RpcTest::Listener silent;  // accepts, reads, never answers
    FakePeer peer(host);
    setAgents({Agent(silent.port), Agent(peer.port())});
    std::unique_ptr<RpcTest::Peer> held;  // open until the end: only the stop may release the call
    {
        IncrementalSync sync(&host.plugin);
        Queue(UserInfoChanging::kAdded, MakeUser("10.0.0.5", "alice"));
        gUserInfoChangingList.event.signal();
        held = silent.accept();
        ASSERT_GE(held->fd, 0);
        EXPECT_NE(held->readFrames().find(R"("MethodName":"VeldrakeSync")"), std::string::npos);
        // A sequential push could reach the second agent only after the
        // first call ended; it waits a minute for an answer.
        ASSERT_TRUE(WaitUntil([&] { return peer.batchCount() == 1; }));
        Queue(UserInfoChanging::kAdded, MakeUser("10.0.0.6", "bob"));
        gUserInfoChangingList.event.signal();
        ASSERT_TRUE(WaitUntil([&] { return peer.batchCount() == 2; }));
        EXPECT_EQ(agentAt(0).HealthStatus, 0u) << "the first agent's call still waits";
    }
    host.stop();
    EXPECT_TRUE(host.dispatcher.waitForThreads(0)) << "a sender still waits on the silent agent";
}

// The plug-in's stop releases a sync call that waits on a peer that never
// answers when the incremental sync is not running to do it (queued behind
// a full pool, or between restarts): the call does not wait out its minute.
TEST_F(SyncSendTest, ThePluginStopReleasesAWaitingCallWithoutTheIncrementalSync) {
    RpcTest::Listener silent;  // accepts, reads, never answers
    setAgents({Agent(silent.port)});
    addUsers(1);
    std::future<bool> sync = std::async(std::launch::async, [&] { return fullSync(silent.port); });
    std::unique_ptr<RpcTest::Peer> held = silent.accept();  // open until the end
    ASSERT_GE(held->fd, 0);
    ASSERT_NE(held->readFrames().find(R"("MethodName":"VeldrakeSyncPing")"), std::string::npos);

    bool saveUsers = false;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        saveUsers = std::exchange(gVeldrakeConfig.SaveUsers, false);
    }
    VeldrakePlugin(nullptr, "Veldrake.so", &host.hostInterface).stop();
    // Half the call's own limit, only as a fail-safe.
    const bool released = sync.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(released) << "the call still waits for its answer";
    EXPECT_FALSE(sync.get());
    EXPECT_EQ(agentAt(0).Hint.str(), "Disconnected");

    // The stop's marks, put back for the cases after this one.
    gUserInfoChangingList.stopFlag = false;
    for (ServerMonitorRegistry* registry : {static_cast<ServerMonitorRegistry*>(&gDCConfigRegistry),
                                            &gTerminalServerConfigRegistry, &gExchangeConfigRegistry})
        registry->stopped = false;
    Utilities::SyncLock lock(gVeldrakeConfig);
    gVeldrakeConfig.SaveUsers = saveUsers;
}

// An agent that missed changes (disabled, or its call failed) gets no batch
// until a full sync has re-sent the table, then batches again.
class CatchUpTest : public SyncSendTest {
protected:
    void check(bool disabled) {
        const std::uint16_t port = RpcTest::FreePort();
        std::optional<FakePeer> behind;
        if (disabled) behind.emplace(host, port);
        FakePeer other(host);
        RemoteAgentInfo first = Agent(port, disabled);
        first.PeerStartTime = 1700000123;  // as after a full sync: the peer did not restart
        setAgents({first, Agent(other.port())});
        addUsers(1);
        IncrementalSync sync(&host.plugin);

        Queue(UserInfoChanging::kAdded, MakeUser("10.0.0.5", "alice"));
        gUserInfoChangingList.event.signal();
        ASSERT_TRUE(
            WaitUntil([&] { return other.batchCount() == 1 && (disabled || agentAt(0).HealthStatus == 2); }));
        // It answers again.
        if (disabled) {
            RemoteAgentInfo enabled = agentAt(0);
            enabled.Disabled = false;
            gVeldrakeConfig.updateRemoteAgent(agentAt(0), enabled);
        } else {
            behind.emplace(host, port);
        }
        Queue(UserInfoChanging::kAdded, MakeUser("10.0.0.6", "bob"));
        gUserInfoChangingList.event.signal();
        ASSERT_TRUE(WaitUntil([&] { return other.batchCount() == 2; }));
        EXPECT_EQ(behind->batchCount(), 0u) << "skipped until its full sync";

        ASSERT_TRUE(fullSync(port));
        Queue(UserInfoChanging::kRemoved, MakeUser("10.0.0.5", "alice"));
        gUserInfoChangingList.event.signal();
        ASSERT_TRUE(WaitUntil([&] { return behind->batchCount() == 2; }));
        EXPECT_EQ(behind->texts(), (std::vector<std::string>{
                                       R"([[0,"10.0.0.1","alice",12,4,1700000000,1700000100,"10.1.1.1"]])",
                                       R"([[1,"10.0.0.5"]])"}));
    }
};

TEST_F(CatchUpTest, ADisabledAgentGetsNoBatchAndAFullSyncOnceEnabled) {
    check(true);
}

TEST_F(CatchUpTest, AnAgentWhoseCallFailedGetsAFullSyncOnceItAnswers) {
    check(false);
}

// An agent found down is tried again by the first change after a short
// back-off (2 s, doubling while it fails), not only by its next ping 30 s
// later, and then gets the whole table; here it starts 5 s after its partner.
TEST_F(SyncSendTest, AnAgentStartedAfterItsPartnerGetsTheNextChangeAfterAShortBackOff) {
    const std::uint16_t port = RpcTest::FreePort();
    setAgents({Agent(port)});
    addUsers(1);
    std::optional<FakePeer> late;
    IncrementalSync sync(&host.plugin);
    auto change = [&](std::uint32_t type, const UserInfo& user) {
        if (type == UserInfoChanging::kRemoved) {
            UserInfo out;
            table().extractUser(user.Ip, out, false);
        } else {
            table().addOrUpdateUser(user.Ip, user, false);
        }
        Queue(type, user);
        gUserInfoChangingList.event.signal();
    };

    // The partner's first ping finds nobody.
    const std::int64_t start = gTestNow;
    EXPECT_FALSE(fullSync(port));
    EXPECT_EQ(SyncRetryAt("127.0.0.1", port), start + 2000);

    // Still down when the first change after the back-off tries it: twice as long.
    gTestNow = start + 2000;
    change(UserInfoChanging::kAdded, MakeUser("10.0.0.5", "alice"));
    ASSERT_TRUE(WaitUntil([&] { return SyncRetryAt("127.0.0.1", port) == start + 6000; }));
    EXPECT_EQ(agentAt(0).Hint.str(), "Disconnected");

    // It starts 5 s after its partner; the next change after the back-off reaches it.
    gTestNow = start + 5000;
    late.emplace(host, port);
    gTestNow = start + 6000;
    change(UserInfoChanging::kAdded, MakeUser("10.0.0.6", "bob"));
    ASSERT_TRUE(WaitUntil([&] { return late->batchCount() == 1; }));
    EXPECT_EQ(late->texts(), (std::vector<std::string>{
                                 R"([[0,"10.0.0.1","alice",12,4,1700000000,1700000100,"10.1.1.1"],)"
                                 R"([0,"10.0.0.5","alice",12,4,1700000000,1700000100,"10.1.1.1"],)"
                                 R"([0,"10.0.0.6","bob",12,4,1700000000,1700000100,"10.1.1.1"]])"}));
    EXPECT_EQ(SyncRetryAt("127.0.0.1", port), 0);
    // Its full sync has ended.
    ASSERT_TRUE(WaitUntil([&] { return agentAt(0).PeerStartTime == late->startTime; }));
    EXPECT_EQ(agentAt(0).Hint.str(), "Connected");

    // From then on it gets each change as it comes.
    change(UserInfoChanging::kRemoved, MakeUser("10.0.0.5", "alice"));
    ASSERT_TRUE(WaitUntil([&] { return late->batchCount() == 2; }));
    EXPECT_EQ(late->texts().back(), R"([[1,"10.0.0.5"]])");
}

TEST_F(SyncSendTest, AFullChangeListDropsChangesAndSendsTheTableInstead) {
    FakePeer peer(host);
    RemoteAgentInfo agent = Agent(peer.port());
    agent.PeerStartTime = peer.startTime;
    setAgents({agent});
    addUsers(1);
    for (std::size_t i = 0; i < UserInfoChangingList::kMaxChanges + 10; ++i) {
        Queue(UserInfoChanging::kAdded, MakeUser(("10.1." + std::to_string(i)).c_str(), "bob"));
    }
    EXPECT_EQ(gUserInfoChangingList.size(), UserInfoChangingList::kMaxChanges);
    gUserInfoChangingList.event.signal();
    {
        IncrementalSync sync(&host.plugin);
        ASSERT_TRUE(WaitUntil([&] { return gUserInfoChangingList.size() == 0; }, 2 * RpcTest::kWaitMs));
    }  // its last batch handled
    ASSERT_TRUE(fullSync(peer.port()));
    EXPECT_EQ(peer.texts(),
              std::vector<std::string>{R"([[0,"10.0.0.1","alice",12,4,1700000000,1700000100,"10.1.1.1"]])"});
    int warnings = 0;
    for (const std::string& message : log_.messages())
        warnings += message ==
                    "More than 100000 changes waited to be sent, the remote agents get a full sync "
                    "instead";
    EXPECT_EQ(warnings, 1);
}

// The table as a receiver can know it: every field but the session id, which
// each agent numbers itself.
std::vector<std::string> TableWithoutSessions() {
    std::deque<UserInfo> users;
    UserLookupTable::getInstance().getAllUsers(users);
    std::vector<std::string> out;
    for (const UserInfo& u : users) {
        out.push_back(u.Ip.str() + "|" + u.UserName.str() + "|" + std::to_string(u.IdentifyMechanism) + "|" +
                      std::to_string(u.LoginTime) + "|" + std::to_string(u.RefreshTime) + "|" +
                      u.SourceIp.str());
    }
    return out;
}

TEST_F(SyncSendTest, WhatASenderSendsGivesTheReceiverAnEqualTable) {
    FakePeer peer(host);
    setAgents({Agent(peer.port())});
    UserInfo ann = MakeUser("10.0.0.5", "corp\\ann", 16, 1700000000);
    ann.RefreshTime = 1700000600;
    ann.SourceIp = "10.9.9.1";
    UserInfo bob = MakeUser("10.0.0.6", "corp\\bob", 256, 1700001000);
    bob.SourceIp = "";
    const UserInfo carl = MakeUser("10.0.0.7", "corp\\carl", 64, 1700002000);
    for (const UserInfo& user : {ann, bob, carl}) table().addOrUpdateUser(user.Ip, user, false);
    ASSERT_TRUE(fullSync(peer.port()));

    // Then ann is refreshed from another source and bob leaves.
    ann.RefreshTime += 77;
    ann.SourceIp = "10.9.9.2";
    ann.IdentifyMechanism = 4;
    table().addOrUpdateUser(ann.Ip, ann, false);
    UserInfo removed;
    table().extractUser(bob.Ip, removed, false);
    Queue(UserInfoChanging::kUpdated, ann);
    Queue(UserInfoChanging::kRemoved, bob);
    gUserInfoChangingList.event.signal();
    {
        IncrementalSync sync(&host.plugin);
        ASSERT_TRUE(WaitUntil([&] { return peer.batchCount() == 2; }));
    }
    const std::vector<std::string> sent = TableWithoutSessions();
    ASSERT_EQ(sent, (std::vector<std::string>{"10.0.0.5|corp\\ann|4|1700000000|1700000677|10.9.9.2",
                                              "10.0.0.7|corp\\carl|64|1700002000|1700002100|10.1.1.1"}));

    // The same batches applied by the real method to an empty table.
    clearTable();
    VeldrakeSyncMethod method;
    std::vector<JsonValue> batches;
    {
        std::lock_guard<std::mutex> lock(peer.mutex);
        batches = peer.batches;
    }
    for (JsonValue& batch : batches) {
        JsonValue output;
        RpcCallContext context;
        context.peerIp = "127.0.0.1";
        ASSERT_TRUE(method.execute(batch, output, context)) << context.message.str();
    }
    EXPECT_EQ(TableWithoutSessions(), sent);
}

TEST_F(SyncSendTest, IncrementalSyncSplitsManyAddressesIntoCallsOfAHundred) {
    FakePeer peer(host);
    setAgents({Agent(peer.port())});
    for (int i = 0; i < 250; ++i) Queue(UserInfoChanging::kAdded, MakeUser(UserIp(i).c_str(), "alice"));
    gUserInfoChangingList.event.signal();
    {
        IncrementalSync sync(&host.plugin);
        ASSERT_TRUE(WaitUntil([&] { return peer.batchCount() == 3; }));
    }
    EXPECT_EQ(peer.sizes(), (std::vector<std::size_t>{100, 100, 50}));
}

}  // namespace
