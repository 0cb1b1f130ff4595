// The configuration-changed jobs of domain controllers, terminal servers,
// Exchange servers and appliances, and the monitor and polling jobs they
// start, run directly on a recording host against host fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

#include "../RecordingHost.h"
#include "../WmiFixture.h"
#include "Veldrake/Appliance/ApplianceConfigChangedJob.h"
#include "Veldrake/Appliance/NotificationJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/ConfigChangedJobs.h"
#include "Veldrake/Sources/EventLog.h"
#include "Veldrake/Sources/EventLogJobs.h"
#include "Veldrake/Sources/Posix/EventLogImpl.h"
#include "Veldrake/Sources/ServerPollingJobs.h"
#include "Veldrake/Sync/SyncJobs.h"

using Utilities::DualString;

namespace {

constexpr const char* kDC = "10.6.0.1";
constexpr const char* kDC2 = "10.6.0.2";
constexpr const char* kTS = "10.6.0.3";
constexpr const char* kExchange = "10.6.0.4";
constexpr const char* kExchange2 = "10.6.0.5";
constexpr const char* kAccount = "CORP\\svcagent";

void ForgetRunningSets() {
    StopEventLogReaders();
    for (ServerMonitorRegistry* registry : {static_cast<ServerMonitorRegistry*>(&gDCConfigRegistry),
                                            &gTerminalServerConfigRegistry, &gExchangeConfigRegistry}) {
        Utilities::SyncLock lock(registry->mutex);
        registry->monitors.clear();
        registry->pollers.clear();
        registry->retryPending = false;
        registry->stopped = false;
    }
    gDCConfigRegistry.sessionTablePollers.clear();
    gApplianceConfigRegistry.addresses.clear();
}

// A server entry with the test account and its domain names, set to methods.
template <class Info>
Info NamedEntry(const char* ip, std::uint32_t Info::*field, std::uint32_t methods) {
    Info entry;
    entry.Ip = ip;
    entry.UserName = kAccount;
    entry.Passwd = "pw";
    entry.DomainName = "corp.example";
    entry.NetBIOSName = "CORP";
    entry.*field = methods;
    return entry;
}

class ConfigChangedJobsTest : public WmiTest {
protected:
    ConfigChangedJobsTest() {
        ForgetRunningSets();
        Utilities::SyncLock lock(gVeldrakeConfig);
        swapSaved();
        gVeldrakeConfig.DomainControllers.clear();
        gVeldrakeConfig.TerminalServers.clear();
        gVeldrakeConfig.ExchangeServers.clear();
        gVeldrakeConfig.Appliances.clear();
    }
    ~ConfigChangedJobsTest() override {
        ForgetRunningSets();
        Utilities::SyncLock lock(gVeldrakeConfig);
        swapSaved();
    }
    void swapSaved() {
        std::swap(gVeldrakeConfig.DomainControllers, saved_.DomainControllers);
        std::swap(gVeldrakeConfig.TerminalServers, saved_.TerminalServers);
        std::swap(gVeldrakeConfig.ExchangeServers, saved_.ExchangeServers);
        std::swap(gVeldrakeConfig.Appliances, saved_.Appliances);
    }

