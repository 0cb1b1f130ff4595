/*
 * Turns events read from the logs of domain controllers, Exchange servers and terminal servers
 * into changes of the user lookup table, which is keyed by client address. Each handler drops IPv6
 * events, writes the event to the security event log and marks its source server Connected. It
 * then skips service and excluded users, forms a domain-prefixed user name, and weighs the entry
 * the address holds and that entry's identify mechanism. The outcome is a login, a logout, a
 * replacement, a bare refresh, or nothing. Decisions go through Record, which stores logins and
 * announces every change unless the event is historical; DC and Exchange decisions must first pass
 * the optional WMI double check.
 */
#include "Veldrake/Sources/EventHandlers.h"

#include <set>

#include "SSOCore/AgentLog.h"
#include "Utilities/ActiveDirectory.h"
#include "Utilities/Network.h"
#include "Utilities/System.h"
#include "Veldrake/Activity/UserActivityJobs.h"
#include "Veldrake/Appliance/NotificationJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Remote/Posix/WMIQueryImpl.h"
#include "Veldrake/Sources/ConfigChangedJobs.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakeLog.h"
#include "Veldrake/VeldrakeHost.h"

using Utilities::DualString;

namespace {

// The values reuse the notification job's codes, so a Decision's change goes to
// UserActivityNotificationJob unchanged; kNone means nothing is recorded.
enum Change : std::uint32_t {
    kNone = 0,
    kLogin = UserActivityNotificationJob::kLogin,
    kLogout = UserActivityNotificationJob::kLogout,
    kReplace = UserActivityNotificationJob::kLogoutDueToLogin,
};

// Record takes login for the login half of kLogin and kReplace, logout for kLogout, and replaced
// for the logout half of kReplace.
struct ActivityTexts {
    const char* login;
    const char* logout;
    const char* replaced;
};
constexpr ActivityTexts kDCTexts{"[Domain Controller] User login", "[Domain Controller] User logout",
                                 "[Domain Controller] User logout due to user login"};
// The Exchange handler only ever decides kLogin or kReplace, so its empty logout text is never
// read.
constexpr ActivityTexts kExchangeTexts{"[Exchange Server] User login", "",
                                       "[Exchange Server] User logout due to user login"};
constexpr ActivityTexts kTSTexts{"[Terminal Server] User login", "[Terminal Server] User logout",
                                 "[Terminal Server] User logout due to user login"};

UserLookupTable& Table() {
    return UserLookupTable::getInstance();
}

Utilities::Log* AgentLog() {
    return gAgentLog.load();
}

// A domain name with a dot is treated as a DNS name and looked up by domain name; any other is
// looked up as a NetBIOS name.
bool HasDot(const DualString& text) {
    return text.str().find('.') != std::string::npos;
}

// Empty text, or text Utilities::IsDash accepts, is not an address.
bool IsAddress(const DualString& ip) {
    return !ip.empty() && !Utilities::IsDash(ip);
}

bool EqualNoCase(const DualString& a, const DualString& b) {
    return a.compareNoCase(b) == 0;
}

// An empty event user stands for whoever holds the address.
bool SameUser(const UserInfo& held, const DualString& eventUser, const DualString& formedName) {
    return eventUser.empty() || EqualNoCase(held.UserName, formedName);
}

bool IsServiceOrExcluded(const DualString& name) {
    return gVeldrakeConfig.isServiceUserName(name) || gVeldrakeConfig.isExcludedUserName(name);
}

// Prefix name type 2 selects the DNS domain name as the user prefix; any other value selects the
// NetBIOS name.
bool UsesDnsPrefix() {
    std::uint32_t type = 0;
    gVeldrakeConfig.getPrefixNameType(type);
    return type == 2;
}

// Example: user "ann", domain "CORP" and prefix "CORP" give "CORP\ann"; an empty user or domain
// returns the user unchanged.
DualString FormName(const DualString& user, const DualString& domain, const DualString& prefix) {
    if (user.empty() || domain.empty()) return user;
    return DualString(prefix.str() + "\\" + user.str());
}

// Moves RefreshTime of the entry judged, only while the address still holds
// it: a login stored there meanwhile must not be undone by an older copy.
bool Refresh(const UserInfo& held, std::uint64_t time) {
    // The entry's own mechanism is passed back, so only its RefreshTime moves. The result says
    // whether the entry was still there; the 4624 paths map a logon id only when it is true.
    return Table().refreshUserIfUnchanged(held, held.IdentifyMechanism, time);
}

// The "Connected" status of the server whose log held the event.
template <typename Info, typename Get, typename Update>
void MarkConnected(const DualString& serverIp, Get get, Update update) {
    Info info;
    if (!(gVeldrakeConfig.*get)(serverIp, info) || info.HealthStatus == 1) return;
    Info connected = info;
    connected.HealthStatus = 1;
    connected.Hint = "Connected";
    (gVeldrakeConfig.*update)(info, connected);
}

// A login, logout or replacement decided by a handler, with the entry it read.
struct Decision {
    Change change = kNone;
    bool held = false;  // the address had an entry
    UserInfo entry;     // that entry, or the one removed for a logout
};

// False drops the event: the workstation itself names someone else.
bool PassesDoubleCheck(const Decision& decision, const DualString& formedName) {
    DualString user;
    DualString password;
    bool enabled = false;
    gVeldrakeConfig.getServiceLogonCredential(user, password);
    gVeldrakeConfig.getEnableDoubleCheck(enabled);
    QLOG_DEBUG(AgentLog(), "The double-check status is %d", enabled ? 1 : 0);
    if (!decision.held || !enabled) return true;

    WMIUserQuery query(user, password, decision.entry.Ip, gVeldrakeConfig);
    int errorCode = 0;
    DualString errorText;
    if (!query.execute(errorCode, errorText)) return true;
    const DualString found = query.getUserName();
    if (found.empty()) return true;
    QLOG_DEBUG(AgentLog(), "The user name lookuped by WMI is %s", found.c_str());
    // A login is dropped when the workstation reports a user other than the one the event names.
    if (decision.change == kLogin && found != formedName) {
        QLOG_DEBUG(AgentLog(), "The user name lookuped by WMI: %s is different from by DC log: %s",
                   found.c_str(), formedName.c_str());
        return false;
    }
    // A replacement is dropped when the workstation still reports the user the address already
    // holds.
    if (decision.change == kReplace && found == decision.entry.UserName) {
        QLOG_DEBUG(AgentLog(), "The user name %s lookuped by WMI is the same as by DC log", found.c_str());
        return false;
    }
    return true;
}

// Stores a login, then announces the change unless the event is Historical.
void Record(const EventLogEntry& event, const Decision& decision, const DualString& formedName,
            std::uint32_t mechanism, const ActivityTexts& texts, bool mapLogonId = false) {
    UserLoginActivity login;
    UserLogoutActivity logout;
    if (decision.change == kLogin || decision.change == kReplace) {
        login.Activity = texts.login;
        login.RecordNumber = event.RecordNumber;
        login.Ip = event.Ip;
        login.UserName = formedName;
        login.SessionId = Utilities::NextActivityId();
        login.LoginTime = event.TimeCreated;
        login.IdentifyMechanism = mechanism;
        login.SourceIp = event.SourceIp;

        UserInfo stored;
        stored.Ip = event.Ip;
        stored.UserName = formedName;
        stored.SessionId = login.SessionId;
        stored.IdentifyMechanism = mechanism;
        stored.LoginTime = stored.RefreshTime = event.TimeCreated;
        stored.SourceIp = event.SourceIp;
        // For kReplace this overwrites the previous user's entry at the same address.
        Table().addOrUpdateUser(event.Ip, stored, true);
        // Only the terminal-server 4624 path asks for the mapping, so a later 4634 with that logon
        // id can remove this entry.
        if (mapLogonId) Table().addLogonId(event.LogonId, event.Ip, formedName);
    }
    if (decision.change == kLogout || decision.change == kReplace) {
        logout.Activity = decision.change == kLogout ? texts.logout : texts.replaced;
        logout.RecordNumber = event.RecordNumber;
        // The address and session come from the entry rather than the event, because a logout
        // found by logon id may carry a different event address.
        logout.Ip = decision.entry.Ip;
        logout.UserName = decision.entry.UserName;
        logout.SessionId = decision.entry.SessionId;
        logout.LogoutTime = event.TimeCreated;
    }
    if (event.Historical) return;

    // With no host the job id is 0. The job runs synchronously on the handler's thread.
    Plugin* plugin = gPlugin.load();
    PluginHostInterface* host = HostOf(plugin);
    UserActivityNotificationJob job(plugin, host != nullptr ? host->nextJobId() : 0, decision.change, login,
                                    logout);
    job.run();
}

// An event with an IPv6 address leaves no trace; every other one is logged.
bool Ignored(const EventLogEntry& event) {
    return IsIPv6(event.Ip);
}

// Keyed by the reporting server's address; the first event of a server creates its count at 1.
void CountDCEvent(const DualString& serverIp) {
    Utilities::SyncLock lock(gDCEventCountersLock);
    ++gDCEventCounters[serverIp.str()];
}

}  // namespace

