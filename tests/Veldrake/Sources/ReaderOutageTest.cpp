// The monitors of a server (Security subscription, WMI monitor, TSVIP
// subscription) across an outage and across a start during one: what the
// server logged while it could not be read is told once, or the appliances
// are reset; nothing handed over before is told again.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../RecordingHost.h"
#include "../WmiFixture.h"
#include "Veldrake/Appliance/NotificationJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/ClassicReadPositions.h"
#include "Veldrake/Sources/EventHandlers.h"
#include "Veldrake/Sources/EventLog.h"
#include "Veldrake/Sources/Posix/EventLogImpl.h"
#include "Veldrake/Table/UserLookupTable.h"

using Utilities::DualString;

namespace {

constexpr const char* kServer = "10.6.0.1";
constexpr const char* kAccount = "CORP\\svcagent";

// Stops a running monitor when a failed assertion leaves its scope, so that
// the run's future does not wait for ever.
struct StopOnExit {
    EventLogMonitor* monitor;
    ~StopOnExit() {
        if (monitor != nullptr) monitor->stop();
    }
};

enum class Reader { kSecuritySubscription, kWmiMonitor, kTSVIPSubscription, kClassicPoller };

struct Rec {
    int number;
    bool release;  // TSVIP 104; else a logon (4768, 672 or TSVIP 103)
    const char* user;
    const char* ip;
};

class ReaderOutageTest : public WmiTest {
protected:
    ReaderOutageTest() {
        gClassicReadPositions.clear();
        ResetTSVIPReadPositions();
        Utilities::SyncLock lock(gVeldrakeConfig);
        std::swap(gVeldrakeConfig.DomainControllers, savedDCs_);
        std::swap(gVeldrakeConfig.TerminalServers, savedServers_);
        std::swap(gVeldrakeConfig.Appliances, savedAppliances_);
        DCInfo dc;
        dc.Ip = kServer;
        dc.NetBIOSName = "CORP";
        dc.DomainName = "corp.example";
        gVeldrakeConfig.DomainControllers = {dc};
        TerminalServerInfo ts;
        ts.Ip = kServer;
        ts.ComputerName = "TS01";
        gVeldrakeConfig.TerminalServers = {ts};
        ApplianceInfo appliance;
        appliance.Ip = "127.0.0.9";
        appliance.ProtocolVersion = 5;
        gVeldrakeConfig.Appliances = {appliance};
    }
    ~ReaderOutageTest() override {
        clearTable();
        gClassicReadPositions.clear();
        ResetTSVIPReadPositions();
        Utilities::SyncLock lock(gVeldrakeConfig);
        std::swap(gVeldrakeConfig.DomainControllers, savedDCs_);
        std::swap(gVeldrakeConfig.TerminalServers, savedServers_);
        std::swap(gVeldrakeConfig.Appliances, savedAppliances_);
    }
    static void clearTable() {
        std::deque<UserInfo> users;
        UserLookupTable::getInstance().getAllUsers(users);
        for (const UserInfo& user : users) UserLookupTable::getInstance().removeUser(user.Ip);
    }
    static std::string userAt(const char* ip) {
        UserInfo user;
        return UserLookupTable::getInstance().findUser(ip, user) ? user.UserName.str() : "<none>";
    }

