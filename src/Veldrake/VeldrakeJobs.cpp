/*
 * Holds the bodies of most of the agent's jobs: statistics shifts, event-log monitor and polling
 * chains for domain controllers, terminal servers and Exchange servers, and the
 * configuration-changed jobs that reconcile those readers with the configuration. It also covers
 * the static.csv poll, cache expiry and workstation re-scan, posts to the web service, sync
 * start-up, and the verified notifications to appliances. Most jobs re-queue themselves from
 * runImplAfter, so a chain is a sequence of short-lived jobs, each submitting the next with a
 * fresh id. Reader chains share one EventLogMonitor or EventLogPoller through shared_ptr with a
 * registry map, and a configuration-changed run decides under the registry's mutex which readers
 * survive; a chain ends once its reader is stopped or its entry is gone. Verified notifications
 * register the awaited response id before sending and hand a resend copy to a verify job.
 */
#include "Veldrake/VeldrakeJobs.h"

#include <cstdio>
#include <ctime>
#include <deque>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "Rpc/RpcJobs.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/ActiveDirectory.h"
#include "Utilities/File.h"
#include "Utilities/FormEncoding.h"
#include "Utilities/HttpRequest.h"
#include "Utilities/Log.h"
#include "Utilities/Network.h"
#include "Utilities/Path.h"
#include "Utilities/ProductInfo.h"
#include "Utilities/System.h"
#include "Veldrake/Appliance/SSONotificationHandlers.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/VeldrakeRpcServer.h"
#include "Veldrake/Remote/Posix/NetAPIQueryImpl.h"
#include "Veldrake/Remote/Posix/WMIQueryImpl.h"
#include "Veldrake/Sources/EventHandlers.h"
#include "Veldrake/Sources/Posix/EventLogImpl.h"
#include "Veldrake/Sources/ServerPollingJobs.h"
#include "Veldrake/Sync/VeldrakeSync.h"
#include "Veldrake/Table/SSOStatistics.h"
#include "Veldrake/Table/UserInfoChangingList.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakeLog.h"
#include "Veldrake/VeldrakePlugin.h"

using Utilities::DualString;

namespace {

// Forwards to SubmitNewJob and returns whether the host took the job; many callers here ignore
// that result.
template <typename Job, typename... Args>
bool Submit(Plugin* plugin, bool (PluginHostInterface::*add)(PluginJob*), Args&&... args) {
    return SubmitNewJob<Job>(plugin, add, std::forward<Args>(args)...);
}

}  // namespace

// Cache expiry and re-scan helpers, defined with the user-activity jobs below.
namespace {
// Declared ahead because the cache jobs use them; they are defined with the user-activity jobs
// near the end.
bool NeverExpires(std::uint32_t identifyMechanism);
bool IsScanned(const UserInfo& user);
void SubmitLogout(Plugin* plugin, const char* activity, const UserInfo& user, std::uint64_t now);
}  // namespace

// At 00:00:00 this gives 86400, a full day rather than zero, so the next shift falls on the
// following midnight.
std::uint32_t SecondsUntilMidnight(const Utilities::DateTime& now) {
    return 86400u - now.hour * 3600u - now.minute * 60u - now.second;
}

// At 10:00:00 this gives 3600; at 10:59:59 it gives 1.
std::uint32_t SecondsUntilNextHour(const Utilities::DateTime& now) {
    return 3600u - now.minute * 60u - now.second;
}

// ---------------------------------------------------------------------------
// VeldrakeInitJob

VeldrakeInitJob::VeldrakeInitJob(Plugin* plugin, std::uint32_t id, const DualString& bindIp,
                                 std::uint16_t port, std::uint32_t retryCount)
    : SSOInitJob(plugin, id, bindIp, port), retryCount(retryCount) {}

VeldrakeInitJob::~VeldrakeInitJob() = default;

bool VeldrakeInitJob::runImpl() {
    if (!SSOInitJob::runImpl()) return false;
    using Host = PluginHostInterface;
    Submit<ApplianceConfigChangedJob>(plugin, &Host::addJob);
    Submit<DCConfigChangedJob>(plugin, &Host::addBlockingJob);
    Submit<TerminalServerConfigChangedJob>(plugin, &Host::addBlockingJob);
    Submit<eDirectoryConfigChangedJob>(plugin, &Host::addJob);
    Submit<ExchangeConfigChangedJob>(plugin, &Host::addBlockingJob);
    Submit<UserCacheRefreshJob>(plugin, &Host::addDelayJob, 60u);
    std::uint32_t scanInterval = 0;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        scanInterval = gVeldrakeConfig.ScanUsersInterval;
    }
    Submit<UserCacheScanJob>(plugin, &Host::addDelayJob, scanInterval);
    const Utilities::DateTime now = Utilities::DateTime::LocalNow();
    Submit<ShiftUserStatisticsJob>(plugin, &Host::addDelayJob, SecondsUntilMidnight(now));
    Submit<ShiftUTMStatisticsJob>(plugin, &Host::addDelayJob, SecondsUntilNextHour(now));
    return true;
}

// The same retry rule as the init job's: at most kMaxRetries successors. Here giving up is only
// logged, and the host is not told.
bool VeldrakeInitJob::runImplAfter(bool result) {
    if (result) return true;
    if (retryCount >= kMaxRetries) {
        // Without the port no appliance can reach the agent; say so once.
        QLOG_ERROR(gAgentLog.load(), "Gave up binding ip(%s), port(%u) after %u retries", bindIp.c_str(),
                   unsigned(port), unsigned(retryCount));
        return true;
    }
    ++retryCount;
    Submit<VeldrakeInitJob>(plugin, &PluginHostInterface::addDelayJob, bindIp, port, retryCount);
    QLOG_DEBUG(gAgentLog.load(), "VeldrakeInitJob failed, retry(%u)", unsigned(retryCount));
    return true;
}

DualString VeldrakeInitJob::description() {
    char text[128];
    std::snprintf(text, sizeof text, "bindIp(%s), port(%u)", bindIp.c_str(), unsigned(port));
    return text;
}

// ---------------------------------------------------------------------------
// Statistics shifts

ShiftUserStatisticsJob::ShiftUserStatisticsJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay)
    : PluginDelayJob(plugin, id, "ShiftUserStatisticsJob", 2, delay) {}

// Shifts the day's user statistics, then computes the next delay from the clock read now, so a
// late run does not push later shifts off midnight.
bool ShiftUserStatisticsJob::runImpl() {
    gSSOStatistics.shiftUserStatistics();
    Submit<ShiftUserStatisticsJob>(plugin, &PluginHostInterface::addDelayJob,
                                   SecondsUntilMidnight(Utilities::DateTime::LocalNow()));
    return true;
}

ShiftUTMStatisticsJob::ShiftUTMStatisticsJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay)
    : PluginDelayJob(plugin, id, "ShiftUTMStatisticsJob", 2, delay) {}

// Works like the daily shift but aligns to the top of the next local hour.
bool ShiftUTMStatisticsJob::runImpl() {
    gSSOStatistics.shiftUTMStatistics();
    Submit<ShiftUTMStatisticsJob>(plugin, &PluginHostInterface::addDelayJob,
                                  SecondsUntilNextHour(Utilities::DateTime::LocalNow()));
    return true;
}

// ---------------------------------------------------------------------------
// Jobs whose work comes with their subsystems

// ---------------------------------------------------------------------------
// Monitor and polling jobs

namespace {

// Bits of an entry's MonitorMethods (Exchange's MonitorMethod). An entry may set several, and each
// job tests only its own bit.
constexpr std::uint32_t kMethodMonitor = 1;
constexpr std::uint32_t kMethodPolling = 2;
constexpr std::uint32_t kMethodSessionTable = 4;
constexpr std::uint32_t kMonitorDelay = 60;
constexpr std::uint32_t kExchangePollingDelay = 60;

Utilities::Log* JobLog() {
    return gAgentLog.load();
}

// Domain controllers and terminal servers learn their names the same way.
void LogDCNamesFailure(const DualString& ip, const DualString& error) {
    QLOG_ERROR(JobLog(), "Failed to get domain controller's netbios name and domain name, ip(%s), errMsg(%s)",
               ip.c_str(), error.c_str());
}

// What the jobs of one server kind read and write of its entries.
struct DCKind {
    using Info = DCInfo;
    using Handler = DCEventHandler;
    // Each Kind adapter gives the shared templates below (PrepareRun, Requeue, MarkFailed and the
    // rest) one way to read and write a server list in gVeldrakeConfig, so those steps are written
    // once for all three kinds.
    static bool find(const DualString& ip, Info& entry) { return gVeldrakeConfig.getDCByIp(ip, entry); }
    static bool update(const Info& old, const Info& now) { return gVeldrakeConfig.updateDC(old, now); }
    static std::uint32_t methods(const Info& entry) { return entry.MonitorMethods; }
    static DualString namesAddress(const Info& entry) { return entry.Ip; }
    static void logNamesFailure(const Info& entry, const DualString& error) { LogDCNamesFailure(entry.Ip, error); }
};

// Differs from DCKind in where domain names are looked up: from a domain controller of the
// account's domain, found through DNS, rather than from the entry's own address.
struct TerminalServerKind {
    using Info = TerminalServerInfo;
    using Handler = TerminalServerEventHandler;
    static bool find(const DualString& ip, Info& entry) { return gVeldrakeConfig.getTerminalServerByIp(ip, entry); }
    static bool update(const Info& old, const Info& now) { return gVeldrakeConfig.updateTerminalServer(old, now); }
    static std::uint32_t methods(const Info& entry) { return entry.MonitorMethods; }
    // A domain controller of the account's domain: the first of its addresses.
    static DualString namesAddress(const Info& entry) {
        DualString dnsName;
        std::set<DualString> ips;
        // An account whose DNS domain cannot be found, or whose domain resolves to no address,
        // yields an empty address, and GetDomainNames is then asked with it.
        if (!Utilities::ActiveDirectory::GetDnsDomainName(entry.UserName, dnsName) ||
            !Utilities::Network::GetHostIPs(dnsName, ips) || ips.empty())
            return DualString();
        // std::set keeps the addresses ordered, so this is the smallest address by DualString's
        // ordering, not necessarily the first DNS answer.
        return *ips.begin();
    }
    static void logNamesFailure(const Info& entry, const DualString& error) {
        LogDCNamesFailure(entry.Ip, error);
    }
};

// Exchange entries carry a single MonitorMethod field and log failures in their own words.
struct ExchangeKind {
    using Info = ExchangeServerInfo;
    using Handler = ExchangeEventHandler;
    static bool find(const DualString& ip, Info& entry) { return gVeldrakeConfig.getExchangeServerByIp(ip, entry); }
    static bool update(const Info& old, const Info& now) { return gVeldrakeConfig.updateExchangeServer(old, now); }
    static std::uint32_t methods(const Info& entry) { return entry.MonitorMethod; }
    static DualString namesAddress(const Info& entry) { return entry.Ip; }
    static void logNamesFailure(const Info& entry, const DualString& error) {
        QLOG_ERROR(JobLog(), "Failed to get exchange server's netbios name and domain name, ip(%s), errMsg(%s)",
                   entry.Ip.c_str(), error.c_str());
    }
};

template <class Kind>
void WriteStatus(const typename Kind::Info& entry, std::uint32_t health, const char* hint) {
    // The changed copy is built from entry, and update receives both the old and the new copy.
    typename Kind::Info changed = entry;
    changed.HealthStatus = health;
    changed.Hint = hint;
    Kind::update(entry, changed);
}

template <class Kind>
void MarkDisabled(const typename Kind::Info& entry) {
    // Only the hint changes; HealthStatus keeps whatever it held.
    typename Kind::Info changed = entry;
    changed.Hint = "Disabled";
    Kind::update(entry, changed);
}

// Not responding: "Disconnected", or "Disabled" for a disabled entry.
template <class Kind>
void MarkFailed(const typename Kind::Info& entry) {
    // Uses the same health value 2 and the same hints that
    // VerifiedNotificationJob::markNotResponding writes for appliances.
    WriteStatus<Kind>(entry, 2, entry.Disabled ? "Disabled" : "Disconnected");
}

// The same for the entry as it is now, after a long run.
template <class Kind>
void MarkFailed(const DualString& ip) {
    typename Kind::Info entry;
    // Looked up again because a monitor or poll run may last long and the entry may have changed
    // meanwhile; an entry that has gone is left alone.
    if (Kind::find(ip, entry)) MarkFailed<Kind>(entry);
}

// The steps before a run: the entry, its status and its domain names. False
// when the run ends here.
template <class Kind>
bool PrepareRun(const DualString& ip, std::uint32_t method, bool namesOptional, typename Kind::Info& entry) {
    // A removed entry ends the run without any status change.
    if (!Kind::find(ip, entry)) return false;
    if (entry.Disabled) {
        MarkDisabled<Kind>(entry);
        return false;
    }
    // The entry no longer asks for this method, so the run ends quietly; Requeue applies the same
    // test and ends the chain.
    if ((Kind::methods(entry) & method) == 0) return false;
    // Health 0 with the hint Connecting marks the attempt. entry becomes the written copy so that
    // every later update is made against what was stored.
    typename Kind::Info connecting = entry;
    connecting.HealthStatus = 0;
    connecting.Hint = "Connecting";
    Kind::update(entry, connecting);
    entry = connecting;
    // Known names skip the directory lookup. Both names must be set; if only one is known, both
    // are looked up again.
    if (!entry.NetBIOSName.empty() && !entry.DomainName.empty()) return true;
    DualString dnsName;
    DualString netbiosName;
    DualString error;
    // On success the DNS name becomes DomainName and the NetBIOS name becomes NetBIOSName, written
    // against the Connecting copy.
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
    // With namesOptional (the terminal-server monitor) a failed lookup is only logged, and the run
    // goes on without names.
    if (namesOptional) return true;
    // Otherwise the entry is marked failed and no reader runs this time. Requeue still queues the
    // next attempt while the reader is not stopped.
    MarkFailed<Kind>(entry);
    return false;
}

template <class Kind>
bool RunMonitor(const DualString& ip, EventLogMonitor* monitor, std::uint32_t mechanism) {
    // A fresh handler per run, told the mechanism under which the users it reports are recorded.
    typename Kind::Handler handler;
    handler.identifyMechanism = mechanism;
    std::uint32_t code = 0;
    DualString text;
    // A null monitor and a failed run take the same path: both are logged and the entry is marked
    // failed.
    if (monitor != nullptr && monitor->run(&handler, code, text)) return true;
    QLOG_ERROR(JobLog(), "Failed to start event monitor, ip(%s), errMsg(%s)", ip.c_str(), text.c_str());
    // Marked by IP so that the current copy of the entry is the one updated, not the one read
    // before the run.
    MarkFailed<Kind>(ip);
    return false;
}

template <class Kind>
bool RunPoll(const DualString& ip, EventLogPoller* poller, std::uint32_t mechanism) {
    typename Kind::Handler handler;
    handler.identifyMechanism = mechanism;
    std::uint32_t code = 0;
    DualString text;
    // Works like RunMonitor, with poll in place of run.
    if (poller != nullptr && poller->poll(&handler, code, text)) return true;
    QLOG_ERROR(JobLog(), "Failed to start event puller, ip(%s), errMsg(%s)", ip.c_str(), text.c_str());
    MarkFailed<Kind>(ip);
    return false;
}

// The re-queue rule of every chain; make builds the successor with a fresh id.
template <class Kind, class Reader, class Make>
bool Requeue(Plugin* plugin, const DualString& ip, std::uint32_t method, const Reader* reader, Make make) {
    typename Kind::Info entry;
    // Entry gone: true with nothing queued, so the chain ends here.
    if (!Kind::find(ip, entry)) return true;
    // A disabled entry is marked and its chain ends. If the entry is enabled again, a later
    // configuration-changed run finds no reader for it and starts a new chain.
    if (entry.Disabled) {
        MarkDisabled<Kind>(entry);
        return true;
    }
    // A stopped reader was dropped by its configuration-changed job, which
    // runs a new one in its own chain when one is wanted.
    if (reader == nullptr || reader->isStopped()) return true;
    // The entry dropped this method, so the chain ends even though its reader may still be in the
    // registry.
    if ((Kind::methods(entry) & method) == 0) return true;
    PluginHostInterface* host = HostOf(plugin);
    // Without a host nothing can be queued, and false is returned; otherwise the result is whether
    // the host took the successor.
    if (host == nullptr) return false;
    // make receives a fresh id and the entry as it is now, so a polling successor picks up a
    // changed EventPollingInterval.
    return SubmitJob(host, &PluginHostInterface::addDelayJob, make(host->nextJobId(), entry));
}

DualString DescribeDC(const DualString& ip) {
    char text[32];
    std::snprintf(text, sizeof text, "dcIp(%s)", ip.c_str());
    return text;
}

DualString DescribeTerminalServer(const DualString& ip) {
    char text[256];
    std::snprintf(text, sizeof text, "terminalServerIp(%s)", ip.c_str());
    return text;
}

DualString DescribeExchange(const DualString& ip) {
    char text[64];
    std::snprintf(text, sizeof text, "exchangeIp(%s)", ip.c_str());
    return text;
}

}  // namespace

