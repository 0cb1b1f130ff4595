#include "Veldrake/Sync/VeldrakeSync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>
#include <ctime>
#include <new>
#include <utility>

#include "SSOCore/AgentLog.h"
#include "Utilities/Log.h"
#include "Utilities/Network.h"
#include "Utilities/System.h"
#include "Veldrake/Activity/UserActivityJobs.h"
#include "Veldrake/Management/VeldrakeRpcServer.h"
#include "Veldrake/Sources/ConfigChangedJobs.h"
#include "Veldrake/Table/UserInfoChangingList.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakePlugin.h"

using Utilities::DualString;
using Utilities::JsonTypeMismatch;
using Utilities::JsonValue;

namespace {

// Integer: its low 32 bits; boolean: 0 or 1; anything else throws.
std::uint32_t ReadNumber(const JsonValue& value) {
    return static_cast<std::uint32_t>(value.asInt());
}

DualString ReadText(const JsonValue& value) {
    return DualString(value.asCString());
}

bool SameAddress(const DualString& a, const DualString& b) {
    DualString left;
    DualString right;
    Utilities::StripIPv4MappedPrefix(a, left);
    Utilities::StripIPv4MappedPrefix(b, right);
    std::uint8_t leftBytes[16] = {};
    std::uint8_t rightBytes[16] = {};
    std::uint16_t leftLength = sizeof(leftBytes);
    std::uint16_t rightLength = sizeof(rightBytes);
    if (Utilities::Network::IpToBytes(left, leftBytes, leftLength) &&
        Utilities::Network::IpToBytes(right, rightBytes, rightLength)) {
        return leftLength == rightLength && std::memcmp(leftBytes, rightBytes, leftLength) == 0;
    }
    // A configured name that is no address can only match its own text.
    return left.compareNoCase(right) == 0;
}

void QueueActivity(UserActivityNotificationJob* job) {
    PluginHostInterface* host = GetAgentHost();
    SubmitJob(host, &PluginHostInterface::addJob, job);
}

UserLoginActivity ReceivedLogin(const UserInfo& received, std::uint32_t sessionId) {
    UserLoginActivity login;
    login.Activity = "[Agent Sync] User login";
    login.RecordNumber = 0;
    login.Ip = received.Ip;
    login.UserName = received.UserName;
    login.SessionId = sessionId;
    login.LoginTime = received.LoginTime;
    login.IdentifyMechanism = received.IdentifyMechanism;
    login.SourceIp = received.SourceIp;
    return login;
}

UserLogoutActivity StoredLogout(const char* activity, const UserInfo& stored, std::uint64_t logoutTime) {
    UserLogoutActivity logout;
    logout.Activity = activity;
    logout.RecordNumber = 0;
    logout.Ip = stored.Ip;
    logout.UserName = stored.UserName;
    logout.SessionId = stored.SessionId;
    logout.LogoutTime = logoutTime;
    return logout;
}

void ApplyRemoval(const JsonValue& ipValue) {
    const DualString ip = ReadText(ipValue);
    UserInfo removed;
    if (!UserLookupTable::getInstance().extractUser(ip, removed, false)) return;
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    Plugin* plugin = gPlugin.load();
    PluginHostInterface* host = GetAgentHost();
    if (host == nullptr) return;
    QueueActivity(new (std::nothrow) UserActivityNotificationJob(
        plugin, host->nextJobId(), StoredLogout("[Agent Sync] User logout", removed, now)));
}

// Added and updated records are handled alike: the receiver decides from
// what it holds for the address.
void ApplyLogin(JsonValue& record) {
    UserInfo received;
    received.Ip = ReadText(record[1]);
    received.UserName = ReadText(record[2]);
    ReadNumber(record[3]);  // the sender's session id: checked, never used
    received.IdentifyMechanism = ReadNumber(record[4]);
    received.LoginTime = ReadNumber(record[5]);
    received.RefreshTime = ReadNumber(record[6]);
    received.SourceIp = ReadText(record[7]);

    UserLookupTable& table = UserLookupTable::getInstance();
    UserInfo stored;
    const bool present = table.getUser(received.Ip, stored);
    Plugin* plugin = gPlugin.load();
    PluginHostInterface* host = GetAgentHost();

    if (present && !stored.UserName.empty() && stored.UserName.compareNoCase(received.UserName) == 0) {
        if (received.RefreshTime < stored.RefreshTime) return;
        UserInfo refreshed = stored;
        refreshed.Ip = received.Ip;
        refreshed.UserName = received.UserName;
        refreshed.IdentifyMechanism = received.IdentifyMechanism;
        refreshed.LoginTime = received.LoginTime;
        refreshed.RefreshTime = received.RefreshTime;
        refreshed.SourceIp = received.SourceIp;
        table.updateUser(stored, refreshed);
        return;
    }
    const bool replacesOther = present && !stored.UserName.empty();
    if (replacesOther && received.LoginTime < stored.LoginTime) return;

    // Our own session number: the sender's means nothing here.
    received.SessionId = Utilities::NextActivityId();
    const UserLoginActivity login = ReceivedLogin(received, received.SessionId);
    if (host != nullptr) {
        if (replacesOther) {
            QueueActivity(new (std::nothrow) UserActivityNotificationJob(
                plugin, host->nextJobId(), UserActivityNotificationJob::kLogoutDueToLogin, login,
                StoredLogout("[Agent Sync] User logout due to user login", stored, received.LoginTime)));
        } else {
            QueueActivity(new (std::nothrow) UserActivityNotificationJob(plugin, host->nextJobId(), login));
        }
    }
    table.addOrUpdateUser(received.Ip, received, false);
}

}  // namespace

