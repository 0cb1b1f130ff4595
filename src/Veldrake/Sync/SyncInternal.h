#pragma once

// What the sync's files share: the receiving methods, full sync, per-agent
// delivery and the incremental loop.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Table/UserInfoChangingList.h"

class Plugin;

namespace SyncInternal {

// Changes per VeldrakeSync call.
constexpr std::size_t kBatchSize = 100;

// Changes sent as one batch; shared by every agent it is queued for.
using ChangeBatch = std::vector<UserInfoChanging>;

// Integer: its low 32 bits; boolean: 0 or 1; anything else throws.
std::uint32_t ReadNumber(const Utilities::JsonValue& value);

// A remote agent's key: "ip:port".
std::string AgentKey(const Utilities::DualString& ip, std::uint32_t port);
// A copy of the configured agent at ip and port; false when there is none.
bool FindAgent(const Utilities::DualString& ip, std::uint16_t port, RemoteAgentInfo& out);
void SetHealth(const RemoteAgentInfo& agent, std::uint32_t status, const char* hint);
void MarkUnreachable(const RemoteAgentInfo& agent);

// The agent missed changes: its queue is dropped, it takes no batch until a
// full sync reaches it, and its back-off grows.
void MarkForFullSync(const std::string& key);
// True when the agent was marked; from now on it takes batches again, so the
// changes made after the full sync's snapshot reach it.
bool TakeFullSyncMark(const std::string& key);
// How a full sync that ends leaves the agent (see SyncDelivery.cpp).
void EndFullSync(const std::string& key, bool upToDate, bool retry);
// An early full sync that did not run gives its place back.
void EndRetry(const std::string& key);
// Queues the batch for the agent and starts its sender when none runs.
void Deliver(Plugin* plugin, const RemoteAgentInfo& agent, const std::string& key,
             const std::shared_ptr<const ChangeBatch>& batch);
// Drops the state of agents no longer configured, unless a sender or an
// early full sync of theirs still runs.
void ForgetAgentsNotIn(const std::set<std::string>& configured);

}  // namespace SyncInternal
