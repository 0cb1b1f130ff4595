#include "Veldrake/Sync/VeldrakeSync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "Plugin/PluginJob.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/Log.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sync/SyncInternal.h"
#include "Veldrake/Sync/SyncRpc.h"

// Per-agent delivery: what waits for each remote agent, its back-off, and the
// sender that empties its queue.

using Utilities::DualString;
using Utilities::JsonValue;
using namespace SyncInternal;

namespace {

// What is still to be sent to one remote agent. Batches are shared by every
// agent they are queued for.
struct AgentDelivery {
    std::deque<std::shared_ptr<const ChangeBatch>> pending;
    std::size_t pendingChanges = 0;
    bool sending = false;        // a send job owns the queue
    bool needsFullSync = false;  // it missed changes: no batch until its full sync
    // The back-off of the early full sync that a change starts.
    std::uint32_t misses = 0;  // marks since its last full sync went through
    std::int64_t retryAt = 0;
    bool retrying = false;  // an early full sync is queued or running
};

constexpr std::int64_t kFirstRetryMs = 2000;
constexpr std::int64_t kMaxRetryMs = std::int64_t{VeldrakeFullSyncJob::kInterval} * 1000;

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<SyncClock> gSyncClock{nullptr};

std::int64_t SyncNow() {
    const SyncClock clock = gSyncClock.load();
    return clock != nullptr ? clock() : SteadyMs();
}

// 2 s after the first miss, doubling, at most the chain's interval: the
// chain tries that often anyway.
std::int64_t RetryDelay(std::uint32_t misses) {
    std::int64_t delay = kFirstRetryMs;
    for (std::uint32_t i = 1; i < misses && delay < kMaxRetryMs; ++i) delay *= 2;
    return std::min(delay, kMaxRetryMs);
}

// More changes than this waiting for one agent: it lags, and a full sync
// serves it better than the queue.
constexpr std::size_t kMaxPendingChanges = 100000;

std::mutex gDeliveryMutex;
std::map<std::string, AgentDelivery> gDeliveries;  // by "ip:port"

void MarkForFullSync(AgentDelivery& delivery) {
    delivery.pending.clear();
    delivery.pendingChanges = 0;
    delivery.needsFullSync = true;
    if (delivery.misses < 32) ++delivery.misses;
    delivery.retryAt = SyncNow() + RetryDelay(delivery.misses);
}

bool Stopping() {
    return gUserInfoChangingList.stopFlag.load();
}

}  // namespace