    void writeServer(const char* address, const char* version = "6.1.7601") {
        FakeHost host(address);
        host.osVersion(version).wmiAccount(kAccount, "pw").computerName("TS01");
        host.channel("Security").channel(kTSVIPChannel);
        host.writeTo(fixtures_);
    }
    template <class Job>
    void run() {
        Job job(&agent_.plugin, 1);
        job.run();
    }
    // "queue JobName" of the jobs submitted since the last call.
    std::vector<std::string> submitted() {
        std::vector<std::string> out;
        for (const auto& s : agent_.host.take()) {
            out.push_back(s.queue + " " + s.name);
            jobs_.push_back(s.job);
        }
        return out;
    }
    template <class Job>
    Job* last() {
        for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it)
            if (auto* job = dynamic_cast<Job*>(*it)) return job;
        return nullptr;
    }
    DCInfo dcEntry(std::uint32_t methods, const char* ip = kDC) {
        DCInfo entry = NamedEntry(ip, &DCInfo::MonitorMethods, methods);
        entry.Index = 1;
        return entry;
    }
    void setDCs(std::vector<DCInfo> entries) {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.DomainControllers = std::move(entries);
    }
    // kTS alone, with the test account and the given methods.
    void setTerminalServer(std::uint32_t methods) {
        TerminalServerInfo ts;
        ts.Ip = kTS;
        ts.UserName = kAccount;
        ts.Passwd = "pw";
        ts.MonitorMethods = methods;
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.TerminalServers = {ts};
    }
    DCInfo storedDC(const char* ip = kDC) {
        DCInfo entry;
        gVeldrakeConfig.getDCByIp(ip, entry);
        return entry;
    }

    AgentOnRecordingHost agent_;
    std::vector<PluginJob*> jobs_;

private:
    VeldrakeConfig saved_{VeldrakeConfig::BuiltInOnly{}};
};

using Names = std::vector<std::string>;

TEST_F(ConfigChangedJobsTest, DomainControllerReadersFollowTheConfiguration) {
    writeServer(kDC);
    writeServer(kDC2);
    setDCs({dcEntry(3)});
    run<DCConfigChangedJob>();
    EXPECT_EQ(submitted(), (Names{"addBlockingJob DCEventMonitorJob", "addBlockingJob DCEventPollingJob"}));
    const auto monitor = gDCConfigRegistry.monitors.at(kDC);
    const auto poller = gDCConfigRegistry.pollers.at(kDC);
    EXPECT_EQ(poller->impl()->pollingInterval(), 10u);

    // Back to back: nothing changes.
    run<DCConfigChangedJob>();
    EXPECT_TRUE(submitted().empty());

    // New credentials reach the running readers.
    DCInfo changed = dcEntry(3);
    changed.Passwd = "pw2";
    changed.EventPollingInterval = 30;
    setDCs({changed});
    run<DCConfigChangedJob>();
    EXPECT_TRUE(submitted().empty());
    ASSERT_EQ(gDCConfigRegistry.monitors.at(kDC), monitor);
    DualString user;
    DualString password;
    monitor->getCredentials(user, password);
    EXPECT_EQ(password, "pw2");
    EXPECT_EQ(poller->impl()->pollingInterval(), 30u);
    EXPECT_FALSE(monitor->isStopped());

    // Clearing the polling flag stops the poller; its chain ends.
    setDCs({dcEntry(1)});
    run<DCConfigChangedJob>();
    EXPECT_TRUE(submitted().empty());
    EXPECT_TRUE(poller->isStopped());
    EXPECT_EQ(gDCConfigRegistry.pollers.count(kDC), 0u);
    EXPECT_TRUE(last<DCEventPollingJob>()->runImplAfter(true));
    EXPECT_TRUE(submitted().empty());
    // The monitor's chain goes on.
    EXPECT_TRUE(last<DCEventMonitorJob>()->runImplAfter(true));
    EXPECT_EQ(submitted(), Names{"addDelayJob DCEventMonitorJob"});

    // A new address swaps the monitor.
    setDCs({dcEntry(1, kDC2)});
    run<DCConfigChangedJob>();
    EXPECT_EQ(submitted(), Names{"addBlockingJob DCEventMonitorJob"});
    EXPECT_TRUE(monitor->isStopped());
    const auto moved = gDCConfigRegistry.monitors.at(kDC2);

    // Disabled: stopped, and its job marks the entry and ends the chain.
    DCInfo disabled = dcEntry(1, kDC2);
    disabled.Disabled = true;
    setDCs({disabled});
    run<DCConfigChangedJob>();
    EXPECT_TRUE(moved->isStopped());
    EXPECT_TRUE(last<DCEventMonitorJob>()->runImplAfter(true));
    EXPECT_TRUE(submitted().empty());
    EXPECT_EQ(storedDC(kDC2).Hint, "Disabled");
    run<DCConfigChangedJob>();
    EXPECT_TRUE(submitted().empty());

    // Enabled again: exactly one new monitor.
    setDCs({dcEntry(1, kDC2)});
    run<DCConfigChangedJob>();
    EXPECT_EQ(submitted(), Names{"addBlockingJob DCEventMonitorJob"});
    EXPECT_NE(gDCConfigRegistry.monitors.at(kDC2), moved);
}

