/*
 * Sends one remote agent this agent's own user records in batches. Each VeldrakeFullSyncJob pings
 * the agent and skips the send when the peer reports the start time stored after its last full
 * sync and it was not marked as behind. Otherwise it sends every own record as added, then a
 * second pass of what changed meanwhile, and stores the peer's start time. runImplAfter requeues
 * the job after kInterval while its generation is the one ReconcileRemoteAgents last gave that
 * ip:port; a retry job instead gives back its retry slot through EndRetry or EndFullSync.
 */
#include "Veldrake/Sync/VeldrakeSync.h"

#include <cstdio>
#include <deque>
#include <map>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "Plugin/PluginJob.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/Log.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sync/SyncInternal.h"
#include "Veldrake/Sync/SyncJobs.h"
#include "Veldrake/Sync/SyncRpc.h"
#include "Veldrake/Table/StaticCsv.h"
#include "Veldrake/Table/UserLookupTable.h"

// Full sync: the whole table to one remote agent, in a chain per agent that
// the reconciliation with the configured agents starts.

using Utilities::DualString;
using Utilities::JsonValue;
using namespace SyncInternal;

namespace {

// The chain generation per "ip:port" key; guarded by the registry's mutex.
std::map<std::string, std::uint64_t> gFullSyncGenerations;
// Only grows, so each new chain gets a generation no older chain holds; read and written under the
// registry mutex.
std::uint64_t gLastGeneration = 0;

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
    // The peer answers with the number of records it took; any other count fails the batch, e.g.
    // 500 sent and 499 acknowledged.
    if (ReadNumber(output) != count) {
        QLOG_ERROR(
            gAgentLog.load(),
            "The VeldrakeSync ack size is not equal with input size, some user info records may have lost");
        return SendResult::kAckMismatch;
    }
    return SendResult::kSent;
}

// Compares every field the peer stores; a difference in any one of them, even only RefreshTime,
// makes the second pass send an update.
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

}  // namespace

VeldrakeFullSyncJob::VeldrakeFullSyncJob(Plugin* plugin, std::uint32_t id, const DualString& remoteAgentIp,
                                         std::uint16_t port, std::uint64_t generation)
    : PluginBlockingJob(plugin, id, "VeldrakeFullSyncJob", 1, 0),
      remoteAgentIp(remoteAgentIp),
      port(port),
      generation(generation) {}

VeldrakeFullSyncJob::~VeldrakeFullSyncJob() {
    // A retry job deleted before doWork ran still holds the agent's retry slot, and EndRetry frees
    // it; once doWork ran, the outcome guard's EndFullSync frees it instead.
    if (generation == kRetry && !ran_) EndRetry(AgentKey(remoteAgentIp, port));
}

DualString VeldrakeFullSyncJob::description() {
    char text[64];
    std::snprintf(text, sizeof text, "remoteAgentIp(%s)", remoteAgentIp.c_str());
    return text;
}

