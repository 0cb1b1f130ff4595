#include "Veldrake/Sources/ConfigChangedJobs.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Plugin/PluginJob.h"
#include "Utilities/DualString.h"
#include "Utilities/Sync.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/ClassicReadPositions.h"
#include "Veldrake/Sources/EventLog.h"
#include "Veldrake/Sources/EventLogJobs.h"
#include "Veldrake/Sources/Posix/EventLogImpl.h"
#include "Veldrake/Sources/ServerKinds.h"
#include "Veldrake/Sources/ServerPollingJobs.h"

using Utilities::DualString;
using namespace ServerKinds;

// ---------------------------------------------------------------------------
// Configuration-changed jobs

namespace {

template <class Reader>
using ReaderMap = std::map<std::string, std::shared_ptr<Reader>>;

// A reader made for a key outside the registry's lock, with the credentials
// it was made with; null when it could not be made.
template <class Reader>
struct MadeReader {
    DualString user;
    DualString password;
    std::shared_ptr<Reader> reader;
};
template <class Reader>
using MadeMap = std::map<std::string, MadeReader<Reader>>;

// What a run makes before it installs: readers probe their server (seconds
// for one that does not answer), so they are made without the lock that the
// stop and the session-table polls take.
struct ReaderRequest {
    std::size_t entry;  // position in the run's list; one failure ends the entry
    std::string key;
    DualString ip;
    DualString user;
    DualString password;
    std::uint32_t logKind;
    bool monitor;  // else a poller
};
struct PreparedReaders {
    MadeMap<EventLogMonitor> monitors;
    MadeMap<EventLogPoller> pollers;
};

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
    PreparedReaders made;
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

template <class Info>
void Request(std::vector<ReaderRequest>& requests, std::size_t position, const Info& entry, std::string key,
             std::uint32_t logKind, bool monitor) {
    requests.push_back({position, std::move(key), entry.Ip, entry.UserName, entry.Passwd, logKind, monitor});
}

// Makes the requested readers without any lock. The stop mark is looked at
// before each, so a stop waits for the probe in flight only.
PreparedReaders MakeReaders(const ServerMonitorRegistry& registry, const std::vector<ReaderRequest>& requests) {
    PreparedReaders made;
    std::size_t failedEntry = SIZE_MAX;
    for (const ReaderRequest& request : requests) {
        if (registry.stopped) break;
        if (request.entry == failedEntry) {
            // Not tried: not read either.
            gClassicReadPositions.readFailed(request.ip.str(), request.logKind);
            continue;
        }
        bool ok = false;
        if (request.monitor) {
            std::shared_ptr<EventLogMonitor> reader =
                EventLogMonitor::create(request.user, request.password, request.ip, request.logKind);
            ok = reader != nullptr;
            made.monitors[request.key] = {request.user, request.password, std::move(reader)};
        } else {
            std::shared_ptr<EventLogPoller> reader =
                EventLogPoller::create(request.user, request.password, request.ip, request.logKind);
            ok = reader != nullptr;
            made.pollers[request.key] = {request.user, request.password, std::move(reader)};
        }
        if (!ok) {
            // A server that does not answer now has its first read later.
            gClassicReadPositions.readFailed(request.ip.str(), request.logKind);
            failedEntry = request.entry;
        }
    }
    return made;
}

// The reader made for key, when it was made with the entry's present
// credentials. Otherwise missing is set and the result is null: a reader that
// could not be made marks the entry failed (when markFailed), one made for
// settings changed since, or not made at all, is left to the run that the
// change queued or to the retry.
template <class Kind, class Reader>
std::shared_ptr<Reader> TakeMade(MadeMap<Reader>& made, const std::string& key, const typename Kind::Info& entry,
                                 bool& missing, bool markFailed = true) {
    auto found = made.find(key);
    const bool current = found != made.end() && found->second.user == entry.UserName &&
                         found->second.password == entry.Passwd;
    std::shared_ptr<Reader> reader;
    if (current) reader = std::move(found->second.reader);
    if (reader) return reader;
    missing = true;
    if (current && markFailed) MarkFailed<Kind>(entry);
    return nullptr;
}

// One reader of one key, for domain controllers and Exchange servers: the
// running one keeps going with the entry's current settings, or the one made
// for it is installed and its first job queued. False ends the work on the
// entry; missing is set when there is no reader to install.
template <class Kind, class Reader, class Start>
bool ReconcileReader(ReaderMap<Reader>& running, ReaderMap<Reader>& fresh, MadeMap<Reader>& made,
                     const std::string& key, const typename Kind::Info& entry, bool& missing, Start start) {
    if (running.count(key) != 0) {
        if (entry.Disabled) return false;  // left behind, stopped at the end
        Refresh<Kind>(*running[key], entry);
        return CarryOver(running, fresh, key);
    }
    if (entry.Disabled) {
        MarkDisabled<Kind>(entry);
        return false;
    }
    std::shared_ptr<Reader> reader = TakeMade<Kind>(made, key, entry, missing);
    if (!reader) return false;
    Refresh<Kind>(*reader, entry);
    fresh[key] = reader;
    start(reader);
    return true;
}

template <class Info>
std::vector<Info> ReadEntries(std::uint32_t count, bool (VeldrakeConfig::*at)(std::uint32_t, Info&)) {
    std::vector<Info> entries;
    for (std::uint32_t i = 0; i < count; ++i) {
        Info entry;
        if ((gVeldrakeConfig.*at)(i, entry)) entries.push_back(std::move(entry));  // else the list became shorter
    }
    return entries;
}

// One run of a kind: under the registry's lock it lists the readers to make
// (want), makes them without the lock, then takes the lock again and, unless
// the plug-in stopped meanwhile, reconciles the entries as they are now
// (install), taking the readers made for them. Runs of one kind never
// overlap; the stop and the session-table polls never wait for a probe.
template <class Job, class Registry, class Info, class Want, class Install>
void RunReconciliation(Plugin* plugin, Registry& registry, bool retry, std::uint32_t (VeldrakeConfig::*count)(bool),
                       bool (VeldrakeConfig::*at)(std::uint32_t, Info&), Want want, Install install) {
    Utilities::SyncLock runLock(registry.runMutex);
    std::vector<ReaderRequest> requests;
    {
        Utilities::SyncLock lock(registry.mutex);
        if (!BeginRun(registry, retry)) return;
        const std::vector<Info> entries = ReadEntries((gVeldrakeConfig.*count)(false), at);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i].Disabled) want(requests, i, entries[i]);
        }
    }
    PreparedReaders made = MakeReaders(registry, requests);
    Utilities::SyncLock lock(registry.mutex);
    // What was made never ran and goes with made.
    if (registry.stopped) return;
    Reconciliation<Registry> run(registry);
    run.made = std::move(made);
    install(run, ReadEntries((gVeldrakeConfig.*count)(false), at));
    run.finish();
    QueueRetry<Job>(plugin, registry, run.missing);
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