// Taken under the same lock as the writers; a server that has reported no event yields 0.
std::uint64_t DCEventCount(const DualString& serverIp) {
    Utilities::SyncLock lock(gDCEventCountersLock);
    auto found = gDCEventCounters.find(serverIp.str());
    return found != gDCEventCounters.end() ? found->second : 0;
}

// ---------------------------------------------------------------------------

void DCEventHandler::handle(const EventLogEntry& event) {
    if (Ignored(event)) return;
    // Every non-IPv6 event is counted, including those skipped below.
    CountDCEvent(event.SourceIp);
    QLOG_UNPLACED(
        &gSecurityEventLog, Utilities::kLogDebug, "%s, [DC Log], %llu, %u, %s, %s, %s, %s, %u, %s, %u, %u",
        UserActivityTimeText(event.TimeCreated).c_str(), static_cast<unsigned long long>(event.RecordNumber),
        unsigned(event.EventId), event.Ip.c_str(), event.UserName.c_str(), event.DomainName.c_str(),
        event.LogonId.c_str(), unsigned(event.LogonType), event.SourceIp.c_str(), unsigned(event.Status),
        unsigned(event.Historical ? 1 : 0));
    MarkConnected<DCInfo>(event.SourceIp, &VeldrakeConfig::getDCByIp, &VeldrakeConfig::updateDC);

    if (IsServiceOrExcluded(event.UserName)) {
        QLOG_DEBUG(AgentLog(), "Skipping user name(%s)", event.UserName.c_str());
        return;
    }
    // These addresses are left to TerminalServerEventHandler, which reads the terminal server's
    // own log.
    if (event.LogonType == 10 || gVeldrakeConfig.isTerminalServerIp(event.Ip)) {
        QLOG_DEBUG(AgentLog(), "Skipping ip(%s)", event.Ip.c_str());
        return;
    }

    // When no DC matches the event's domain the prefix is empty.
    DCInfo dc;
    const bool haveDC = HasDot(event.DomainName) ? gVeldrakeConfig.getDCByDomainName(event.DomainName, dc)
                                                 : gVeldrakeConfig.getDCByNetBIOSName(event.DomainName, dc);
    const DualString prefix = !haveDC ? DualString() : UsesDnsPrefix() ? dc.DomainName : dc.NetBIOSName;
    const DualString name = FormName(event.UserName, event.DomainName, prefix);

    Decision decision;
    switch (event.EventId) {
        // Kerberos ticket requests (672 older, 4768 newer). Only successful ones (Status 0) that
        // carry both address and user count.
        case 672:
        case 4768: {
            if (event.Ip.empty() || event.UserName.empty() || event.Status != 0) return;
            decision.held = Table().getUser(event.Ip, decision.entry);
            if (!decision.held) {
                decision.change = kLogin;
                break;
            }
            const UserInfo& held = decision.entry;
            // An event older than the entry's last refresh is dropped, so reading an old log again
            // cannot undo a newer state.
            if (held.RefreshTime > event.TimeCreated) return;
            const std::uint32_t m = held.IdentifyMechanism;
            if (!SameUser(held, event.UserName, name)) {
                // Another user's entry with mechanism 256, 512 or 1024 is kept; any other is
                // replaced. The same user's entry with 4, 16, 256, 512 or 1024 is only refreshed,
                // while any other mechanism gets a new login and session id. Example: held
                // mechanism 8 with the same user gives kLogin.
                if (m == 256 || m == 512 || m == 1024) return;
                decision.change = kReplace;
            } else if (m == 4 || m == 16 || m == 256 || m == 512 || m == 1024) {
                Refresh(held, event.TimeCreated);
                return;
            } else {
                decision.change = kLogin;
            }
            break;
        }
        case 565:
        case 4661: {
            // The logon id leads to an entry. It is kept when its address is the DC itself or a
            // configured terminal server, and kept reports that case for the log line.
            if (event.LogonId.empty()) return;
            // Judged and removed in one step, so a login stored meanwhile is
            // never the one removed.
            bool kept = false;
            const auto serverOrTerminal = [&event](const UserInfo& mapped) {
                return mapped.Ip == event.SourceIp || gVeldrakeConfig.isTerminalServerIp(mapped.Ip);
            };
            if (!Table().removeUserByLogonIdUnless(event.LogonId, serverOrTerminal, decision.entry, kept)) {
                if (kept) QLOG_DEBUG(AgentLog(), "Skipping ip(%s)", decision.entry.Ip.c_str());
                return;
            }
            decision.held = true;
            decision.change = kLogout;
            break;
        }
        case 540:
        case 4624: {
            // A logon never records a login here. It refreshes a non-static entry of the same user
            // that is not newer than the event, and maps the logon id to it so that 565/4661 can
            // later remove it.
            if (event.LogonId.empty() || !IsAddress(event.Ip)) return;
            UserInfo held;
            if (Table().getUser(event.Ip, held) && held.IdentifyMechanism != kStaticUserMechanism &&
                held.RefreshTime <= event.TimeCreated && SameUser(held, event.UserName, name) &&
                Refresh(held, event.TimeCreated))
                Table().addLogonId(event.LogonId, event.Ip, held.UserName);
            return;
        }
        case 538:
        case 4634: {
            // A logoff drops only the logon-id mapping, not the address entry; mappings to
            // terminal-server addresses stay.
            if (event.LogonId.empty()) return;
            UserInfo mapped;
            if (Table().getUserByLogonId(event.LogonId, mapped) &&
                gVeldrakeConfig.isTerminalServerIp(mapped.Ip)) {
                QLOG_DEBUG(AgentLog(), "Skipping ip(%s)", mapped.Ip.c_str());
                return;
            }
            Table().removeLogonId(event.LogonId);
            return;
        }
        // Ticket renewals only refresh a matching entry that is not newer than the event.
        case 674:
        case 4770: {
            UserInfo held;
            if (Table().getUser(event.Ip, held) && held.RefreshTime <= event.TimeCreated &&
                SameUser(held, event.UserName, name))
                Refresh(held, event.TimeCreated);
            return;
        }
        default:
            return;
    }

    // Only logins, logouts and replacements reach this point.
    if (!PassesDoubleCheck(decision, name)) return;
    Record(event, decision, name, identifyMechanism, kDCTexts);
}