    FakeHost host(Reader reader) {
        FakeHost h(kServer);
        h.osVersion(reader == Reader::kWmiMonitor ? "5.2.3790" : "6.1.7601").wmiAccount(kAccount, "pw");
        h.channel("Security");
        if (reader == Reader::kTSVIPSubscription) h.channel(kTSVIPChannel);
        return h;
    }
    static void write(FakeHost& h, Reader reader, const Rec& r, std::time_t when = 0) {
        switch (reader) {
            case Reader::kTSVIPSubscription:
                h.tsvip(r.number, r.release ? 104 : 103, r.ip, r.user, "CORP", r.number, when);
                break;
            case Reader::kWmiMonitor:
                h.ticket672(r.number, r.user, "CORP", r.ip, when);
                break;
            default:
                h.ticket4768(r.number, r.user, "CORP", r.ip, 0, when);
        }
    }
    std::unique_ptr<EventLogMonitor> monitor(Reader reader) {
        const std::uint32_t kind = reader == Reader::kTSVIPSubscription ? kTSVIPLog : kSecurityLog;
        std::unique_ptr<EventLogMonitorImpl> impl;
        if (reader == Reader::kWmiMonitor)
            impl = std::make_unique<EventLogMonitorImpl03>(kAccount, "pw", kServer);
        else if (reader == Reader::kTSVIPSubscription)
            impl = std::make_unique<TSVIPEventLogMonitorImpl08>(kAccount, "pw", kServer);
        else
            impl = std::make_unique<SecurityEventLogMonitorImpl08>(kAccount, "pw", kServer);
        return std::make_unique<EventLogMonitor>(kind, std::move(impl));
    }
    EventHandler& handler(Reader reader) {
        if (reader == Reader::kTSVIPSubscription) return tsHandler_;
        return dcHandler_;
    }
    // Whether the monitor's subscription (or notification query) is in place
    // for the count-th time.
    bool subscribed(Reader reader, size_t count) {
        if (reader == Reader::kWmiMonitor) return blankets("notification").size() >= count;
        return fixtures_.journal("EvtSubscribe").size() >= count;
    }
    void restartJournal() {
        std::remove((fixtures_.path() + "/_journal.jsonl").c_str());
        fixtures_.enableJournal();
    }
    static std::future<bool> start(EventLogMonitor& monitor, EventHandler& handler) {
        return std::async(std::launch::async, [&monitor, &handler] { return runOnce(monitor, handler); });
    }
    static bool runOnce(EventLogMonitor& monitor, EventHandler& handler) {
        std::uint32_t code = 0;
        DualString text;
        return monitor.run(&handler, code, text);
    }
    // What the appliances were told so far, in order.
    std::vector<std::string> told() {
        std::vector<std::string> out;
        for (const auto& s : agent_.host.submissions()) {
            if (auto* in = dynamic_cast<UserLoginNotificationJob*>(s.job))
                out.push_back("login " + in->login.UserName.str());
            if (auto* logout = dynamic_cast<UserLogoutNotificationJob*>(s.job))
                out.push_back("logout " + logout->logout.UserName.str() +
                              (logout->login.UserName.empty() ? "" : ", login " + logout->login.UserName.str()));
            if (dynamic_cast<VeldrakeResetNotificationJob*>(s.job)) out.push_back("reset");
        }
        return out;
    }
    bool toldLast(const std::string& what) {
        return Eventually([&] {
            const auto t = told();
            return !t.empty() && t.back() == what;
        });
    }