TEST_F(ConfigChangedJobsTest, FailuresAndKinds) {
    // No host: the monitor cannot be made, so no poller in this run either;
    // only the retry is queued.
    setDCs({dcEntry(3)});
    run<DCConfigChangedJob>();
    EXPECT_EQ(submitted(), Names{"addDelayJob DCConfigChangedJob"});
    EXPECT_EQ(storedDC().HealthStatus, 2u);
    EXPECT_EQ(storedDC().Hint, "Disconnected");

    // Session table only: its job starts whether or not the entry is enabled.
    setDCs({dcEntry(4)});
    run<DCConfigChangedJob>();
    EXPECT_EQ(submitted(), Names{"addBlockingJob SessionTablePollingJob"});
    run<DCConfigChangedJob>();
    EXPECT_TRUE(submitted().empty());

    // An Exchange server set to both methods runs a monitor only.
    writeServer(kExchange);
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        ExchangeServerInfo exchange;
        exchange.Ip = kExchange;
        exchange.UserName = kAccount;
        exchange.Passwd = "pw";
        exchange.MonitorMethod = 3;
        gVeldrakeConfig.ExchangeServers = {exchange};
    }
    run<ExchangeConfigChangedJob>();
    EXPECT_EQ(submitted(), Names{"addBlockingJob ExchangeEventMonitorJob"});
    EXPECT_TRUE(gExchangeConfigRegistry.pollers.empty());

    // A terminal server without TSVIP (6.0) gets neither monitor.
    writeServer(kTS, "6.0.6002");
    setTerminalServer(1);
    run<TerminalServerConfigChangedJob>();
    EXPECT_EQ(submitted(), Names{"addDelayJob TerminalServerConfigChangedJob"});
    TerminalServerInfo stored;
    gVeldrakeConfig.getTerminalServerByIp(kTS, stored);
    EXPECT_EQ(stored.Hint, "Disconnected");

    // 6.1: both monitors and both pollers, by channel.
    writeServer(kTS);
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.TerminalServers[0].MonitorMethods = 3;
    }
    run<TerminalServerConfigChangedJob>();
    EXPECT_EQ(submitted(), (Names{"addBlockingJob TerminalServiceEventMonitorJob",
                                  "addBlockingJob TerminalServiceEventMonitorJob",
                                  "addBlockingJob TerminalServerEventPollingJob",
                                  "addBlockingJob TerminalServerEventPollingJob"}));
    EXPECT_EQ(gTerminalServerConfigRegistry.monitors.count(std::string(kTS) + "\\" + kTSVIPChannel), 1u);
    EXPECT_EQ(gTerminalServerConfigRegistry.pollers.count(std::string(kTS) + "\\Security"), 1u);
    run<TerminalServerConfigChangedJob>();
    EXPECT_TRUE(submitted().empty());
}

