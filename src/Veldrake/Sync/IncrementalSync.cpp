/*
 * Runs the loop that turns the change list into batches for remote agents until the list's stop
 * flag is set. It waits while the list is empty, pops up to kBatchSize changes with at most one
 * per address, and hands the shared batch to each enabled configured agent's delivery. When the
 * list overflowed, or an agent is disabled, the agent is marked for a full sync instead. Delivery
 * state of agents no longer configured is dropped after each batch.
 */
#include "Veldrake/Sync/VeldrakeSync.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "SSOCore/AgentLog.h"
#include "Utilities/Log.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sync/SyncInternal.h"
#include "Veldrake/Sync/SyncRpc.h"
#include "Veldrake/Table/UserInfoChangingList.h"

// The incremental loop: the change list's items, in batches, to every
// configured remote agent's delivery.

using Utilities::DualString;
using Utilities::JsonValue;
using namespace SyncInternal;

bool RunIncrementalSync(Plugin* plugin) {
    UserInfoChangingList& list = gUserInfoChangingList;
    for (;;) {
        // The stop flag is checked on every pass, after any wait.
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
            // Example: changes for addresses x, y, x give a batch of two, with the third change in
            // the first one's place.
            auto [at, added] = positions.emplace(change.info.Ip.str(), batch->size());
            if (added) {
                batch->push_back(change);
            } else {
                (*batch)[at->second] = change;  // the later change wins and keeps its place
            }
        }
        const bool overflowed = list.takeOverflow();
        // Nothing popped and no overflow: back to the wait.
        if (batch->empty() && !overflowed) continue;

        std::uint32_t total = 0;
        {
            Utilities::SyncLock lock(gVeldrakeConfig);
            total = static_cast<std::uint32_t>(gVeldrakeConfig.RemoteAgents.size());
        }
        if (total == 0) {
            QLOG_UNPLACED(gAgentLog.load(), Utilities::kLogDebug,
                          "No remote agent found, clear changing list");
            // With no agent configured, the waiting changes and the state of each idle delivery
            // are dropped.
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
        ForgetAgentsNotIn(configured);
    }
}