bool VeldrakeFullSyncJob::doWork() {
    // Set first, so the destructor leaves the retry slot to the outcome guard below, whatever path
    // doWork takes.
    ran_ = true;
    // Unless this run leaves the agent up to date (a failed call, a bad
    // answer), it takes no batch until a later run's full sync reaches it.
    struct MarkUnlessUpToDate {
        const std::string key;
        const bool retry;
        bool upToDate = false;
        // Runs on every return path, including an exception from reading a malformed
        // acknowledgement, so a run that did not finish always marks the agent and grows its
        // back-off.
        ~MarkUnlessUpToDate() { EndFullSync(key, upToDate, retry); }
    } outcome{AgentKey(remoteAgentIp, port), generation == kRetry};
    RemoteAgentInfo agent;
    if (!FindAgent(remoteAgentIp, port, agent)) {
        LogAgentGone(remoteAgentIp);
        // An agent removed from the configuration counts as up to date, so it is not marked and no
        // back-off grows for it.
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
    // Re-read after SetHealth changed the configured entry, so the comparison below uses the
    // current entry.
    FindAgent(remoteAgentIp, port, agent);
    const std::uint32_t peerStartTime = ReadNumber(pingOutput);
    // Taken before the snapshot: changes made after it reach the agent as batches.
    const bool missedChanges = TakeFullSyncMark(outcome.key);
    // The same start time and no missed change mean the peer still holds what an earlier full sync
    // sent it.
    if (peerStartTime == agent.PeerStartTime && !missedChanges) {
        outcome.upToDate = true;
        return true;
    }

    // Only this agent's own records: what peers sent it travels neither back
    // nor onward, and its static users are those of its file.
    ReadStaticCsvOnce();
    std::deque<UserInfo> snapshot;
    UserLookupTable::getInstance().getOwnUsers(snapshot);

    JsonValue batch;
    std::size_t count = 0;
    // An empty batch sends nothing and succeeds; otherwise batch and count are reset whatever the
    // result, and only kSent counts as success.
    auto flush = [&]() {
        if (count == 0) return true;
        const SendResult sent = SendBatch(agent, batch, count);
        batch = JsonValue();
        count = 0;
        return sent == SendResult::kSent;
    };
    auto add = [&](JsonValue record) {
        batch[count++] = std::move(record);
        // Sends only when the batch is full: with a kBatchSize of 3, the first two adds just
        // return true and the third flushes.
        return count < kBatchSize || flush();
    };
    for (const UserInfo& user : snapshot) {
        if (!add(MakeChangeRecord(UserInfoChanging::kAdded, user))) return false;
    }
    // Sends the last, partly filled batch of the first pass.
    if (!flush()) return false;

    // What changed while the first pass ran.
    UserLookupTable& table = UserLookupTable::getInstance();
    for (const UserInfo& user : snapshot) {
        UserInfo live;
        UserOrigin origin = UserOrigin::kOwn;
        bool present = false;
        {
            Utilities::SyncLock lock(table);
            // The table lock is held only for this lookup, not during the sends.
            present = table.getUserImpl(user.Ip, live, origin);
        }
        // A peer's record in its place is not passed on, as no single change of it is.
        if (present && (origin == UserOrigin::kReceived || SameRecord(live, user))) continue;
        // A record still present but different is sent as updated with its live content; one gone
        // from the table is sent as removed with the snapshot's content.
        const bool sent = present ? add(MakeChangeRecord(UserInfoChanging::kUpdated, live))
                                  : add(MakeChangeRecord(UserInfoChanging::kRemoved, user));
        if (!sent) return false;
    }
    if (!flush()) return false;

    RemoteAgentInfo current;
    // The agent may have been removed meanwhile, and then nothing is stored; the stored start time
    // lets the next run skip the send.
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
        // A key with no generation, or a different one, is no longer served by this chain, so the
        // chain ends here.
        if (found == gFullSyncGenerations.end() || found->second != generation) return true;
    }
    PluginHostInterface* host = HostOf(plugin);
    if (host == nullptr) return true;
    auto* next =
        new (std::nothrow) VeldrakeFullSyncJob(plugin, host->nextJobId(), remoteAgentIp, port, generation);
    if (next == nullptr) return true;
    auto* startup = new (std::nothrow) PluginJobStartupJob(plugin, host->nextJobId(), kInterval, next);
    if (startup == nullptr) {
        // The start-up job was not created, so next was never handed over and is released here.
        next->release();
        return true;
    }
    // A refused start-up job frees the job it holds.
    SubmitJob(host, &PluginHostInterface::addDelayJob, startup);
    return true;
}

void ReconcileRemoteAgents(Plugin* plugin) {
    // Held for the whole reconciliation, so generations and addresses change together as seen by
    // runImplAfter's check.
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
        // An entry can vanish between taking the total and reading it; a failed read is skipped.
        if (!gVeldrakeConfig.getRemoteAgentAt(i, agent)) continue;
        const std::string key = AgentKey(agent.Ip, agent.Port);
        // A disabled agent stays out of seen, so when it is enabled again it counts as new and
        // gets a fresh chain.
        if (agent.Disabled) continue;
        seen.insert(key);
        // Agents already known keep their running chain.
        if (gRemoteAgentConfigRegistry.addresses.count(key) != 0) continue;
        const std::uint64_t generation = ++gLastGeneration;
        // Overwriting the generation ends any older chain for this key at its next runImplAfter.
        gFullSyncGenerations[key] = generation;
        if (host != nullptr) {
            SubmitJob(host, &PluginHostInterface::addBlockingJob,
                      new (std::nothrow)
                          VeldrakeFullSyncJob(plugin, host->nextJobId(), agent.Ip, agent.Port, generation));
        }
    }
    // Agents removed or disabled drop out of the addresses; their generations stay, but their
    // chains stop at FindAgent or at the Disabled check.
    gRemoteAgentConfigRegistry.addresses = std::move(seen);
}