bool IsRemoteAgentAddress(const DualString& peerIp) {
    if (peerIp.empty()) return false;
    Utilities::SyncLock lock(gVeldrakeConfig);
    for (const RemoteAgentInfo& agent : gVeldrakeConfig.RemoteAgents) {
        if (SameAddress(agent.Ip, peerIp)) return true;
    }
    return false;
}

JsonValue MakeChangeRecord(std::uint32_t type, const UserInfo& info) {
    JsonValue record;
    record.makeArray();
    record[std::size_t{0}] = type;
    record[1] = info.Ip.str();
    if (type == 1) return record;
    record[2] = info.UserName.str();
    record[3] = info.SessionId;
    record[4] = info.IdentifyMechanism;
    record[5] = static_cast<long long>(info.LoginTime);
    record[6] = static_cast<long long>(info.RefreshTime);
    record[7] = info.SourceIp.str();
    return record;
}

VeldrakeSyncMethod::VeldrakeSyncMethod() : RpcMethod("VeldrakeSync") {}

bool VeldrakeSyncMethod::executeImpl(JsonValue& input, JsonValue& output) {
    if (!IsRemoteAgentAddress(getContext().peerIp)) {
        setMessage("Remote agent is not configured");
        return false;
    }
    if (input.kind() != JsonValue::kNull && input.kind() != JsonValue::kArray) throw JsonTypeMismatch();
    const std::size_t count = input.kind() == JsonValue::kNull ? 0 : input.size();
    for (std::size_t i = 0; i < count; ++i) {
        JsonValue& record = input[i];
        if (record.kind() != JsonValue::kArray) throw JsonTypeMismatch();
        const std::uint32_t type = ReadNumber(record[std::size_t{0}]);
        if (type == 1) {
            ApplyRemoval(record[1]);
        } else if (type == 0 || type == 2) {
            ApplyLogin(record);
        } else {
            QLOG_ERROR(gAgentLog.load(), "Unknown changing type(%u)", type);
        }
    }
    output = static_cast<unsigned int>(count);
    return true;
}

VeldrakeSyncPingMethod::VeldrakeSyncPingMethod() : RpcMethod("VeldrakeSyncPing") {}

