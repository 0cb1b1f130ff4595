/*
 * Polls servers for which user sits at which address and turns each finding into a login, refresh
 * or logout in the user lookup table, announced through a notification job. ServerPollingJob keeps
 * two address-to-user maps: the current snapshot, which login fills during this poll, and the
 * previous one, from the last good poll or from the table's own entries. login removes each
 * address it finds from the previous map, so what remains there when logout runs is gone.
 * SessionTablePollingJob reads a domain controller's sessions within a registered chain, and
 * eDirectoryPollingJob searches LDAP for networkAddress values. After each run, runImplAfter
 * re-reads the entry and queues a successor that inherits a snapshot through queueSuccessor.
 */
#include "Veldrake/Sources/ServerPollingJobs.h"

#include <cstdio>
#include <ctime>
#include <deque>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "SSOCore/AgentLog.h"
#include "Utilities/ActiveDirectory.h"
#include "Utilities/LDAPConnection.h"
#include "Utilities/Network.h"
#include "Utilities/Socket.h"
#include "Utilities/System.h"
#include "Veldrake/Activity/UserActivityJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Remote/Posix/NetAPIQueryImpl.h"
#include "Veldrake/Sources/ConfigChangedJobs.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakeLog.h"

using Utilities::DualString;

namespace {

// Bit of DCInfo::MonitorMethods that turns session-table polling on; both doWork and runImplAfter
// test it.
constexpr std::uint32_t kSessionTableBit = 4;
// Person objects that have any networkAddress value; the search asks for that attribute alone.
constexpr const char* kEDirectoryFilter = "(&(objectclass=Person)(networkAddress=*))";
constexpr const char* kNetworkAddress = "networkAddress";

Utilities::Log* AgentLog() {
    return gAgentLog.load();
}

// Wall-clock seconds from std::time, used for every login, refresh and logout time written here.
std::uint64_t NowSeconds() {
    return static_cast<std::uint64_t>(std::time(nullptr));
}

// Both polls skip any address holding a colon, as IPv6 addresses do.
bool HoldsColon(const DualString& text) {
    return text.str().find(':') != std::string::npos;
}

// Record texts for a fresh login and for the logout of a user displaced by another user's login at
// the same address.
struct ActivityTexts {
    const char* login;
    const char* replaced;
};

// Only the eDirectory mechanism gets the eDirectory texts; every other mechanism, the session
// table included, gets the server-session texts.
ActivityTexts TextsOf(std::uint32_t mechanism) {
    if (mechanism == ServerPollingJob::kEDirectoryMechanism)
        return {"[eDirectory] User login", "[eDirectory] User logout due to user login"};
    return {"[Server Session] User login", "[Server Session] User logout due to user login"};
}

// Entries the poll only refreshes: a different user found where a
// domain-controller log or a static user put one, or the same user where a
// log, a poll or a static user did.
bool OnlyRefreshed(std::uint32_t mechanism, bool sameUser) {
    // Any mechanism not listed gives false, so the poll's own login replaces or takes over that
    // entry.
    switch (mechanism) {
        case 4:
        case 16:
        case kStaticUserMechanism:
            return true;
        case ServerPollingJob::kSessionTableMechanism:
        case ServerPollingJob::kEDirectoryMechanism:
            return sameUser;
        default:
            return false;
    }
}

// Without a host the job id is 0; the notification job runs at once on this thread instead of
// being queued.
void Announce(Plugin* plugin, std::uint32_t type, const UserLoginActivity& login, const UserLogoutActivity& logout) {
    PluginHostInterface* host = HostOf(plugin);
    UserActivityNotificationJob job(plugin, host != nullptr ? host->nextJobId() : 0, type, login, logout);
    job.run();
}

// Run-time status of a server entry; changed fields only, so a change made
// to the entry meanwhile stays.
void Store(const DCInfo& before, const DCInfo& after) {
    gVeldrakeConfig.updateDC(before, after);
}
void Store(const eDirectoryInfo& before, const eDirectoryInfo& after) {
    gVeldrakeConfig.updateeDirectory(before, after);
}

// Changes only the hint; the health status stays as it was.
template <typename Info>
void SetHint(const Info& info, const char* hint) {
    Info changed = info;
    changed.Hint = hint;
    Store(info, changed);
}

template <typename Info>
void SetStatus(const Info& info, std::uint32_t health, const char* hint) {
    Info changed = info;
    changed.HealthStatus = health;
    changed.Hint = hint;
    Store(info, changed);
}

// A failed poll: not responding, "Disabled" for an entry disabled meanwhile.
template <typename Info>
void MarkFailed(const Info& info) {
    // Health 2 is the not-responding status; the entry's own Disabled flag picks the hint.
    SetStatus(info, 2, info.Disabled ? "Disabled" : "Disconnected");
}

}  // namespace