// ---------------------------------------------------------------------------

namespace {

// The DNS and NetBIOS names of the event's domain from the configured
// Exchange servers and DCs, else from the domain itself over the network.
void ExchangeDomainNames(const EventLogEntry& event, DualString& dnsName, DualString& netbiosName) {
    const DualString& domain = event.DomainName;
    ExchangeServerInfo exchange;
    DCInfo dc;
    const bool dotted = HasDot(domain);
    if (dotted ? gVeldrakeConfig.getExchangeServerByDomainName(domain, exchange)
               : gVeldrakeConfig.getExchangeServerByNetBIOSName(domain, exchange)) {
        dnsName = exchange.DomainName;
        netbiosName = exchange.NetBIOSName;
    } else if (dotted ? gVeldrakeConfig.getDCByDomainName(domain, dc)
                      : gVeldrakeConfig.getDCByNetBIOSName(domain, dc)) {
        dnsName = dc.DomainName;
        netbiosName = dc.NetBIOSName;
    }
    if (!dnsName.empty() && !netbiosName.empty()) return;

    std::set<DualString> ips;
    if (domain.empty() || !Utilities::Network::GetHostIPs(domain, ips)) {
        QLOG_DEBUG(AgentLog(), "[ExchangeEventHandler::handle] failed to get ip by domain name(%s)",
                   domain.c_str());
        return;
    }
    ExchangeServerInfo source;
    // The result is not checked; an unconfigured source leaves source default-constructed.
    gVeldrakeConfig.getExchangeServerByIp(event.SourceIp, source);
    for (const DualString& ip : ips) {
        DualString dns;
        DualString netbios;
        DualString error;
        if (Utilities::ActiveDirectory::GetDomainNames(ip, source.UserName, source.Passwd, dns, netbios,
                                                       error)) {
            dnsName = dns;
            netbiosName = netbios;
            return;
        }
        QLOG_DEBUG(AgentLog(), "[ExchangeEventHandler::handle] failed to get netbois name by ip(%s), err(%s)",
                   ip.c_str(), error.c_str());
    }
}

}  // namespace

