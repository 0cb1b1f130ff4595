#pragma once

// Agent synchronisation: the change records agents exchange, the two methods
// of the sync server, and the jobs that push this agent's table to the
// remote agents.

#include <cstddef>
#include <cstdint>

#include "Plugin/PluginJob.h"
#include "Rpc/RpcEndPoint.h"
#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"
#include "Veldrake/Table/UserInfo.h"

// Whether the peer address of a connection is the Ip of a configured remote
// agent, disabled ones included. The "::ffff:" prefix is ignored and
// addresses compare by value, so letter case and spelling of IPv6 do not
// matter.
bool IsRemoteAgentAddress(const Utilities::DualString& peerIp);

// The wire form of one change: [type, Ip, UserName, SessionId,
// IdentifyMechanism, LoginTime, RefreshTime, SourceIp], or [1, Ip] for a
// removal.
Utilities::JsonValue MakeChangeRecord(std::uint32_t type, const UserInfo& info);

// Applies change records sent by another agent to the local table without
// telling the table's watchers, so nothing travels on; what it stores is
// marked received. Output: the number of records. Refused for callers that
// are not configured remote agents.
class VeldrakeSyncMethod : public RpcMethod {
public:
    VeldrakeSyncMethod();
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Answers anyone with the agent's start time, so a peer can tell a restart.
class VeldrakeSyncPingMethod : public RpcMethod {
public:
    VeldrakeSyncPingMethod();
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};


// Sends this agent's own records (none it received) to one remote agent
// when its start time has changed since the last complete full sync, then
// re-arms itself every 30 s while the agent stays configured and enabled.
// The agent is found by Ip and Port, so agents sharing an address each get
// their own sync; a chain replaced by a later reconciliation of the same key
// ends.
class VeldrakeFullSyncJob : public PluginBlockingJob {
public:
    static constexpr std::uint32_t kInterval = 30;
    // The generation of a single run outside any chain: the early retry of
    // an agent that missed changes. No chain ever has it, so it never re-arms.
    static constexpr std::uint64_t kRetry = ~std::uint64_t{0};

    VeldrakeFullSyncJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& remoteAgentIp,
                        std::uint16_t port, std::uint64_t generation);
    // A retry deleted unrun lets the next change try again.
    ~VeldrakeFullSyncJob() override;
    bool doWork() override;
    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;

    Utilities::DualString remoteAgentIp;
    std::uint16_t port;
    std::uint64_t generation;  // of the chain, from the reconciliation

private:
    bool ran_ = false;
};

// Starts a full-sync chain for every enabled remote agent whose "ip:port"
// was not taken in hand by the previous run.
void ReconcileRemoteAgents(Plugin* plugin);

// Sends the batches queued for one remote agent ("ip:port"), in order, then
// ends; the incremental sync starts one whenever it queues a batch for an
// agent that has none running. A failed call drops what is queued and marks
// the agent for a full sync: it gets no batch until a full sync re-sends the
// table, so nothing it missed is lost. Besides its chain's next run, the
// first change after a short back-off starts that full sync (2 s, doubling
// while the agent fails, at most the chain's interval).
class VeldrakeSyncSendJob : public PluginBlockingJob {
public:
    VeldrakeSyncSendJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& remoteAgentIp,
                        std::uint16_t port);
    ~VeldrakeSyncSendJob() override;
    bool doWork() override;
    Utilities::DualString description() override;

    Utilities::DualString remoteAgentIp;
    std::uint16_t port;

private:
    bool ended_ = false;
};

// One run of the incremental sync: takes the change list's items in batches
// and queues each batch for every enabled remote agent that is not waiting
// for a full sync, each agent with its own sender, so a silent agent holds
// up no other. Returns true when the stop flag is seen; the calls still
// waiting for an answer are then released.
bool RunIncrementalSync(Plugin* plugin);

// Forgets which agents wait for a full sync and what is queued for them.
void ResetSyncDelivery();
// The clock of the retry back-off in milliseconds; null puts back the steady
// clock. Tests set their own.
using SyncClock = std::int64_t (*)();
void SetSyncClock(SyncClock clock);
// When an agent ("ip", port) waiting for a full sync may be tried again on a
// change, by that clock; 0 when it waits for none.
std::int64_t SyncRetryAt(const Utilities::DualString& ip, std::uint16_t port);
// How many remote agents' senders are running.
std::size_t RunningSyncSenders();