// ---------------------------------------------------------------------------
// ServerPollingJob

ServerPollingJob::ServerPollingJob(Plugin* plugin, std::uint32_t id, const DualString& name, std::uint32_t delay,
                                   const DualString& serverIp, std::uint32_t mechanism)
    : PluginBlockingJob(plugin, id, name, 1, delay),
      currentSnapshot(std::make_unique<Snapshot>()),
      serverIp(serverIp),
      mechanism(mechanism) {}

ServerPollingJob::~ServerPollingJob() = default;

// Always returns true. A user is skipped if empty, a service user or excluded; otherwise the
// address is marked as seen, only the first user per address counts, and the table decides between
// a mere refresh, a plain login or a login that displaces another user.
bool ServerPollingJob::login(const DualString& ip, const DualString& user) {
    // A login must name somebody; an empty name would log out the real user.
    if (user.empty() || gVeldrakeConfig.isServiceUserName(user) || gVeldrakeConfig.isExcludedUserName(user)) {
        QLOG_DEBUG(AgentLog(), "Skipping user name(%s)", user.c_str());
        return true;
    }
    // The pointer is empty once queueSuccessor has moved it out, so it is rebuilt on demand.
    if (!currentSnapshot) currentSnapshot = std::make_unique<Snapshot>();
    // Seen again: the address leaves the previous snapshot, so logout will not log out its user.
    if (previousSnapshot) previousSnapshot->erase(ip);
    const auto [kept, first] = currentSnapshot->emplace(ip, user);
    if (!first) {
        // One user per address and poll, the first found: applying each
        // would replace the others in turn, and tell it, at every poll.
        if (kept->second.compareNoCase(user) != 0)
            QLOG_DEBUG(AgentLog(), "Skipping user name(%s) at ip(%s), this poll keeps user name(%s)", user.c_str(),
                       ip.c_str(), kept->second.c_str());
        return true;
    }

    UserLookupTable& table = UserLookupTable::getInstance();
    UserInfo held;
    // An entry with an empty user name counts as absent, so the poll writes a plain login there.
    const bool present = table.findUser(ip, held) && !held.UserName.empty();
    const std::uint64_t now = NowSeconds();
    std::uint32_t type = UserActivityNotificationJob::kLogin;
    if (present) {
        const bool sameUser = held.UserName.compareNoCase(user) == 0;
        if (OnlyRefreshed(held.IdentifyMechanism, sameUser)) {
            // Only if no other source stored a login there since it was read.
            table.refreshUserIfUnchanged(held, held.IdentifyMechanism, now);
            return true;
        }
        // For example, a different user held under the session-table mechanism is displaced with a
        // logout record, while a different user held under a static-user entry is only refreshed.
        if (!sameUser) type = UserActivityNotificationJob::kLogoutDueToLogin;
    }

    const ActivityTexts texts = TextsOf(mechanism);
    UserLoginActivity login;
    login.Activity = texts.login;
    login.Ip = ip;
    login.UserName = user;
    // One fresh id serves both the login record and the new table entry, so a later logout can
    // name it.
    login.SessionId = Utilities::NextActivityId();
    login.LoginTime = now;
    login.IdentifyMechanism = mechanism;
    login.SourceIp = serverIp;
    UserLogoutActivity logout;
    // The logout record is filled only for a displacement; for a plain login it stays
    // default-constructed.
    if (type == UserActivityNotificationJob::kLogoutDueToLogin) {
        logout.Activity = texts.replaced;
        logout.Ip = held.Ip;
        logout.UserName = held.UserName;
        logout.SessionId = held.SessionId;
        logout.LogoutTime = now;
    }

    UserInfo entry;
    entry.Ip = ip;
    entry.UserName = user;
    entry.SessionId = login.SessionId;
    entry.IdentifyMechanism = mechanism;
    entry.LoginTime = entry.RefreshTime = now;
    entry.SourceIp = serverIp;
    table.addOrUpdateUser(ip, entry, true);

    // The table is updated before the announcement runs.
    Announce(plugin, type, login, logout);
    return true;
}