void ExchangeEventHandler::handle(const EventLogEntry& event) {
    if (Ignored(event)) return;
    QLOG_UNPLACED(
        &gSecurityEventLog, Utilities::kLogDebug, "%s, [Exchange Log], %llu, %u, %s, %s, %s, %s, %s, %u",
        UserActivityTimeText(event.TimeCreated).c_str(), static_cast<unsigned long long>(event.RecordNumber),
        unsigned(event.EventId), event.Ip.c_str(), event.UserName.c_str(), event.DomainName.c_str(),
        event.LogonId.c_str(), event.SourceIp.c_str(), unsigned(event.Historical ? 1 : 0));
    MarkConnected<ExchangeServerInfo>(event.SourceIp, &VeldrakeConfig::getExchangeServerByIp,
                                      &VeldrakeConfig::updateExchangeServer);

    if (IsServiceOrExcluded(event.UserName)) {
        QLOG_DEBUG(AgentLog(), "Skipping user name(%s)", event.UserName.c_str());
        return;
    }
    // Only logon events (540, 4624) with a logon id and an address are used; this handler never
    // decides a logout.
    if (event.EventId != 540 && event.EventId != 4624) return;
    if (event.LogonId.empty() || !IsAddress(event.Ip)) return;

    DualString dnsName;
    DualString netbiosName;
    ExchangeDomainNames(event, dnsName, netbiosName);
    const DualString name =
        FormName(event.UserName, event.DomainName, UsesDnsPrefix() ? dnsName : netbiosName);

    Decision decision;
    decision.held = Table().getUser(event.Ip, decision.entry);
    if (!decision.held) {
        decision.change = kLogin;
    } else {
        const UserInfo& held = decision.entry;
        if (held.RefreshTime > event.TimeCreated) return;
        const std::uint32_t m = held.IdentifyMechanism;
        // Unlike the DC handler, another user's entry with 4, 16, 64, 256, 512 or 1024 is only
        // refreshed, not replaced. The same user's entry is refreshed for 4, 8, 16, 32, 64, 256,
        // 512 or 1024; any other mechanism gets a new login.
        if (!SameUser(held, event.UserName, name)) {
            if (m == 4 || m == 16 || m == 64 || m == 256 || m == 512 || m == 1024) {
                Refresh(held, event.TimeCreated);
                return;
            }
            decision.change = kReplace;
        } else if (m == 4 || m == 8 || m == 16 || m == 32 || m == 64 || m == 256 || m == 512 ||
                   m == 1024) {
            Refresh(held, event.TimeCreated);
            return;
        } else {
            decision.change = kLogin;
        }
    }

    if (!PassesDoubleCheck(decision, name)) return;
    Record(event, decision, name, identifyMechanism, kExchangeTexts);
}

