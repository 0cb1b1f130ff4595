/*
 * Tests the Veldrake sync client against fake remote agents on the loopback address, served by one
 * RpcTest::Host per test, and tests the sync server's check on large frames. FakePeer records each
 * ping and each batch and answers with a scripted start time and acknowledgement. SyncSendTest
 * swaps out the global config's remote agents and empties the user table and change list, then
 * restores them afterwards. Full syncs run as a VeldrakeFullSyncJob on the test thread.
 * Incremental syncs run on the IncrementalSync thread and are fed through gUserInfoChangingList.
 * Results are read back from the peers, from the agents' health fields in the config, and from the
 * captured agent log.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../Rpc/RpcTestSupport.h"
#include "AgentLogCapture.h"
#include "UserRecords.h"
#include "Veldrake/UserInfoChangingList.h"
#include "Veldrake/UserLookupTable.h"
#include "Veldrake/VeldrakeConfig.h"
#include "Veldrake/VeldrakeRpcServer.h"
#include "Veldrake/VeldrakeSync.h"

using RpcTest::FunctionMethod;
using RpcTest::WaitUntil;
using Utilities::JsonValue;

namespace {

// A remote agent on 127.0.0.1 that records every call it gets and answers
// with its start time and the acknowledgement the test scripts.
class FakePeer {
public:
    // Both methods are added before the server is handed to the shared host. A test must create
    // its peers after the fixture's host, and they are destroyed before it.
    explicit FakePeer(RpcTest::Host& host) : host_(host) {
        server->addMethod(
            new FunctionMethod("VeldrakeSyncPing", [this](FunctionMethod&, JsonValue&, JsonValue& out) {
                std::lock_guard<std::mutex> lock(mutex);
                ++pings;
                out = startTime;
                return true;
            }));
        server->addMethod(
            new FunctionMethod("VeldrakeSync", [this](FunctionMethod&, JsonValue& in, JsonValue& out) {
                // The hook is copied under the lock but run after it is released. The hook can
                // then take the table's locks while the sender waits for the ack, and other
                // threads can read this peer meanwhile.
                std::function<void()> hook;
                unsigned count = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    batches.push_back(in);
                    count = static_cast<unsigned>(in.size());
                    // Only the first batch takes the hook, so it runs once per peer.
                    if (batches.size() == 1) hook = onFirstBatch;
                    // batches.size() is 1-based once the batch is pushed, so ackShortAt = 1
                    // acknowledges the first batch of 100 as 99. The default 0 never matches, and
                    // an empty batch is never acknowledged short.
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

    // Copies the sizes under the lock because the server's threads may still be appending batches.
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

// Index is left unset here; setAgents numbers the entries.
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

// The sync client on a real dispatcher, the table empty, the change list
// empty and the given remote agents configured; all put back afterwards.
class SyncSendTest : public testing::Test {
protected:
    // The client is pointed at the host's plugin first. The configured agents are swapped out
    // under the config lock, so each test starts with none until setAgents runs.
    SyncSendTest() {
        gVeldrakeSyncRpcClient.setPlugin(&host.plugin);
        {
            Utilities::SyncLock lock(gVeldrakeConfig);
            savedAgents_ = std::exchange(gVeldrakeConfig.RemoteAgents, {});
        }
        clearTable();
        gUserInfoChangingList.clear();
    }
    // Timeouts go back to the client's defaults because a test may change them. The saved agents
    // are restored under the config lock, and the plugin pointer is cleared last.
    ~SyncSendTest() override {
        clearTable();
        gUserInfoChangingList.clear();
        gVeldrakeSyncRpcClient.setTimeouts(RpcClient::kConnectTimeoutMs,
                                           VeldrakeSyncRpcClient::kSyncResponseTimeoutMs);
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.RemoteAgents = std::move(savedAgents_);
        gVeldrakeSyncRpcClient.setPlugin(nullptr);
    }

    // Entries are updated by Index, so each gets its own as the config would.
    static void setAgents(std::vector<RemoteAgentInfo> agents) {
        // The numbering starts at 1, in list order.
        for (std::size_t i = 0; i < agents.size(); ++i) agents[i].Index = static_cast<std::uint32_t>(i + 1);
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.RemoteAgents = std::move(agents);
    }
    static RemoteAgentInfo agentAt(std::size_t i) {
        Utilities::SyncLock lock(gVeldrakeConfig);
        return gVeldrakeConfig.RemoteAgents.at(i);
    }
    static void clearTable() {
        // The users are read into a snapshot first, and each one is then extracted by its IP, so
        // the table is not changed while it is being walked.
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

    // Runs the job synchronously on the calling thread and returns what doWork reports. The job is
    // ended with release, not delete.
    bool fullSync(std::uint16_t port) {
        auto* job = new VeldrakeFullSyncJob(&host.plugin, 1, "127.0.0.1", port, 1);
        const bool result = job->doWork();
        job->release();
        return result;
    }
    bool logged(const std::string& text) {
        // A substring match, so a test can look for a message prefix that ends with the peer's
        // address.
        for (const std::string& message : log_.messages())
            if (message.find(text) != std::string::npos) return true;
        return false;
    }

    AgentLogCapture log_;
    RpcTest::Host host;

private:
    std::vector<RemoteAgentInfo> savedAgents_;
};

// 250 users split into two full batches of 100 and a last batch of 50. Only the first full sync
// sends the table; a second run against the same start time only pings, and a changed start time
// makes the job send everything again.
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
                // Each record has 8 elements: 0 marks an added record, 1 holds the IP and 2 the
                // user name.
                ASSERT_EQ(batch[i].size(), 8u);
                EXPECT_EQ(batch[i][std::size_t{0}].asInt(), 0);
                EXPECT_STREQ(batch[i][2].asCString(), "alice");
                ips.insert(batch[i][1].asCString());
            }
        }
    }
    EXPECT_EQ(ips.size(), 250u);

    // The same start time: the peer has it all.
    ASSERT_TRUE(fullSync(peer.port()));
    // One ping per run so far, and no new batch was sent.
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

// With the first batch acknowledged as 99 of 100, the job fails before sending more. PeerStartTime
// stays 0, so the next run resends the whole table.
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

// The three users fit in one batch. The hook removes user 0 and refreshes user 2 while that batch
// awaits its ack, so a second call carries exactly those two changes: a removal record [1, ip] and
// an update record of type 2.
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
    UserInfo refreshed = MakeUser(UserIp(2).c_str(), "alice");
    refreshed.RefreshTime += 60;
    EXPECT_EQ(texts[1], "[[1,\"" + UserIp(0) + "\"]," + RpcTest::Text(MakeChangeRecord(2, refreshed)) + "]");
}

TEST_F(SyncSendTest, FullSyncToAnUnreachablePeerMarksItDisconnected) {
    // A free port with nothing listening, so the ping fails to connect.
    const std::uint16_t port = RpcTest::FreePort();
    setAgents({Agent(port)});
    addUsers(1);

    EXPECT_FALSE(fullSync(port));
    // HealthStatus 2 goes with the "Disconnected" hint, and 1 goes with "Connected".
    EXPECT_EQ(agentAt(0).HealthStatus, 2u);
    EXPECT_EQ(agentAt(0).Hint.str(), "Disconnected");
    EXPECT_TRUE(logged("Failed to call VeldrakeSyncPing rpc method(127.0.0.1:" + std::to_string(port) + ")"));
}

// The stalled listener's backlog is full, so a connect to it neither completes nor fails until the
// 3000 ms connect timeout set below. The second agent's sync must finish while the first is still
// waiting, which shows that a pending connect blocks no other agent.
TEST_F(SyncSendTest, AnAgentThatNeverCompletesItsHandshakeHoldsUpNoOther) {
    RpcTest::StalledListener stalled;
    ASSERT_TRUE(stalled.full);
    FakePeer peer(host);
    setAgents({Agent(stalled.port), Agent(peer.port())});
    addUsers(3);
    gVeldrakeSyncRpcClient.setTimeouts(3000, VeldrakeSyncRpcClient::kSyncResponseTimeoutMs);

    std::future<bool> first = std::async(std::launch::async, [&] { return fullSync(stalled.port); });
    // Gives the first sync time to be inside its connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(fullSync(peer.port()));
    EXPECT_EQ(peer.sizes(), (std::vector<std::size_t>{3}));
    // A timeout status here means the first sync was still in its connect when the second one
    // ended.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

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
    // Pads the JSON with spaces to exactly 1 << 20 = 1048576 bytes, the same size the unlisted
    // peer announced.
    body.resize(1 << 20, ' ');
    agent.send(RpcTest::Frame(body));
    EXPECT_NE(agent.readFrames().find(R"("MethodOutput":0,"Result":true,"Stub":2})"), std::string::npos);
    // server is a local variable destroyed when the test ends, before the fixture's host. Stopping
    // the host first keeps its threads from using a destroyed server.
    host.stop();  // before the server goes
}

// Runs the incremental sync on its own thread until the test stops it.
class IncrementalSync {
public:
    // An exception escaping a std::thread's function would call std::terminate. Catching it here
    // turns it into a test failure instead.
    IncrementalSync()
        : thread_([] {
              try {
                  RunIncrementalSync();
              } catch (...) {
                  ADD_FAILURE() << "the incremental sync threw";
              }
          }) {}
    // The flag is set before the event is signalled so the woken loop sees it and returns. The
    // flag is cleared after the join so the next test's loop is not stopped at once.
    ~IncrementalSync() {
        gUserInfoChangingList.stopFlag = true;
        gUserInfoChangingList.event.signal();
        thread_.join();
        gUserInfoChangingList.stopFlag = false;
    }

private:
    std::thread thread_;
};

void Queue(std::uint32_t type, const UserInfo& info) {
    gUserInfoChangingList.push({type, info});
}

// Three queued changes to two users merge into one batch: a's add and later update become a single
// update record (code 2) carrying laterA's values, followed by b's add (code 0). The batch goes to
// each agent in the list. The unreachable one is marked Disconnected, and the agent flagged
// Disabled still receives the batch and is marked Connected.
TEST_F(SyncSendTest, IncrementalSyncMergesAChangeBatchAndSendsItOnceToEveryAgent) {
    FakePeer enabled(host);
    FakePeer disabled(host);
    const std::uint16_t unreachable = RpcTest::FreePort();
    setAgents({Agent(unreachable), Agent(enabled.port()), Agent(disabled.port(), true)});

    const UserInfo a = MakeUser("10.0.0.5", "alice");
    UserInfo laterA = a;
    laterA.RefreshTime += 30;
    const UserInfo b = MakeUser("10.0.0.6", "bob");
    Queue(UserInfoChanging::kAdded, a);
    Queue(UserInfoChanging::kAdded, b);
    Queue(UserInfoChanging::kUpdated, laterA);
    gUserInfoChangingList.event.signal();
    {
        IncrementalSync sync;
        // Waits on the third agent, the last in the list, and the scope's end then stops the
        // thread before the checks below.
        ASSERT_TRUE(WaitUntil([&] { return disabled.batchCount() == 1; }));
    }

    std::string expected = "[";
    expected += RpcTest::Text(MakeChangeRecord(2, laterA)) + "," + RpcTest::Text(MakeChangeRecord(0, b)) + "]";
    EXPECT_EQ(enabled.texts(), std::vector<std::string>{expected});
    EXPECT_EQ(disabled.texts(), std::vector<std::string>{expected});
    EXPECT_EQ(agentAt(0).HealthStatus, 2u);
    EXPECT_EQ(agentAt(0).Hint.str(), "Disconnected");
    EXPECT_EQ(agentAt(2).HealthStatus, 1u);
    EXPECT_EQ(agentAt(2).Hint.str(), "Connected");
    EXPECT_TRUE(
        logged("Failed to call VeldrakeSync rpc method(127.0.0.1:" + std::to_string(unreachable) + ")"));
    // The batch was taken off the list.
    EXPECT_EQ(gUserInfoChangingList.size(), 0u);
}

// 250 queued adds become calls of 100, 100 and 50.
TEST_F(SyncSendTest, IncrementalSyncSplitsManyAddressesIntoCallsOfAHundred) {
    FakePeer peer(host);
    setAgents({Agent(peer.port())});
    for (int i = 0; i < 250; ++i) Queue(UserInfoChanging::kAdded, MakeUser(UserIp(i).c_str(), "alice"));
    gUserInfoChangingList.event.signal();
    {
        IncrementalSync sync;
        ASSERT_TRUE(WaitUntil([&] { return peer.batchCount() == 3; }));
    }
    EXPECT_EQ(peer.sizes(), (std::vector<std::size_t>{100, 100, 50}));
}

}  // namespace