// Walks only what the previous snapshot still holds after this poll's logins, that is, addresses
// not found again; always returns true.
bool ServerPollingJob::logout() {
    if (!previousSnapshot) return true;
    UserLookupTable& table = UserLookupTable::getInstance();
    for (const auto& [ip, user] : *previousSnapshot) {
        // Only the entry this poller put there goes: another source's user
        // at the address (a static user, a controller's log) is not ours.
        UserInfo held;
        if (!table.findUser(ip, held) || held.IdentifyMechanism != mechanism || held.UserName.compareNoCase(user) != 0)
            continue;
        // False means another source changed the entry since it was read, so no logout is
        // announced.
        if (!table.removeUserIfUnchanged(held, false)) continue;
        UserLogoutActivity logout;
        logout.Activity = "[eDirectory] User logout";
        logout.Ip = held.Ip;
        logout.UserName = held.UserName;
        logout.SessionId = held.SessionId;
        logout.LogoutTime = NowSeconds();
        // A plain logout carries an empty login activity.
        Announce(plugin, UserActivityNotificationJob::kLogout, UserLoginActivity(), logout);
    }
    return true;
}

// Runs only when no previous snapshot was handed on, as on a chain's first poll; the table's
// entries of this mechanism and server stand in for the last poll, so users stored before can
// still be logged out.
void ServerPollingJob::takeSnapshotFromTable() {
    if (previousSnapshot) return;
    std::deque<UserInfo> users;
    UserLookupTable::getInstance().getUsersFrom(mechanism, serverIp, users);
    previousSnapshot = std::make_unique<Snapshot>();
    for (const UserInfo& user : users) previousSnapshot->emplace(user.Ip, user.UserName);
}

void ServerPollingJob::queueSuccessor(ServerPollingJob* successor, bool polled) {
    if (successor == nullptr) return;
    // A failed poll found nothing: the snapshot it was given is still the
    // last known, so the first good poll after it logs out what went meanwhile.
    successor->previousSnapshot = polled ? std::move(currentSnapshot) : std::move(previousSnapshot);
    // A null successor, as from a failed nothrow allocation, returns above and ends the chain.
    SubmitJob(HostOf(plugin), &PluginHostInterface::addDelayJob, successor);
}

// format must hold exactly one %s, which takes the server address.
DualString ServerPollingJob::shortDescription(const char* format) const {
    char text[32];
    std::snprintf(text, sizeof text, format, serverIp.c_str());
    return text;
}

// ---------------------------------------------------------------------------
// SessionTablePollingJob

SessionTablePollingJob::SessionTablePollingJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay,
                                               const DualString& dcIp, std::uint32_t chain)
    : ServerPollingJob(plugin, id, "SessionTablePollingJob", delay, dcIp, kSessionTableMechanism),
      dcIp(dcIp),
      chain(chain) {}

SessionTablePollingJob::~SessionTablePollingJob() = default;

DualString SessionTablePollingJob::description() {
    return shortDescription("dcIp(%s)");
}