// Every job of a chain shares one monitor through the shared_ptr, so a stop() from a
// configuration-changed run reaches whichever job of the chain is current.
DCEventMonitorJob::DCEventMonitorJob(Plugin* plugin, std::uint32_t id, const DualString& dcIp,
                                     std::shared_ptr<EventLogMonitor> monitor)
    : PluginBlockingJob(plugin, id, "DCEventMonitorJob", 1, kMonitorDelay), dcIp(dcIp), monitor(std::move(monitor)) {}

bool DCEventMonitorJob::doWork() {
    DCInfo entry;
    // Users found by this monitor are recorded with mechanism 4, which NeverExpires keeps out of
    // cache expiry.
    return PrepareRun<DCKind>(dcIp, kMethodMonitor, false, entry) && RunMonitor<DCKind>(dcIp, monitor.get(), 4);
}

bool DCEventMonitorJob::runImplAfter(bool) {
    // The lambda captures this job's dcIp and monitor by reference. Requeue calls it before
    // returning, so they are copied into the successor while this job still exists.
    return Requeue<DCKind>(plugin, dcIp, kMethodMonitor, monitor.get(), [&](std::uint32_t id, const DCInfo&) {
        return new (std::nothrow) DCEventMonitorJob(plugin, id, dcIp, monitor);
    });
}

DualString DCEventMonitorJob::description() {
    return DescribeDC(dcIp);
}

void DCEventMonitorJob::interrupt() {
    // Stopping the shared monitor also ends the chain, because Requeue tests isStopped before
    // queuing a successor.
    if (monitor) monitor->stop();
}

DCEventPollingJob::DCEventPollingJob(Plugin* plugin, std::uint32_t id, const DualString& dcIp,
                                     std::shared_ptr<EventLogPoller> poller, std::uint32_t delay)
    : PluginBlockingJob(plugin, id, "DCEventPollingJob", 1, delay), dcIp(dcIp), poller(std::move(poller)) {}

bool DCEventPollingJob::doWork() {
    DCInfo entry;
    // Users found by this poller are recorded with mechanism 16, also spared by NeverExpires.
    return PrepareRun<DCKind>(dcIp, kMethodPolling, false, entry) && RunPoll<DCKind>(dcIp, poller.get(), 16);
}

bool DCEventPollingJob::runImplAfter(bool) {
    return Requeue<DCKind>(plugin, dcIp, kMethodPolling, poller.get(), [&](std::uint32_t id, const DCInfo& entry) {
        // The successor's delay is the entry's current EventPollingInterval, so a changed interval
        // applies from the next run on.
        return new (std::nothrow) DCEventPollingJob(plugin, id, dcIp, poller, entry.EventPollingInterval);
    });
}

DualString DCEventPollingJob::description() {
    return DescribeDC(dcIp);
}

void DCEventPollingJob::interrupt() {
    if (poller) poller->stop();
}

TerminalServerEventMonitorJob::TerminalServerEventMonitorJob(Plugin* plugin, std::uint32_t id,
                                                             const DualString& serverIp,
                                                             std::shared_ptr<EventLogMonitor> monitor)
    : PluginBlockingJob(plugin, id, "TerminalServiceEventMonitorJob", 1, kMonitorDelay),
      serverIp(serverIp),
      monitor(std::move(monitor)) {}

bool TerminalServerEventMonitorJob::doWork() {
    TerminalServerInfo entry;
    // Domain names are optional here, so a failed lookup still lets the monitor start.
    if (!PrepareRun<TerminalServerKind>(serverIp, kMethodMonitor, true, entry)) return false;
    // The computer name is fetched by WMI once and stored. A failed query is only logged, and the
    // monitor still starts; the next run asks again.
    if (entry.ComputerName.empty()) {
        WMIComputerNameQueryImpl query(entry.UserName, entry.Passwd, entry.Ip);
        int code = 0;
        DualString text;
        if (query.execute(code, text)) {
            TerminalServerInfo named = entry;
            named.ComputerName = query.getComputerName();
            gVeldrakeConfig.updateTerminalServer(entry, named);
        } else {
            QLOG_ERROR(JobLog(), "Failed to get Terminal Server's computer name, ip(%s), errMsg(%s)", entry.Ip.c_str(),
                       text.c_str());
        }
    }
    // Both monitors of a terminal server (TSVIP and security channel) run through this class, and
    // both record users under mechanism 256.
    return RunMonitor<TerminalServerKind>(serverIp, monitor.get(), 256);
}

bool TerminalServerEventMonitorJob::runImplAfter(bool) {
    return Requeue<TerminalServerKind>(plugin, serverIp, kMethodMonitor, monitor.get(),
                                       [&](std::uint32_t id, const TerminalServerInfo&) {
                                           return new (std::nothrow)
                                               TerminalServerEventMonitorJob(plugin, id, serverIp, monitor);
                                       });
}

DualString TerminalServerEventMonitorJob::description() {
    return DescribeTerminalServer(serverIp);
}

void TerminalServerEventMonitorJob::interrupt() {
    if (monitor) monitor->stop();
}

TerminalServerEventPollingJob::TerminalServerEventPollingJob(Plugin* plugin, std::uint32_t id,
                                                             const DualString& serverIp,
                                                             std::shared_ptr<EventLogPoller> poller,
                                                             std::uint32_t delay)
    : PluginBlockingJob(plugin, id, "TerminalServerEventPollingJob", 1, delay),
      serverIp(serverIp),
      poller(std::move(poller)) {}

bool TerminalServerEventPollingJob::doWork() {
    // Unlike the monitor, the polling form requires domain names, and a failed lookup marks the
    // entry failed.
    TerminalServerInfo entry;
    return PrepareRun<TerminalServerKind>(serverIp, kMethodPolling, false, entry) &&
           RunPoll<TerminalServerKind>(serverIp, poller.get(), 512);
}

bool TerminalServerEventPollingJob::runImplAfter(bool) {
    return Requeue<TerminalServerKind>(
        plugin, serverIp, kMethodPolling, poller.get(), [&](std::uint32_t id, const TerminalServerInfo& entry) {
            return new (std::nothrow)
                TerminalServerEventPollingJob(plugin, id, serverIp, poller, entry.EventPollingInterval);
        });
}

DualString TerminalServerEventPollingJob::description() {
    return DescribeTerminalServer(serverIp);
}

void TerminalServerEventPollingJob::interrupt() {
    if (poller) poller->stop();
}

ExchangeEventMonitorJob::ExchangeEventMonitorJob(Plugin* plugin, std::uint32_t id, const DualString& exchangeIp,
                                                 std::shared_ptr<EventLogMonitor> monitor)
    : PluginBlockingJob(plugin, id, "ExchangeEventMonitorJob", 1, kMonitorDelay),
      exchangeIp(exchangeIp),
      monitor(std::move(monitor)) {}

bool ExchangeEventMonitorJob::doWork() {
    ExchangeServerInfo entry;
    // Users found here are recorded with mechanism 8.
    return PrepareRun<ExchangeKind>(exchangeIp, kMethodMonitor, false, entry) &&
           RunMonitor<ExchangeKind>(exchangeIp, monitor.get(), 8);
}

bool ExchangeEventMonitorJob::runImplAfter(bool) {
    return Requeue<ExchangeKind>(plugin, exchangeIp, kMethodMonitor, monitor.get(),
                                 [&](std::uint32_t id, const ExchangeServerInfo&) {
                                     return new (std::nothrow) ExchangeEventMonitorJob(plugin, id, exchangeIp, monitor);
                                 });
}

DualString ExchangeEventMonitorJob::description() {
    return DescribeExchange(exchangeIp);
}

void ExchangeEventMonitorJob::interrupt() {
    if (monitor) monitor->stop();
}

// Exchange polling always waits kExchangePollingDelay; neither this job nor its successor uses an
// entry interval.
ExchangeEventPollingJob::ExchangeEventPollingJob(Plugin* plugin, std::uint32_t id, const DualString& exchangeIp,
                                                 std::shared_ptr<EventLogPoller> poller)
    : PluginBlockingJob(plugin, id, "ExchangeEventPollingJob", 1, kExchangePollingDelay),
      exchangeIp(exchangeIp),
      poller(std::move(poller)) {}

bool ExchangeEventPollingJob::doWork() {
    ExchangeServerInfo entry;
    return PrepareRun<ExchangeKind>(exchangeIp, kMethodPolling, false, entry) &&
           RunPoll<ExchangeKind>(exchangeIp, poller.get(), 32);
}

bool ExchangeEventPollingJob::runImplAfter(bool) {
    return Requeue<ExchangeKind>(plugin, exchangeIp, kMethodPolling, poller.get(),
                                 [&](std::uint32_t id, const ExchangeServerInfo&) {
                                     return new (std::nothrow) ExchangeEventPollingJob(plugin, id, exchangeIp, poller);
                                 });
}

DualString ExchangeEventPollingJob::description() {
    return DescribeExchange(exchangeIp);
}

void ExchangeEventPollingJob::interrupt() {
    if (poller) poller->stop();
}

// ---------------------------------------------------------------------------
// Configuration-changed jobs

namespace {

// Keyed by reader key: the server IP, or for terminal servers the IP, a backslash and a channel
// name.
template <class Reader>
using ReaderMap = std::map<std::string, std::shared_ptr<Reader>>;

// The running sets of one kind being rebuilt: what a run keeps or starts goes
// into fresh; what is left in running at the end is stopped.
template <class Registry>
struct Reconciliation {
    // Readers carried over or made in this run go into monitors and pollers. Whatever is still in
    // the registry's maps at finish was not claimed, and gets stopped.
    explicit Reconciliation(Registry& registry) : registry(registry) {}

    // Stops what was not carried over and installs the new sets.
    void finish() {
        // Stopping must come before the move: afterwards the leftovers are no longer reachable
        // from the registry, yet the jobs that hold them would keep re-queueing while they are not
        // stopped.
        for (auto& [key, monitor] : registry.monitors) monitor->stop();
        for (auto& [key, poller] : registry.pollers) poller->stop();
        registry.monitors = std::move(monitors);
        registry.pollers = std::move(pollers);
    }