TEST_F(ConfigChangedJobsTest, MonitorAndPollingJobs) {
    // Names cannot be learnt: the DC is marked and not monitored.
    FakeHost(kDC).osVersion("6.1.7601").wmiAccount(kAccount, "pw").channel("Security").writeTo(fixtures_);
    DCInfo unnamed = dcEntry(1);
    unnamed.DomainName = unnamed.NetBIOSName = "";
    setDCs({unnamed});
    auto monitor = std::shared_ptr<EventLogMonitor>(EventLogMonitor::create(kAccount, "pw", kDC, kSecurityLog));
    ASSERT_TRUE(monitor);
    DCEventMonitorJob dcJob(&agent_.plugin, 1, kDC, monitor);
    EXPECT_FALSE(dcJob.doWork());
    EXPECT_EQ(storedDC().Hint, "Disconnected");
    const auto messages = agentLog_.messages();
    EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                           [](const std::string& m) {
                               return m.starts_with(
                                   "Failed to get domain controller's netbios name and domain name, ip(10.6.0.1)");
                           }),
              messages.end());

    // A terminal server goes on without them, learns its computer name, and
    // its stopped monitor returns after subscribing; the chain then ends.
    writeServer(kTS);
    setTerminalServer(1);
    auto tsvip = std::shared_ptr<EventLogMonitor>(EventLogMonitor::create(kAccount, "pw", kTS, kTSVIPLog));
    ASSERT_TRUE(tsvip);
    tsvip->stop();
    TerminalServerEventMonitorJob tsJob(&agent_.plugin, 2, kTS, tsvip);
    EXPECT_TRUE(tsJob.doWork());
    TerminalServerInfo stored;
    gVeldrakeConfig.getTerminalServerByIp(kTS, stored);
    EXPECT_EQ(stored.ComputerName, "TS01");
    EXPECT_EQ(stored.Hint, "Connecting");
    EXPECT_EQ(tsJob.name, "TerminalServiceEventMonitorJob");
    EXPECT_TRUE(tsJob.runImplAfter(true));
    EXPECT_TRUE(submitted().empty());

    // The Exchange poller's successor waits 60 s whatever the interval.
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        ExchangeServerInfo exchange;
        exchange.Ip = kExchange;
        exchange.MonitorMethod = 2;
        exchange.EventPollingInterval = 15;
        gVeldrakeConfig.ExchangeServers = {exchange};
    }
    writeServer(kExchange);
    auto poller = std::shared_ptr<EventLogPoller>(EventLogPoller::create("", "", kExchange, kSecurityLog));
    ASSERT_TRUE(poller);
    ExchangeEventPollingJob exchangeJob(&agent_.plugin, 3, kExchange, poller);
    EXPECT_TRUE(exchangeJob.runImplAfter(true));
    const auto queued = agent_.host.take();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].name, "ExchangeEventPollingJob");
    EXPECT_EQ(queued[0].delay, 60u);

    // Descriptions are cut to their buffers.
    DCEventMonitorJob longIp(&agent_.plugin, 4, "fe80:0000:0000:0000:0202:b3ff:fe1e:8329", monitor);
    EXPECT_EQ(longIp.description(), "dcIp(fe80:0000:0000:0000:0202:b");
    EXPECT_EQ(exchangeJob.description(), "exchangeIp(10.6.0.4)");
}

