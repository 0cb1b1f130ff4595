/*
 * Defines six blocking plugin jobs, a monitor and a polling job for each of three server kinds,
 * each driving one shared EventLogMonitor or EventLogPoller. doWork calls PrepareRun for the job's
 * address and method, and only when that succeeds hands the shared reader to RunMonitor or RunPoll
 * with a mechanism value. runImplAfter passes Requeue a factory that builds the next job of the
 * same type, for the same address and reader. interrupt stops the shared reader, which is how a
 * job blocked in doWork is ended from outside. Monitor jobs are always lifelong; polling jobs are
 * lifelong only when their poller follows the log.
 */
#include "Veldrake/Sources/EventLogJobs.h"

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "Plugin/PluginJob.h"
#include "Utilities/DualString.h"
#include "Utilities/Log.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Remote/Posix/WMIQueryImpl.h"
#include "Veldrake/Sources/EventLog.h"
#include "Veldrake/Sources/ServerKinds.h"

using Utilities::DualString;
using namespace ServerKinds;

// ---------------------------------------------------------------------------
// Monitor and polling jobs

DCEventMonitorJob::DCEventMonitorJob(Plugin* plugin, std::uint32_t id, const DualString& dcIp,
                                     std::shared_ptr<EventLogMonitor> monitor)
    : PluginBlockingJob(plugin, id, "DCEventMonitorJob", 1, kMonitorDelay), dcIp(dcIp), monitor(std::move(monitor)) {
    lifelong = true;  // runs until its monitor is stopped
}

bool DCEventMonitorJob::doWork() {
    DCInfo entry;
    // The last argument matches DCEventHandler's default identifyMechanism in EventHandlers.h.
    return PrepareRun<DCKind>(dcIp, kMethodMonitor, false, entry) && RunMonitor<DCKind>(dcIp, monitor.get(), 4);
}

bool DCEventMonitorJob::runImplAfter(bool) {
    // The factory copies the shared_ptr, so the next job keeps using the same monitor and the
    // monitor outlives this job. new(std::nothrow) yields null instead of throwing when allocation
    // fails.
    return Requeue<DCKind>(plugin, dcIp, kMethodMonitor, monitor.get(), [&](std::uint32_t id, const DCInfo&) {
        return new (std::nothrow) DCEventMonitorJob(plugin, id, dcIp, monitor);
    });
}

DualString DCEventMonitorJob::description() {
    return DescribeDC(dcIp);
}

void DCEventMonitorJob::interrupt() {
    // Stopping the shared monitor lets a doWork blocked in it return; the check covers a job built
    // with a null monitor.
    if (monitor) monitor->stop();
}

DCEventPollingJob::DCEventPollingJob(Plugin* plugin, std::uint32_t id, const DualString& dcIp,
                                     std::shared_ptr<EventLogPoller> poller, std::uint32_t delay)
    : PluginBlockingJob(plugin, id, "DCEventPollingJob", 1, delay), dcIp(dcIp), poller(std::move(poller)) {
    // False for a null poller and for one that returns at the log's end (TSVIP), true for the
    // Security poller.
    lifelong = this->poller && this->poller->followsLog();
}

bool DCEventPollingJob::doWork() {
    DCInfo entry;
    // 16 is the polling value noted for DCEventHandler's identifyMechanism.
    return PrepareRun<DCKind>(dcIp, kMethodPolling, false, entry) && RunPoll<DCKind>(dcIp, poller.get(), 16);
}

bool DCEventPollingJob::runImplAfter(bool) {
    return Requeue<DCKind>(plugin, dcIp, kMethodPolling, poller.get(), [&](std::uint32_t id, const DCInfo& entry) {
        // The next polling job takes its delay from the server's current EventPollingInterval, so
        // a changed interval applies from the next job on.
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
      monitor(std::move(monitor)) {
    lifelong = true;  // runs until its monitor is stopped
}

bool TerminalServerEventMonitorJob::doWork() {
    TerminalServerInfo entry;
    if (!PrepareRun<TerminalServerKind>(serverIp, kMethodMonitor, true, entry)) return false;
    // A missing computer name is looked up over WMI with the entry's credentials and written back
    // by replacing the entry with a named copy. A failed lookup is only logged, and monitoring
    // still starts.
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
    // 256 is TerminalServerEventHandler's default identifyMechanism.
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
      poller(std::move(poller)) {
    lifelong = this->poller && this->poller->followsLog();
}

bool TerminalServerEventPollingJob::doWork() {
    TerminalServerInfo entry;
    // 512 is the polling value noted for TerminalServerEventHandler.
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
      monitor(std::move(monitor)) {
    lifelong = true;  // runs until its monitor is stopped
}

bool ExchangeEventMonitorJob::doWork() {
    ExchangeServerInfo entry;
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

ExchangeEventPollingJob::ExchangeEventPollingJob(Plugin* plugin, std::uint32_t id, const DualString& exchangeIp,
                                                 std::shared_ptr<EventLogPoller> poller)
    : PluginBlockingJob(plugin, id, "ExchangeEventPollingJob", 1, kExchangePollingDelay),
      exchangeIp(exchangeIp),
      poller(std::move(poller)) {
    lifelong = this->poller && this->poller->followsLog();
}

bool ExchangeEventPollingJob::doWork() {
    ExchangeServerInfo entry;
    // 32 is the polling value noted for ExchangeEventHandler.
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