    Registry& registry;
    ReaderMap<EventLogMonitor> monitors;
    ReaderMap<EventLogPoller> pollers;
    // An enabled entry was left without a reader it asks for.
    bool missing = false;
};

// The start of a run under the kind's mutex: the retry that runs now is no
// longer pending. False after the plug-in's stop: the run does nothing.
bool BeginRun(ServerMonitorRegistry& registry, bool retry) {
    // Only the retry job clears the flag. An ordinary configuration change running meanwhile
    // therefore cannot queue a second retry.
    if (retry) registry.retryPending = false;
    // Once StopEventLogReaders has set stopped, no run makes or starts a reader.
    return !registry.stopped;
}

// The end of a run: while a reader is missing, one delayed run of the kind
// is queued to try again, so that a server that could not be reached is
// monitored once it answers.
template <class Job>
void QueueRetry(Plugin* plugin, ServerMonitorRegistry& registry, bool missing) {
    // At most one retry is pending per kind. If the host refuses the job, retryPending stays
    // false, so a later run tries again.
    if (!missing || registry.retryPending) return;
    registry.retryPending = SubmitNewJob<Job>(plugin, &PluginHostInterface::addDelayJob, true);
}

// Carries a running item over to the new set; false when there is none.
template <class Map>
bool CarryOver(Map& running, Map& fresh, const std::string& key) {
    // The shared_ptr is copied into fresh and erased from running, so finish will not stop it.
    auto found = running.find(key);
    if (found == running.end()) return false;
    fresh[key] = found->second;
    running.erase(found);
    return true;
}

template <class Kind>
void Refresh(EventLogMonitor& monitor, const typename Kind::Info& entry) {
    monitor.setCredentials(entry.UserName, entry.Passwd);
}

template <class Kind>
void Refresh(EventLogPoller& poller, const typename Kind::Info& entry) {
    poller.setCredentials(entry.UserName, entry.Passwd);
    poller.setPollingInterval(entry.EventPollingInterval);
}

// One reader of one key, for domain controllers and Exchange servers: the
// running one keeps going with the entry's current settings, or a new one is
// made and its first job queued. False ends the work on the entry; missing
// is set when the reader could not be made.
template <class Kind, class Reader, class Start>
bool ReconcileReader(ReaderMap<Reader>& running, ReaderMap<Reader>& fresh, const std::string& key,
                     const typename Kind::Info& entry, bool& missing, Start start) {
    // A running reader of an entry now disabled stays in running, so finish stops it. No status is
    // written here; the chain's next Requeue marks the entry disabled.
    if (running.count(key) != 0) {
        if (entry.Disabled) return false;  // left behind, stopped at the end
        Refresh<Kind>(*running[key], entry);
        return CarryOver(running, fresh, key);
    }
    // No reader yet and the entry is disabled: it is marked, and nothing is made.
    if (entry.Disabled) {
        MarkDisabled<Kind>(entry);
        return false;
    }
    // Every reader this helper makes reads kSecurityLog. Terminal servers need two channels per
    // method and are handled on their own below.
    std::unique_ptr<Reader> made = Reader::create(entry.UserName, entry.Passwd, entry.Ip, kSecurityLog);
    // A reader that cannot be made marks the entry failed and sets missing, which makes the run
    // queue one delayed retry of the whole kind.
    if (!made) {
        MarkFailed<Kind>(entry);
        missing = true;
        return false;
    }
    Refresh<Kind>(*made, entry);
    std::shared_ptr<Reader> reader(std::move(made));
    fresh[key] = reader;
    // start queues the first job of the new chain. The reader is already in fresh, so finish
    // installs it rather than stopping it.
    start(reader);
    return true;
}

template <class Info, class Visit>
void ForEachEntry(std::uint32_t count, bool (VeldrakeConfig::*at)(std::uint32_t, Info&), Visit visit) {
    // The count is read once, then each position is fetched by itself. A list shortened meanwhile
    // skips the missing tail; a lengthened one is visited only up to the old count.
    for (std::uint32_t i = 0; i < count; ++i) {
        Info entry;
        if (!(gVeldrakeConfig.*at)(i, entry)) continue;  // the list became shorter
        visit(entry);
    }
}

// Queues the first job of a controller's session-table chain; its id names
// the chain, 0 when it could not be queued.
std::uint32_t StartSessionTableChain(Plugin* plugin, const DualString& dcIp) {
    PluginHostInterface* host = HostOf(plugin);
    if (host == nullptr) return 0;
    // One id serves both as the job's id and as the chain's number stored in the registry. A chain
    // number of 0 means none was started.
    const std::uint32_t id = host->nextJobId();
    // The job is queued with delay 0 and the chain number last, so each of its runs can check
    // IsCurrentSessionTableChain.
    return SubmitJob(host, &PluginHostInterface::addBlockingJob,
                     new (std::nothrow) SessionTablePollingJob(plugin, id, 0, dcIp, id))
               ? id
               : 0;
}

}  // namespace

bool IsCurrentSessionTableChain(const DualString& dcIp, std::uint32_t chain) {
    // A job with chain 0 always counts as current.
    if (chain == 0) return true;
    Utilities::SyncLock lock(gDCConfigRegistry.mutex);
    auto found = gDCConfigRegistry.sessionTablePollers.find(dcIp.str());
    return found != gDCConfigRegistry.sessionTablePollers.end() && found->second == chain;
}

void EndSessionTableChain(const DualString& dcIp, std::uint32_t chain) {
    Utilities::SyncLock lock(gDCConfigRegistry.mutex);
    auto found = gDCConfigRegistry.sessionTablePollers.find(dcIp.str());
    // Erases only while the registry still records this very chain, so an old chain ending late
    // cannot remove the key of the chain that replaced it.
    if (chain != 0 && found != gDCConfigRegistry.sessionTablePollers.end() && found->second == chain)
        gDCConfigRegistry.sessionTablePollers.erase(found);
}

// A retry run waits kReaderRetryDelay; an ordinary run starts at once.
DCConfigChangedJob::DCConfigChangedJob(Plugin* plugin, std::uint32_t id, bool retry)
    : PluginBlockingJob(plugin, id, "DCConfigChangedJob", 1, retry ? kReaderRetryDelay : 0), retry(retry) {}

bool DCConfigChangedJob::doWork() {
    using Host = PluginHostInterface;
    // The whole run holds the registry mutex, so configuration-changed runs of this kind and
    // StopEventLogReaders never interleave.
    Utilities::SyncLock lock(gDCConfigRegistry.mutex);
    if (!BeginRun(gDCConfigRegistry, retry)) return true;
    Reconciliation<DCMonitorRegistry> run(gDCConfigRegistry);
    // Session-table chains are reconciled like the readers: kept ones are moved into sessions, and
    // sessions replaces the registry's map at the end.
    std::map<std::string, std::uint32_t>& runningSessions = gDCConfigRegistry.sessionTablePollers;
    std::map<std::string, std::uint32_t> sessions;
    ForEachEntry(gVeldrakeConfig.getDCCount(false), &VeldrakeConfig::getDCAt, [&](const DCInfo& entry) {
        const std::string key = entry.Ip.str();
        // The session table is polled without the event-log readers, so a
        // reader that cannot be made below does not drop the chain's key:
        // with the key gone a later run would start a second chain.
        if ((entry.MonitorMethods & kMethodSessionTable) != 0) {
            // A disabled entry's chain is not carried over. Its key stays in runningSessions only
            // until the map is replaced, after which IsCurrentSessionTableChain no longer names it
            // current.
            if (!entry.Disabled) CarryOver(runningSessions, sessions, key);
            // A new chain starts only when neither map holds the key. One controller thus never
            // gets a second chain while a listed one may still be running.
            if (sessions.count(key) == 0 && runningSessions.count(key) == 0) {
                const std::uint32_t chain = StartSessionTableChain(plugin, entry.Ip);
                // A chain the host refused is not recorded, so the next run tries to start it
                // again.
                if (chain != 0) sessions[key] = chain;
            }
        }
        // A false result returns from the visit, so the polling step below is skipped for this
        // entry in this run.
        if ((entry.MonitorMethods & kMethodMonitor) != 0 &&
            !ReconcileReader<DCKind>(gDCConfigRegistry.monitors, run.monitors, key, entry, run.missing,
                                     [&](const std::shared_ptr<EventLogMonitor>& monitor) {
                                         Submit<DCEventMonitorJob>(plugin, &Host::addBlockingJob, entry.Ip, monitor);
                                     }))
            return;
        if ((entry.MonitorMethods & kMethodPolling) != 0 &&
            !ReconcileReader<DCKind>(gDCConfigRegistry.pollers, run.pollers, key, entry, run.missing,
                                     [&](const std::shared_ptr<EventLogPoller>& poller) {
                                         Submit<DCEventPollingJob>(plugin, &Host::addBlockingJob, entry.Ip, poller,
                                                                   entry.EventPollingInterval);
                                     }))
            return;
    });
    // Unclaimed readers are stopped and the new sets installed, then the session map is replaced.
    run.finish();
    runningSessions = std::move(sessions);
    // Queued while the mutex is still held, so retryPending is set before another run can read it.
    QueueRetry<DCConfigChangedJob>(plugin, gDCConfigRegistry, run.missing);
    return true;
}

TerminalServerConfigChangedJob::TerminalServerConfigChangedJob(Plugin* plugin, std::uint32_t id, bool retry)
    : PluginBlockingJob(plugin, id, "TerminalServerConfigChangedJob", 1, retry ? kReaderRetryDelay : 0),
      retry(retry) {}

bool TerminalServerConfigChangedJob::doWork() {
    using Host = PluginHostInterface;
    Utilities::SyncLock lock(gTerminalServerConfigRegistry.mutex);
    ServerMonitorRegistry& registry = gTerminalServerConfigRegistry;
    if (!BeginRun(registry, retry)) return true;
    Reconciliation<ServerMonitorRegistry> run(registry);
    ForEachEntry(gVeldrakeConfig.getTerminalServerCount(false), &VeldrakeConfig::getTerminalServerAt, [&](const TerminalServerInfo& entry) {
        // Each server has two readers per method, one for the TSVIP channel and one for the
        // security channel, keyed by IP, a backslash and the channel name.
        const std::string tsvipKey = entry.Ip.str() + "\\" + kTSVIPChannel;
        const std::string securityKey = entry.Ip.str() + "\\" + kSecurityChannel;
        if ((entry.MonitorMethods & kMethodMonitor) != 0) {
            // Only a complete pair is carried over. When one half is missing, both are made anew,
            // and the surviving old half is left for finish to stop.
            if (registry.monitors.count(tsvipKey) != 0 && registry.monitors.count(securityKey) != 0) {
                // Returning here also skips the polling step, so the entry's pollers are not
                // carried over and finish stops them too.
                if (entry.Disabled) return;
                for (const std::string& key : {tsvipKey, securityKey}) {
                    Refresh<TerminalServerKind>(*registry.monitors[key], entry);
                    CarryOver(registry.monitors, run.monitors, key);
                }
            } else {
                // The pair is made anew together; a half left running is stopped at the end.
                if (entry.Disabled) {
                    MarkDisabled<TerminalServerKind>(entry);
                    return;
                }
                std::shared_ptr<EventLogMonitor> tsvip =
                    EventLogMonitor::create(entry.UserName, entry.Passwd, entry.Ip, kTSVIPLog);
                if (!tsvip) {
                    MarkFailed<TerminalServerKind>(entry);
                    run.missing = true;
                    return;
                }
                run.monitors[tsvipKey] = tsvip;
                // The TSVIP monitor's job is queued before the security monitor is made, so a
                // failure of the second does not undo the first.
                Submit<TerminalServerEventMonitorJob>(plugin, &Host::addBlockingJob, entry.Ip, tsvip);
                std::shared_ptr<EventLogMonitor> security =
                    EventLogMonitor::create(entry.UserName, entry.Passwd, entry.Ip, kSecurityLog);
                if (!security) {
                    run.missing = true;
                    return;  // the TSVIP monitor keeps running; no status change
                }
                run.monitors[securityKey] = security;
                Submit<TerminalServerEventMonitorJob>(plugin, &Host::addBlockingJob, entry.Ip, security);
            }
        }
        if ((entry.MonitorMethods & kMethodPolling) != 0) {
            if (registry.pollers.count(tsvipKey) != 0 && registry.pollers.count(securityKey) != 0) {
                if (entry.Disabled) return;
                for (const std::string& key : {tsvipKey, securityKey}) {
                    Refresh<TerminalServerKind>(*registry.pollers[key], entry);
                    CarryOver(registry.pollers, run.pollers, key);
                }
                // Both pollers carried over: nothing more to do for this entry.
                return;
            }
            if (entry.Disabled) {
                MarkDisabled<TerminalServerKind>(entry);
                return;
            }
            // The two pollers are made in order. If the security poller fails, the TSVIP poller
            // already queued stays in run.pollers and keeps running.
            for (const auto& [key, kind] : {std::pair{tsvipKey, kTSVIPLog}, std::pair{securityKey, kSecurityLog}}) {
                std::shared_ptr<EventLogPoller> poller =
                    EventLogPoller::create(entry.UserName, entry.Passwd, entry.Ip, kind);
                // A failed poller marks the entry failed and sets missing, so the kind is retried
                // later.
                if (!poller) {
                    MarkFailed<TerminalServerKind>(entry);
                    run.missing = true;
                    return;
                }
                Refresh<TerminalServerKind>(*poller, entry);
                run.pollers[key] = poller;
                Submit<TerminalServerEventPollingJob>(plugin, &Host::addBlockingJob, entry.Ip, poller,
                                                      entry.EventPollingInterval);
            }
        }
    });
    run.finish();
    QueueRetry<TerminalServerConfigChangedJob>(plugin, registry, run.missing);
    return true;
}