// False when the entry is gone, another chain owns the controller, the names lookup fails or the
// session query fails; true when disabled, when the method bit is off and after a full walk.
bool SessionTablePollingJob::doWork() {
    DCInfo info;
    if (!gVeldrakeConfig.getDCByIp(dcIp, info)) return false;
    if (info.Disabled) {
        SetStatus(info, 2, "Disabled");
        return true;
    }
    // Another chain polls this controller now; this one ends.
    if (!IsCurrentSessionTableChain(dcIp, chain)) return false;
    // Names are fetched once and stored, so later runs skip the lookup.
    if (info.DomainName.empty() || info.NetBIOSName.empty()) {
        DualString dnsName;
        DualString netbiosName;
        DualString error;
        if (!Utilities::ActiveDirectory::GetDomainNames(info.Ip, info.UserName, info.Passwd, dnsName, netbiosName,
                                                        error)) {
            QLOG_ERROR(AgentLog(),
                       "Failed to get domain controller's netbios name and domain name, ip(%s), errMsg(%s)",
                       info.Ip.c_str(), error.c_str());
            MarkFailed(info);
            return false;
        }
        DCInfo named = info;
        named.DomainName = dnsName;
        named.NetBIOSName = netbiosName;
        Store(info, named);
        info = named;
    }
    // With the bit off nothing is polled; runImplAfter then ends the chain.
    if ((info.MonitorMethods & kSessionTableBit) == 0) return true;

    NetAPISessionQuery query(info.UserName, info.Passwd, info.Ip, gVeldrakeConfig);
    int errorCode = 0;
    DualString errorText;
    if (!query.execute(errorCode, errorText)) {
        QLOG_ERROR(AgentLog(), "GetAllConnectedUser failed");
        MarkFailed(info);
        return false;
    }

    std::uint32_t prefixType = 0;
    gVeldrakeConfig.getPrefixNameType(prefixType);
    // Prefix type 1 picks the NetBIOS name, any other value the DNS domain name: NetBIOS "CORP"
    // and user "alice" give "CORP\alice".
    const DualString& prefix = prefixType == 1 ? info.NetBIOSName : info.DomainName;
    for (const auto& [client, user] : query.getSessions()) {
        // "CORP\" would log out whoever really holds the address.
        if (user.empty()) continue;
        DualString ip = client;
        Utilities::SocketAddress address;
        // A nonzero result means the client is not a literal address; it is taken as a host name
        // and the lowest resolved address in set order is used.
        if (Utilities::Socket::IpToSocketAddress(client, 0, address) != 0) {
            std::set<DualString> ips;
            if (!Utilities::Network::GetHostIPs(client, ips) || ips.empty()) {
                QLOG_ERROR(AgentLog(), "HostNameToIp failed, hostName(%s)", client.c_str());
                continue;
            }
            ip = *ips.begin();
            QLOG_DEBUG(AgentLog(), "HostNameToIp returned, hostName(%s), ip(%s)", client.c_str(), ip.c_str());
        }
        const DualString prefixed(prefix.str() + "\\" + user.str());
        // The colon test comes after resolution, so a host name that resolves to an IPv6 address
        // is skipped as well.
        if (HoldsColon(ip)) continue;
        login(ip, prefixed);
        // One line per session in the session-table log: controller, client address, prefixed
        // user.
        QLOG_UNPLACED(&gSessionTableLog, Utilities::kLogDebug, "%s,%s,%s", info.Ip.c_str(), ip.c_str(),
                      prefixed.c_str());
    }
    // The entry is marked connected only after every session has been applied.
    SetStatus(info, 1, "Connected");
    return true;
}

bool SessionTablePollingJob::runImplAfter(bool) {
    // Decided under the controllers' registry lock, so that a configuration
    // run sees either this chain going on or its registration given up.
    Utilities::SyncLock lock(gDCConfigRegistry.mutex);
    // A replaced chain ends quietly here, without a successor and without touching the entry.
    if (!IsCurrentSessionTableChain(dcIp, chain)) return true;
    DCInfo info;
    if (!gVeldrakeConfig.getDCByIp(dcIp, info)) {
        EndSessionTableChain(dcIp, chain);
        return true;
    }
    if (info.Disabled) {
        EndSessionTableChain(dcIp, chain);
        SetStatus(info, 2, "Disabled");
        return true;
    }
    if ((info.MonitorMethods & kSessionTableBit) == 0) {
        EndSessionTableChain(dcIp, chain);
        return true;
    }
    PluginHostInterface* host = HostOf(plugin);
    // Without a host no successor is queued.
    if (host == nullptr) return true;
    // The delay comes from the entry as it is now, so a changed interval applies from the next
    // poll.
    queueSuccessor(new (std::nothrow) SessionTablePollingJob(plugin, host->nextJobId(),
                                                             info.SessionTablePollingInterval, dcIp, chain));
    return true;
}

// ---------------------------------------------------------------------------
// eDirectoryPollingJob