std::string TerminalServerKey(const DualString& ip, const char* channel) {
    return ip.str() + "\\" + channel;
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
    DCMonitorRegistry& registry = gDCConfigRegistry;
    auto want = [&](std::vector<ReaderRequest>& requests, std::size_t i, const DCInfo& entry) {
        const std::string key = entry.Ip.str();
        if ((entry.MonitorMethods & kMethodMonitor) != 0 && registry.monitors.count(key) == 0)
            Request(requests, i, entry, key, kSecurityLog, true);
        if ((entry.MonitorMethods & kMethodPolling) != 0 && registry.pollers.count(key) == 0)
            Request(requests, i, entry, key, kSecurityLog, false);
    };
    auto install = [&](Reconciliation<DCMonitorRegistry>& run, const std::vector<DCInfo>& entries) {
        std::map<std::string, std::uint32_t>& runningSessions = registry.sessionTablePollers;
        std::map<std::string, std::uint32_t> sessions;
        for (const DCInfo& entry : entries) {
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
                !ReconcileReader<DCKind>(registry.monitors, run.monitors, run.made.monitors, key, entry, run.missing,
                                         [&](const std::shared_ptr<EventLogMonitor>& monitor) {
                                             SubmitNewJob<DCEventMonitorJob>(plugin, &Host::addBlockingJob, entry.Ip,
                                                                             monitor);
                                         }))
                continue;
            if ((entry.MonitorMethods & kMethodPolling) != 0)
                ReconcileReader<DCKind>(registry.pollers, run.pollers, run.made.pollers, key, entry, run.missing,
                                        [&](const std::shared_ptr<EventLogPoller>& poller) {
                                            SubmitNewJob<DCEventPollingJob>(plugin, &Host::addBlockingJob, entry.Ip, poller,
                                                                            entry.EventPollingInterval);
                                        });
        }
        runningSessions = std::move(sessions);
    };
    RunReconciliation<DCConfigChangedJob>(plugin, registry, retry, &VeldrakeConfig::getDCCount,
                                          &VeldrakeConfig::getDCAt, want, install);
    return true;
}

