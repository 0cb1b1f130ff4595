#pragma once

#include <cstdint>
#include <memory>

#include "Plugin/PluginJob.h"
#include "Utilities/DualString.h"
#include "Veldrake/Sources/EventLog.h"

// ---------------------------------------------------------------------------
// Monitor and polling jobs: each run looks its server up, marks it
// "Connecting", learns missing domain names and runs its reader with the
// handler of its kind; a successor follows until the server is gone,
// disabled, no longer set to the method, or its reader was stopped. A
// monitor job, and a polling job whose poll follows the log, hold their
// thread until the stop (lifelong).

class DCEventMonitorJob : public PluginBlockingJob {
public:
    DCEventMonitorJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& dcIp,
                      std::shared_ptr<EventLogMonitor> monitor);
    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;
    bool doWork() override;
    void interrupt() override;

    Utilities::DualString dcIp;
    std::shared_ptr<EventLogMonitor> monitor;
};

class DCEventPollingJob : public PluginBlockingJob {
public:
    DCEventPollingJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& dcIp,
                      std::shared_ptr<EventLogPoller> poller, std::uint32_t delay);
    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;
    bool doWork() override;
    void interrupt() override;

    Utilities::DualString dcIp;
    std::shared_ptr<EventLogPoller> poller;
};

class TerminalServerEventMonitorJob : public PluginBlockingJob {
public:
    TerminalServerEventMonitorJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& serverIp,
                                  std::shared_ptr<EventLogMonitor> monitor);
    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;
    bool doWork() override;
    void interrupt() override;

    Utilities::DualString serverIp;
    std::shared_ptr<EventLogMonitor> monitor;
};

class TerminalServerEventPollingJob : public PluginBlockingJob {
public:
    TerminalServerEventPollingJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& serverIp,
                                  std::shared_ptr<EventLogPoller> poller, std::uint32_t delay);
    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;
    bool doWork() override;
    void interrupt() override;

    Utilities::DualString serverIp;
    std::shared_ptr<EventLogPoller> poller;
};

class ExchangeEventMonitorJob : public PluginBlockingJob {
public:
    ExchangeEventMonitorJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& exchangeIp,
                            std::shared_ptr<EventLogMonitor> monitor);
    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;
    bool doWork() override;
    void interrupt() override;

    Utilities::DualString exchangeIp;
    std::shared_ptr<EventLogMonitor> monitor;
};

// Re-queued after 60 s whatever the entry's EventPollingInterval.
class ExchangeEventPollingJob : public PluginBlockingJob {
public:
    ExchangeEventPollingJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& exchangeIp,
                            std::shared_ptr<EventLogPoller> poller);
    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;
    bool doWork() override;
    void interrupt() override;

    Utilities::DualString exchangeIp;
    std::shared_ptr<EventLogPoller> poller;
};