ExchangeConfigChangedJob::ExchangeConfigChangedJob(Plugin* plugin, std::uint32_t id, bool retry)
    : PluginBlockingJob(plugin, id, "ExchangeConfigChangedJob", 1, retry ? kReaderRetryDelay : 0), retry(retry) {}

bool ExchangeConfigChangedJob::doWork() {
    using Host = PluginHostInterface;
    Utilities::SyncLock lock(gExchangeConfigRegistry.mutex);
    if (!BeginRun(gExchangeConfigRegistry, retry)) return true;
    Reconciliation<ServerMonitorRegistry> run(gExchangeConfigRegistry);
    ForEachEntry(gVeldrakeConfig.getExchangeServerCount(false), &VeldrakeConfig::getExchangeServerAt,
                 [&](const ExchangeServerInfo& entry) {
                     const std::string key = entry.Ip.str();
                     // A monitor when both methods are set, else a poller.
                     if ((entry.MonitorMethod & kMethodMonitor) != 0) {
                         // The result is not needed: each Exchange entry has one reader, so there
                         // is no later step to skip.
                         ReconcileReader<ExchangeKind>(
                             gExchangeConfigRegistry.monitors, run.monitors, key, entry, run.missing,
                             [&](const std::shared_ptr<EventLogMonitor>& monitor) {
                                 Submit<ExchangeEventMonitorJob>(plugin, &Host::addBlockingJob, entry.Ip, monitor);
                             });
                     } else if ((entry.MonitorMethod & kMethodPolling) != 0) {
                         ReconcileReader<ExchangeKind>(
                             gExchangeConfigRegistry.pollers, run.pollers, key, entry, run.missing,
                             [&](const std::shared_ptr<EventLogPoller>& poller) {
                                 // The poller's jobs use the fixed Exchange polling delay, so no
                                 // interval is passed.
                                 Submit<ExchangeEventPollingJob>(plugin, &Host::addBlockingJob, entry.Ip, poller);
                             });
                     }
                 });
    run.finish();
    QueueRetry<ExchangeConfigChangedJob>(plugin, gExchangeConfigRegistry, run.missing);
    return true;
}

ApplianceConfigChangedJob::ApplianceConfigChangedJob(Plugin* plugin, std::uint32_t id)
    : PluginJob(plugin, id, "ApplianceConfigChangedJob", 1) {}

bool ApplianceConfigChangedJob::runImpl() {
    // The pass holds the registry mutex throughout, so two overlapping runs cannot both see an
    // appliance as new.
    Utilities::SyncLock lock(gApplianceConfigRegistry.mutex);
    std::set<std::string> enabled;
    ForEachEntry(gVeldrakeConfig.getApplianceCount(), &VeldrakeConfig::getApplianceAt, [&](const ApplianceInfo& entry) {
        if (entry.Disabled) return;
        char key[256];
        // The key joins IP and port, so an appliance whose port changed counts as new and is sent
        // a reset.
        std::snprintf(key, sizeof key, "%s:%u", entry.Ip.c_str(), unsigned(entry.Port));
        enabled.insert(key);
        // Only an appliance missing from the previous set gets a reset. A disabled one drops out
        // of the set and is reset again when it is re-enabled.
        if (gApplianceConfigRegistry.addresses.count(key) == 0)
            Submit<VeldrakeResetNotificationJob>(plugin, &PluginHostInterface::addJob, entry.Ip);
    });
    // Replacing the set forgets removed and disabled appliances.
    gApplianceConfigRegistry.addresses = std::move(enabled);
    return true;
}

void StopEventLogReaders() {
    // The cast gives the initializer list one element type; the DC registry is used through its
    // ServerMonitorRegistry base.
    for (ServerMonitorRegistry* registry :
         {static_cast<ServerMonitorRegistry*>(&gDCConfigRegistry), &gTerminalServerConfigRegistry,
          &gExchangeConfigRegistry}) {
        Utilities::SyncLock lock(registry->mutex);
        // With stopped set, BeginRun turns later configuration-changed runs into no-ops. Stopping
        // every reader makes each chain end at its next Requeue.
        registry->stopped = true;
        for (auto& [key, monitor] : registry->monitors) monitor->stop();
        for (auto& [key, poller] : registry->pollers) poller->stop();
    }
}

eDirectoryConfigChangedJob::eDirectoryConfigChangedJob(Plugin* plugin, std::uint32_t id)
    : PluginJob(plugin, id, "eDirectoryConfigChangedJob", 1) {}
bool eDirectoryConfigChangedJob::runImpl() {
    Utilities::SyncLock lock(geDirectoryConfigRegistry.mutex);
    std::set<std::string> running;
    const std::uint32_t count = gVeldrakeConfig.geteDirectoryCount(false);
    for (std::uint32_t i = 0; i < count; ++i) {
        eDirectoryInfo info;
        // Unreadable and disabled positions stay out of running, so the registry forgets them.
        if (!gVeldrakeConfig.geteDirectoryAt(i, info) || info.Disabled) continue;
        running.insert(info.Ip.str());
        // A server already polled keeps its chain; a removed or disabled one
        // ends its chain by itself.
        if (geDirectoryConfigRegistry.addresses.count(info.Ip.str()) != 0) continue;
        // Only servers not polled before get a new chain; the others keep theirs.
        Submit<eDirectoryPollingJob>(plugin, &PluginHostInterface::addBlockingJob, 0u, info.Ip);
    }
    geDirectoryConfigRegistry.addresses = std::move(running);
    return true;
}

RemoteAgentConfigChangedJob::RemoteAgentConfigChangedJob(Plugin* plugin, std::uint32_t id)
    : PluginJob(plugin, id, "RemoteAgentConfigChangedJob", 2) {}
bool RemoteAgentConfigChangedJob::runImpl() {
    ReconcileRemoteAgents(plugin);
    return true;
}

// Checks path on each run; runImplAfter queues the next check whatever this one returned.
StaticCsvFilePollingJob::StaticCsvFilePollingJob(Plugin* plugin, std::uint32_t id, const DualString& path)
    : PluginDelayJob(plugin, id, "StaticCsvFilePollingJob", 2, 60), path(path) {}

// The version of static.csv last taken in (write time and pairs), and the lock every check or
// rewrite holds while using it.
StaticCsvPollState gStaticCsvPollState;
std::mutex gStaticCsvLock;

namespace {

std::string TrimBlanks(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A later line for an IP wins; lines that do not split are skipped.
std::map<std::string, std::string> ReadStaticCsvPairs(Utilities::FileHandle handle) {
    // Keys are trimmed IP texts, so lines that differ only in surrounding blanks share one key,
    // and the later name wins.
    std::map<std::string, std::string> pairs;
    Utilities::FileStream stream(handle);
    DualString line;
    std::string ip, userName;
    while (stream.readLine(line)) {
        if (SplitStaticUserLine(line.str(), ip, userName)) pairs[ip] = userName;
    }
    return pairs;
}

}  // namespace

bool SplitStaticUserLine(const std::string& line, std::string& ip, std::string& userName) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) return false;
    ip = TrimBlanks(line.substr(0, comma));
    userName = TrimBlanks(line.substr(comma + 1));
    return !ip.empty() && !userName.empty();
}

// The login and refresh times are both set to now, and the session id comes from NextActivityId
// only when newSession is set, otherwise 0.
UserInfo MakeStaticUser(const DualString& ip, const DualString& userName, bool newSession) {
    UserInfo info;
    info.Ip = ip;
    info.UserName = userName;
    info.SessionId = newSession ? Utilities::NextActivityId() : 0;
    info.IdentifyMechanism = kStaticUserMechanism;
    info.LoginTime = info.RefreshTime = static_cast<std::uint64_t>(std::time(nullptr));
    return info;
}

// Writes only when the IP does not already hold this exact name as a static user, so re-reading an
// unchanged list renews no session and tells no watcher. The compare is case-sensitive, so a
// change of case rewrites the record.
bool PutStaticUser(const DualString& ip, const DualString& userName, bool newSession) {
    UserLookupTable& table = UserLookupTable::getInstance();
    UserInfo current;
    if (table.getUser(ip, current) && current.UserName.str() == userName.str() &&
        current.IdentifyMechanism == kStaticUserMechanism) {
        return false;
    }
    // The new record replaces whoever holds the address, and the watchers are told.
    return table.addOrUpdateUser(ip, MakeStaticUser(ip, userName, newSession), true);
}

namespace {

enum class StaticCsvCheck { kTakenIn, kMissing, kFailed };

// One check of the file: a version not read yet becomes the table's static
// users. The caller holds gStaticCsvLock.
StaticCsvCheck CheckStaticCsv(const DualString& path) {
    // Writers replace the file by rename, so an open handle sees one version whole.
    Utilities::File file(path);
    const Utilities::FileHandle handle = file->open(true);
    // A missing file or folder is kMissing, which a rewrite treats as nothing to lose; any other
    // open failure is kFailed.
    if (handle == Utilities::kInvalidFileHandle) {
        const std::uint32_t error = Utilities::System::GetLastError();
        return error == Utilities::ErrorCode::kFileNotFound || error == Utilities::ErrorCode::kPathNotFound
                   ? StaticCsvCheck::kMissing
                   : StaticCsvCheck::kFailed;
    }
    std::uint64_t lastWriteTime = 0;
    if (!Utilities::FileGetLastWriteTime(handle, lastWriteTime)) return StaticCsvCheck::kFailed;
    StaticCsvPollState& state = gStaticCsvPollState;
    // Same write time as the version last taken in: nothing is read, and the result still counts
    // as taken in.
    if (lastWriteTime == state.lastWriteTime) return StaticCsvCheck::kTakenIn;

    // The scan setting decides whether new static users get session ids.
    const bool scanUsers = gVeldrakeConfig.getScanUsers();
    std::map<std::string, std::string> pairs = ReadStaticCsvPairs(handle);
    file->close();

    // Every pair is put in first, then IPs the previous version held but this one lacks are
    // removed, so an IP kept in the file is never briefly empty.
    for (const auto& [ip, name] : pairs) PutStaticUser(ip, name, scanUsers);
    UserLookupTable& table = UserLookupTable::getInstance();
    // Whatever holds a dropped IP now goes: the file is the administrator's word.
    for (const auto& [ip, name] : state.pairs) {
        if (pairs.find(ip) == pairs.end()) table.removeUser(ip);
    }
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.StaticCsvLoaded = true;
    }
    // The state advances only after the table is updated, so the same write time is not read
    // twice.
    state.lastWriteTime = lastWriteTime;
    state.pairs = std::move(pairs);
    return StaticCsvCheck::kTakenIn;
}

}  // namespace

bool StaticCsvFilePollingJob::runImpl() {
    std::lock_guard<std::mutex> lock(gStaticCsvLock);
    // The result says whether the file was read or unchanged. The job re-queues either way.
    return CheckStaticCsv(path) == StaticCsvCheck::kTakenIn;
}

DualString DefaultStaticCsvPath() {
    DualString path;
    Utilities::System::GetModulePath(path);
    path = Utilities::Path::GetDirectory(path);
    Utilities::Path::Append(path, kStaticUsersFileName);
    return path;
}

// Holds gStaticCsvLock from construction until destruction, and first takes in the current file,
// so the rewrite starts from the latest edits and no check runs in between.
StaticCsvRewrite::StaticCsvRewrite(const DualString& path)
    : lock_(gStaticCsvLock), path_(path.empty() ? DefaultStaticCsvPath() : path) {
    // A missing file holds nothing to lose.
    takenIn_ = CheckStaticCsv(path_) != StaticCsvCheck::kFailed;
    // The error is captured right after the failed check so that write can report it.
    if (!takenIn_) readError_ = Utilities::System::GetLastErrorMessage();
}

bool StaticCsvRewrite::write() {
    if (!takenIn_) {
        QLOG_WARNING(gAgentLog.load(), "Could not read %s, it is not rewritten, %s", path_.c_str(),
                     readError_.c_str());
        // Nothing is written while the current file could not be read, so edits in it are not
        // overwritten.
        return false;
    }
    if (!UserLookupTable::getInstance().exportStaticUsers(path_)) return false;
    // The version just written counts as read.
    Utilities::File file(path_);
    const Utilities::FileHandle handle = file->open(true);
    std::uint64_t lastWriteTime = 0;
    if (handle == Utilities::kInvalidFileHandle || !Utilities::FileGetLastWriteTime(handle, lastWriteTime)) {
        return true;  // the next check reads it
    }
    // Reading back what was written makes the next check see an unchanged write time, so it
    // neither removes nor re-puts anything.
    gStaticCsvPollState.pairs = ReadStaticCsvPairs(handle);
    gStaticCsvPollState.lastWriteTime = lastWriteTime;
    return true;
}

bool StaticCsvFilePollingJob::runImplAfter(bool) {
    // The next check waits the job's fixed delay of 60.
    Submit<StaticCsvFilePollingJob>(plugin, &PluginHostInterface::addDelayJob, path);
    return true;
}

UserCacheRefreshJob::UserCacheRefreshJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay)
    : PluginDelayJob(plugin, id, "UserCacheRefreshJob", 2, delay) {}
