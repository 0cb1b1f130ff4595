// Agent sync over loopback: a full sync of 100,000 users to one remote agent
// and the delivery rate of incremental changes. The sending side is the real
// one on the host's job dispatcher; the remote agent is a fake that counts
// the records and acknowledges them as a peer does, because sender and
// receiver in one process would share the one user table.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "../tests/Rpc/RpcTestSupport.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sync/SyncRpc.h"
#include "Veldrake/Sync/VeldrakeSync.h"
#include "Veldrake/Table/UserInfoChangingList.h"
#include "Veldrake/Table/UserLookupTable.h"

using Utilities::JsonValue;

namespace {

constexpr int kUsers = 100000;
using Clock = std::chrono::steady_clock;

// Stands in for the remote agent: each VeldrakeSync call adds the length of the array it received
// to records, counts one call and answers with that length, and VeldrakeSyncPing answers with
// startTime; the counters are atomic because the main thread reads them while the server's
// handlers update them.
class CountingPeer {
public:
    explicit CountingPeer(RpcTest::Host& host) {
        server->addMethod(
            new RpcTest::FunctionMethod("VeldrakeSyncPing", [this](auto&, JsonValue&, JsonValue& out) {
                out = startTime;
                return true;
            }));
        server->addMethod(
            new RpcTest::FunctionMethod("VeldrakeSync", [this](auto&, JsonValue& in, JsonValue& out) {
                records += in.size();
                ++calls;
                out = static_cast<unsigned>(in.size());
                return true;
            }));
        // Both methods are added before the server starts, and port() is read only after that.
        host.startServer(server);
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(server->port); }

    unsigned startTime = 1700000123;
    std::atomic<std::size_t> records{0};
    std::atomic<std::size_t> calls{0};
    std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
};

std::string UserIp(int i) {
    return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

UserInfo MakeUser(const std::string& ip) {
    UserInfo info;
    info.Ip = ip.c_str();
    info.UserName = ("user" + ip).c_str();
    info.SessionId = 12;
    info.IdentifyMechanism = 4;
    info.LoginTime = 1700000000;
    info.RefreshTime = 1700000100;
    info.SourceIp = "10.1.1.1";
    return info;
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void FullSync(RpcTest::Host& host, CountingPeer& peer) {
    UserLookupTable& table = UserLookupTable::getInstance();
    for (int i = 0; i < kUsers; ++i) {
        const std::string ip = UserIp(i);
        table.addOrUpdateUser(ip.c_str(), MakeUser(ip), false);
    }
    // The job is handed back with release() rather than deleted, and runs on this thread through
    // doWork().
    auto* job = new VeldrakeFullSyncJob(&host.plugin, 1, "127.0.0.1", peer.port(), 1);
    const auto start = Clock::now();
    const bool ok = job->doWork();
    const double seconds = Seconds(start);
    job->release();
    std::printf("full sync: %d users, %s, %zu records in %zu calls, %.3f s (%.0f users/s)\n", kUsers,
                ok ? "complete" : "FAILED", peer.records.load(), peer.calls.load(), seconds,
                peer.records.load() / seconds);

    // Takes every user back out, so the shared singleton table is empty again before the
    // incremental run.
    std::deque<UserInfo> users;
    table.getAllUsers(users);
    UserInfo out;
    for (const UserInfo& user : users) table.extractUser(user.Ip, out, false);
}

// The counters are zeroed and the queue refilled with kUsers additions before the clock starts, so
// the time covers delivery alone.
void Incremental(RpcTest::Host& host, CountingPeer& peer) {
    peer.records = 0;
    peer.calls = 0;
    gUserInfoChangingList.clear();
    for (int i = 0; i < kUsers; ++i)
        gUserInfoChangingList.push({UserInfoChanging::kAdded, MakeUser(UserIp(i))});
    const auto start = Clock::now();
    gUserInfoChangingList.event.signal();
    std::thread sync([&host] { RunIncrementalSync(&host.plugin); });
    // Stops as soon as the peer has counted every record, or gives up after the 60000 WaitUntil is
    // given and reports TIMED OUT.
    const bool done = RpcTest::WaitUntil([&] { return peer.records.load() >= kUsers; }, 60000);
    const double seconds = Seconds(start);
    // Setting stopFlag and signalling again lets the sync loop end so the thread can be joined;
    // the flag is cleared afterwards so that a later run is not stopped at once.
    gUserInfoChangingList.stopFlag = true;
    gUserInfoChangingList.event.signal();
    sync.join();
    gUserInfoChangingList.stopFlag = false;
    std::printf("incremental: %d queued changes, %s, %zu records in %zu calls, %.3f s (%.0f changes/s)\n",
                kUsers, done ? "delivered" : "TIMED OUT", peer.records.load(), peer.calls.load(), seconds,
                peer.records.load() / seconds);
}

}  // namespace

int main() {
    RpcTest::Host host;
    // The client gets the host's plugin before any sync runs and loses it again before the host is
    // destroyed.
    gVeldrakeSyncRpcClient.setPlugin(&host.plugin);
    CountingPeer peer(host);
    {
        RemoteAgentInfo agent;
        agent.Index = 1;
        agent.Ip = "127.0.0.1";
        agent.Port = peer.port();
        // The single remote agent, pointing at the fake peer's port, is written under the config's
        // lock.
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.RemoteAgents = {agent};
    }
    FullSync(host, peer);
    Incremental(host, peer);
    gVeldrakeSyncRpcClient.setPlugin(nullptr);
    return 0;
}
