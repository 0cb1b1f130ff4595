/*
 * Implements VeldrakeConfig's read and edit methods for six lists of server records: appliances,
 * domain controllers, terminal servers, eDirectory servers, remote agents and Exchange servers.
 * Each public method takes SyncLock on the config for the whole call and hands its list to one of
 * the templates in the anonymous namespace. Readers copy a record out by position, Index, Ip or
 * case-insensitive name. Writers append with a fresh Index, erase by Index, or merge only the
 * fields that differ between a caller's old and new snapshot. IsExcludedAccount at the end filters
 * account names against fixed names and the config's own name checks.
 */
#include "Veldrake/Config/VeldrakeConfig.h"

#include <algorithm>
#include <array>
#include <limits>
#include <tinyxml2.h>
#include <openssl/crypto.h>

#include "Utilities/Path.h"
#include "Veldrake/Config/ValueForms.h"

using Utilities::DualString;
using namespace ValueForms;
using Utilities::SyncLock;

namespace {

// ---------------------------------------------------------------------------
// List operations shared by the six kinds

template <typename Record>
void CopyOut(const Record& record, Record& info) {
    // The whole record is copied first and only the copy is flagged. The stored Disabled keeps the
    // value that was set, while callers see an unusable record as disabled.
    info = record;
    if (IsUnusable(record)) info.Disabled = true;
}

// With enabledOnly false every record counts; otherwise only those IsEnabled accepts. The
// appliance count always passes false, so disabled appliances are included.
template <typename Record>
std::uint32_t CountOf(const std::vector<Record>& list, bool enabledOnly) {
    std::uint32_t count = 0;
    for (const Record& record : list) {
        if (!enabledOnly || IsEnabled(record)) ++count;
    }
    return count;
}

// position is a place in the vector, not the Index identity. After a removal, later entries shift
// down while their Index stays: removing Index 2 from Indexes {1,2,3} leaves position 1 holding
// Index 3.
template <typename Record>
bool CopyAt(const std::vector<Record>& list, std::uint32_t position, Record& info) {
    if (position >= list.size()) return false;
    CopyOut(list[position], info);
    return true;
}

// Linear scan in which the first match wins when records share a key. The returned pointer points
// into the vector and is valid only until the vector changes, so callers use it under the same
// lock.
template <typename Record, typename Predicate>
Record* FindFirst(std::vector<Record>& list, Predicate predicate) {
    for (Record& record : list) {
        if (predicate(record)) return &record;
    }
    return nullptr;
}

// On no match info is left exactly as the caller passed it, and only the return value tells the
// two cases apart.
template <typename Record, typename Predicate>
bool CopyFirst(std::vector<Record>& list, Predicate predicate, Record& info) {
    const Record* found = FindFirst(list, predicate);
    if (found == nullptr) return false;
    CopyOut(*found, info);
    return true;
}

template <typename Record>
bool CopyByIndex(std::vector<Record>& list, std::uint32_t index, Record& info) {
    return CopyFirst(
        list, [&](const Record& r) { return r.Index == index; }, info);
}

// Ip is compared with DualString's ==, while the domain and NetBIOS lookups below go through
// compareNoCase.
template <typename Record>
bool CopyByIp(std::vector<Record>& list, const DualString& ip, Record& info) {
    return CopyFirst(
        list, [&](const Record& r) { return r.Ip == ip; }, info);
}

template <typename Record>
bool CopyByDomainName(std::vector<Record>& list, const DualString& name, Record& info) {
    return CopyFirst(
        list, [&](const Record& r) { return r.DomainName.compareNoCase(name) == 0; }, info);
}

template <typename Record>
bool CopyByNetBIOSName(std::vector<Record>& list, const DualString& name, Record& info) {
    return CopyFirst(
        list, [&](const Record& r) { return r.NetBIOSName.compareNoCase(name) == 0; }, info);
}

// The new Index is one above the highest present, not the list size, so gaps are skipped: Indexes
// {1,4} give 5. Once the highest entry is removed its number can come back: {1,4} minus 4 gives 2
// next.
template <typename Record>
bool Append(std::vector<Record>& list, Record& info) {
    std::uint32_t highest = 0;
    for (const Record& record : list) highest = std::max(highest, record.Index);
    // A list that already holds the largest Index has no next one; wrapping to
    // 0 would give two entries the same identity.
    if (!list.empty() && highest == std::numeric_limits<std::uint32_t>::max()) return false;
    // An empty list starts at 1, so Append never hands out Index 0. The Index is written into the
    // caller's info before the push, so the caller learns the identity it got.
    info.Index = list.empty() ? 1 : highest + 1;
    list.push_back(info);
    return true;
}

// Only the first entry with that Index is erased; false means nothing matched.
template <typename Record>
bool RemoveByIndex(std::vector<Record>& list, std::uint32_t index) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->Index == index) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