// The jobs the agent starts that hold their thread until the stop (every
// event monitor, a poll that follows the Security log, the incremental sync)
// carry the life-long mark, so they run outside the bound of blocking threads
// meant for work that ends; a poll that returns at its log's end does not.
TEST_F(ConfigChangedJobsTest, JobsThatLiveUntilTheStopAreMarkedLifelong) {
    for (const char* address : {kDC, kTS, kExchange, kExchange2}) writeServer(address);
    setDCs({dcEntry(3)});
    setTerminalServer(3);
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        ExchangeServerInfo exchange = NamedEntry(kExchange, &ExchangeServerInfo::MonitorMethod, 1);
        gVeldrakeConfig.ExchangeServers = {exchange};
        exchange = NamedEntry(kExchange2, &ExchangeServerInfo::MonitorMethod, 2);
        gVeldrakeConfig.ExchangeServers.push_back(exchange);
    }
    run<DCConfigChangedJob>();
    run<TerminalServerConfigChangedJob>();
    run<ExchangeConfigChangedJob>();
    VeldrakeSyncInitJob(1).run();

    std::vector<std::string> marked, unmarked;
    int followers = 0;
    for (const auto& submission : agent_.host.take()) {
        auto* job = dynamic_cast<PluginBlockingJob*>(submission.job);
        if (job == nullptr) continue;
        (job->lifelong ? marked : unmarked).push_back(submission.name);
        const EventLogPoller* poller = nullptr;
        if (auto* dc = dynamic_cast<DCEventPollingJob*>(job)) poller = dc->poller.get();
        if (auto* ts = dynamic_cast<TerminalServerEventPollingJob*>(job)) poller = ts->poller.get();
        if (auto* exchange = dynamic_cast<ExchangeEventPollingJob*>(job)) poller = exchange->poller.get();
        if (poller == nullptr) continue;
        EXPECT_EQ(job->lifelong, poller->followsLog()) << submission.name;
        followers += poller->followsLog() ? 1 : 0;
    }
    std::sort(marked.begin(), marked.end());
    EXPECT_EQ(marked, (Names{"DCEventMonitorJob", "DCEventPollingJob", "ExchangeEventMonitorJob",
                             "ExchangeEventPollingJob", "TerminalServerEventPollingJob",
                             "TerminalServiceEventMonitorJob", "TerminalServiceEventMonitorJob",
                             "VeldrakeIncrSyncJob"}));
    EXPECT_EQ(unmarked, Names{"TerminalServerEventPollingJob"}) << "the TSVIP poll ends at its log's end";
    EXPECT_EQ(followers, 3);
}

// A terminal server whose Security monitor cannot be made keeps its TSVIP
// monitor. The next run makes the pair anew and stops the first TSVIP
// monitor, whose chain then ends: one TSVIP subscription stays.
TEST_F(ConfigChangedJobsTest, ATerminalServerWhoseSecurityMonitorFailsKeepsOneTSVIPSubscription) {
    writeServer(kTS);
    setTerminalServer(1);
    // Open subscriptions of a channel, from the journal.
    auto open = [this](const char* channel) {
        int count = 0;
        for (const char* call : {"EvtSubscribe", "EvtClose"})
            for (Utilities::JsonValue& record : fixtures_.journal(call))
                if (std::string(record["channel"].asCString()) == channel) count += call[3] == 'S' ? 1 : -1;
        return count;
    };
    std::vector<std::thread> running;
    auto start = [&running](PluginJob* job) { running.emplace_back([job] { job->run(); }); };
    const std::string tsvipKey = std::string(kTS) + "\\" + kTSVIPChannel;
    const std::string securityKey = std::string(kTS) + "\\Security";

    // The TSVIP monitor is made first; after it the server's version cannot
    // be read, so the Security monitor is not made.
    fixtures_.wmiFaultAfter("ExecQuery/Win32_OperatingSystem", static_cast<std::int32_t>(0x80041001), 1);
    run<TerminalServerConfigChangedJob>();
    fixtures_.clearWmiFaults();
    EXPECT_EQ(submitted(), (Names{"addBlockingJob TerminalServiceEventMonitorJob",
                                  "addDelayJob TerminalServerConfigChangedJob"}));
    EXPECT_EQ(gTerminalServerConfigRegistry.monitors.count(tsvipKey), 1u);
    EXPECT_EQ(gTerminalServerConfigRegistry.monitors.count(securityKey), 0u);
    TerminalServerInfo stored;
    gVeldrakeConfig.getTerminalServerByIp(kTS, stored);
    EXPECT_EQ(stored.HealthStatus, 0u) << "the Security monitor's failure leaves the status alone";
    EXPECT_EQ(stored.Hint, "Connecting");
    const auto first = gTerminalServerConfigRegistry.monitors.at(tsvipKey);
    start(last<TerminalServerEventMonitorJob>());
    ASSERT_TRUE(Eventually([&] { return open(kTSVIPChannel) == 1; }));

    // The pair is made anew; the first monitor's job returns and its chain
    // ends.
    run<TerminalServerConfigChangedJob>();
    EXPECT_TRUE(first->isStopped());
    running.front().join();
    running.clear();
    EXPECT_EQ(submitted(), (Names{"addBlockingJob TerminalServiceEventMonitorJob",
                                  "addBlockingJob TerminalServiceEventMonitorJob"}));
    for (PluginJob* job : {jobs_.end()[-2], jobs_.end()[-1]}) start(job);
    ASSERT_TRUE(Eventually([&] { return open("Security") == 1 && open(kTSVIPChannel) == 1; }));
    run<TerminalServerConfigChangedJob>();
    EXPECT_TRUE(submitted().empty());
    EXPECT_EQ(open(kTSVIPChannel), 1);
    EXPECT_EQ(fixtures_.journal("EvtSubscribe").size(), 3u) << "no reader ran twice";

    // Stopped as at plug-in stop: both jobs return and queue no successor.
    StopEventLogReaders();
    for (std::thread& thread : running) thread.join();
    EXPECT_TRUE(submitted().empty());
    EXPECT_EQ(open(kTSVIPChannel), 0);
}