namespace SyncInternal {

std::string AgentKey(const DualString& ip, std::uint32_t port) {
    char key[256];
    std::snprintf(key, sizeof key, "%s:%u", ip.c_str(), port);
    return key;
}

bool FindAgent(const DualString& ip, std::uint16_t port, RemoteAgentInfo& out) {
    Utilities::SyncLock lock(gVeldrakeConfig);
    for (const RemoteAgentInfo& agent : gVeldrakeConfig.RemoteAgents) {
        if (agent.Ip == ip && agent.Port == port) {
            out = agent;
            return true;
        }
    }
    return false;
}

void SetHealth(const RemoteAgentInfo& agent, std::uint32_t status, const char* hint) {
    RemoteAgentInfo changed = agent;
    changed.HealthStatus = status;
    changed.Hint = hint;
    gVeldrakeConfig.updateRemoteAgent(agent, changed);
}

void MarkUnreachable(const RemoteAgentInfo& agent) {
    SetHealth(agent, 2, agent.Disabled ? "Disabled" : "Disconnected");
}

void MarkForFullSync(const std::string& key) {
    std::lock_guard<std::mutex> lock(gDeliveryMutex);
    MarkForFullSync(gDeliveries[key]);
}

// True when the agent was marked; from now on it takes batches again, so the
// changes made after the full sync's snapshot reach it.
bool TakeFullSyncMark(const std::string& key) {
    std::lock_guard<std::mutex> lock(gDeliveryMutex);
    const auto found = gDeliveries.find(key);
    return found != gDeliveries.end() && std::exchange(found->second.needsFullSync, false);
}

// How a full sync that ends leaves the agent: up to date, its back-off
// starts again; otherwise marked, the back-off grows. A retry's place is
// given back in the same step, so the next change sees both at once.
void EndFullSync(const std::string& key, bool upToDate, bool retry) {
    std::lock_guard<std::mutex> lock(gDeliveryMutex);
    if (!upToDate) {
        AgentDelivery& delivery = gDeliveries[key];
        if (retry) delivery.retrying = false;
        MarkForFullSync(delivery);
        return;
    }
    const auto found = gDeliveries.find(key);
    if (found == gDeliveries.end()) return;
    AgentDelivery& delivery = found->second;
    if (retry) delivery.retrying = false;
    if (!delivery.needsFullSync) {
        delivery.misses = 0;
        delivery.retryAt = 0;
    }
}

void EndRetry(const std::string& key) {
    std::lock_guard<std::mutex> lock(gDeliveryMutex);
    const auto found = gDeliveries.find(key);
    if (found != gDeliveries.end()) found->second.retrying = false;
}

// Queues the batch for the agent and starts its sender when none runs. An
// agent that missed changes gets no batch; once its back-off has passed, the
// change starts a full sync of its own, which brings this change too.
void Deliver(Plugin* plugin, const RemoteAgentInfo& agent, const std::string& key,
             const std::shared_ptr<const ChangeBatch>& batch) {
    bool start = false;
    bool retry = false;
    bool lags = false;
    {
        std::lock_guard<std::mutex> lock(gDeliveryMutex);
        AgentDelivery& delivery = gDeliveries[key];
        if (delivery.needsFullSync) {
            if (delivery.retrying || SyncNow() < delivery.retryAt) return;
            delivery.retrying = retry = true;
        } else if (delivery.pendingChanges + batch->size() > kMaxPendingChanges) {
            MarkForFullSync(delivery);
            lags = true;
        } else {
            delivery.pending.push_back(batch);
            delivery.pendingChanges += batch->size();
            start = !std::exchange(delivery.sending, true);
        }
    }
    if (lags) {
        QLOG_WARNING(gAgentLog.load(),
                     "More than %zu changes wait for the remote agent(%s:%u), it gets a full sync instead",
                     kMaxPendingChanges, agent.Ip.c_str(), static_cast<unsigned>(agent.Port));
    }
    // On a thread of its own: nothing else waits for it.
    if (retry && !SubmitNewJob<VeldrakeFullSyncJob>(plugin, &PluginHostInterface::addBlockingJob, agent.Ip,
                                                    agent.Port, VeldrakeFullSyncJob::kRetry)) {
        EndRetry(key);
    }
    // A sender that cannot start leaves the agent to its full sync.
    if (start && !SubmitNewJob<VeldrakeSyncSendJob>(plugin, &PluginHostInterface::addBlockingJob, agent.Ip,
                                                    agent.Port)) {
        std::lock_guard<std::mutex> lock(gDeliveryMutex);
        AgentDelivery& delivery = gDeliveries[key];
        delivery.sending = false;
        MarkForFullSync(delivery);
    }
}

// Drops the state of agents no longer configured, unless a sender or an
// early full sync of theirs still runs.
void ForgetAgentsNotIn(const std::set<std::string>& configured) {
    std::lock_guard<std::mutex> lock(gDeliveryMutex);
    std::erase_if(gDeliveries, [&](const auto& entry) {
        return !entry.second.sending && !entry.second.retrying && configured.count(entry.first) == 0;
    });
}

}  // namespace SyncInternal

void ResetSyncDelivery() {
    std::lock_guard<std::mutex> lock(gDeliveryMutex);
    std::erase_if(gDeliveries, [](const auto& entry) { return !entry.second.sending && !entry.second.retrying; });
    for (auto& [key, delivery] : gDeliveries) {
        delivery.pending.clear();
        delivery.pendingChanges = 0;
        delivery.needsFullSync = false;
        delivery.misses = 0;
        delivery.retryAt = 0;
    }
}

