#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Plugin/PluginJob.h"
#include "Utilities/DualString.h"
#include "Utilities/Sync.h"
#include "Veldrake/AddressRegistry.h"
#include "Veldrake/Sources/EventLog.h"

// ---------------------------------------------------------------------------
// Configuration-changed jobs: bring the running monitors and pollers of a
// server kind into line with its configured servers. While an enabled server
// lacks a reader it asks for (it could not be reached when the reader was to
// be made), one delayed run of its kind tries again every kReaderRetryDelay
// seconds; the retries end when every such server has its readers, is
// disabled or removed, or the plug-in stops.

constexpr std::uint32_t kReaderRetryDelay = 60;

class DCConfigChangedJob : public PluginBlockingJob {
public:
    // retry: the delayed run that tries again after kReaderRetryDelay.
    DCConfigChangedJob(Plugin* plugin, std::uint32_t id, bool retry = false);
    bool doWork() override;

    const bool retry;
};

class TerminalServerConfigChangedJob : public PluginBlockingJob {
public:
    TerminalServerConfigChangedJob(Plugin* plugin, std::uint32_t id, bool retry = false);
    bool doWork() override;

    const bool retry;
};

class ExchangeConfigChangedJob : public PluginBlockingJob {
public:
    ExchangeConfigChangedJob(Plugin* plugin, std::uint32_t id, bool retry = false);
    bool doWork() override;

    const bool retry;
};

// Starts polling of every newly configured, enabled eDirectory server.
class eDirectoryConfigChangedJob : public PluginJob {
public:
    eDirectoryConfigChangedJob(Plugin* plugin, std::uint32_t id);
    bool runImpl() override;
};

// Running sets of the configuration-changed jobs: the readers they started,
// shared with the job chains that run them, by key (the server's Ip; for
// terminal servers Ip, a backslash and the channel). Everything here is
// guarded by the mutex, which is never held while a reader is made (that
// probes the server); runMutex keeps two runs of the kind apart.
struct ServerMonitorRegistry {
    Utilities::SyncMutex mutex;
    Utilities::SyncMutex runMutex;
    std::map<std::string, std::shared_ptr<EventLogMonitor>> monitors;
    std::map<std::string, std::shared_ptr<EventLogPoller>> pollers;
    bool retryPending = false;  // a delayed retry run is queued
    // The plug-in stopped: runs start nothing. Set without the mutex, so a
    // run that is making readers stops after the one in hand.
    std::atomic<bool> stopped{false};
};
struct DCMonitorRegistry : ServerMonitorRegistry {
    // The one session-table chain of each controller, by its Ip: the id of
    // the chain's first job.
    std::map<std::string, std::uint32_t> sessionTablePollers;
};

// Whether the session-table chain is still the controller's registered one;
// a chain that is not ends. Chain 0 (a job made outside the
// configuration-changed job) always is.
bool IsCurrentSessionTableChain(const Utilities::DualString& dcIp, std::uint32_t chain);
// A chain that ends by itself gives up its registration, so that the next
// run starts a new one when the controller wants it again.
void EndSessionTableChain(const Utilities::DualString& dcIp, std::uint32_t chain);
// Stops every running reader so that blocking runs return, and ends the
// retries: later runs of the configuration-changed jobs start nothing, and a
// run that is making readers installs none. Waits for no probe. The running
// sets stay. Called by the plug-in's stop.
void StopEventLogReaders();

// Events the domain-controller handler has seen, by server address; the
// handlers of several servers count at once, under the lock.
extern std::map<std::string, std::uint64_t> gDCEventCounters;
extern Utilities::SyncCriticalSection gDCEventCountersLock;
extern DCMonitorRegistry gDCConfigRegistry;
extern ServerMonitorRegistry gTerminalServerConfigRegistry;
extern ServerMonitorRegistry gExchangeConfigRegistry;
extern AddressRegistry geDirectoryConfigRegistry;