// A stop while a run makes readers for servers whose connect is never
// answered: the stop waits for no probe, the run begins no reader after it
// and installs nothing it made. Only a stall of several probe limits could
// move the counts; the checks are on what happened, not on times.
TEST_F(ConfigChangedJobsTest, AStopDuringReaderCreationWaitsForNoProbe) {
    const std::vector<std::string> silent = {"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24", "127.0.0.25"};
    std::vector<DCInfo> entries;
    for (const std::string& address : silent) {
        FakeHost(address).ports({}).silentPorts({135}).writeTo(fixtures_);
        entries.push_back(dcEntry(3, address.c_str()));  // monitor and classic-log poll
    }
    setDCs(entries);
    auto probes = [&] { return fixtures_.journal("TcpConnect").size(); };

    std::thread run([&] { DCConfigChangedJob(&agent_.plugin, 1).run(); });
    ASSERT_TRUE(Eventually([&] { return probes() >= 1; }));
    // Session-table polls take the same lock; none waits for the probes.
    EXPECT_FALSE(IsCurrentSessionTableChain(silent[0].c_str(), 7));
    EXPECT_LT(probes(), silent.size()) << "a session-table poll waited for the run's probes";
    StopEventLogReaders();
    const std::size_t atStop = probes();
    run.join();

    EXPECT_LT(atStop, silent.size()) << "the stop waited for the run's probes";
    EXPECT_EQ(probes(), atStop) << "a reader was begun after the stop";
    EXPECT_TRUE(gDCConfigRegistry.monitors.empty());
    EXPECT_TRUE(gDCConfigRegistry.pollers.empty());
    EXPECT_TRUE(submitted().empty()) << "no job started and no retry queued";
    EXPECT_EQ(storedDC(silent[0].c_str()).HealthStatus, 0u) << "a cut-short run marks nothing";
}

// What the retry tests need of one server kind: its entry at address with
// the monitor method, its job and what a run that reaches the server starts.
struct KindCase {
    const char* name;
    const char* address;
    std::function<void(bool present, bool disabled)> set;
    std::function<void(Plugin*)> run;
    const char* job;
    Names started;
    ServerMonitorRegistry* registry;
    std::function<std::pair<std::uint32_t, std::string>()> status;
};

// An entry with the test account at address, set to the monitor method.
template <class Info, class Job>
KindCase MakeKind(const char* name, const char* address, std::vector<Info> VeldrakeConfig::*list,
                  std::uint32_t Info::*methods, bool (VeldrakeConfig::*find)(const DualString&, Info&),
                  const char* job, Names started, ServerMonitorRegistry* registry) {
    auto set = [=](bool present, bool disabled) {
        Info entry = NamedEntry(address, methods, 1);
        entry.Disabled = disabled;
        Utilities::SyncLock lock(gVeldrakeConfig);
        (gVeldrakeConfig.*list).clear();
        if (present) (gVeldrakeConfig.*list).push_back(entry);
    };
    auto status = [=] {
        Info entry;
        (gVeldrakeConfig.*find)(address, entry);
        return std::pair{entry.HealthStatus, entry.Hint.str()};
    };
    return {name, address, set, [](Plugin* plugin) { Job(plugin, 1).run(); }, job, std::move(started), registry,
            status};
}