bool UserCacheRefreshJob::runImpl() {
    std::uint32_t duration = 0;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        duration = gVeldrakeConfig.CacheDuration;
    }
    if (duration == 0) {
        QLOG_DEBUG(gAgentLog.load(), "CacheDuration setting is 0, just skip the cache refreshing");
        return true;
    }
    std::deque<UserInfo> users;
    UserLookupTable::getInstance().getAllUsers(users);
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    for (const UserInfo& user : users) {
        if (NeverExpires(user.IdentifyMechanism)) continue;
        // Entries refreshed in the future, or within duration of now, stay. With duration 600 and
        // now 10000, RefreshTime 9500 stays while 9400 goes.
        if (user.RefreshTime > now || now - user.RefreshTime < duration) continue;
        // Removed only while the record still matches the copy, RefreshTime included, so a refresh
        // or a new login since the copy was taken survives.
        if (!UserLookupTable::getInstance().removeUserIfUnchanged(user, true)) continue;
        // Only records that had a session id get a logout announced.
        if (user.SessionId != 0) SubmitLogout(plugin, "[Cache Refresh] User logout", user, now);
    }
    return true;
}
bool UserCacheRefreshJob::runImplAfter(bool) {
    // The next run uses the delay this job was made with, which is 60 for the first job.
    Submit<UserCacheRefreshJob>(plugin, &PluginHostInterface::addDelayJob, delay);
    return true;
}

UserCacheScanJob::UserCacheScanJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay)
    : PluginDelayJob(plugin, id, "UserCacheScanJob", 2, delay) {}
bool UserCacheScanJob::runImpl() {
    std::uint32_t interval = 0;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        interval = gVeldrakeConfig.ScanUsersInterval;
    }
    PluginHostInterface* host = HostOf(plugin);
    if (host == nullptr) return true;
    std::deque<UserInfo> users;
    UserLookupTable::getInstance().getAllUsers(users);
    // now is truncated to 32 bits, then widened back for the age.
    const std::uint32_t now = static_cast<std::uint32_t>(std::time(nullptr));
    for (const UserInfo& user : users) {
        if (!IsScanned(user)) continue;
        auto* scan = new (std::nothrow) UserScanJob(plugin, host->nextJobId(), user.Ip);
        if (scan == nullptr) continue;
        // A refresh time in the future wraps to a huge age: scanned at once.
        const std::uint64_t age = std::uint64_t{now} - user.RefreshTime;
        // A recently refreshed entry waits for the rest of the interval. With interval 300 and age
        // 120, a start-up job holding the scan is delayed by 180.
        if (age < interval) {
            const auto delay = static_cast<std::uint32_t>(interval - age);
            auto* startup = new (std::nothrow) PluginJobStartupJob(plugin, host->nextJobId(), delay, scan);
            if (startup == nullptr) {
                // The scan job was never handed to the host, so it is released here.
                scan->release();
                continue;
            }
            // A refused start-up job frees the job it holds.
            SubmitJob(host, &PluginHostInterface::addDelayJob, startup);
        } else {
            // Already due: the scan is queued as a blocking job at once.
            SubmitJob(host, &PluginHostInterface::addBlockingJob, scan);
        }
    }
    return true;
}
bool UserCacheScanJob::runImplAfter(bool) {
    // Re-read on every pass, so a changed interval takes effect from the next pass.
    std::uint32_t interval = 0;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        interval = gVeldrakeConfig.ScanUsersInterval;
    }
    Submit<UserCacheScanJob>(plugin, &PluginHostInterface::addDelayJob, interval);
    return true;
}

// ---------------------------------------------------------------------------
// Posts to the maker's web service

std::string FeedbackFormBody(const std::string& subject, const std::string& comment,
                             const std::string& fromEmail, const std::string& userName) {
    // Form-encodes a fixed application name together with the four given fields.
    return Utilities::FormEncoding::Build({{"ExtAppName", "KTB"},
                                           {"Subject", subject},
                                           {"Comment", comment},
                                           {"FromEmailID", fromEmail},
                                           {"Username", userName}});
}

namespace {

bool Blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where the attribute named at `nameStart` (of `nameLength` bytes) ends when
// an "=" and a quoted value follow it: one past the closing quote, or the
// end of the text when the quote is never closed. npos when no value follows.
size_t SecretValueEnd(const std::string& text, size_t nameStart, size_t nameLength) {
    // "Passwd = 'x1'" with name length 6 skips the blanks and the "=", finds the quote at 9 and
    // its match at 12, and returns 13.
    size_t at = nameStart + nameLength;
    while (at < text.size() && Blank(text[at])) ++at;
    if (at >= text.size() || text[at] != '=') return std::string::npos;
    ++at;
    while (at < text.size() && Blank(text[at])) ++at;
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return std::string::npos;
    // The closing quote must be the same character as the opening one.
    const size_t close = text.find(text[at], at + 1);
    return close == std::string::npos ? text.size() : close + 1;
}

// One pass; true when something was cut.
bool CutSecretAttributes(std::string& text) {
    // A match may start anywhere, even inside a longer name, so "Passwd" also matches the end of
    // names such as DCPasswd. A cut happens only when "=" and a quoted value follow; the name and
    // its value go together.
    static constexpr std::string_view kSuffix = "Passwd";
    static constexpr std::string_view kNames[] = {"SharedKey", "SharedAPIKey"};
    bool cut = false;
    // at is not advanced after a cut, so the text that slid into place is tested from the same
    // position.
    for (size_t at = 0; at < text.size();) {
        size_t length = 0;
        if (text.compare(at, kSuffix.size(), kSuffix) == 0) {
            length = kSuffix.size();
        } else {
            // At most one of the two names can match at a position, since they differ at their
            // seventh byte.
            for (std::string_view name : kNames) {
                if (text.compare(at, name.size(), name) == 0) length = name.size();
            }
        }
        const size_t end = length != 0 ? SecretValueEnd(text, at, length) : std::string::npos;
        if (end == std::string::npos) {
            ++at;
            continue;
        }
        text.erase(at, end - at);
        cut = true;
    }
    return cut;
}

Utilities::DualString ProductVersionOrEmpty(bool& ok) {
    Utilities::DualString version;
    ok = Utilities::ProductInfo::GetProductVersion(version);
    return ok ? version : Utilities::DualString();
}

bool PostForm(const char* userAgent, const std::string& body) {
    // Posts to the fixed feedback server and resource; true only when send reports success.
    Utilities::HttpRequest request(userAgent, kFeedbackServer, kFeedbackResource, body, "POST");
    return request.send();
}

}  // namespace

// "PassPasswd='a'wd='b'" loses Passwd='a' in the first pass and becomes "Passwd='b'", which the
// second pass removes.
std::string RemoveSecretAttributes(std::string text) {
    // Cutting can join two pieces into a new name: repeat until none is left.
    while (CutSecretAttributes(text)) {
    }
    return text;
}

std::string QueryMethodsText(const std::string& order) {
    // Only these four exact texts are recognised; spaces or any other order give "Unknown".
    if (order == "1") return "NetAPI";
    if (order == "2") return "WMI";
    if (order == "1,2") return "NetAPI/WMI";
    if (order == "2,1") return "WMI/NetAPI";
    return "Unknown";
}

InstallationInfoSendingJob::InstallationInfoSendingJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay)
    : PluginBlockingJob(plugin, id, "InstallationInfoSendingJob", 2, delay) {}

bool InstallationInfoSendingJob::doWork() {
    std::string queryMethods;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        // Once the flag is set, every later run ends at once. The method order is read under the
        // same lock.
        if (gVeldrakeConfig.InstallationInfoSent) return true;
        queryMethods = gVeldrakeConfig.UserQueryMethodsOrder.str();
    }
    Utilities::Log* log = gAgentLog.load();
    QLOG_UNPLACED(log, Utilities::kLogInfo, "Begin to send installation information");
    ApplianceInfo appliance;
    // The first configured appliance supplies the serial number. A false result makes runImplAfter
    // queue another attempt.
    if (!gVeldrakeConfig.getApplianceAt(0, appliance)) {
        QLOG_UNPLACED(log, Utilities::kLogInfo, "No appliance found and will retry 15 minutes later");
        return false;
    }
    if (appliance.SerialNumber.empty()) {
        QLOG_UNPLACED(log, Utilities::kLogInfo, "No serial number set and will retry 15 minutes later");
        return false;
    }
    bool versionRead = false;
    const Utilities::DualString version = ProductVersionOrEmpty(versionRead);
    if (!versionRead) {
        QLOG_ERROR(log, "Failed to get product version");
        return false;
    }
    Utilities::DualString osName, architecture;
    Utilities::ProductInfo::GetOSName(osName);
    Utilities::ProductInfo::GetArchitecture(architecture);
    const std::string text =
        "Installed Quillmark Harrowgate.\r\nSerial Number:" + appliance.SerialNumber.str() +
        "\r\nVersion Number:" + version.str() + "\r\nQuerySource Selected:" + QueryMethodsText(queryMethods) +
        "\r\nOperating System:" + osName.str() + "\r\nOperating System Architecture:" + architecture.str();
    const bool sent = PostForm("Sending Installation Info",
                               FeedbackFormBody("Quillmark Harrowgate Installation Information.", text,
                                                kRegistrationMailbox, kRegistrationMailbox));
    // Only a successful post sets the flag and saves the configuration, so a failed post is
    // retried later.
    if (sent) {
        gVeldrakeConfig.setInstallationInfoSent();
        gVeldrakeConfig.save(Utilities::DualString());
    }
    return sent;
}

// A failed run queues a fresh job after kFeedbackRetryDelay; runs go on until one returns true.
bool InstallationInfoSendingJob::runImplAfter(bool result) {
    if (!result)
        Submit<InstallationInfoSendingJob>(plugin, &PluginHostInterface::addDelayJob, kFeedbackRetryDelay);
    return true;
}

FeedbackSendingJob::FeedbackSendingJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay,
                                       const Utilities::DualString& subject,
                                       const Utilities::DualString& email,
                                       const Utilities::DualString& userName,
                                       const Utilities::DualString& comment)
    : PluginBlockingJob(plugin, id, "FeedbackSendingJob", 2, delay),
      Subject(subject),
      Email(email),
      Name(userName),
      Comment(comment) {}

bool FeedbackSendingJob::doWork() {
    Utilities::DualString logonUser;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        logonUser = gVeldrakeConfig.ServiceLogonUserName;
    }
    Utilities::DualString path;
    // config.xml is read from the module's directory. A file that does not open leaves the
    // configuration text empty, and the post still goes out.
    if (!Utilities::System::GetModulePath(path)) {
        QLOG_ERROR(gAgentLog.load(), "Failed to get installation path");
        return false;
    }
    path = Utilities::Path::GetDirectory(path);
    Utilities::Path::Append(path, "config.xml");
    std::string configuration;
    {
        Utilities::File file(path);
        const Utilities::FileHandle handle = file->open(true);
        if (handle != Utilities::kInvalidFileHandle) {
            Utilities::FileStream stream(handle);
            Utilities::DualString line;
            while (stream.readLine(line)) configuration += line.str();
        }
    }
    // Secret attributes are cut from the configuration before the text leaves the agent.
    const std::string text = "Logon user:" + logonUser.str() +
                             "\r\nConfiguration:" + RemoveSecretAttributes(std::move(configuration)) +
                             "Comment:" + Comment.str();
    return PostForm("Sending Feedback", FeedbackFormBody(Subject.str(), text, Email.str(), Name.str()));
}

