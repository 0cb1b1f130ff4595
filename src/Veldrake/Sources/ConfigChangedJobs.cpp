#include "Veldrake/Sources/ConfigChangedJobs.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "Plugin/PluginJob.h"
#include "Rpc/RpcJobs.h"
#include "Utilities/DualString.h"
#include "Utilities/Sync.h"
#include "Veldrake/Appliance/NotificationJobs.h"
#include "Veldrake/Appliance/SSONotificationHandlers.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/EventHandlers.h"
#include "Veldrake/Sources/EventLog.h"
#include "Veldrake/Sources/EventLogJobs.h"
#include "Veldrake/Sources/Posix/EventLogImpl.h"
#include "Veldrake/Sources/ServerKinds.h"
#include "Veldrake/Sources/ServerPollingJobs.h"
#include "Veldrake/SubmitJob.h"
#include "Veldrake/Sync/VeldrakeSync.h"
#include "Veldrake/Table/UserInfoChangingList.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakePlugin.h"

using Utilities::DualString;

// ---------------------------------------------------------------------------
// Configuration-changed jobs

namespace {

template <class Reader>
using ReaderMap = std::map<std::string, std::shared_ptr<Reader>>;

// The running sets of one kind being rebuilt: what a run keeps or starts goes
// into fresh; what is left in running at the end is stopped.
template <class Registry>
struct Reconciliation {
    explicit Reconciliation(Registry& registry) : registry(registry) {}