std::vector<KindCase> Kinds() {
    return {
        MakeKind<DCInfo, DCConfigChangedJob>("domain controller", kDC, &VeldrakeConfig::DomainControllers,
                                             &DCInfo::MonitorMethods, &VeldrakeConfig::getDCByIp,
                                             "DCConfigChangedJob", {"addBlockingJob DCEventMonitorJob"},
                                             &gDCConfigRegistry),
        MakeKind<ExchangeServerInfo, ExchangeConfigChangedJob>(
            "Exchange server", kExchange, &VeldrakeConfig::ExchangeServers, &ExchangeServerInfo::MonitorMethod,
            &VeldrakeConfig::getExchangeServerByIp, "ExchangeConfigChangedJob",
            {"addBlockingJob ExchangeEventMonitorJob"}, &gExchangeConfigRegistry),
        MakeKind<TerminalServerInfo, TerminalServerConfigChangedJob>(
            "terminal server", kTS, &VeldrakeConfig::TerminalServers, &TerminalServerInfo::MonitorMethods,
            &VeldrakeConfig::getTerminalServerByIp, "TerminalServerConfigChangedJob",
            {"addBlockingJob TerminalServiceEventMonitorJob", "addBlockingJob TerminalServiceEventMonitorJob"},
            &gTerminalServerConfigRegistry),
    };
}

// A server that cannot be reached when its readers are to be made is tried
// again by one delayed run of its kind until it answers; then exactly its
// readers run and the retries end.
TEST_F(ConfigChangedJobsTest, AServerThatCannotBeReachedIsTriedAgainUntilItAnswers) {
    for (const KindCase& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        ForgetRunningSets();
        kind.set(true, false);
        kind.run(&agent_.plugin);
        auto queued = agent_.host.take();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].queue + " " + queued[0].name, std::string("addDelayJob ") + kind.job);
        EXPECT_EQ(queued[0].delay, kReaderRetryDelay);
        EXPECT_EQ(kind.status(), (std::pair<std::uint32_t, std::string>{2, "Disconnected"}));
        PluginJob* retry = queued[0].job;

        // A list change meanwhile: the one retry stays the only one.
        kind.run(&agent_.plugin);
        EXPECT_TRUE(submitted().empty());

        // Still unreachable at the retry: the next one is queued.
        retry->run();
        queued = agent_.host.take();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].name, kind.job);
        retry = queued[0].job;

        // The server answers: its readers start and nothing is retried.
        writeServer(kind.address);
        retry->run();
        EXPECT_EQ(submitted(), kind.started);
        EXPECT_EQ(kind.registry->monitors.size(), kind.started.size());
        kind.run(&agent_.plugin);
        EXPECT_TRUE(submitted().empty());
        std::remove((fixtures_.path() + "/" + kind.address + ".json").c_str());
    }
}

// Retries end when the entry is disabled or removed, and at the plug-in's
// stop, whether the retry is still delayed or runs only after the stop.
TEST_F(ConfigChangedJobsTest, RetriesEndWhenTheServerIsDisabledOrRemovedOrThePluginStops) {
    struct Case {
        const char* name;
        std::function<void(const KindCase&)> meanwhile;
    };
    const Case cases[] = {
        {"disabled", [](const KindCase& kind) { kind.set(true, true); }},
        {"removed", [](const KindCase& kind) { kind.set(false, false); }},
        {"plug-in stopped", [](const KindCase&) { StopEventLogReaders(); }},
    };
    for (const KindCase& kind : Kinds()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
            ForgetRunningSets();
            kind.set(true, false);
            kind.run(&agent_.plugin);
            auto queued = agent_.host.take();
            ASSERT_EQ(queued.size(), 1u);
            c.meanwhile(kind);
            kind.run(&agent_.plugin);  // the change's own run
            writeServer(kind.address);
            queued[0].job->run();
            EXPECT_TRUE(submitted().empty());
            EXPECT_TRUE(kind.registry->monitors.empty());
            std::remove((fixtures_.path() + "/" + kind.address + ".json").c_str());
        }
    }
}

