/*
 * Receives changes from remote agents and writes the wire form of changes for the senders. A call
 * to the sync method is first checked against the configured remote agents by address value, then
 * each record is dispatched by its type: a removal extracts the user at the address and queues a
 * logout notification, while an added or updated record is merged into the lookup table by
 * comparing user name, refresh time and login time with what is stored. Stored records are marked
 * received, and notification jobs go to the agent host's queue.
 */
#include "Veldrake/Sync/VeldrakeSync.h"

#include <cstdint>
#include <cstring>

#include "Plugin/PluginJob.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/Log.h"
#include "Utilities/Network.h"
#include "Utilities/System.h"
#include "Veldrake/Activity/UserActivityJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sync/SyncInternal.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakeHost.h"

// The receiving side of the sync: the two methods a remote agent calls, and
// the wire form of a change that both senders write.

using Utilities::DualString;
using Utilities::JsonTypeMismatch;
using Utilities::JsonValue;
using namespace SyncInternal;

namespace SyncInternal {

// Integer: its low 32 bits; boolean: 0 or 1; anything else throws.
std::uint32_t ReadNumber(const JsonValue& value) {
    // A type mismatch from asInt propagates to the RPC method, which aborts the rest of the call.
    return static_cast<std::uint32_t>(value.asInt());
}

}  // namespace SyncInternal

namespace {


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
    // IpToBytes takes the buffer size in and, judging by the comparison below, gives back the
    // length written (4 or 16).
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

// Builds the login notification from the received fields; the session id is passed in because the
// caller replaces the sender's one first.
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

// Only the address is read from a removal record; when nothing is stored at it, no notification is
// made.
void ApplyRemoval(const JsonValue& ipValue) {
    const DualString ip = ReadText(ipValue);
    UserInfo removed;
    if (!UserLookupTable::getInstance().extractUser(ip, removed, false)) return;
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    Plugin* plugin = gPlugin.load();
    PluginHostInterface* host = GetAgentHost();
    // Without a host the user has already been taken out of the table; only the logout
    // notification is lost.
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
    // The value is still read, so a record whose session id is neither integer nor boolean throws.
    ReadNumber(record[3]);  // the sender's session id: checked, never used
    received.IdentifyMechanism = ReadNumber(record[4]);
    received.LoginTime = ReadNumber(record[5]);
    received.RefreshTime = ReadNumber(record[6]);
    received.SourceIp = ReadText(record[7]);

    UserLookupTable& table = UserLookupTable::getInstance();
    UserInfo stored;
    UserOrigin storedOrigin = UserOrigin::kOwn;
    const bool present = table.getUser(received.Ip, stored, storedOrigin);
    Plugin* plugin = gPlugin.load();
    PluginHostInterface* host = GetAgentHost();

    // Same user at the address (names compared ignoring case): a refresh of the stored record. An
    // empty stored name never counts as the same user.
    if (present && !stored.UserName.empty() && stored.UserName.compareNoCase(received.UserName) == 0) {
        // Equal refresh times still update, so a repeated record is applied again rather than
        // dropped.
        if (received.RefreshTime < stored.RefreshTime) return;
        // Copying the stored record first keeps its local fields, such as its own session id, and
        // overwrites only the fields the wire carries.
        UserInfo refreshed = stored;
        refreshed.Ip = received.Ip;
        refreshed.UserName = received.UserName;
        refreshed.IdentifyMechanism = received.IdentifyMechanism;
        refreshed.LoginTime = received.LoginTime;
        refreshed.RefreshTime = received.RefreshTime;
        refreshed.SourceIp = received.SourceIp;
        // A peer's copy of what this agent's own source or file holds leaves
        // it this agent's own; one that turns it into a static user or out of
        // one is the peer's, as only this agent's static.csv names its own.
        const bool keepsOwn = storedOrigin == UserOrigin::kOwn &&
                              (stored.IdentifyMechanism == kStaticUserMechanism) ==
                                  (received.IdentifyMechanism == kStaticUserMechanism);
        // Example: stored own and non-static, received non-static stays own; stored own and
        // static, received with another mechanism becomes received.
        table.updateUser(stored, refreshed, keepsOwn ? UserOrigin::kOwn : UserOrigin::kReceived);
        return;
    }
    // A different user, or an address stored with an empty name, is a fresh login; only a named
    // stored user is logged out, and a received login older than the stored one is ignored.
    const bool replacesOther = present && !stored.UserName.empty();
    if (replacesOther && received.LoginTime < stored.LoginTime) return;

    // Our own session number: the sender's means nothing here.
    received.SessionId = Utilities::NextActivityId();
    const UserLoginActivity login = ReceivedLogin(received, received.SessionId);
    // The table is updated even when no host is present to take the notification.
    if (host != nullptr) {
        if (replacesOther) {
            QueueActivity(new (std::nothrow) UserActivityNotificationJob(
                plugin, host->nextJobId(), UserActivityNotificationJob::kLogoutDueToLogin, login,
                StoredLogout("[Agent Sync] User logout due to user login", stored, received.LoginTime)));
        } else {
            // A new address with nobody stored: a plain login notification.
            QueueActivity(new (std::nothrow) UserActivityNotificationJob(plugin, host->nextJobId(), login));
        }
    }
    table.addOrUpdateUser(received.Ip, received, false, UserOrigin::kReceived);
}

}  // namespace

// Reads the configured agents under the configuration lock; an empty peer address never matches.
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
    // A removal carries only its type and address: [1, Ip]. Any other type gets all eight fields,
    // with the two times widened to long long.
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
    // Checked before the input is parsed, so an unlisted caller learns nothing from the records'
    // form.
    if (!IsRemoteAgentAddress(getContext().peerIp)) {
        setMessage("Remote agent is not configured");
        return false;
    }
    if (input.kind() != JsonValue::kNull && input.kind() != JsonValue::kArray) throw JsonTypeMismatch();
    // A null input is an empty batch and answers 0.
    const std::size_t count = input.kind() == JsonValue::kNull ? 0 : input.size();
    for (std::size_t i = 0; i < count; ++i) {
        JsonValue& record = input[i];
        // A throw part-way leaves the earlier records applied.
        if (record.kind() != JsonValue::kArray) throw JsonTypeMismatch();
        const std::uint32_t type = ReadNumber(record[std::size_t{0}]);
        if (type == 1) {
            ApplyRemoval(record[1]);
        } else if (type == 0 || type == 2) {
            ApplyLogin(record);
        } else {
            // Unknown types are skipped but still counted in the output below.
            QLOG_ERROR(gAgentLog.load(), "Unknown changing type(%u)", type);
        }
    }
    output = static_cast<unsigned int>(count);
    return true;
}

VeldrakeSyncPingMethod::VeldrakeSyncPingMethod() : RpcMethod("VeldrakeSyncPing") {}

bool VeldrakeSyncPingMethod::executeImpl(JsonValue&, JsonValue& output) {
    AgentPlugin* plugin = gPlugin.load();
    // Answers 0 while no plugin is set.
    output = static_cast<unsigned int>(plugin != nullptr ? plugin->startTime.load() : 0u);
    return true;
}