    AgentOnRecordingHost agent_;
    DCEventHandler dcHandler_;
    TerminalServerEventHandler tsHandler_;

private:
    std::vector<DCInfo> savedDCs_;
    std::vector<TerminalServerInfo> savedServers_;
    std::vector<ApplianceInfo> savedAppliances_;
};

// Told while monitored; the server breaks off and is unreachable for one
// retry while records are written; back, the catch-up tells those records
// once and nothing handed over before; a logon after the re-subscription is
// told too.
TEST_F(ReaderOutageTest, WhatTheServerLoggedWhileUnreadableIsToldOnceWhenItIsBack) {
    struct Case {
        const char* name;
        Reader reader;
        std::vector<Rec> before;  // delivered while monitored
        std::vector<Rec> during;  // written while unreachable
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"Security subscription", Reader::kSecuritySubscription, {{2, false, "ann", "10.0.0.8"}},
         {{3, false, "bob", "10.0.0.8"}, {4, false, "cy", "10.0.0.9"}},
         {"login CORP\\ann", "logout CORP\\ann, login CORP\\bob", "login CORP\\cy"}},
        {"WMI monitor", Reader::kWmiMonitor, {{2, false, "ann", "10.0.0.8"}},
         {{3, false, "bob", "10.0.0.8"}, {4, false, "cy", "10.0.0.9"}},
         {"login CORP\\ann", "logout CORP\\ann, login CORP\\bob", "login CORP\\cy"}},
        {"TSVIP subscription", Reader::kTSVIPSubscription, {{2, false, "ann", "10.0.0.8"}},
         {{3, false, "bob", "10.0.0.8"}, {4, false, "cy", "10.0.0.9"}},
         {"login CORP\\ann", "logout CORP\\ann, login CORP\\bob", "login CORP\\cy"}},
        // The new subscription delivers again what the catch-up read: an
        // address that changed hands twice meanwhile is told so once.
        {"Security subscription: an address changing hands twice", Reader::kSecuritySubscription,
         {{2, false, "ann", "10.0.0.8"}},
         {{3, false, "bob", "10.0.0.8"}, {4, false, "ann", "10.0.0.8"}},
         {"login CORP\\ann", "logout CORP\\ann, login CORP\\bob", "logout CORP\\bob, login CORP\\ann"}},
        {"TSVIP subscription: an address changing hands twice", Reader::kTSVIPSubscription,
         {{2, false, "ann", "10.0.0.8"}},
         {{3, false, "bob", "10.0.0.8"}, {4, false, "ann", "10.0.0.8"}},
         {"login CORP\\ann", "logout CORP\\ann, login CORP\\bob", "logout CORP\\bob, login CORP\\ann"}},
        {"TSVIP: an old release is not read again", Reader::kTSVIPSubscription,
         {{2, false, "ann", "10.0.0.8"}, {3, true, "ann", "10.0.0.8"}, {4, false, "bob", "10.0.0.8"}},
         {},
         {"login CORP\\ann", "logout CORP\\ann", "login CORP\\bob"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gClassicReadPositions.clear();
        ResetTSVIPReadPositions();
        clearTable();
        agent_.host.take();
        restartJournal();

        // The log holds an old logon when the monitor starts: taken in, not told.
        FakeHost h = host(c.reader);
        write(h, c.reader, {1, false, "old", "10.0.9.9"}, std::time(nullptr) - 3600);
        h.writeTo(fixtures_);
        std::unique_ptr<EventLogMonitor> reader = monitor(c.reader);
        EventHandler& events = handler(c.reader);
        auto run = start(*reader, events);
        const StopOnExit stopped{reader.get()};
        ASSERT_TRUE(Eventually([&] { return subscribed(c.reader, 1); }));
        EXPECT_EQ(userAt("10.0.9.9"), "CORP\\old");
        for (const Rec& r : c.before) {
            const size_t before = told().size();
            write(h, c.reader, r);
            h.writeTo(fixtures_);
            ASSERT_TRUE(Eventually([&] { return told().size() > before; }));
        }

        // The subscription breaks (the WMI connection drops), and the retry
        // finds the server unreachable.
        if (c.reader == Reader::kWmiMonitor) {
            std::remove((fixtures_.path() + "/" + kServer + ".json").c_str());
        } else {
            FakeHost broken = h;
            broken.subscriptionError(1722).writeTo(fixtures_);
        }
        ASSERT_EQ(run.wait_for(TestSupport::GuardFromNow()), std::future_status::ready);
        EXPECT_FALSE(run.get());
        std::remove((fixtures_.path() + "/" + kServer + ".json").c_str());
        EXPECT_FALSE(runOnce(*reader, events));
        // The server's clock runs ahead: the new subscription delivers these
        // again, as it does whatever it read in its first second.
        for (const Rec& r : c.during) write(h, c.reader, r, std::time(nullptr) + 30);

        // Back: caught up, subscribed again; a logon after that is told.
        h.writeTo(fixtures_);
        run = start(*reader, events);
        ASSERT_TRUE(Eventually([&] { return subscribed(c.reader, 2); }));
        write(h, c.reader, {9, false, "dee", "10.0.0.10"});
        h.writeTo(fixtures_);
        ASSERT_TRUE(toldLast("login CORP\\dee"));
        std::vector<std::string> expected = c.expected;
        expected.push_back("login CORP\\dee");
        EXPECT_EQ(told(), expected);
        // The table holds the last logon at each address.
        const Rec& last = c.during.empty() ? c.before.back() : c.during.back();
        EXPECT_EQ(userAt(last.ip), std::string("CORP\\") + last.user);

        reader->stop();
        ASSERT_EQ(run.wait_for(TestSupport::GuardFromNow()), std::future_status::ready);
        EXPECT_TRUE(run.get());
    }
}

// A subscription starts at the second of the last record handed over: a
// record the catch-up did not hand over (here its read fails), stamped
// before the subscription is made, is delivered and told.
TEST_F(ReaderOutageTest, ASubscriptionDeliversWhatTheServerWroteAfterTheLastRecordHandedOver) {
    struct Case {
        const char* name;
        Reader reader;
        const char* catchUpCall;  // the call that fails the catch-up's read
    };
    const Case cases[] = {
        {"Security subscription", Reader::kSecuritySubscription, "OpenEventLog"},
        {"TSVIP subscription", Reader::kTSVIPSubscription, "EvtQuery"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gClassicReadPositions.clear();
        ResetTSVIPReadPositions();
        clearTable();
        agent_.host.take();
        restartJournal();

        FakeHost h = host(c.reader);
        const std::time_t now = std::time(nullptr);
        write(h, c.reader, {1, false, "old", "10.0.9.9"}, now - 3600);
        h.writeTo(fixtures_);
        std::unique_ptr<EventLogMonitor> reader = monitor(c.reader);
        EventHandler& events = handler(c.reader);
        const StopOnExit stopped{reader.get()};
        // Each run ends when its subscription breaks.
        const auto runUntilBroken = [&](size_t subscriptions) {
            auto run = start(*reader, events);
            ASSERT_TRUE(Eventually([&] { return subscribed(c.reader, subscriptions); }));
            FakeHost broken = h;
            broken.subscriptionError(1722).writeTo(fixtures_);
            ASSERT_EQ(run.wait_for(TestSupport::GuardFromNow()), std::future_status::ready);
            EXPECT_FALSE(run.get());
        };
        runUntilBroken(1);
        // Handed over by the next catch-up.
        write(h, c.reader, {2, false, "ann", "10.0.0.8"}, now - 60);
        h.writeTo(fixtures_);
        runUntilBroken(2);
        EXPECT_EQ(told(), std::vector<std::string>{"login CORP\\ann"});

        // Written after it, stamped seconds before the next subscription;
        // that run's catch-up cannot read the log.
        write(h, c.reader, {3, false, "bob", "10.0.0.8"}, now - 30);
        FakeHost unreadable = h;
        unreadable.eventLogFault(c.catchUpCall, 5).writeTo(fixtures_);
        auto run = start(*reader, events);
        ASSERT_TRUE(Eventually([&] { return subscribed(c.reader, 3); }));
        EXPECT_TRUE(toldLast("logout CORP\\ann, login CORP\\bob"));
        EXPECT_EQ(told(), (std::vector<std::string>{"login CORP\\ann", "logout CORP\\ann, login CORP\\bob"}));
        EXPECT_EQ(userAt("10.0.0.8"), "CORP\\bob");

        reader->stop();
        ASSERT_EQ(run.wait_for(TestSupport::GuardFromNow()), std::future_status::ready);
        EXPECT_TRUE(run.get());
    }
}

// The server cannot be read when the agent starts; a logon is written before
// it can: its first read resets the appliances once, as a start does.
TEST_F(ReaderOutageTest, AServerUnreadableAtTheStartResetsTheAppliancesAtItsFirstRead) {
    for (const Reader reader : {Reader::kClassicPoller, Reader::kSecuritySubscription, Reader::kTSVIPSubscription}) {
        SCOPED_TRACE(static_cast<int>(reader));
        gClassicReadPositions.clear();
        ResetTSVIPReadPositions();
        clearTable();
        agent_.host.take();
        agentLog_.clear();
        restartJournal();
        std::remove((fixtures_.path() + "/" + kServer + ".json").c_str());
        const bool poller = reader == Reader::kClassicPoller;
        std::unique_ptr<EventLogPoller> classic;
        std::unique_ptr<EventLogMonitor> watch;
        if (poller) {
            classic = std::make_unique<EventLogPoller>(
                std::make_unique<SecurityEventLogPollerImpl>(kAccount, "pw", kServer, 6, 1, 50000));
            classic->setPollingInterval(0);
        } else {
            watch = monitor(reader);
        }
        EventHandler& events = handler(reader);
        std::uint32_t code = 0;
        DualString text;
        auto read = [&] { return poller ? classic->poll(&events, code, text) : runOnce(*watch, events); };
        EXPECT_FALSE(read());

        FakeHost h = host(reader);
        write(h, reader == Reader::kClassicPoller ? Reader::kSecuritySubscription : reader,
              {1, false, "erin", "10.0.0.8"}, std::time(nullptr) - 60);
        h.writeTo(fixtures_);
        std::future<bool> run;
        if (poller) {
            EXPECT_TRUE(read());
        } else {
            run = start(*watch, events);
        }
        const StopOnExit stopped{watch.get()};
        if (!poller) {
            ASSERT_TRUE(Eventually([&] { return subscribed(reader, 1); }));
        }
        EXPECT_EQ(userAt("10.0.0.8"), "CORP\\erin");
        EXPECT_EQ(told(), std::vector<std::string>{"reset"});
        const auto messages = agentLog_.messages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) {
                                    return m.find("The server is read for the first time after it could not be "
                                                  "read, the appliances are reset, ip(10.6.0.1)") != std::string::npos;
                                }),
                  1);
        if (!poller) {
            watch->stop();
            ASSERT_EQ(run.wait_for(TestSupport::GuardFromNow()), std::future_status::ready);
            EXPECT_TRUE(run.get());
        }
    }
}

}  // namespace
