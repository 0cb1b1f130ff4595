#pragma once

// What the monitor, polling and configuration-changed jobs know of each server kind.

#include <cstdint>

#include "Plugin/PluginJob.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/ActiveDirectory.h"
#include "Utilities/DualString.h"
#include "Utilities/Log.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/ClassicReadPositions.h"
#include "Veldrake/Sources/EventHandlers.h"
#include "Veldrake/Sources/EventLog.h"

namespace ServerKinds {

constexpr std::uint32_t kMethodMonitor = 1;
constexpr std::uint32_t kMethodPolling = 2;
constexpr std::uint32_t kMethodSessionTable = 4;
constexpr std::uint32_t kMonitorDelay = 60;
constexpr std::uint32_t kExchangePollingDelay = 60;

Utilities::Log* JobLog();

// Domain controllers and terminal servers learn their names the same way.
void LogDCNamesFailure(const Utilities::DualString& ip, const Utilities::DualString& error);

// What the jobs of one server kind read and write of its entries.
struct DCKind {
    using Info = DCInfo;
    using Handler = DCEventHandler;
    static bool find(const Utilities::DualString& ip, Info& entry) { return gVeldrakeConfig.getDCByIp(ip, entry); }
    static bool update(const Info& old, const Info& now) { return gVeldrakeConfig.updateDC(old, now); }
    static std::uint32_t methods(const Info& entry) { return entry.MonitorMethods; }
    static Utilities::DualString namesAddress(const Info& entry) { return entry.Ip; }
    static void logNamesFailure(const Info& entry, const Utilities::DualString& error) { LogDCNamesFailure(entry.Ip, error); }
};

struct TerminalServerKind {
    using Info = TerminalServerInfo;
    using Handler = TerminalServerEventHandler;
    static bool find(const Utilities::DualString& ip, Info& entry) { return gVeldrakeConfig.getTerminalServerByIp(ip, entry); }
    static bool update(const Info& old, const Info& now) { return gVeldrakeConfig.updateTerminalServer(old, now); }
    static std::uint32_t methods(const Info& entry) { return entry.MonitorMethods; }
    // A domain controller of the account's domain: the first of its addresses.
    static Utilities::DualString namesAddress(const Info& entry);
    static void logNamesFailure(const Info& entry, const Utilities::DualString& error) {
        LogDCNamesFailure(entry.Ip, error);
    }
};

struct ExchangeKind {
    using Info = ExchangeServerInfo;
    using Handler = ExchangeEventHandler;
    static bool find(const Utilities::DualString& ip, Info& entry) { return gVeldrakeConfig.getExchangeServerByIp(ip, entry); }
    static bool update(const Info& old, const Info& now) { return gVeldrakeConfig.updateExchangeServer(old, now); }
    static std::uint32_t methods(const Info& entry) { return entry.MonitorMethod; }
    static Utilities::DualString namesAddress(const Info& entry) { return entry.Ip; }
    static void logNamesFailure(const Info& entry, const Utilities::DualString& error) {
        QLOG_ERROR(JobLog(), "Failed to get exchange server's netbios name and domain name, ip(%s), errMsg(%s)",
                   entry.Ip.c_str(), error.c_str());
    }
};

template <class Kind>
void WriteStatus(const typename Kind::Info& entry, std::uint32_t health, const char* hint) {
    typename Kind::Info changed = entry;
    changed.HealthStatus = health;
    changed.Hint = hint;
    Kind::update(entry, changed);
}

template <class Kind>
void MarkDisabled(const typename Kind::Info& entry) {
    typename Kind::Info changed = entry;
    changed.Hint = "Disabled";
    Kind::update(entry, changed);
}

// Not responding: "Disconnected", or "Disabled" for a disabled entry.
template <class Kind>
void MarkFailed(const typename Kind::Info& entry) {
    WriteStatus<Kind>(entry, 2, entry.Disabled ? "Disabled" : "Disconnected");
}

// The same for the entry as it is now, after a long run.
template <class Kind>
void MarkFailed(const Utilities::DualString& ip) {
    typename Kind::Info entry;
    if (Kind::find(ip, entry)) MarkFailed<Kind>(entry);
}

// The steps before a run: the entry, its status and its domain names. False
// when the run ends here.
template <class Kind>
bool PrepareRun(const Utilities::DualString& ip, std::uint32_t method, bool namesOptional, typename Kind::Info& entry) {
    if (!Kind::find(ip, entry)) return false;
    if (entry.Disabled) {
        MarkDisabled<Kind>(entry);
        return false;
    }
    if ((Kind::methods(entry) & method) == 0) return false;
    typename Kind::Info connecting = entry;
    connecting.HealthStatus = 0;
    connecting.Hint = "Connecting";
    Kind::update(entry, connecting);
    entry = connecting;
    if (!entry.NetBIOSName.empty() && !entry.DomainName.empty()) return true;
    Utilities::DualString dnsName;
    Utilities::DualString netbiosName;
    Utilities::DualString error;
    if (Utilities::ActiveDirectory::GetDomainNames(Kind::namesAddress(entry), entry.UserName, entry.Passwd, dnsName,
                                                   netbiosName, error)) {
        typename Kind::Info named = entry;
        named.DomainName = dnsName;
        named.NetBIOSName = netbiosName;
        Kind::update(entry, named);
        entry = named;
        return true;
    }
    Kind::logNamesFailure(entry, error);
    if (namesOptional) return true;
    MarkFailed<Kind>(entry);
    // The run reads nothing: a server not read yet has its first read later.
    for (const std::uint32_t logKind : {kSecurityLog, kTSVIPLog}) gClassicReadPositions.readFailed(ip.str(), logKind);
    return false;
}

template <class Kind>
bool RunMonitor(const Utilities::DualString& ip, EventLogMonitor* monitor, std::uint32_t mechanism) {
    typename Kind::Handler handler;
    handler.identifyMechanism = mechanism;
    std::uint32_t code = 0;
    Utilities::DualString text;
    if (monitor != nullptr && monitor->run(&handler, code, text)) return true;
    QLOG_ERROR(JobLog(), "Failed to start event monitor, ip(%s), errMsg(%s)", ip.c_str(), text.c_str());
    MarkFailed<Kind>(ip);
    return false;
}

template <class Kind>
bool RunPoll(const Utilities::DualString& ip, EventLogPoller* poller, std::uint32_t mechanism) {
    typename Kind::Handler handler;
    handler.identifyMechanism = mechanism;
    std::uint32_t code = 0;
    Utilities::DualString text;
    if (poller != nullptr && poller->poll(&handler, code, text)) return true;
    QLOG_ERROR(JobLog(), "Failed to start event puller, ip(%s), errMsg(%s)", ip.c_str(), text.c_str());
    MarkFailed<Kind>(ip);
    return false;
}

// The re-queue rule of every chain; make builds the successor with a fresh id.
template <class Kind, class Reader, class Make>
bool Requeue(Plugin* plugin, const Utilities::DualString& ip, std::uint32_t method, const Reader* reader, Make make) {
    typename Kind::Info entry;
    if (!Kind::find(ip, entry)) return true;
    if (entry.Disabled) {
        MarkDisabled<Kind>(entry);
        return true;
    }
    // A stopped reader was dropped by its configuration-changed job, which
    // runs a new one in its own chain when one is wanted.
    if (reader == nullptr || reader->isStopped()) return true;
    if ((Kind::methods(entry) & method) == 0) return true;
    PluginHostInterface* host = HostOf(plugin);
    if (host == nullptr) return false;
    return SubmitJob(host, &PluginHostInterface::addDelayJob, make(host->nextJobId(), entry));
}

// The server as the jobs' records name it: dcIp(...), terminalServerIp(...),
// exchangeIp(...).
Utilities::DualString DescribeDC(const Utilities::DualString& ip);
Utilities::DualString DescribeTerminalServer(const Utilities::DualString& ip);
Utilities::DualString DescribeExchange(const Utilities::DualString& ip);

}  // namespace ServerKinds