bool VeldrakeSyncPingMethod::executeImpl(JsonValue&, JsonValue& output) {
    VeldrakePlugin* plugin = gPlugin.load();
    output = static_cast<unsigned int>(plugin != nullptr ? plugin->startTime.load() : 0u);
    return true;
}

// ---------------------------------------------------------------------------
// Full and incremental sync

namespace {

constexpr std::size_t kBatchSize = 100;

// The chain generation per "ip:port" key; guarded by the registry's mutex.
std::map<std::string, std::uint64_t> gFullSyncGenerations;
std::uint64_t gLastGeneration = 0;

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

enum class SendResult { kSent, kCallFailed, kAckMismatch };

// One VeldrakeSync call. A malformed acknowledgement throws.
SendResult SendBatch(const RemoteAgentInfo& agent, const JsonValue& batch, std::size_t count) {
    JsonValue output;
    if (!gVeldrakeSyncRpcClient.call(agent.Ip, agent.Port, "VeldrakeSync", batch, output)) {
        QLOG_ERROR(gAgentLog.load(), "Failed to call VeldrakeSync rpc method(%s:%u)", agent.Ip.c_str(),
                   static_cast<unsigned>(agent.Port));
        MarkUnreachable(agent);
        return SendResult::kCallFailed;
    }
    if (ReadNumber(output) != count) {
        QLOG_ERROR(
            gAgentLog.load(),
            "The VeldrakeSync ack size is not equal with input size, some user info records may have lost");
        return SendResult::kAckMismatch;
    }
    return SendResult::kSent;
}

bool SameRecord(const UserInfo& a, const UserInfo& b) {
    return a.Ip == b.Ip && a.UserName == b.UserName && a.SourceIp == b.SourceIp &&
           a.SessionId == b.SessionId && a.IdentifyMechanism == b.IdentifyMechanism &&
           a.LoginTime == b.LoginTime && a.RefreshTime == b.RefreshTime;
}

void LogAgentGone(const DualString& ip) {
    QLOG_UNPLACED(gAgentLog.load(), Utilities::kLogInfo,
                  "Could not find the remote agent(%s) info, the remote agent may have been removed",
                  ip.c_str());
}

// What is still to be sent to one remote agent. Batches are shared by every
// agent they are queued for.
using ChangeBatch = std::vector<UserInfoChanging>;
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

bool Stopping() {
    return gUserInfoChangingList.stopFlag.load();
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

}  // namespace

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

void VeldrakeSyncRpcClient::releaseCalls() {
    // First, so a call whose connection opens after the ends below waits no longer.
    setTimeouts(1, 1);
    std::vector<std::shared_ptr<RpcConnection>> open;
    {
        Utilities::SyncLock lock(this);
        open = connections;
    }
    for (const std::shared_ptr<RpcConnection>& connection : open) connection->end();
}

VeldrakeFullSyncJob::VeldrakeFullSyncJob(Plugin* plugin, std::uint32_t id, const DualString& remoteAgentIp,
                                         std::uint16_t port, std::uint64_t generation)
    : PluginBlockingJob(plugin, id, "VeldrakeFullSyncJob", 1, 0),
      remoteAgentIp(remoteAgentIp),
      port(port),
      generation(generation) {}

VeldrakeFullSyncJob::~VeldrakeFullSyncJob() {
    if (generation == kRetry && !ran_) EndRetry(AgentKey(remoteAgentIp, port));
}

DualString VeldrakeFullSyncJob::description() {
    char text[64];
    std::snprintf(text, sizeof text, "remoteAgentIp(%s)", remoteAgentIp.c_str());
    return text;
}

bool VeldrakeFullSyncJob::doWork() {
    ran_ = true;
    // Unless this run leaves the agent up to date (a failed call, a bad
    // answer), it takes no batch until a later run's full sync reaches it.
    struct MarkUnlessUpToDate {
        const std::string key;
        const bool retry;
        bool upToDate = false;
        ~MarkUnlessUpToDate() { EndFullSync(key, upToDate, retry); }
    } outcome{AgentKey(remoteAgentIp, port), generation == kRetry};
    RemoteAgentInfo agent;
    if (!FindAgent(remoteAgentIp, port, agent)) {
        LogAgentGone(remoteAgentIp);
        outcome.upToDate = true;
        return true;
    }
    JsonValue pingInput;
    JsonValue pingOutput;
    if (!gVeldrakeSyncRpcClient.call(agent.Ip, agent.Port, "VeldrakeSyncPing", pingInput, pingOutput)) {
        QLOG_ERROR(gAgentLog.load(), "Failed to call VeldrakeSyncPing rpc method(%s:%u)", agent.Ip.c_str(),
                   static_cast<unsigned>(agent.Port));
        MarkUnreachable(agent);
        return false;
    }
    SetHealth(agent, 1, "Connected");
    FindAgent(remoteAgentIp, port, agent);
    const std::uint32_t peerStartTime = ReadNumber(pingOutput);
    // Taken before the snapshot: changes made after it reach the agent as batches.
    const bool missedChanges = TakeFullSyncMark(outcome.key);
    if (peerStartTime == agent.PeerStartTime && !missedChanges) {
        outcome.upToDate = true;
        return true;
    }

    std::deque<UserInfo> snapshot;
    UserLookupTable::getInstance().getAllUsers(snapshot);

    JsonValue batch;
    std::size_t count = 0;
    auto flush = [&]() {
        if (count == 0) return true;
        const SendResult sent = SendBatch(agent, batch, count);
        batch = JsonValue();
        count = 0;
        return sent == SendResult::kSent;
    };
    auto add = [&](JsonValue record) {
        batch[count++] = std::move(record);
        return count < kBatchSize || flush();
    };
    for (const UserInfo& user : snapshot) {
        if (!add(MakeChangeRecord(UserInfoChanging::kAdded, user))) return false;
    }
    if (!flush()) return false;

    // What changed while the first pass ran.
    UserLookupTable& table = UserLookupTable::getInstance();
    for (const UserInfo& user : snapshot) {
        UserInfo live;
        bool present = false;
        {
            Utilities::SyncLock lock(table);
            present = table.getUserImpl(user.Ip, live);
        }
        if (present && SameRecord(live, user)) continue;
        const bool sent = present ? add(MakeChangeRecord(UserInfoChanging::kUpdated, live))
                                  : add(MakeChangeRecord(UserInfoChanging::kRemoved, user));
        if (!sent) return false;
    }
    if (!flush()) return false;

    RemoteAgentInfo current;
    if (FindAgent(remoteAgentIp, port, current)) {
        RemoteAgentInfo changed = current;
        changed.PeerStartTime = peerStartTime;
        gVeldrakeConfig.updateRemoteAgent(current, changed);
    }
    outcome.upToDate = true;
    return true;
}

bool VeldrakeFullSyncJob::runImplAfter(bool) {
    RemoteAgentInfo agent;
    if (!FindAgent(remoteAgentIp, port, agent)) {
        LogAgentGone(remoteAgentIp);
        return true;
    }
    if (agent.Disabled) {
        SetHealth(agent, 2, "Disabled");
        return true;
    }
    {
        // A later reconciliation started a newer chain for this agent.
        Utilities::SyncLock lock(gRemoteAgentConfigRegistry.mutex);
        auto found = gFullSyncGenerations.find(AgentKey(remoteAgentIp, port));
        if (found == gFullSyncGenerations.end() || found->second != generation) return true;
    }
    PluginHostInterface* host = HostOf(plugin);
    if (host == nullptr) return true;
    auto* next =
        new (std::nothrow) VeldrakeFullSyncJob(plugin, host->nextJobId(), remoteAgentIp, port, generation);
    if (next == nullptr) return true;
    auto* startup = new (std::nothrow) PluginJobStartupJob(plugin, host->nextJobId(), kInterval, next);
    if (startup == nullptr) {
        next->release();
        return true;
    }
    // A refused start-up job frees the job it holds.
    SubmitJob(host, &PluginHostInterface::addDelayJob, startup);
    return true;
}

void ReconcileRemoteAgents(Plugin* plugin) {
    Utilities::SyncLock lock(gRemoteAgentConfigRegistry.mutex);
    std::set<std::string> seen;
    std::uint32_t total = 0;
    {
        Utilities::SyncLock configLock(gVeldrakeConfig);
        total = static_cast<std::uint32_t>(gVeldrakeConfig.RemoteAgents.size());
    }
    PluginHostInterface* host = HostOf(plugin);
    for (std::uint32_t i = 0; i < total; ++i) {
        RemoteAgentInfo agent;
        if (!gVeldrakeConfig.getRemoteAgentAt(i, agent)) continue;
        const std::string key = AgentKey(agent.Ip, agent.Port);
        if (agent.Disabled) continue;
        seen.insert(key);
        if (gRemoteAgentConfigRegistry.addresses.count(key) != 0) continue;
        const std::uint64_t generation = ++gLastGeneration;
        gFullSyncGenerations[key] = generation;
        if (host != nullptr) {
            SubmitJob(host, &PluginHostInterface::addBlockingJob,
                      new (std::nothrow)
                          VeldrakeFullSyncJob(plugin, host->nextJobId(), agent.Ip, agent.Port, generation));
        }
    }
    gRemoteAgentConfigRegistry.addresses = std::move(seen);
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

bool RunIncrementalSync(Plugin* plugin) {
    UserInfoChangingList& list = gUserInfoChangingList;
    for (;;) {
        if (list.size() == 0) list.event.wait();
        if (list.stopFlag) {
            // Senders waiting on a peer that never answers return now.
            gVeldrakeSyncRpcClient.releaseCalls();
            return true;
        }

        auto batch = std::make_shared<ChangeBatch>();
        std::unordered_map<std::string, std::size_t> positions;
        UserInfoChanging change;
        while (batch->size() < kBatchSize && list.pop(change)) {
            auto [at, added] = positions.emplace(change.info.Ip.str(), batch->size());
            if (added) {
                batch->push_back(change);
            } else {
                (*batch)[at->second] = change;  // the later change wins and keeps its place
            }
        }
        const bool overflowed = list.takeOverflow();
        if (batch->empty() && !overflowed) continue;

        std::uint32_t total = 0;
        {
            Utilities::SyncLock lock(gVeldrakeConfig);
            total = static_cast<std::uint32_t>(gVeldrakeConfig.RemoteAgents.size());
        }
        if (total == 0) {
            QLOG_UNPLACED(gAgentLog.load(), Utilities::kLogDebug,
                          "No remote agent found, clear changing list");
            list.clear();
            ResetSyncDelivery();
            continue;
        }
        if (overflowed) {
            QLOG_WARNING(gAgentLog.load(),
                         "More than %zu changes waited to be sent, the remote agents get a full sync instead",
                         UserInfoChangingList::kMaxChanges);
        }
        std::set<std::string> configured;
        for (std::uint32_t i = 0; i < total; ++i) {
            RemoteAgentInfo agent;
            if (!gVeldrakeConfig.getRemoteAgentAt(i, agent)) continue;
            const std::string key = AgentKey(agent.Ip, agent.Port);
            configured.insert(key);
            // A disabled agent gets nothing; once enabled, its full sync
            // brings what it missed.
            if (overflowed || agent.Disabled) {
                MarkForFullSync(key);
            } else if (!batch->empty()) {
                Deliver(plugin, agent, key, batch);
            }
        }
        std::lock_guard<std::mutex> lock(gDeliveryMutex);
        std::erase_if(gDeliveries, [&](const auto& entry) {
            return !entry.second.sending && !entry.second.retrying && configured.count(entry.first) == 0;
        });
    }
}