// A field is written only when the caller changed it between its two snapshots. A field left as
// read keeps whatever is stored now, even if another writer set it meanwhile: stored Port 443, old
// 80, new 80 leaves 443.
template <typename Value>
void MergeField(Value& stored, const Value& oldValue, const Value& newValue) {
    if (!(newValue == oldValue)) stored = newValue;
}

// The macro relies on the comma operator to chain several merges in one statement. Index is never
// merged, so an update cannot change a record's identity.
#define QM_MERGE(field) MergeField(stored.field, oldInfo.field, newInfo.field)

// Shared for appliances: besides the listed fields, UnreadSecret is not merged. It is emptied
// whenever SharedKey changed and left alone otherwise.
void Merge(ApplianceInfo& stored, const ApplianceInfo& oldInfo, const ApplianceInfo& newInfo) {
    QM_MERGE(FriendlyName), QM_MERGE(Ip), QM_MERGE(Port), QM_MERGE(SharedKey), QM_MERGE(ProtocolVersion);
    QM_MERGE(SourceCount), QM_MERGE(VerifyId), QM_MERGE(SerialNumber), QM_MERGE(HealthStatus);
    QM_MERGE(Hint), QM_MERGE(Disabled);
    if (!(newInfo.SharedKey == oldInfo.SharedKey)) stored.UnreadSecret = DualString();
}

// Same pattern as the appliance merge, with Passwd taking the role of the key that clears
// UnreadSecret.
void Merge(DCInfo& stored, const DCInfo& oldInfo, const DCInfo& newInfo) {
    QM_MERGE(Ip), QM_MERGE(FriendlyName), QM_MERGE(DomainName), QM_MERGE(NetBIOSName), QM_MERGE(UserName);
    QM_MERGE(Passwd), QM_MERGE(MonitorMethods), QM_MERGE(EventPollingInterval);
    QM_MERGE(SessionTablePollingInterval), QM_MERGE(HealthStatus), QM_MERGE(Hint), QM_MERGE(Disabled);
    if (!(newInfo.Passwd == oldInfo.Passwd)) stored.UnreadSecret = DualString();
}

// ComputerName is merged here, a field the other kinds do not carry.
void Merge(TerminalServerInfo& stored, const TerminalServerInfo& oldInfo, const TerminalServerInfo& newInfo) {
    QM_MERGE(Ip), QM_MERGE(FriendlyName), QM_MERGE(DomainName), QM_MERGE(NetBIOSName), QM_MERGE(ComputerName);
    QM_MERGE(UserName), QM_MERGE(Passwd), QM_MERGE(MonitorMethods), QM_MERGE(EventPollingInterval);
    QM_MERGE(HealthStatus), QM_MERGE(Hint), QM_MERGE(Disabled);
    if (!(newInfo.Passwd == oldInfo.Passwd)) stored.UnreadSecret = DualString();
}

void Merge(ExchangeServerInfo& stored, const ExchangeServerInfo& oldInfo, const ExchangeServerInfo& newInfo) {
    QM_MERGE(FriendlyName), QM_MERGE(Ip), QM_MERGE(DomainName), QM_MERGE(NetBIOSName), QM_MERGE(UserName);
    QM_MERGE(Passwd), QM_MERGE(MonitorMethod), QM_MERGE(EventPollingInterval), QM_MERGE(HealthStatus);
    QM_MERGE(Hint), QM_MERGE(Disabled);
    if (!(newInfo.Passwd == oldInfo.Passwd)) stored.UnreadSecret = DualString();
}

// Port, UserDN, BaseDN and UsingSSL are eDirectory's own fields; Passwd again governs
// UnreadSecret.
void Merge(eDirectoryInfo& stored, const eDirectoryInfo& oldInfo, const eDirectoryInfo& newInfo) {
    QM_MERGE(Ip), QM_MERGE(Port), QM_MERGE(UserDN), QM_MERGE(Passwd), QM_MERGE(BaseDN);
    QM_MERGE(PollingInterval), QM_MERGE(UsingSSL), QM_MERGE(HealthStatus), QM_MERGE(Hint), QM_MERGE(Disabled);
    if (!(newInfo.Passwd == oldInfo.Passwd)) stored.UnreadSecret = DualString();
}