    // Stops what was not carried over and installs the new sets.
    void finish() {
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
    if (retry) registry.retryPending = false;
    return !registry.stopped;
}

// The end of a run: while a reader is missing, one delayed run of the kind
// is queued to try again, so that a server that could not be reached is
// monitored once it answers.
template <class Job>
void QueueRetry(Plugin* plugin, ServerMonitorRegistry& registry, bool missing) {
    if (!missing || registry.retryPending) return;
    registry.retryPending = SubmitNewJob<Job>(plugin, &PluginHostInterface::addDelayJob, true);
}

// Carries a running item over to the new set; false when there is none.
template <class Map>
bool CarryOver(Map& running, Map& fresh, const std::string& key) {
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
    if (running.count(key) != 0) {
        if (entry.Disabled) return false;  // left behind, stopped at the end
        Refresh<Kind>(*running[key], entry);
        return CarryOver(running, fresh, key);
    }
    if (entry.Disabled) {
        MarkDisabled<Kind>(entry);
        return false;
    }
    std::unique_ptr<Reader> made = Reader::create(entry.UserName, entry.Passwd, entry.Ip, kSecurityLog);
    if (!made) {
        MarkFailed<Kind>(entry);
        missing = true;
        return false;
    }
    Refresh<Kind>(*made, entry);
    std::shared_ptr<Reader> reader(std::move(made));
    fresh[key] = reader;
    start(reader);
    return true;
}

template <class Info, class Visit>
void ForEachEntry(std::uint32_t count, bool (VeldrakeConfig::*at)(std::uint32_t, Info&), Visit visit) {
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
    const std::uint32_t id = host->nextJobId();
    return SubmitJob(host, &PluginHostInterface::addBlockingJob,
                     new (std::nothrow) SessionTablePollingJob(plugin, id, 0, dcIp, id))
               ? id
               : 0;
}

}  // namespace

bool IsCurrentSessionTableChain(const DualString& dcIp, std::uint32_t chain) {
    if (chain == 0) return true;
    Utilities::SyncLock lock(gDCConfigRegistry.mutex);
    auto found = gDCConfigRegistry.sessionTablePollers.find(dcIp.str());
    return found != gDCConfigRegistry.sessionTablePollers.end() && found->second == chain;
}

void EndSessionTableChain(const DualString& dcIp, std::uint32_t chain) {
    Utilities::SyncLock lock(gDCConfigRegistry.mutex);
    auto found = gDCConfigRegistry.sessionTablePollers.find(dcIp.str());
    if (chain != 0 && found != gDCConfigRegistry.sessionTablePollers.end() && found->second == chain)
        gDCConfigRegistry.sessionTablePollers.erase(found);
}

DCConfigChangedJob::DCConfigChangedJob(Plugin* plugin, std::uint32_t id, bool retry)
    : PluginBlockingJob(plugin, id, "DCConfigChangedJob", 1, retry ? kReaderRetryDelay : 0), retry(retry) {}

bool DCConfigChangedJob::doWork() {
    using Host = PluginHostInterface;
    Utilities::SyncLock lock(gDCConfigRegistry.mutex);
    if (!BeginRun(gDCConfigRegistry, retry)) return true;
    Reconciliation<DCMonitorRegistry> run(gDCConfigRegistry);
    std::map<std::string, std::uint32_t>& runningSessions = gDCConfigRegistry.sessionTablePollers;
    std::map<std::string, std::uint32_t> sessions;
    ForEachEntry(gVeldrakeConfig.getDCCount(false), &VeldrakeConfig::getDCAt, [&](const DCInfo& entry) {
        const std::string key = entry.Ip.str();
        // The session table is polled without the event-log readers, so a
        // reader that cannot be made below does not drop the chain's key:
        // with the key gone a later run would start a second chain.
        if ((entry.MonitorMethods & kMethodSessionTable) != 0) {
            if (!entry.Disabled) CarryOver(runningSessions, sessions, key);
            if (sessions.count(key) == 0 && runningSessions.count(key) == 0) {
                const std::uint32_t chain = StartSessionTableChain(plugin, entry.Ip);
                if (chain != 0) sessions[key] = chain;
            }
        }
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
    run.finish();
    runningSessions = std::move(sessions);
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
        const std::string tsvipKey = entry.Ip.str() + "\\" + kTSVIPChannel;
        const std::string securityKey = entry.Ip.str() + "\\" + kSecurityChannel;
        if ((entry.MonitorMethods & kMethodMonitor) != 0) {
            if (registry.monitors.count(tsvipKey) != 0 && registry.monitors.count(securityKey) != 0) {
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
                return;
            }
            if (entry.Disabled) {
                MarkDisabled<TerminalServerKind>(entry);
                return;
            }
            for (const auto& [key, kind] : {std::pair{tsvipKey, kTSVIPLog}, std::pair{securityKey, kSecurityLog}}) {
                std::shared_ptr<EventLogPoller> poller =
                    EventLogPoller::create(entry.UserName, entry.Passwd, entry.Ip, kind);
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
                         ReconcileReader<ExchangeKind>(
                             gExchangeConfigRegistry.monitors, run.monitors, key, entry, run.missing,
                             [&](const std::shared_ptr<EventLogMonitor>& monitor) {
                                 Submit<ExchangeEventMonitorJob>(plugin, &Host::addBlockingJob, entry.Ip, monitor);
                             });
                     } else if ((entry.MonitorMethod & kMethodPolling) != 0) {
                         ReconcileReader<ExchangeKind>(
                             gExchangeConfigRegistry.pollers, run.pollers, key, entry, run.missing,
                             [&](const std::shared_ptr<EventLogPoller>& poller) {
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
    Utilities::SyncLock lock(gApplianceConfigRegistry.mutex);
    std::set<std::string> enabled;
    ForEachEntry(gVeldrakeConfig.getApplianceCount(), &VeldrakeConfig::getApplianceAt, [&](const ApplianceInfo& entry) {
        if (entry.Disabled) return;
        char key[256];
        std::snprintf(key, sizeof key, "%s:%u", entry.Ip.c_str(), unsigned(entry.Port));
        enabled.insert(key);
        if (gApplianceConfigRegistry.addresses.count(key) == 0)
            Submit<VeldrakeResetNotificationJob>(plugin, &PluginHostInterface::addJob, entry.Ip);
    });
    gApplianceConfigRegistry.addresses = std::move(enabled);
    return true;
}

void StopEventLogReaders() {
    for (ServerMonitorRegistry* registry :
         {static_cast<ServerMonitorRegistry*>(&gDCConfigRegistry), &gTerminalServerConfigRegistry,
          &gExchangeConfigRegistry}) {
        Utilities::SyncLock lock(registry->mutex);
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
        if (!gVeldrakeConfig.geteDirectoryAt(i, info) || info.Disabled) continue;
        running.insert(info.Ip.str());
        // A server already polled keeps its chain; a removed or disabled one
        // ends its chain by itself.
        if (geDirectoryConfigRegistry.addresses.count(info.Ip.str()) != 0) continue;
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