// A controller's session-table chain does not depend on its event-log
// readers: while its monitor cannot be made one chain polls, and a chain
// whose controller was disabled and enabled again gives way to the new one.
TEST_F(ConfigChangedJobsTest, OneSessionTableChainPerController) {
    auto sessionJobs = [this] {
        std::vector<SessionTablePollingJob*> out;
        for (const auto& s : agent_.host.take()) {
            jobs_.push_back(s.job);
            if (auto* job = dynamic_cast<SessionTablePollingJob*>(s.job)) out.push_back(job);
        }
        return out;
    };
    setDCs({dcEntry(5)});  // no host: the monitor fails every time
    run<DCConfigChangedJob>();
    auto started = sessionJobs();
    ASSERT_EQ(started.size(), 1u);
    SessionTablePollingJob* first = started[0];
    for (int i = 0; i < 2; ++i) {
        run<DCConfigChangedJob>();
        EXPECT_TRUE(sessionJobs().empty());
    }
    // The chain goes on, its successor in the same chain.
    EXPECT_TRUE(first->runImplAfter(true));
    auto successors = sessionJobs();
    ASSERT_EQ(successors.size(), 1u);
    EXPECT_EQ(successors[0]->chain, first->chain);
    first = successors[0];

    // Disabled and enabled again before the chain's next turn: a new chain
    // starts, the old one ends at its turn without polling.
    DCInfo disabled = dcEntry(5);
    disabled.Disabled = true;
    setDCs({disabled});
    run<DCConfigChangedJob>();
    setDCs({dcEntry(5)});
    run<DCConfigChangedJob>();
    started = sessionJobs();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_FALSE(first->doWork());
    EXPECT_TRUE(first->runImplAfter(true));
    EXPECT_TRUE(sessionJobs().empty());
    EXPECT_TRUE(started[0]->runImplAfter(true));
    ASSERT_EQ(sessionJobs().size(), 1u);

    // A chain that ends by itself (its controller disabled at its turn) is
    // started anew once the controller is enabled again.
    setDCs({disabled});
    EXPECT_TRUE(started[0]->runImplAfter(true));
    EXPECT_TRUE(sessionJobs().empty());
    setDCs({dcEntry(5)});
    run<DCConfigChangedJob>();
    EXPECT_EQ(sessionJobs().size(), 1u);
}

TEST_F(ConfigChangedJobsTest, AppliancesGetOneResetWhenNewlyEnabled) {
    auto appliance = [](const char* ip, bool disabled) {
        ApplianceInfo entry;
        entry.Ip = ip;
        entry.SharedKey = "0123456789abcdef";
        entry.Disabled = disabled;
        return entry;
    };
    auto set = [](std::vector<ApplianceInfo> entries) {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.Appliances = std::move(entries);
    };
    set({appliance("127.0.0.21", false), appliance("127.0.0.22", false)});
    run<ApplianceConfigChangedJob>();
    EXPECT_EQ(submitted(), (Names{"addJob VeldrakeResetNotificationJob", "addJob VeldrakeResetNotificationJob"}));
    run<ApplianceConfigChangedJob>();
    EXPECT_TRUE(submitted().empty());
    set({appliance("127.0.0.21", false), appliance("127.0.0.22", true)});
    run<ApplianceConfigChangedJob>();
    EXPECT_TRUE(submitted().empty());
    set({appliance("127.0.0.21", false), appliance("127.0.0.22", false)});
    run<ApplianceConfigChangedJob>();
    EXPECT_EQ(submitted(), Names{"addJob VeldrakeResetNotificationJob"});
    EXPECT_EQ(last<VeldrakeResetNotificationJob>()->applianceIp, "127.0.0.22");
}

}  // namespace