// Remote agents have no secret, so nothing is cleared; PeerStartTime is merged like any other
// field.
void Merge(RemoteAgentInfo& stored, const RemoteAgentInfo& oldInfo, const RemoteAgentInfo& newInfo) {
    QM_MERGE(Ip), QM_MERGE(Port), QM_MERGE(FriendlyName), QM_MERGE(HealthStatus), QM_MERGE(Hint);
    QM_MERGE(PeerStartTime), QM_MERGE(Disabled);
}

#undef QM_MERGE

// The record is found by oldInfo.Index; newInfo.Index is never read. False means the record was
// removed since the caller's snapshot, and nothing is stored.
template <typename Record>
bool Update(std::vector<Record>& list, const Record& oldInfo, const Record& newInfo) {
    Record* stored = FindFirst(list, [&](const Record& r) { return r.Index == oldInfo.Index; });
    if (stored == nullptr) return false;
    Merge(*stored, oldInfo, newInfo);
    return true;
}

}  // namespace
// ---------------------------------------------------------------------------
// Appliances

std::uint32_t VeldrakeConfig::getApplianceCount() {
    // Counts every appliance, enabled or not, because CountOf gets false.
    SyncLock lock(this);
    return CountOf(Appliances, false);
}

bool VeldrakeConfig::getApplianceAt(std::uint32_t position, ApplianceInfo& info) {
    SyncLock lock(this);
    return CopyAt(Appliances, position, info);
}

bool VeldrakeConfig::getApplianceByIndex(std::uint32_t index, ApplianceInfo& info) {
    SyncLock lock(this);
    return CopyByIndex(Appliances, index, info);
}

bool VeldrakeConfig::getApplianceByIp(const DualString& ip, ApplianceInfo& info) {
    SyncLock lock(this);
    return CopyByIp(Appliances, ip, info);
}

// Answers from the pointer alone, without copying the record the way the By-Ip getters do.
bool VeldrakeConfig::isApplianceIp(const DualString& ip) {
    SyncLock lock(this);
    return FindFirst(Appliances, [&](const ApplianceInfo& r) { return r.Ip == ip; }) != nullptr;
}

bool VeldrakeConfig::addAppliance(ApplianceInfo& info) {
    // The required fields are checked before the lock is taken, and nothing is added when Ip or
    // SharedKey is empty or Port is 0. None of the other add methods check any field.
    if (info.Ip.empty() || info.Port == 0 || info.SharedKey.empty()) return false;
    SyncLock lock(this);
    return Append(Appliances, info);
}

bool VeldrakeConfig::removeAppliance(std::uint32_t index) {
    SyncLock lock(this);
    return RemoveByIndex(Appliances, index);
}

bool VeldrakeConfig::updateAppliance(const ApplianceInfo& oldInfo, const ApplianceInfo& newInfo) {
    SyncLock lock(this);
    return Update(Appliances, oldInfo, newInfo);
}

// before gets the stored value and after gets it plus one, which is also stored: VerifyId 7 gives
// before 7, after 8, and 8 kept. Only the first appliance with that Ip is touched.
bool VeldrakeConfig::getNextVerifyId(const DualString& ip, std::uint32_t& after, std::uint32_t& before) {
    SyncLock lock(this);
    ApplianceInfo* appliance = FindFirst(Appliances, [&](const ApplianceInfo& r) { return r.Ip == ip; });
    if (appliance == nullptr) return false;
    before = appliance->VerifyId;
    after = ++appliance->VerifyId;
    return true;
}