void SetSyncClock(SyncClock clock) {
    gSyncClock.store(clock);
}

std::int64_t SyncRetryAt(const DualString& ip, std::uint16_t port) {
    std::lock_guard<std::mutex> lock(gDeliveryMutex);
    const auto found = gDeliveries.find(AgentKey(ip, port));
    return found != gDeliveries.end() && found->second.needsFullSync ? found->second.retryAt : 0;
}

std::size_t RunningSyncSenders() {
    std::lock_guard<std::mutex> lock(gDeliveryMutex);
    return static_cast<std::size_t>(
        std::count_if(gDeliveries.begin(), gDeliveries.end(), [](const auto& entry) { return entry.second.sending; }));
}

VeldrakeSyncSendJob::VeldrakeSyncSendJob(Plugin* plugin, std::uint32_t id, const DualString& remoteAgentIp,
                                         std::uint16_t port)
    : PluginBlockingJob(plugin, id, "VeldrakeSyncSendJob", 1, 0), remoteAgentIp(remoteAgentIp), port(port) {}

// Deleted unrun (a stop) or left by an exception: the queue has no sender
// any more, and the agent catches up by a full sync.
VeldrakeSyncSendJob::~VeldrakeSyncSendJob() {
    if (ended_) return;
    std::lock_guard<std::mutex> lock(gDeliveryMutex);
    AgentDelivery& delivery = gDeliveries[AgentKey(remoteAgentIp, port)];
    delivery.sending = false;
    MarkForFullSync(delivery);
}

DualString VeldrakeSyncSendJob::description() {
    char text[300];
    std::snprintf(text, sizeof text, "remoteAgent(%s:%u)", remoteAgentIp.c_str(),
                  static_cast<unsigned>(port));
    return text;
}

bool VeldrakeSyncSendJob::doWork() {
    const std::string key = AgentKey(remoteAgentIp, port);
    // Gives up the queue; with `behind`, drops it and marks the agent.
    auto end = [&](bool behind) {
        std::lock_guard<std::mutex> lock(gDeliveryMutex);
        AgentDelivery& delivery = gDeliveries[key];
        delivery.sending = false;
        if (behind) MarkForFullSync(delivery);
        ended_ = true;
        return !behind;
    };
    for (;;) {
        std::shared_ptr<const ChangeBatch> batch;
        {
            std::lock_guard<std::mutex> lock(gDeliveryMutex);
            AgentDelivery& delivery = gDeliveries[key];
            if (delivery.pending.empty() || Stopping()) {
                delivery.sending = false;
                ended_ = true;
                return true;
            }
            batch = delivery.pending.front();
            delivery.pending.pop_front();
            delivery.pendingChanges -= batch->size();
        }
        RemoteAgentInfo agent;
        if (!FindAgent(remoteAgentIp, port, agent) || agent.Disabled) return end(true);

        JsonValue input;
        input.makeArray();
        for (std::size_t i = 0; i < batch->size(); ++i)
            input[i] = MakeChangeRecord((*batch)[i].type, (*batch)[i].info);
        JsonValue output;
        if (!gVeldrakeSyncRpcClient.call(agent.Ip, agent.Port, "VeldrakeSync", input, output)) {
            if (Stopping()) return end(false);  // released by the stop
            // Marked before the status shows it, so whoever sees the status sees the mark.
            end(true);
            QLOG_ERROR(gAgentLog.load(), "Failed to call VeldrakeSync rpc method(%s:%u)", agent.Ip.c_str(),
                       static_cast<unsigned>(agent.Port));
            MarkUnreachable(agent);
            return false;
        }
        SetHealth(agent, 1, "Connected");
        if (ReadNumber(output) != batch->size()) {
            QLOG_ERROR(gAgentLog.load(),
                       "The VeldrakeSync ack size is not equal with input size, some user info records may "
                       "have lost");
            return end(true);
        }
    }
}