// ---------------------------------------------------------------------------

void TerminalServerEventHandler::handle(const EventLogEntry& event) {
    if (Ignored(event)) return;
    QLOG_UNPLACED(&gSecurityEventLog, Utilities::kLogDebug,
                  "%s, [Terminal Server Log], %llu, %u, %s, %s, %s, %u, %s, %u, %u, %s, %u",
                  UserActivityTimeText(event.TimeCreated).c_str(),
                  static_cast<unsigned long long>(event.RecordNumber), unsigned(event.EventId),
                  event.Ip.c_str(), event.UserName.c_str(), event.DomainName.c_str(),
                  unsigned(event.SessionId), event.LogonId.c_str(), unsigned(event.Status),
                  unsigned(event.LogonType), event.SourceIp.c_str(), unsigned(event.Historical ? 1 : 0));
    MarkConnected<TerminalServerInfo>(event.SourceIp, &VeldrakeConfig::getTerminalServerByIp,
                                      &VeldrakeConfig::updateTerminalServer);

    // A domain equal to the terminal server's own computer name marks a local account. It gets the
    // "Local:" prefix and is then skipped, as is any name already starting with it.
    DualString user = event.UserName;
    TerminalServerInfo server;
    if (!event.DomainName.empty() && gVeldrakeConfig.getTerminalServerByIp(event.SourceIp, server) &&
        EqualNoCase(event.DomainName, server.ComputerName))
        user = DualString("Local:" + user.str());
    if (IsServiceOrExcluded(user) || user.str().starts_with("Local:")) {
        QLOG_DEBUG(AgentLog(), "[TerminalServerEventHandler::handle] Skipping user name(%s)", user.c_str());
        return;
    }

    // Both names start as the event's domain. A dotted domain can only replace dnsName from a
    // terminal server or DC match, and any other domain only netbiosName; UsesDnsPrefix then picks
    // one.
    DualString dnsName = event.DomainName;
    DualString netbiosName = event.DomainName;
    TerminalServerInfo ts;
    DCInfo dc;
    if (HasDot(event.DomainName)) {
        if (gVeldrakeConfig.getTerminalServerByDomainName(event.DomainName, ts))
            dnsName = ts.DomainName;
        else if (gVeldrakeConfig.getDCByDomainName(event.DomainName, dc))
            dnsName = dc.DomainName;
    } else {
        if (gVeldrakeConfig.getTerminalServerByNetBIOSName(event.DomainName, ts))
            netbiosName = ts.NetBIOSName;
        else if (gVeldrakeConfig.getDCByNetBIOSName(event.DomainName, dc))
            netbiosName = dc.NetBIOSName;
    }
    const DualString name = FormName(user, event.DomainName, UsesDnsPrefix() ? dnsName : netbiosName);

    Decision decision;
    bool mapLogonId = false;
    switch (event.EventId) {
        // Event 103 gives a session an address. Another user's static entry is only refreshed and
        // any other is replaced; the same user's entry with 256, 512 or the static mechanism is
        // refreshed, otherwise a new login is recorded.
        case 103: {
            if (user.empty() || !IsAddress(event.Ip)) return;
            decision.held = Table().getUser(event.Ip, decision.entry);
            if (!decision.held) {
                decision.change = kLogin;
                break;
            }
            const UserInfo& held = decision.entry;
            if (held.RefreshTime > event.TimeCreated) return;
            const std::uint32_t m = held.IdentifyMechanism;
            if (!SameUser(held, user, name)) {
                if (m == kStaticUserMechanism) {
                    Refresh(held, event.TimeCreated);
                    return;
                }
                decision.change = kReplace;
            } else if (m == 256 || m == 512 || m == kStaticUserMechanism) {
                Refresh(held, event.TimeCreated);
                return;
            } else {
                decision.change = kLogin;
            }
            break;
        }
        // Event 104 releases an address. The entry is removed only if it belongs to the event's
        // user and is unchanged since it was read.
        case 104: {
            if (!IsAddress(event.Ip)) return;
            // A release takes out only the user its address change put there:
            // an old release read again must not log out who holds it now.
            UserInfo held;
            if (!Table().getUser(event.Ip, held) || !SameUser(held, user, name) ||
                !Table().removeUserIfUnchanged(held, false))
                return;
            decision.entry = held;
            decision.held = true;
            decision.change = kLogout;
            break;
        }
        // Event 105 reports a failed address assignment; it is only logged.
        case 105:
            QLOG_DEBUG(
                AgentLog(),
                "Terminal Server(%s) could not aquire an IP address for session ID %d. Error Code:0x%x",
                event.SourceIp.c_str(), static_cast<int>(event.SessionId), unsigned(event.Status));
            return;
        // Only interactive logons (type 2) at the terminal server's own address count. A free
        // address gets a login with its logon id mapped; a held one is refreshed and mapped.
        case 4624: {
            if (event.LogonId.empty() || !IsAddress(event.Ip) || !EqualNoCase(event.Ip, event.SourceIp) ||
                event.LogonType != 2)
                return;
            UserInfo held;
            if (!Table().getUser(event.Ip, held)) {
                decision.change = kLogin;
                mapLogonId = true;
                break;
            }
            if (held.IdentifyMechanism == kStaticUserMechanism || held.RefreshTime > event.TimeCreated ||
                !SameUser(held, user, name))
                return;
            if (Refresh(held, event.TimeCreated)) Table().addLogonId(event.LogonId, event.Ip, held.UserName);
            return;
        }
        case 4634: {
            if (event.LogonId.empty()) return;
            bool kept = false;
            // The mapped entry is kept when its address is not this terminal server's, so only
            // logons made here are logged out here.
            const auto elsewhere = [&event](const UserInfo& mapped) {
                return !EqualNoCase(mapped.Ip, event.SourceIp);
            };
            if (!Table().removeUserByLogonIdUnless(event.LogonId, elsewhere, decision.entry, kept)) return;
            decision.held = true;
            decision.change = kLogout;
            break;
        }
        case 4770: {
            // Renewals count only when the event address is the terminal server's own.
            if (event.Ip != event.SourceIp) return;
            UserInfo held;
            if (Table().getUser(event.Ip, held) && held.RefreshTime <= event.TimeCreated &&
                SameUser(held, user, name))
                Refresh(held, event.TimeCreated);
            return;
        }
        default:
            return;
    }

    // Terminal-server decisions skip the WMI double check.
    Record(event, decision, name, identifyMechanism, kTSTexts, mapLogonId);
}