// After a reset the next getNextVerifyId yields before 0 and after 1.
bool VeldrakeConfig::resetVerifyId(const DualString& ip) {
    SyncLock lock(this);
    ApplianceInfo* appliance = FindFirst(Appliances, [&](const ApplianceInfo& r) { return r.Ip == ip; });
    if (appliance == nullptr) return false;
    appliance->VerifyId = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Domain controllers

std::uint32_t VeldrakeConfig::getDCCount(bool enabledOnly) {
    // Unlike the appliance count, the caller chooses whether disabled controllers are counted.
    SyncLock lock(this);
    return CountOf(DomainControllers, enabledOnly);
}

bool VeldrakeConfig::getDCAt(std::uint32_t position, DCInfo& info) {
    SyncLock lock(this);
    return CopyAt(DomainControllers, position, info);
}

bool VeldrakeConfig::getDCByIndex(std::uint32_t index, DCInfo& info) {
    SyncLock lock(this);
    return CopyByIndex(DomainControllers, index, info);
}

bool VeldrakeConfig::getDCByIp(const DualString& ip, DCInfo& info) {
    SyncLock lock(this);
    return CopyByIp(DomainControllers, ip, info);
}

// Case-insensitive: a stored "Corp.Local" matches "CORP.LOCAL", and the first such controller is
// returned.
bool VeldrakeConfig::getDCByDomainName(const DualString& name, DCInfo& info) {
    SyncLock lock(this);
    return CopyByDomainName(DomainControllers, name, info);
}

bool VeldrakeConfig::getDCByNetBIOSName(const DualString& name, DCInfo& info) {
    SyncLock lock(this);
    return CopyByNetBIOSName(DomainControllers, name, info);
}

// No field checks, unlike addAppliance; the assigned Index comes back in info.
bool VeldrakeConfig::addDC(DCInfo& info) {
    SyncLock lock(this);
    return Append(DomainControllers, info);
}

bool VeldrakeConfig::removeDC(std::uint32_t index) {
    SyncLock lock(this);
    return RemoveByIndex(DomainControllers, index);
}

// Merges only the fields changed between oldInfo and newInfo, clearing UnreadSecret when Passwd
// changed.
bool VeldrakeConfig::updateDC(const DCInfo& oldInfo, const DCInfo& newInfo) {
    SyncLock lock(this);
    return Update(DomainControllers, oldInfo, newInfo);
}

// ---------------------------------------------------------------------------
// Terminal servers

std::uint32_t VeldrakeConfig::getTerminalServerCount(bool enabledOnly) {
    SyncLock lock(this);
    return CountOf(TerminalServers, enabledOnly);
}

bool VeldrakeConfig::getTerminalServerAt(std::uint32_t position, TerminalServerInfo& info) {
    SyncLock lock(this);
    return CopyAt(TerminalServers, position, info);
}

bool VeldrakeConfig::getTerminalServerByIndex(std::uint32_t index, TerminalServerInfo& info) {
    SyncLock lock(this);
    return CopyByIndex(TerminalServers, index, info);
}

bool VeldrakeConfig::getTerminalServerByIp(const DualString& ip, TerminalServerInfo& info) {
    SyncLock lock(this);
    return CopyByIp(TerminalServers, ip, info);
}

bool VeldrakeConfig::getTerminalServerByDomainName(const DualString& name, TerminalServerInfo& info) {
    SyncLock lock(this);
    return CopyByDomainName(TerminalServers, name, info);
}

bool VeldrakeConfig::getTerminalServerByNetBIOSName(const DualString& name, TerminalServerInfo& info) {
    SyncLock lock(this);
    return CopyByNetBIOSName(TerminalServers, name, info);
}

bool VeldrakeConfig::addTerminalServer(TerminalServerInfo& info) {
    SyncLock lock(this);
    return Append(TerminalServers, info);
}

bool VeldrakeConfig::removeTerminalServer(std::uint32_t index) {
    SyncLock lock(this);
    return RemoveByIndex(TerminalServers, index);
}

// Matching is by oldInfo.Index, so a caller must pass the snapshot it read, not a freshly built
// record.
bool VeldrakeConfig::updateTerminalServer(const TerminalServerInfo& oldInfo,
                                          const TerminalServerInfo& newInfo) {
    SyncLock lock(this);
    return Update(TerminalServers, oldInfo, newInfo);
}

// Goes through getTerminalServerByIp, which takes the lock itself and copies the whole record into
// scratch only to report whether one was found.
bool VeldrakeConfig::isTerminalServerIp(const DualString& ip) {
    TerminalServerInfo scratch;
    return getTerminalServerByIp(ip, scratch);
}

// ---------------------------------------------------------------------------
// eDirectory servers

std::uint32_t VeldrakeConfig::geteDirectoryCount(bool enabledOnly) {
    SyncLock lock(this);
    return CountOf(eDirectories, enabledOnly);
}

// Position-based like the others, so a removal shifts later positions.
bool VeldrakeConfig::geteDirectoryAt(std::uint32_t position, eDirectoryInfo& info) {
    SyncLock lock(this);
    return CopyAt(eDirectories, position, info);
}

bool VeldrakeConfig::geteDirectoryByIndex(std::uint32_t index, eDirectoryInfo& info) {
    SyncLock lock(this);
    return CopyByIndex(eDirectories, index, info);
}

bool VeldrakeConfig::geteDirectoryByIp(const DualString& ip, eDirectoryInfo& info) {
    SyncLock lock(this);
    return CopyByIp(eDirectories, ip, info);
}

// eDirectory servers have no domain or NetBIOS name lookups, only position, Index and Ip.
bool VeldrakeConfig::addeDirectory(eDirectoryInfo& info) {
    SyncLock lock(this);
    return Append(eDirectories, info);
}

bool VeldrakeConfig::removeeDirectory(std::uint32_t index) {
    SyncLock lock(this);
    return RemoveByIndex(eDirectories, index);
}

bool VeldrakeConfig::updateeDirectory(const eDirectoryInfo& oldInfo, const eDirectoryInfo& newInfo) {
    SyncLock lock(this);
    return Update(eDirectories, oldInfo, newInfo);
}

// ---------------------------------------------------------------------------
// Remote agents

std::uint32_t VeldrakeConfig::getRemoteAgentCount(bool enabledOnly) {
    SyncLock lock(this);
    return CountOf(RemoteAgents, enabledOnly);
}

// Position-based read; the copy is marked Disabled when IsUnusable holds for it.
bool VeldrakeConfig::getRemoteAgentAt(std::uint32_t position, RemoteAgentInfo& info) {
    SyncLock lock(this);
    return CopyAt(RemoteAgents, position, info);
}

bool VeldrakeConfig::getRemoteAgentByIndex(std::uint32_t index, RemoteAgentInfo& info) {
    SyncLock lock(this);
    return CopyByIndex(RemoteAgents, index, info);
}

bool VeldrakeConfig::getRemoteAgentByIp(const DualString& ip, RemoteAgentInfo& info) {
    SyncLock lock(this);
    return CopyByIp(RemoteAgents, ip, info);
}

// Remote agents are appended without any field check.
bool VeldrakeConfig::addRemoteAgent(RemoteAgentInfo& info) {
    SyncLock lock(this);
    return Append(RemoteAgents, info);
}

bool VeldrakeConfig::removeRemoteAgent(std::uint32_t index) {
    SyncLock lock(this);
    return RemoveByIndex(RemoteAgents, index);
}

bool VeldrakeConfig::updateRemoteAgent(const RemoteAgentInfo& oldInfo, const RemoteAgentInfo& newInfo) {
    SyncLock lock(this);
    return Update(RemoteAgents, oldInfo, newInfo);
}

// ---------------------------------------------------------------------------
// Exchange servers

std::uint32_t VeldrakeConfig::getExchangeServerCount(bool enabledOnly) {
    // enabledOnly true counts only records IsEnabled accepts.
    SyncLock lock(this);
    return CountOf(ExchangeServers, enabledOnly);
}

bool VeldrakeConfig::getExchangeServerAt(std::uint32_t position, ExchangeServerInfo& info) {
    SyncLock lock(this);
    return CopyAt(ExchangeServers, position, info);
}

bool VeldrakeConfig::getExchangeServerByIndex(std::uint32_t index, ExchangeServerInfo& info) {
    SyncLock lock(this);
    return CopyByIndex(ExchangeServers, index, info);
}

bool VeldrakeConfig::getExchangeServerByIp(const DualString& ip, ExchangeServerInfo& info) {
    SyncLock lock(this);
    return CopyByIp(ExchangeServers, ip, info);
}

// Case-insensitive domain name match, first hit wins.
bool VeldrakeConfig::getExchangeServerByDomainName(const DualString& name, ExchangeServerInfo& info) {
    SyncLock lock(this);
    return CopyByDomainName(ExchangeServers, name, info);
}

bool VeldrakeConfig::getExchangeServerByNetBIOSName(const DualString& name, ExchangeServerInfo& info) {
    SyncLock lock(this);
    return CopyByNetBIOSName(ExchangeServers, name, info);
}

bool VeldrakeConfig::addExchangeServer(ExchangeServerInfo& info) {
    SyncLock lock(this);
    return Append(ExchangeServers, info);
}

bool VeldrakeConfig::removeExchangeServer(std::uint32_t index) {
    SyncLock lock(this);
    return RemoveByIndex(ExchangeServers, index);
}

// Clears UnreadSecret when Passwd differs between the snapshots, as for the other
// password-carrying kinds.
bool VeldrakeConfig::updateExchangeServer(const ExchangeServerInfo& oldInfo,
                                          const ExchangeServerInfo& newInfo) {
    SyncLock lock(this);
    return Update(ExchangeServers, oldInfo, newInfo);
}

// Takes no lock of its own; the fixed names are tested first, and the config is asked only when
// neither rule matches.
bool IsExcludedAccount(VeldrakeConfig& config, const DualString& name) {
    // The empty check comes first so that back() is never called on an empty string; any name
    // ending in '$' is excluded.
    if (!name.empty() && name.str().back() == '$') return true;
    // Both fixed names are compared with compareNoCase, so "system" or "Anonymous Logon" match
    // too.
    if (name.compareNoCase("SYSTEM") == 0 || name.compareNoCase("ANONYMOUS LOGON") == 0) return true;
    return config.isExcludedUserName(name) || config.isServiceUserName(name);
}