bool FeedbackSendingJob::runImplAfter(bool result) {
    if (!result) {
        // The copy keeps all four fields, and every failed post queues another one after
        // kFeedbackRetryDelay.
        Submit<FeedbackSendingJob>(plugin, &PluginHostInterface::addDelayJob, kFeedbackRetryDelay, Subject,
                                   Email, Name, Comment);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Agent synchronisation

VeldrakeSyncInitJob::VeldrakeSyncInitJob(std::uint32_t id)
    : PluginJob(gPlugin.load(), id, "VeldrakeSyncInitJob", 1) {}

// Starts the sync RPC server, the incremental-sync loop and the remote-agent reconciliation, each
// as a job of its own.
bool VeldrakeSyncInitJob::runImpl() {
    Submit<RpcInitJob>(plugin, &PluginHostInterface::addJob,
                       std::shared_ptr<RpcServer>(VeldrakeSyncRpcServer::getInstance()));
    Submit<VeldrakeIncrSyncJob>(plugin, &PluginHostInterface::addBlockingJob);
    Submit<RemoteAgentConfigChangedJob>(plugin, &PluginHostInterface::addJob);
    return true;
}

VeldrakeIncrSyncJob::VeldrakeIncrSyncJob(Plugin* plugin, std::uint32_t id)
    : PluginBlockingJob(plugin, id, "VeldrakeIncrSyncJob", 1, 0) {}
bool VeldrakeIncrSyncJob::doWork() {
    return RunIncrementalSync(plugin);
}
// Ends only at the stop; after an exception a fresh job takes over.
bool VeldrakeIncrSyncJob::runImplAfter(bool) {
    // Once stopFlag is set, no successor is queued and the loop ends.
    if (!gUserInfoChangingList.stopFlag) Submit<VeldrakeIncrSyncJob>(plugin, &PluginHostInterface::addBlockingJob);
    return true;
}

VeldrakeRpcInitJob::VeldrakeRpcInitJob(std::uint32_t id)
    : PluginJob(gPlugin.load(), id, "VeldrakeRpcInitJob", 1) {}

bool VeldrakeRpcInitJob::runImpl() {
    // Starts the management RPC server through the shared RPC init job.
    Submit<RpcInitJob>(plugin, &PluginHostInterface::addJob,
                       std::shared_ptr<RpcServer>(VeldrakeRpcServer::getInstance()));
    return true;
}

// ---------------------------------------------------------------------------
// Notifications to appliances

namespace {

constexpr std::uint32_t kSynReq = 1;
constexpr std::uint32_t kLoginNotify = 8;
constexpr std::uint32_t kLogoutNotify = 9;
constexpr std::uint32_t kLoginVerifyFailure = 10;
constexpr std::uint32_t kLogoutVerifyFailure = 11;
constexpr std::uint32_t kQueryFailedVerifyFailure = 12;

bool IsIPv6(const DualString& ip) {
    return ip.str().find(':') != std::string::npos;
}

// 27 and 24, the parts of a login that only a set value adds.
void AddLoginTimeAndSource(SSODataFactory& factory, const UserLoginActivity& login) {
    // The login time is truncated to 32 bits for the attribute, and 0 leaves it out.
    if (login.LoginTime != 0) factory.attributes.push_back(makeLoginTimeTlv(std::uint32_t(login.LoginTime)));
    // The source IP is sent as a one-element IP list.
    if (!login.SourceIp.empty()) factory.attributes.push_back(makeIpListTlv({login.SourceIp}));
}

// The enciphered packet addressed to the appliance's Ip at port; null when
// the address does not convert or the packet cannot be enciphered.
std::unique_ptr<SSOPacketRecord> RecordTo(const ApplianceInfo& appliance, std::uint16_t port,
                                          std::span<const std::uint8_t> packet) {
    Utilities::SocketAddress destination;
    // A non-zero result from IpToSocketAddress means the address text did not convert.
    if (Utilities::Socket::IpToSocketAddress(appliance.Ip, port, destination) != 0) return nullptr;
    return makeOutboundRecord(packet, appliance.SharedKey, destination);
}

}  // namespace

VeldrakeResetNotificationJob::VeldrakeResetNotificationJob(Plugin* plugin, std::uint32_t id,
                                                           const DualString& applianceIp)
    : PluginJob(plugin, id, "VeldrakeResetNotificationJob", 1), applianceIp(applianceIp) {}

VeldrakeResetNotificationJob::~VeldrakeResetNotificationJob() = default;

bool VeldrakeResetNotificationJob::runImpl() {
    ApplianceInfo appliance;
    std::uint32_t newId = 0;
    std::uint32_t oldId = 0;
    // Both the appliance and a fresh verify-id pair are needed. A removed appliance ends the job
    // with true, so nothing retries it.
    if (!gVeldrakeConfig.getApplianceByIp(applianceIp, appliance) ||
        !gVeldrakeConfig.getNextVerifyId(applianceIp, newId, oldId)) {
        QLOG_INFO(gAgentLog.load(),
                  "Could not get the appliance(%s) info, the appliance may have been removed",
                  applianceIp.c_str());
        return true;
    }
    std::uint32_t current = 0;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        current = gVeldrakeConfig.CurrentProtocolVersion;
    }
    SSONotificationDataFactory factory;
    factory.attributes.push_back(makeEmptyTlv(SSOTlvType::kReset));
    // The reset announces the version in 4 bytes, not the negotiation reply's 8.
    auto version = SSOTlv::Make(SSOTlvType::kProtocolVersion, 4);
    // Big-endian: version 5 gives the bytes 00 00 00 05.
    for (int i = 0; i < 4; ++i) version->value()[i] = std::uint8_t(current >> (24 - 8 * i));
    factory.attributes.push_back(std::move(version));
    factory.attributes.push_back(makeEmptyTlv(SSOTlvType::kSendServiceUserNames));
    // The previous verify id goes among the attributes; the new one is given to encode.
    factory.attributes.push_back(makeVerifyIdTlv(oldId));
    // The first encode argument is 1 here, whereas verified sends pass the appliance's
    // ProtocolVersion.
    const auto packet = factory.encode(1, appliance.SharedKey, newId);
    if (!packet) return false;
    auto record = RecordTo(appliance, appliance.Port, *packet);
    if (!record) return false;
    // The released record is handed to the outbound queue, which sends it from there.
    gOutboundPacketQueue.push(record.release());
    gSSOStatistics.addUTMStatistic(applianceIp, kSynReq);
    return true;
}

DualString VeldrakeResetNotificationJob::description() {
    char text[64];
    std::snprintf(text, sizeof text, "applianceIp(%s), retryTimes(%u)", applianceIp.c_str(),
                  unsigned(retryTimes));
    return text;
}

VerifiedNotificationJob::VerifiedNotificationJob(Plugin* plugin, std::uint32_t id, const DualString& name,
                                                 std::uint32_t priority, const DualString& applianceIp,
                                                 std::uint32_t retryCount)
    : PluginJob(plugin, id, name, priority), applianceIp(applianceIp), retryCount(retryCount) {}

VerifiedNotificationJob::~VerifiedNotificationJob() = default;

void VerifiedNotificationJob::markNotResponding(const ApplianceInfo& appliance) {
    // Health 2 with Disabled or Disconnected, the same pair MarkFailed writes for servers.
    ApplianceInfo marked = appliance;
    marked.HealthStatus = 2;
    marked.Hint = appliance.Disabled ? "Disabled" : "Disconnected";
    gVeldrakeConfig.updateAppliance(appliance, marked);
}

void VerifiedNotificationJob::logOffline() {
    QLOG_ERROR(gAgentLog.load(), "Could not get response from appliance(%s), the appliance may be offline",
               applianceIp.c_str());
}

void VerifiedNotificationJob::logRetry() {
    QLOG_ERROR(gAgentLog.load(), "Could not get response from appliance(%s), retry(%u)", applianceIp.c_str(),
               unsigned(retryCount));
}

bool VerifiedNotificationJob::sendVerified(const ApplianceInfo& appliance, std::uint32_t port,
                                           const Kind& kind) {
    // Without a host nothing could verify the send.
    PluginHostInterface* host = HostOf(plugin);
    std::uint32_t newId = 0;
    std::uint32_t oldId = 0;
    // Each send takes a new verify-id pair: newId labels this packet and the awaited response, and
    // oldId goes among the attributes through addAttributes.
    if (host == nullptr || !gVeldrakeConfig.getNextVerifyId(applianceIp, newId, oldId)) return false;

    SSONotificationDataFactory factory;
    // The subclass adds its own attributes, given the old id.
    addAttributes(factory, oldId);
    const auto packet = factory.encode(std::uint8_t(appliance.ProtocolVersion), appliance.SharedKey, newId);
    if (!packet) {
        if (kind.encodeFailure != nullptr) QLOG_ERROR(gAgentLog.load(), "%s", kind.encodeFailure);
        return false;
    }
    // A port that is no UDP port must not wrap to another one.
    std::unique_ptr<SSOPacketRecord> record;
    // kConfiguredPort selects the appliance's configured Port. Any other value above 0xFFFF leaves
    // record null, and the send fails.
    if (port == kConfiguredPort || port <= 0xFFFFu)
        record = RecordTo(appliance, port == kConfiguredPort ? appliance.Port : std::uint16_t(port), *packet);
    if (!record) {
        if (kind.packetFailure != nullptr) QLOG_ERROR(gAgentLog.load(), "%s", kind.packetFailure);
        return false;
    }
    // Awaited before it leaves, so that no response can come first.
    gSSOResponseIdCollector.expect(applianceIp, newId);
    gOutboundPacketQueue.push(record.release());

    // The resend copy carries retryCount + 1. It is made before the verify job so that either
    // failure can withdraw the awaited id.
    VerifiedNotificationJob* resend = makeResend(host->nextJobId());
    if (resend == nullptr) {
        gSSOResponseIdCollector.remove(applianceIp, newId);
        return false;
    }
    // From here the verify job owns the key and the copy.
    auto* verify =
        new (std::nothrow) SSOResponseVerifyJob(plugin, host->nextJobId(), applianceIp, newId, resend);
    if (verify == nullptr) {
        // The verify job was never made, so the copy it would have owned is deleted here.
        delete resend;
        gSSOResponseIdCollector.remove(applianceIp, newId);
        return false;
    }
    // A resend is counted under resendCounter, and every send under sendCounter unless that
    // counter is negative.
    if (retryCount > 0) gSSOStatistics.addUTMStatistic(applianceIp, kind.resendCounter);
    if (kind.sendCounter >= 0) gSSOStatistics.addUTMStatistic(applianceIp, std::uint32_t(kind.sendCounter));
    // True only when the host took the verify job.
    return SubmitJob(host, &PluginHostInterface::addDelayJob, verify);
}

bool VerifiedNotificationJob::runActivityNotification(std::uint32_t port, const Kind& kind) {
    ApplianceInfo appliance;
    // Once retryCount exceeds kMaxResends, nothing more is sent. The appliance, if still
    // configured, is marked not responding and logged as offline.
    if (retryCount > kMaxResends) {
        if (gVeldrakeConfig.getApplianceByIp(applianceIp, appliance)) {
            markNotResponding(appliance);
            logOffline();
        }
        return true;
    }
    if (retryCount > 0) logRetry();
    // Looked up again on each send, so a changed key, port or protocol version applies to resends
    // too.
    if (!gVeldrakeConfig.getApplianceByIp(applianceIp, appliance)) {
        QLOG_ERROR(gAgentLog.load(), "Could not find the appliance info, applianeIp(%s)",
                   applianceIp.c_str());
        return false;
    }
    return sendVerified(appliance, port, kind);
}

// ---------------------------------------------------------------------------
// UserLoginNotificationJob

UserLoginNotificationJob::UserLoginNotificationJob(Plugin* plugin, std::uint32_t id,
                                                   const DualString& applianceIp,
                                                   const UserLoginActivity& login, std::uint32_t port,
                                                   std::uint32_t retryCount)
    : VerifiedNotificationJob(plugin, id, "UserLoginNotificationJob", 1, applianceIp, retryCount),
      port(port),
      login(login) {}

UserLoginNotificationJob::~UserLoginNotificationJob() = default;

// Sent to the port given at construction: the port a request came from, or kConfiguredPort.
bool UserLoginNotificationJob::runImpl() {
    static const Kind kind{kLoginVerifyFailure, kLoginNotify, "Failed to create login notification data",
                           "Failed to create login notification packet"};
    return runActivityNotification(port, kind);
}

DualString UserLoginNotificationJob::description() {
    char text[64];
    std::snprintf(text, sizeof text, "applianceIp(%s)", applianceIp.c_str());
    return text;
}

void UserLoginNotificationJob::addAttributes(SSODataFactory& factory, std::uint32_t oldVerifyId) {
    auto& attributes = factory.attributes;
    attributes.push_back(makeUserIpTlv(login.Ip));
    attributes.push_back(makeStringTlv(SSOTlvType::kUserName, login.UserName));
    attributes.push_back(makeVerifyIdTlv(oldVerifyId));
    attributes.push_back(makeIdentifyMechanismsTlv(login.IdentifyMechanism));
    // A session id of 0 is left out of the login.
    if (login.SessionId != 0) attributes.push_back(makeLoginSessionIdTlv(login.SessionId));
    AddLoginTimeAndSource(factory, login);
    // A user name starting with "Local:" (case-sensitive) adds the local-user attribute.
    if (login.UserName.str().rfind("Local:", 0) == 0) attributes.push_back(makeLocalUserTlv());
}

// The resend keeps the same login and port, with retryCount + 1.
VerifiedNotificationJob* UserLoginNotificationJob::makeResend(std::uint32_t id) {
    return new (std::nothrow) UserLoginNotificationJob(plugin, id, applianceIp, login, port, retryCount + 1);
}

// ---------------------------------------------------------------------------
// UserLogoutNotificationJob

UserLogoutNotificationJob::UserLogoutNotificationJob(Plugin* plugin, std::uint32_t id,
                                                     const DualString& applianceIp,
                                                     const UserLogoutActivity& logout)
    : UserLogoutNotificationJob(plugin, id, applianceIp, logout, UserLoginActivity{}) {}

UserLogoutNotificationJob::UserLogoutNotificationJob(Plugin* plugin, std::uint32_t id,
                                                     const DualString& applianceIp,
                                                     const UserLogoutActivity& logout,
                                                     const UserLoginActivity& login, std::uint32_t retryCount)
    : VerifiedNotificationJob(plugin, id, "UserLogoutNotificationJob", 1, applianceIp, retryCount),
      logout(logout),
      login(login) {}

UserLogoutNotificationJob::~UserLogoutNotificationJob() = default;

bool UserLogoutNotificationJob::runImpl() {
    // Logouts always go to the configured Port.
    static const Kind kind{kLogoutVerifyFailure, kLogoutNotify, "Failed to create logout notification data",
                           "Failed to create logout notification packet"};
    return runActivityNotification(kConfiguredPort, kind);
}

DualString UserLogoutNotificationJob::description() {
    char text[64];
    std::snprintf(text, sizeof text, "applianceIp(%s)", applianceIp.c_str());
    return text;
}

void UserLogoutNotificationJob::addAttributes(SSODataFactory& factory, std::uint32_t oldVerifyId) {
    auto& attributes = factory.attributes;
    // Which IP attribute type the logout uses depends on whether its address holds a colon.
    attributes.push_back(
        makeIpTlv(IsIPv6(logout.Ip) ? SSOTlvType::kUserLogoutV6 : SSOTlvType::kUserLogout, logout.Ip));
    attributes.push_back(makeStringTlv(SSOTlvType::kLogoutUserName, logout.UserName));
    attributes.push_back(makeLogoutSessionIdTlv(logout.SessionId));
    attributes.push_back(makeVerifyIdTlv(oldVerifyId));
    // The login rides along only when all four of its key fields are set. A plain logout, built
    // with an empty login, stops here.
    if (login.Ip.empty() || login.UserName.empty() || login.SessionId == 0 || login.IdentifyMechanism == 0)
        return;
    attributes.push_back(makeUserIpTlv(login.Ip));
    attributes.push_back(makeStringTlv(SSOTlvType::kUserName, login.UserName));
    attributes.push_back(makeLoginSessionIdTlv(login.SessionId));
    attributes.push_back(makeIdentifyMechanismsTlv(login.IdentifyMechanism));
    AddLoginTimeAndSource(factory, login);
}

VerifiedNotificationJob* UserLogoutNotificationJob::makeResend(std::uint32_t id) {
    // The resend keeps both the logout and any login it carries.
    return new (std::nothrow)
        UserLogoutNotificationJob(plugin, id, applianceIp, logout, login, retryCount + 1);
}

// ---------------------------------------------------------------------------
// UserQueryFailedNotificationJob

UserQueryFailedNotificationJob::UserQueryFailedNotificationJob(Plugin* plugin, std::uint32_t id,
                                                               const DualString& userIp,
                                                               const DualString& applianceIp,
                                                               const ErrorIndication& error,
                                                               std::uint32_t port, std::uint32_t retryCount)
    : VerifiedNotificationJob(plugin, id, "UserQueryFailedNotificationJob", 2, applianceIp, retryCount),
      userIp(userIp),
      error(error),
      port(port) {}

UserQueryFailedNotificationJob::~UserQueryFailedNotificationJob() = default;

bool UserQueryFailedNotificationJob::runImpl() {
    ApplianceInfo appliance;
    // Unlike the activity jobs, the appliance is looked up before the resend limit is checked, so
    // a removed appliance returns false even once resends are used up.
    if (!gVeldrakeConfig.getApplianceByIp(applianceIp, appliance)) {
        QLOG_ERROR(gAgentLog.load(), "Could not get appliance info, ip(%s)", applianceIp.c_str());
        return false;
    }
    if (retryCount > kMaxResends) {
        logOffline();
        markNotResponding(appliance);
        return true;
    }
    if (retryCount > 0) logRetry();
    // The codec logs its own failures; this kind adds none.
    static const Kind kind{kQueryFailedVerifyFailure, -1, nullptr, nullptr};
    return sendVerified(appliance, port, kind);
}

DualString UserQueryFailedNotificationJob::description() {
    char text[128];
    std::snprintf(text, sizeof text, "userIp(%s), applianceIp(%s)", userIp.c_str(), applianceIp.c_str());
    return text;
}

void UserQueryFailedNotificationJob::addAttributes(SSODataFactory& factory, std::uint32_t oldVerifyId) {
    auto& attributes = factory.attributes;
    attributes.push_back(makeUserIpTlv(userIp));
    // The user-name attribute is present but empty.
    attributes.push_back(makeStringTlv(SSOTlvType::kUserName, ""));
    attributes.push_back(makeErrorIndicationTlv(error.code, error.text));
    attributes.push_back(makeVerifyIdTlv(oldVerifyId));
}

VerifiedNotificationJob* UserQueryFailedNotificationJob::makeResend(std::uint32_t id) {
    return new (std::nothrow)
        UserQueryFailedNotificationJob(plugin, id, userIp, applianceIp, error, port, retryCount + 1);
}

// ---------------------------------------------------------------------------
// User activity, cache expiry and workstation re-scan

namespace {

// Domain-controller log monitoring and polling report logoffs themselves;
// static users stay until removed.
bool NeverExpires(std::uint32_t identifyMechanism) {
    return identifyMechanism == 4 || identifyMechanism == 16 || identifyMechanism == kStaticUserMechanism;
}

// Entries found by asking the workstation (NetAPI 1, WMI 2), given a session.
bool IsScanned(const UserInfo& user) {
    return (user.IdentifyMechanism == 1 || user.IdentifyMechanism == 2) && user.SessionId != 0;
}

void SubmitLogout(Plugin* plugin, const char* activity, const UserInfo& user, std::uint64_t now) {
    // The logout is logged and sent on to appliances by a UserActivityNotificationJob;
    // RecordNumber is 0.
    UserLogoutActivity logout;
    logout.Activity = activity;
    logout.RecordNumber = 0;
    logout.Ip = user.Ip;
    logout.UserName = user.UserName;
    logout.SessionId = user.SessionId;
    logout.LogoutTime = now;
    Submit<UserActivityNotificationJob>(plugin, &PluginHostInterface::addJob, logout);
}

// One question to the workstation; true, with the answer, when it gave one.
template <typename Query>
bool AskForUser(const char* method, const DualString& account, const DualString& password,
                const DualString& ip, DualString& found) {
    QLOG_DEBUG(gAgentLog.load(), "Querying user by %s, userIp(%s)", method, ip.c_str());
    Query query(account, password, ip, gVeldrakeConfig);
    int errorCode = 0;
    DualString errorText;
    if (query.execute(errorCode, errorText)) {
        // found is set only on success; on failure it keeps whatever it held before.
        found = query.getUserName();
        return true;
    }
    QLOG_DEBUG(gAgentLog.load(), "[Scanner] Failed to query user by %s, userIp(%s), errCode(%u), errMsg(%s)",
               method, ip.c_str(), unsigned(errorCode), errorText.c_str());
    return false;
}

std::uint64_t NowSeconds() {
    return static_cast<std::uint64_t>(std::time(nullptr));
}

}  // namespace

DualString UserActivityTimeText(std::uint64_t secondsSince1970) {
    // Unsigned arithmetic: an absurd time from a peer wraps instead of overflowing.
    const std::uint64_t fileTime = Utilities::kFileTimeUnixEpoch + secondsSince1970 * 10000000ULL;
    return Utilities::DateTime::FromFileTime(fileTime).format("%02d/%02d/%04d %02d:%02d:%02d.%03d");
}

UserActivityNotificationJob::UserActivityNotificationJob(Plugin* plugin, std::uint32_t id,
                                                         std::uint32_t activityType,
                                                         const UserLoginActivity& login,
                                                         const UserLogoutActivity& logout)
    : PluginJob(plugin, id, "UserActivityNotificationJob", 1),
      activityType(activityType),
      login(login),
      logout(logout) {}

// A login with its logout forms the kLogoutDueToLogin kind; the single-activity constructors fill
// the other side with an empty activity.
UserActivityNotificationJob::UserActivityNotificationJob(Plugin* plugin, std::uint32_t id,
                                                         const UserLoginActivity& login,
                                                         const UserLogoutActivity& logout)
    : UserActivityNotificationJob(plugin, id, kLogoutDueToLogin, login, logout) {}

UserActivityNotificationJob::UserActivityNotificationJob(Plugin* plugin, std::uint32_t id,
                                                         const UserLoginActivity& login)
    : UserActivityNotificationJob(plugin, id, kLogin, login, UserLogoutActivity()) {}

UserActivityNotificationJob::UserActivityNotificationJob(Plugin* plugin, std::uint32_t id,
                                                         const UserLogoutActivity& logout)
    : UserActivityNotificationJob(plugin, id, kLogout, UserLoginActivity(), logout) {}

UserActivityNotificationJob::~UserActivityNotificationJob() = default;

bool UserActivityNotificationJob::runImpl() {
    // A logout due to a login writes both lines, the logout first, and counts the login in the
    // statistics.
    if (activityType == kLogout || activityType == kLogoutDueToLogin) {
        QLOG_INFO(&gUserActivityLog, "%s %s, %llu, %s, %s, %u",
                  UserActivityTimeText(logout.LogoutTime).c_str(), logout.Activity.c_str(),
                  static_cast<unsigned long long>(logout.RecordNumber), logout.Ip.c_str(),
                  logout.UserName.c_str(), unsigned(logout.SessionId));
    }
    if (activityType == kLogin || activityType == kLogoutDueToLogin) {
        gSSOStatistics.addLogin(login.UserName, login.Ip, login.IdentifyMechanism);
        QLOG_INFO(&gUserActivityLog, "%s %s, %llu, %s, %s, %u, %u, %s",
                  UserActivityTimeText(login.LoginTime).c_str(), login.Activity.c_str(),
                  static_cast<unsigned long long>(login.RecordNumber), login.Ip.c_str(),
                  login.UserName.c_str(), unsigned(login.SessionId), unsigned(login.IdentifyMechanism),
                  login.SourceIp.c_str());
    }
    // Appliances are told after the logging, for every activity type.
    submitApplianceNotifications();
    return true;
}

DualString UserActivityNotificationJob::description() {
    char text[32];
    std::snprintf(text, sizeof text, "activityType(%u)", unsigned(activityType));
    return text;
}

void UserActivityNotificationJob::submitApplianceNotifications() {
    // Positions are read one by one: an appliance added or removed meanwhile
    // may be visited or skipped.
    const std::uint32_t count = gVeldrakeConfig.getApplianceCount();
    for (std::uint32_t position = 0; position < count; ++position) {
        ApplianceInfo appliance;
        if (!gVeldrakeConfig.getApplianceAt(position, appliance) || appliance.Disabled) continue;
        // A logout due to a login travels as one logout carrying the login.
        if (activityType == kLogoutDueToLogin && appliance.ProtocolVersion >= 4) {
            // An appliance below protocol version 4 gets nothing for a logout, even one due to a
            // login.
            Submit<UserLogoutNotificationJob>(plugin, &PluginHostInterface::addJob, appliance.Ip, logout,
                                              login);
        } else if (activityType == kLogout && appliance.ProtocolVersion >= 4) {
            Submit<UserLogoutNotificationJob>(plugin, &PluginHostInterface::addJob, appliance.Ip, logout);
        } else if (activityType == kLogin && appliance.ProtocolVersion >= 5 && !IsIPv6(login.Ip)) {
            Submit<UserLoginNotificationJob>(plugin, &PluginHostInterface::addJob, appliance.Ip, login,
                                             VerifiedNotificationJob::kConfiguredPort);
        }
    }
}

UserScanJob::UserScanJob(Plugin* plugin, std::uint32_t id, const DualString& userIp)
    : PluginBlockingJob(plugin, id, "UserScanJob", 2, 0), userIp(userIp) {}

UserScanJob::~UserScanJob() = default;

bool UserScanJob::runImpl() {
    UserLookupTable& table = UserLookupTable::getInstance();
    UserInfo record;
    // The IP no longer holds a record, so there is nothing to scan.
    if (!table.findUser(userIp, record)) return true;
    // The base run's result. userName and identifyMechanism are the members doWork sets.
    const bool ok = PluginBlockingJob::runImpl();
    const std::uint64_t now = NowSeconds();
    // Case is ignored, so "ANN" and "ann" count as the same user.
    if (ok && userName.compareNoCase(record.UserName) == 0) {
        // The stored spelling of the name stays. With no query tried the
        // entry keeps its mechanism, so it is still scanned next time.
        const std::uint32_t mechanism = identifyMechanism != 0 ? identifyMechanism : record.IdentifyMechanism;
        // Refreshed only while the record still holds the copy's user, session and mechanism, so a
        // login that replaced it meanwhile is kept.
        table.refreshUserIfUnchanged(record, mechanism, now);
        return true;
    }
    // Nobody, somebody else, or no answer: the stored user is gone. Another
    // user found here is not stored; a query or an event will bring it.
    if (table.removeUserIfUnchanged(record, false))
        SubmitLogout(plugin, "[Scanner] User logout", record, now);
    return true;
}

DualString UserScanJob::description() {
    char text[32];
    std::snprintf(text, sizeof text, "userIp(%s)", userIp.c_str());
    return text;
}

bool UserScanJob::doWork() {
    // Cleared first because AskForUser leaves it untouched on failure, and a name left from an
    // earlier run must not count.
    userName = DualString();
    std::vector<std::uint32_t> methods;
    gVeldrakeConfig.getUserQueryMethods(methods);
    if (methods.empty()) {
        QLOG_ERROR(gAgentLog.load(), "Scanner couldn't work when NetAPI/WMI is disabled");
        return true;
    }
    DualString account, password;
    gVeldrakeConfig.getServiceLogonCredential(account, password);
    for (const std::uint32_t method : methods) {
        // Set before each try, so afterwards it holds the method that answered, or else the last
        // one tried.
        identifyMechanism = method;
        if (method == 1 && AskForUser<NetAPIUserQuery>("NetAPI", account, password, userIp, userName)) break;
        if (method == 2 && AskForUser<WMIUserQuery>("WMI", account, password, userIp, userName)) break;
    }
    // "\" and "/" are what a workstation reports for nobody, as IsUserName also treats them.
    return !userName.empty() && userName != "\\" && userName != "/";
}

// ---------------------------------------------------------------------------
// UserQueryRequestJob

namespace {

constexpr std::uint32_t kUserQueryByWMISuccess = 3;
constexpr std::uint32_t kUserQueryByNetAPISuccess = 4;
constexpr std::uint32_t kUserQueryByWMIFailure = 6;
constexpr std::uint32_t kUserQueryByNetAPIFailure = 7;

constexpr std::uint32_t kMethodNetAPI = 1;
constexpr std::uint32_t kMethodWMI = 2;

// Seconds truncated to 32 bits, for comparison with the request's 32-bit deadline.
std::uint32_t Now32() {
    return std::uint32_t(std::time(nullptr));
}

// "\" and "/" are what a workstation reports for nobody.
bool IsUserName(const DualString& name) {
    return !name.empty() && name != "\\" && name != "/";
}

// Runs one query; true when it named a user.
template <typename Query>
bool RunUserQuery(Query& query, std::uint32_t& errorCode, DualString& errorMessage, DualString& userName) {
    int code = 0;
    DualString message;
    const bool found = query.execute(code, message);
    errorCode = std::uint32_t(code);
    errorMessage = message;
    if (found) userName = query.getUserName();
    return found;
}

}  // namespace

// Keeps the sender's socket address, so direct answers go back to where the request came from.
UserQueryRequestJob::UserQueryRequestJob(Plugin* plugin, std::uint32_t id, const SSOPacketRecord& request,
                                         std::uint32_t requestId, bool notifyMode, const DualString& userIp)
    : PluginBlockingJob(plugin, id, "UserQueryRequestJob", 1, 0),
      peer(request.peer),
      requestId(requestId),
      notifyMode(notifyMode),
      userIp(userIp) {}

UserQueryRequestJob::~UserQueryRequestJob() = default;

DualString UserQueryRequestJob::applianceIp() const {
    // The appliance is identified by the IP part of the sender's address.
    DualString ip;
    Utilities::Socket::SocketAddressToIp(peer, ip);
    return ip;
}

DualString UserQueryRequestJob::description() {
    char text[64];
    std::snprintf(text, sizeof text, "requestId(%u), notifyMode(%u), userIp(%s)", unsigned(requestId),
                  unsigned(notifyMode), userIp.c_str());
    return text;
}

bool UserQueryRequestJob::runImpl() {
    const DualString appliance = applianceIp();
    ApplianceInfo info;
    if (!gVeldrakeConfig.getApplianceByIp(appliance, info)) {
        QLOG_ERROR(gAgentLog.load(), "Could not get appliance info, ip(%s)", appliance.c_str());
        return false;
    }
    // The request-list entry for this user IP and appliance holds the state shared by all repeats
    // of the request.
    if (!gUserQueryRequestList.find(userIp, appliance, request_)) {
        QLOG_ERROR(gAgentLog.load(), "Could not find the request, userIp(%s)", userIp.c_str());
        return false;
    }
    std::uint32_t state = 0;
    {
        Utilities::SyncLock lock(*request_);
        // exchange marks the entry in progress and returns its previous state. Only a job that
        // finds it not yet at 2 does the query; the others are repeats.
        state = std::exchange(request_->State, 2u);
    }
    if (state == 2) {
        // The owner answers for this request too; with several sources the
        // appliance is told at once which request that answer will carry.
        if (info.SourceCount > 1) {
            char text[32];
            // The text reads "ID:" followed by the id the owner's answer will carry, e.g. "ID:17".
            std::snprintf(text, sizeof text, "ID:%u", unsigned(request_->firstRequestId()));
            return sendFailedResponse({4, text});
        }
        QLOG_INFO(gAgentLog.load(), "The user query request is already in progress, userIp(%s)", userIp.c_str());
        // With one source the repeat is dropped, since the owner answers with the newest joined
        // id.
        return true;
    }

    // The owner gives the entry up on every way out, a query that throws
    // included, or the address would stay "in progress" until restart.
    struct Release {
        UserQueryRequestJob& job;
        const DualString& appliance;
        bool done = false;
        UserQueryRequestList::Closed take() {
            done = true;
            // close removes the entry and returns the range of request ids that joined it, plus
            // the deadline. The ids choose the answer's id in sendUserResponse.
            const auto closed = gUserQueryRequestList.close(appliance, job.request_);
            job.answerFirstId_ = closed.firstRequestId;
            job.answerLastId_ = closed.lastRequestId;
            return closed;
        }
        ~Release() {
            try {
                if (!done) take();
            } catch (...) {
                // Out of memory here leaves the entry; nothing else can be done.
            }
        }
    } release{*this, appliance};

    std::vector<std::uint32_t> methods;
    gVeldrakeConfig.getUserQueryMethods(methods);
    if (methods.empty()) {
        QLOG_DEBUG(gAgentLog.load(), "NetAPI/WMI disabled");
        // Closed before answering, so a request arriving while the answer is built opens an entry
        // of its own.
        release.take();
        return sendFailedResponse({5, "NetAPI/WMI disabled"});
    }

    // The queries run here while the entry is still open, so repeats arriving meanwhile join it.
    const bool ok = PluginBlockingJob::runImpl();

    // From here on a new request for the address gets an entry and an answer
    // of its own; those that joined before are answered by this job.
    const std::uint32_t deadline = release.take().deadline;
    // Strictly later than the deadline: an answer ready in the deadline's own second is still
    // sent.
    if (Now32() > deadline) {
        QLOG_INFO(gAgentLog.load(), "Discard timeout user query request, userIp(%s)", userIp.c_str());
        const ErrorIndication timedOut{3, "Request timed out"};
        // The timeout goes the way the request asked: as a notification job, or as a direct
        // response.
        return notifyMode ? queueQueryFailedNotification(timedOut) : sendFailedResponse(timedOut);
    }

    if (ok) {
        UserInfo found;
        found.Ip = userIp;
        found.UserName = userName;
        // Session ids are handed out only when scanning is on; with 0, IsScanned never re-scans
        // the entry.
        found.SessionId = gVeldrakeConfig.getScanUsers() ? Utilities::NextActivityId() : 0;
        found.IdentifyMechanism = identifyMechanism;
        found.LoginTime = found.RefreshTime = Now32();
        UserLookupTable& table = UserLookupTable::getInstance();
        UserInfo stored;
        // getUser leaves stored empty when the IP has no record, so a found name always differs
        // and is added.
        table.getUser(userIp, stored);
        // The compare is case-sensitive, so the same user reported in another case is stored as a
        // new login.
        if (stored.UserName.str() != userName.str()) {
            table.addOrUpdateUser(userIp, found, true);
            gSSOStatistics.addLogin(userName, userIp, identifyMechanism);
        } else if (stored.IdentifyMechanism == 1 || stored.IdentifyMechanism == 2) {
            // The same user asked again: a refresh, not a new session.
            found.SessionId = stored.SessionId;
            found.LoginTime = stored.LoginTime;
            table.addOrUpdateUser(userIp, found, true);
        }
        // The answer carries found even when the table kept a record of the same name from another
        // mechanism, such as a static user.
        if (notifyMode) queueLoginNotification(found);
        else sendUserResponse(found);
    } else if (errorCode != 0) {
        char text[256];
        std::snprintf(text, sizeof text, "[%u]%s", unsigned(errorCode), errorMessage.c_str());
        // Codes below 50 give indication 1 and others 2, with the code in front of the message:
        // errorCode 5 gives 1 and "[5]" plus the message, 53 gives 2.
        const ErrorIndication failed{std::uint8_t(errorCode < 50 ? 1 : 2), text};
        if (notifyMode) queueQueryFailedNotification(failed);
        else sendFailedResponse(failed);
    } else {
        // No error and no name: the answer is an empty user at the address, with the mechanism of
        // the last method tried.
        UserInfo nobody;
        nobody.Ip = userIp;
        nobody.IdentifyMechanism = identifyMechanism;
        if (notifyMode) queueLoginNotification(nobody);
        else sendUserResponse(nobody);
    }
    return true;
}

bool UserQueryRequestJob::doWork() {
    DualString user;
    DualString password;
    gVeldrakeConfig.getServiceLogonCredential(user, password);
    const DualString appliance = applianceIp();
    std::vector<std::uint32_t> methods;
    gVeldrakeConfig.getUserQueryMethods(methods);

    // Methods are tried in the configured order, and the first that executes wins. Each outcome is
    // counted per appliance.
    for (const std::uint32_t method : methods) {
        if (method == kMethodNetAPI) {
            NetAPIUserQuery query(user, password, userIp, gVeldrakeConfig);
            bool found = RunUserQuery(query, errorCode, errorMessage, userName);
            if (!found) {
                if (errorCode != 0)
                    QLOG_ERROR(gAgentLog.load(),
                               "Failed to query user by NetAPI, userIp(%s), _errCode(%u), _errMsg(%s)",
                               userIp.c_str(), unsigned(errorCode), errorMessage.c_str());
                else
                    QLOG_DEBUG(gAgentLog.load(), "NetAPI query returns 'no user found'");
                bool retry = false;
                {
                    Utilities::SyncLock lock(gVeldrakeConfig);
                    retry = gVeldrakeConfig.NetAPIRetry;
                }
                // NetAPIRetry runs the same query object once more, and its errors overwrite those
                // of the first try.
                if (retry) {
                    QLOG_INFO(gAgentLog.load(), "Retry NetAPI query, userIp(%s)", userIp.c_str());
                    found = RunUserQuery(query, errorCode, errorMessage, userName);
                    if (!found) {
                        if (errorCode != 0)
                            QLOG_ERROR(gAgentLog.load(),
                                       "Failed to query user by NetAPI, userIp(%s), errCode(%u), errMsg(%s)",
                                       userIp.c_str(), unsigned(errorCode), errorMessage.c_str());
                        else
                            QLOG_DEBUG(gAgentLog.load(), "NetAPI query returns 'no user found'");
                    }
                }
            }
            // A query that executes counts as success even when its answer is "\" or "/"; the
            // IsUserName test below then reports no user.
            if (found) {
                gSSOStatistics.addUTMStatistic(appliance, kUserQueryByNetAPISuccess);
                identifyMechanism = kMethodNetAPI;
                break;
            }
            gSSOStatistics.addUTMStatistic(appliance, kUserQueryByNetAPIFailure);
        } else if (method == kMethodWMI) {
            WMIUserQuery query(user, password, userIp, gVeldrakeConfig);
            if (RunUserQuery(query, errorCode, errorMessage, userName)) {
                gSSOStatistics.addUTMStatistic(appliance, kUserQueryByWMISuccess);
                identifyMechanism = kMethodWMI;
                break;
            }
            if (errorCode != 0)
                QLOG_ERROR(gAgentLog.load(), "Failed to query user by WMI, userIp(%s), errCode(%u), errMsg(%s)",
                           userIp.c_str(), unsigned(errorCode), errorMessage.c_str());
            else
                QLOG_DEBUG(gAgentLog.load(), "WMI query returns 'no user found'");
            gSSOStatistics.addUTMStatistic(appliance, kUserQueryByWMIFailure);
        }
    }
    return IsUserName(userName);
}

bool UserQueryRequestJob::sendFailedResponse(const ErrorIndication& error) {
    const DualString appliance = applianceIp();
    ApplianceInfo info;
    if (!gVeldrakeConfig.getApplianceByIp(appliance, info)) {
        QLOG_ERROR(gAgentLog.load(), "Could not get appliance info, ip(%s)", appliance.c_str());
        return false;
    }
    SSOResponseDataFactory factory;
    factory.attributes.push_back(makeUserIpTlv(userIp));
    factory.attributes.push_back(makeStringTlv(SSOTlvType::kUserName, ""));
    factory.attributes.push_back(makeErrorIndicationTlv(error.code, error.text));
    // A failure response always carries this job's requestId, not the joined range.
    const auto packet = factory.encode(std::uint8_t(info.ProtocolVersion), info.SharedKey, requestId);
    if (!packet) {
        QLOG_ERROR(gAgentLog.load(), "%s", "");
        return false;
    }
    // Sent back to the socket address the request came from.
    auto record = makeOutboundRecord(*packet, info.SharedKey, peer);
    return record != nullptr && gOutboundPacketQueue.push(record.release());
}

bool UserQueryRequestJob::sendUserResponse(const UserInfo& user) {
    // Unlike a table answer, without login time and source.
    SSOResponseDataFactory factory;
    AddUserAnswer(factory, user, false);

    const DualString appliance = applianceIp();
    ApplianceInfo info;
    if (!gVeldrakeConfig.getApplianceByIp(appliance, info)) {
        QLOG_ERROR(gAgentLog.load(), "Could not get appliance info, ip(%s)", appliance.c_str());
        return false;
    }
    // Repeats while the query ran share this answer: one source wants the
    // newest request answered, several the oldest.
    const std::uint32_t answered = info.SourceCount <= 1 ? answerLastId_ : answerFirstId_;
    // With ids 17, 18 and 19 joined, one source gets 19 and several get 17. 0 means close gave no
    // range, and requestId is used instead.
    const std::uint32_t id = answered != 0 ? answered : requestId;
    const auto packet = factory.encode(std::uint8_t(info.ProtocolVersion), info.SharedKey, id);
    if (!packet) return false;
    auto record = makeOutboundRecord(*packet, info.SharedKey, peer);
    return record != nullptr && gOutboundPacketQueue.push(record.release());
}

bool UserQueryRequestJob::queueQueryFailedNotification(const ErrorIndication& error) {
    DualString appliance;
    std::uint32_t port = VerifiedNotificationJob::kConfiguredPort;
    // The port the request came from is used. When the address does not convert, kConfiguredPort
    // is used.
    if (Utilities::Socket::SocketAddressToIpPort(peer, appliance, port) != 0)
        port = VerifiedNotificationJob::kConfiguredPort;
    // Queued without checking; the notification job looks the appliance up itself, and this
    // returns true either way.
    Submit<UserQueryFailedNotificationJob>(plugin, &PluginHostInterface::addJob, userIp, appliance, error, port);
    return true;
}

bool UserQueryRequestJob::queueLoginNotification(const UserInfo& user) {
    // Only the fields an appliance needs are copied. SourceIp stays empty, so no IP-list attribute
    // is added.
    UserLoginActivity login;
    login.Ip = user.Ip;
    login.UserName = user.UserName;
    login.SessionId = user.SessionId;
    login.LoginTime = user.LoginTime;
    login.IdentifyMechanism = user.IdentifyMechanism;
    DualString appliance;
    std::uint32_t port = VerifiedNotificationJob::kConfiguredPort;
    if (Utilities::Socket::SocketAddressToIpPort(peer, appliance, port) != 0)
        port = VerifiedNotificationJob::kConfiguredPort;
    ApplianceInfo info;
    // Unlike the failure path, the appliance must still be configured before the login
    // notification is queued.
    if (!gVeldrakeConfig.getApplianceByIp(appliance, info)) {
        QLOG_ERROR(gAgentLog.load(), "Could not get appliance info, ip(%s)", appliance.c_str());
        return false;
    }
    return Submit<UserLoginNotificationJob>(plugin, &PluginHostInterface::addJob, appliance, login, port);
}