TerminalServerConfigChangedJob::TerminalServerConfigChangedJob(Plugin* plugin, std::uint32_t id, bool retry)
    : PluginBlockingJob(plugin, id, "TerminalServerConfigChangedJob", 1, retry ? kReaderRetryDelay : 0),
      retry(retry) {}

bool TerminalServerConfigChangedJob::doWork() {
    using Host = PluginHostInterface;
    ServerMonitorRegistry& registry = gTerminalServerConfigRegistry;
    // Both channels run or neither: a pair with a half missing is made anew.
    auto hasPair = [](const auto& running, const std::string& tsvipKey, const std::string& securityKey) {
        return running.count(tsvipKey) != 0 && running.count(securityKey) != 0;
    };
    auto want = [&](std::vector<ReaderRequest>& requests, std::size_t i, const TerminalServerInfo& entry) {
        const std::string tsvipKey = TerminalServerKey(entry.Ip, kTSVIPChannel);
        const std::string securityKey = TerminalServerKey(entry.Ip, kSecurityChannel);
        if ((entry.MonitorMethods & kMethodMonitor) != 0 && !hasPair(registry.monitors, tsvipKey, securityKey)) {
            Request(requests, i, entry, tsvipKey, kTSVIPLog, true);
            Request(requests, i, entry, securityKey, kSecurityLog, true);
        }
        if ((entry.MonitorMethods & kMethodPolling) != 0 && !hasPair(registry.pollers, tsvipKey, securityKey)) {
            Request(requests, i, entry, tsvipKey, kTSVIPLog, false);
            Request(requests, i, entry, securityKey, kSecurityLog, false);
        }
    };
    auto reconcile = [&](Reconciliation<ServerMonitorRegistry>& run, const TerminalServerInfo& entry) {
        const std::string tsvipKey = TerminalServerKey(entry.Ip, kTSVIPChannel);
        const std::string securityKey = TerminalServerKey(entry.Ip, kSecurityChannel);
        if ((entry.MonitorMethods & kMethodMonitor) != 0) {
            if (hasPair(registry.monitors, tsvipKey, securityKey)) {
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
                    TakeMade<TerminalServerKind>(run.made.monitors, tsvipKey, entry, run.missing);
                if (!tsvip) return;
                run.monitors[tsvipKey] = tsvip;
                SubmitNewJob<TerminalServerEventMonitorJob>(plugin, &Host::addBlockingJob, entry.Ip, tsvip);
                // Without the Security monitor the TSVIP one keeps running; no status change.
                std::shared_ptr<EventLogMonitor> security =
                    TakeMade<TerminalServerKind>(run.made.monitors, securityKey, entry, run.missing, false);
                if (!security) return;
                run.monitors[securityKey] = security;
                SubmitNewJob<TerminalServerEventMonitorJob>(plugin, &Host::addBlockingJob, entry.Ip, security);
            }
        }
        if ((entry.MonitorMethods & kMethodPolling) != 0) {
            if (hasPair(registry.pollers, tsvipKey, securityKey)) {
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
            for (const std::string& key : {tsvipKey, securityKey}) {
                std::shared_ptr<EventLogPoller> poller =
                    TakeMade<TerminalServerKind>(run.made.pollers, key, entry, run.missing);
                if (!poller) return;
                Refresh<TerminalServerKind>(*poller, entry);
                run.pollers[key] = poller;
                SubmitNewJob<TerminalServerEventPollingJob>(plugin, &Host::addBlockingJob, entry.Ip, poller,
                                                            entry.EventPollingInterval);
            }
        }
    };
    RunReconciliation<TerminalServerConfigChangedJob>(
        plugin, registry, retry, &VeldrakeConfig::getTerminalServerCount, &VeldrakeConfig::getTerminalServerAt, want,
        [&](Reconciliation<ServerMonitorRegistry>& run, const std::vector<TerminalServerInfo>& entries) {
            for (const TerminalServerInfo& entry : entries) reconcile(run, entry);
        });
    return true;
}

ExchangeConfigChangedJob::ExchangeConfigChangedJob(Plugin* plugin, std::uint32_t id, bool retry)
    : PluginBlockingJob(plugin, id, "ExchangeConfigChangedJob", 1, retry ? kReaderRetryDelay : 0), retry(retry) {}

bool ExchangeConfigChangedJob::doWork() {
    using Host = PluginHostInterface;
    ServerMonitorRegistry& registry = gExchangeConfigRegistry;
    // A monitor when both methods are set, else a poller.
    auto want = [&](std::vector<ReaderRequest>& requests, std::size_t i, const ExchangeServerInfo& entry) {
        const std::string key = entry.Ip.str();
        if ((entry.MonitorMethod & kMethodMonitor) != 0) {
            if (registry.monitors.count(key) == 0) Request(requests, i, entry, key, kSecurityLog, true);
        } else if ((entry.MonitorMethod & kMethodPolling) != 0 && registry.pollers.count(key) == 0) {
            Request(requests, i, entry, key, kSecurityLog, false);
        }
    };
    auto install = [&](Reconciliation<ServerMonitorRegistry>& run, const std::vector<ExchangeServerInfo>& entries) {
        for (const ExchangeServerInfo& entry : entries) {
            const std::string key = entry.Ip.str();
            if ((entry.MonitorMethod & kMethodMonitor) != 0) {
                ReconcileReader<ExchangeKind>(registry.monitors, run.monitors, run.made.monitors, key, entry,
                                              run.missing, [&](const std::shared_ptr<EventLogMonitor>& monitor) {
                                                  SubmitNewJob<ExchangeEventMonitorJob>(plugin, &Host::addBlockingJob,
                                                                                        entry.Ip, monitor);
                                              });
            } else if ((entry.MonitorMethod & kMethodPolling) != 0) {
                ReconcileReader<ExchangeKind>(registry.pollers, run.pollers, run.made.pollers, key, entry,
                                              run.missing, [&](const std::shared_ptr<EventLogPoller>& poller) {
                                                  SubmitNewJob<ExchangeEventPollingJob>(plugin, &Host::addBlockingJob,
                                                                                        entry.Ip, poller);
                                              });
            }
        }
    };
    RunReconciliation<ExchangeConfigChangedJob>(plugin, registry, retry, &VeldrakeConfig::getExchangeServerCount,
                                                &VeldrakeConfig::getExchangeServerAt, want, install);
    return true;
}

void StopEventLogReaders() {
    for (ServerMonitorRegistry* registry :
         {static_cast<ServerMonitorRegistry*>(&gDCConfigRegistry), &gTerminalServerConfigRegistry,
          &gExchangeConfigRegistry}) {
        // Before the lock: a run making readers sees it between two readers.
        registry->stopped = true;
        Utilities::SyncLock lock(registry->mutex);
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
        SubmitNewJob<eDirectoryPollingJob>(plugin, &PluginHostInterface::addBlockingJob, 0u, info.Ip);
    }
    geDirectoryConfigRegistry.addresses = std::move(running);
    return true;
}