eDirectoryPollingJob::eDirectoryPollingJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay,
                                           const DualString& eDirIp)
    : ServerPollingJob(plugin, id, "eDirectoryPollingJob", delay, eDirIp, kEDirectoryMechanism), eDirIp(eDirIp) {}

eDirectoryPollingJob::~eDirectoryPollingJob() = default;

DualString eDirectoryPollingJob::description() {
    return shortDescription("eDirIp(%s)");
}

// Unlike the session-table poll, a disabled entry makes this return false.
bool eDirectoryPollingJob::doWork() {
    eDirectoryInfo info;
    if (!gVeldrakeConfig.geteDirectoryByIp(eDirIp, info)) {
        QLOG_ERROR(AgentLog(), "Could not get eDirectory info, ip(%s)", eDirIp.c_str());
        return false;
    }
    if (info.Disabled) {
        SetHint(info, "Disabled");
        return false;
    }
    DualString error;
    std::unique_ptr<Utilities::LDAPConnection> connection = Utilities::LDAPConnection::Connect(
        info.Ip, info.Port, info.UserDN, info.Passwd, info.UsingSSL ? Utilities::LDAPConnection::kFlagSsl : 0,
        error, kConnectSeconds, kOperationSeconds);
    if (!connection) {
        QLOG_ERROR(AgentLog(), "Could not create ldap connection to eDirectory server, ip(%s), port(%u), userDN(%s)",
                   info.Ip.c_str(), unsigned(info.Port), info.UserDN.c_str());
        MarkFailed(info);
        return false;
    }

    // The session's operation limit bounds the search: a server that stops
    // answering fails the poll like a refused search.
    Utilities::LDAPConnection::SearchResult result;
    if (!connection->search(info.BaseDN, Utilities::LDAPConnection::Scope::Subtree, kEDirectoryFilter,
                            {kNetworkAddress}, result, error)) {
        QLOG_ERROR(AgentLog(), "%s", error.c_str());
        QLOG_ERROR(AgentLog(), "Failed to search eDirectory server through ldap, ip(%s), baseDN(%s)",
                   info.Ip.c_str(), info.BaseDN.c_str());
        MarkFailed(info);
        return false;
    }

    // The table snapshot is read only after a good search, so a failed run leaves the handed-on
    // snapshot as it was.
    takeSnapshotFromTable();
    Utilities::LDAPResult walk(connection->getSession(), result.get());
    for (auto found = walk.firstEntry(); found; found = walk.nextEntry()) {
        const std::unique_ptr<Utilities::LDAPEntry> entry = found->getEntry();
        if (!entry) continue;
        std::vector<std::string> values;
        for (const auto& attribute : entry->attributes) {
            // Values are gathered from every attribute whose name matches exactly, before any of
            // them is applied.
            if (attribute->getName() != kNetworkAddress) continue;
            for (size_t i = 0; i < attribute->getValueCount(); ++i) values.push_back(attribute->getValue(i).str());
        }
        for (const std::string& value : values) {
            // The address is the value's last four bytes, in network order.
            if (value.size() < 4) continue;
            DualString ip;
            if (!Utilities::Network::BytesToIp(reinterpret_cast<const std::uint8_t*>(value.data()) + value.size() - 4,
                                               4, ip) ||
                HoldsColon(ip))
                continue;
            // The user name is the entry's DN as it stands, with no domain prefix.
            login(ip, entry->DN);
        }
    }
    // logout runs only after a good search and the full walk.
    logout();
    SetStatus(info, 1, "Connected");
    return true;
}

// The run's result goes to queueSuccessor as its polled flag; a missing or disabled entry ends the
// chain.
bool eDirectoryPollingJob::runImplAfter(bool result) {
    eDirectoryInfo info;
    if (!gVeldrakeConfig.geteDirectoryByIp(eDirIp, info)) return true;
    if (info.Disabled) {
        SetHint(info, "Disabled");
        return true;
    }
    PluginHostInterface* host = HostOf(plugin);
    if (host == nullptr) return true;
    queueSuccessor(new (std::nothrow) eDirectoryPollingJob(plugin, host->nextJobId(), info.PollingInterval, eDirIp),
                   result);
    return true;
}
