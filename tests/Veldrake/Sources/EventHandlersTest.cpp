// The DC, Exchange and terminal-server event handlers against the agent's
// table and configuration, announcing to one appliance on a recording host.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "../../Utilities/CapturedLog.h"
#include "../../Utilities/TempFolder.h"
#include "../../support/HangGuard.h"
#include "../RecordingHost.h"
#include "../WmiFixture.h"
#include "Veldrake/Appliance/NotificationJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/EventHandlers.h"
#include "Veldrake/Sources/ServerPollingJobs.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakeLog.h"

using Utilities::DualString;

namespace {

constexpr const char* kDC = "10.0.0.1";
constexpr const char* kTS = "10.0.0.2";
constexpr const char* kExchange = "10.0.0.3";
constexpr const char* kStation = kWmiHost;  // answers WMI when the test writes it
constexpr std::uint64_t kTime = 1700000000;

CapturingLogStorage& SecurityStorage() {
    static CapturingLogStorage* storage = [] {
        auto* capture = new CapturingLogStorage;
        gSecurityEventLog.addStorage(capture);
        return capture;
    }();
    return *storage;
}

EventLogEntry Event(std::uint32_t id, const char* ip, const char* user, const char* domain,
                    const char* server, std::uint64_t time = kTime) {
    EventLogEntry e;
    e.EventId = id;
    e.Ip = ip;
    e.UserName = user;
    e.DomainName = domain;
    e.SourceIp = server;
    e.TimeCreated = time;
    e.RecordNumber = 42;
    return e;
}

UserInfo Held(const char* ip, const char* name, std::uint32_t mechanism, std::uint64_t refresh = kTime - 10) {
    UserInfo info;
    info.Ip = ip;
    info.UserName = name;
    info.SessionId = 7;
    info.IdentifyMechanism = mechanism;
    info.LoginTime = info.RefreshTime = refresh;
    info.SourceIp = kDC;
    return info;
}

class EventHandlerTest : public WmiTest {
protected:
    EventHandlerTest() {
        previousLevel_ = Utilities::gLogLevel.exchange(8);
        securityMark_ = SecurityStorage().records().size();
        Utilities::SyncLock lock(gVeldrakeConfig);
        VeldrakeConfig& c = gVeldrakeConfig;
        swapSaved();
        c.Appliances.clear();
        c.ExcludedUserNames = {"svc-*"};
        c.ServiceUserNames.clear();
        c.PrefixNameType = 1;
        c.EnableDoubleCheck = false;
        c.ServiceLogonUserName = "CORP\\agent";
        c.ServiceLogonPasswd = "pw";
        DCInfo dc;
        dc.Ip = kDC;
        dc.DomainName = "corp.example";
        dc.NetBIOSName = "CORP";
        c.DomainControllers = {dc};
        TerminalServerInfo ts;
        ts.Ip = kTS;
        ts.ComputerName = "TS01";
        ts.NetBIOSName = "TSDOM";
        ts.DomainName = "ts.example";
        c.TerminalServers = {ts};
        ExchangeServerInfo ex;
        ex.Ip = kExchange;
        ex.NetBIOSName = "MAIL";
        ex.DomainName = "mail.example";
        c.ExchangeServers = {ex};
        ApplianceInfo appliance;
        appliance.Ip = "127.0.0.9";
        appliance.ProtocolVersion = 5;
        c.Appliances = {appliance};
        clearTable();
    }
    ~EventHandlerTest() override {
        clearTable();
        {
            Utilities::SyncLock lock(gVeldrakeConfig);
            swapSaved();
        }
        Utilities::gLogLevel = previousLevel_;
    }

    // Trades the fields the tests set between the agent's configuration and
    // the saved copy: once to save, once to restore.
    void swapSaved() {
        VeldrakeConfig& c = gVeldrakeConfig;
        std::swap(c.Appliances, saved_.Appliances);
        std::swap(c.ExcludedUserNames, saved_.ExcludedUserNames);
        std::swap(c.ServiceUserNames, saved_.ServiceUserNames);
        std::swap(c.PrefixNameType, saved_.PrefixNameType);
        std::swap(c.EnableDoubleCheck, saved_.EnableDoubleCheck);
        std::swap(c.ServiceLogonUserName, saved_.ServiceLogonUserName);
        std::swap(c.ServiceLogonPasswd, saved_.ServiceLogonPasswd);
        std::swap(c.DomainControllers, saved_.DomainControllers);
        std::swap(c.TerminalServers, saved_.TerminalServers);
        std::swap(c.ExchangeServers, saved_.ExchangeServers);
    }

    static void clearTable() {
        std::deque<UserInfo> users;
        table().getAllUsers(users);
        for (const UserInfo& user : users) table().removeUser(user.Ip);
    }
    static UserLookupTable& table() { return UserLookupTable::getInstance(); }
    static void hold(const UserInfo& info) { table().addOrUpdateUser(info.Ip, info, false); }
    static std::optional<UserInfo> stored(const char* ip) {
        UserInfo info;
        if (!table().findUser(ip, info)) return std::nullopt;
        return info;
    }
    // Appliance notifications queued since the last call: "login <user>" or
    // "logout <user>[ for <new user>]".
    std::vector<std::string> announced() {
        std::vector<std::string> out;
        for (const auto& s : agent_.host.take()) {
            if (auto* in = dynamic_cast<UserLoginNotificationJob*>(s.job))
                out.push_back("login " + in->login.UserName.str());
            if (auto* outJob = dynamic_cast<UserLogoutNotificationJob*>(s.job))
                out.push_back("logout " + outJob->logout.UserName.str() +
                              (outJob->login.UserName.empty() ? "" : " for " + outJob->login.UserName.str()));
        }
        return out;
    }
    std::vector<std::string> securityLines() {
        const auto all = SecurityStorage().messages();
        return {all.begin() + static_cast<std::ptrdiff_t>(securityMark_), all.end()};
    }
    void setDoubleCheck(bool on) {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.EnableDoubleCheck = on;
    }

    AgentOnRecordingHost agent_;
    DCEventHandler dc_;
    ExchangeEventHandler exchange_;
    TerminalServerEventHandler ts_;

private:
    VeldrakeConfig saved_{VeldrakeConfig::BuiltInOnly{}};
    std::uint32_t previousLevel_ = 0;
    size_t securityMark_ = 0;
};

using Expected = std::vector<std::string>;

TEST_F(EventHandlerTest, DCTicketLogin) {
    EventLogEntry e = Event(4768, kStation, "jdoe", "CORP", kDC);
    dc_.handle(e);
    auto user = stored(kStation);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->UserName, "CORP\\jdoe");
    EXPECT_EQ(user->IdentifyMechanism, 4u);
    EXPECT_EQ(user->SourceIp, kDC);
    EXPECT_NE(user->SessionId, 0u);
    EXPECT_EQ(announced(), Expected{"login CORP\\jdoe"});
    // Every event marks its server connected and is logged.
    DCInfo info;
    ASSERT_TRUE(gVeldrakeConfig.getDCByIp(kDC, info));
    EXPECT_EQ(info.HealthStatus, 1u);
    EXPECT_EQ(info.Hint, "Connected");
    ASSERT_EQ(securityLines().size(), 1u);
    EXPECT_NE(securityLines()[0].find(", [DC Log], 42, 4768, 10.1.2.3, jdoe, CORP, , 0, 10.0.0.1, 0, 0"),
              std::string::npos)
        << securityLines()[0];

    // A failed ticket changes nothing.
    clearTable();
    e.Status = 0x12;
    dc_.handle(e);
    EXPECT_FALSE(stored(kStation));
    EXPECT_TRUE(announced().empty());
}

TEST_F(EventHandlerTest, DCLoginOverHeldEntries) {
    struct Case {
        const char* held;
        std::uint32_t mechanism;
        std::uint64_t refresh;
        const char* after;  // user held afterwards
        bool refreshed;     // RefreshTime moved to the event time
        Expected announced;
    } cases[] = {
        {"corp\\JDOE", 4, kTime - 10, "corp\\JDOE", true, {}},  // same user from DC log: refresh
        {"CORP\\jdoe", 16, kTime - 10, "CORP\\jdoe", true, {}},
        {"CORP\\jdoe", 1, kTime - 10, "CORP\\jdoe", false, {"login CORP\\jdoe"}},  // NetAPI: new login
        {"CORP\\ann", 2, kTime - 10, "CORP\\jdoe", false, {"logout CORP\\ann for CORP\\jdoe"}},
        {"CORP\\ann", 256, kTime - 10, "CORP\\ann", false, {}},  // a TS user keeps the address
        {"CORP\\ann", 1024, kTime - 10, "CORP\\ann", false, {}},
        {"CORP\\ann", 2, kTime + 10, "CORP\\ann", false, {}},  // newer entry wins
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.held) + " " + std::to_string(c.mechanism));
        clearTable();
        announced();
        hold(Held(kStation, c.held, c.mechanism, c.refresh));
        dc_.handle(Event(4768, kStation, "jdoe", "CORP", kDC));
        auto user = stored(kStation);
        ASSERT_TRUE(user);
        EXPECT_EQ(user->UserName, c.after);
        if (c.refreshed) {
            EXPECT_EQ(user->RefreshTime, kTime);
        }
        if (!c.announced.empty()) {
            EXPECT_NE(user->SessionId, 7u);
        }
        EXPECT_EQ(announced(), c.announced);
    }
}

// A source of this agent's own that finds a peer's static user at its
// address only refreshes it: the record stays the peer's, so it never enters
// static.csv or users.xml nor goes out in a full sync (those take this
// agent's own only).
TEST_F(EventHandlerTest, ARefreshOfAPeersStaticUserLeavesItThePeers) {
    struct Case {
        const char* source;
        std::function<void()> refresh;
    };
    const Case cases[] = {
        {"controller ticket", [this] { dc_.handle(Event(4768, kStation, "kiosk", "CORP", kDC)); }},
        {"session-table poll",
         [this] {
             SessionTablePollingJob job(&agent_.plugin, 1, 0, kDC);
             EXPECT_TRUE(job.login(kStation, "CORP\\kiosk"));
         }},
        {"eDirectory poll",
         [this] {
             eDirectoryPollingJob job(&agent_.plugin, 1, 0, "127.0.0.1");
             EXPECT_TRUE(job.login(kStation, "CORP\\kiosk"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        clearTable();
        table().addOrUpdateUser(kStation, Held(kStation, "CORP\\kiosk", kStaticUserMechanism), false,
                                UserOrigin::kReceived);
        c.refresh();
        announced();
        UserInfo info;
        UserOrigin origin = UserOrigin::kOwn;
        ASSERT_TRUE(table().getUser(kStation, info, origin));
        EXPECT_GT(info.RefreshTime, kTime - 10) << "refreshed";
        EXPECT_EQ(info.IdentifyMechanism, kStaticUserMechanism);
        EXPECT_EQ(origin, UserOrigin::kReceived);
        EXPECT_EQ(table().staticUsersText(), "");
        std::deque<UserInfo> own;
        table().getOwnUsers(own);
        EXPECT_TRUE(own.empty());
    }
}

TEST_F(EventHandlerTest, DCNameForming) {
    dc_.handle(Event(4768, "10.5.0.1", "jdoe", "OTHER", kDC));
    EXPECT_EQ(stored("10.5.0.1")->UserName, "\\jdoe");
    dc_.handle(Event(4768, "10.5.0.2", "ann", "CORP.EXAMPLE", kDC));
    EXPECT_EQ(stored("10.5.0.2")->UserName, "CORP\\ann");
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.PrefixNameType = 2;
    }
    dc_.handle(Event(4768, "10.5.0.3", "bob", "corp", kDC));
    EXPECT_EQ(stored("10.5.0.3")->UserName, "corp.example\\bob");
    // Skipped: excluded names, remote-interactive logons, terminal-server addresses.
    dc_.handle(Event(4768, "10.5.0.4", "svc-backup", "CORP", kDC));
    EventLogEntry remote = Event(4768, "10.5.0.5", "jdoe", "CORP", kDC);
    remote.LogonType = 10;
    dc_.handle(remote);
    dc_.handle(Event(4768, kTS, "jdoe", "CORP", kDC));
    EXPECT_FALSE(stored("10.5.0.4"));
    EXPECT_FALSE(stored("10.5.0.5"));
    EXPECT_FALSE(stored(kTS));
}

TEST_F(EventHandlerTest, DCLogoutGoesThroughTheLogonId) {
    hold(Held(kStation, "CORP\\jdoe", 4));
    EventLogEntry logon = Event(4624, kStation, "jdoe", "CORP", kDC);
    logon.LogonId = "0x3e7";
    dc_.handle(logon);
    EXPECT_EQ(stored(kStation)->RefreshTime, kTime);
    EXPECT_TRUE(announced().empty());

    // A logoff only forgets the logon id.
    EventLogEntry logoff = Event(4634, "", "jdoe", "CORP", kDC);
    logoff.LogonId = "0x3e7";
    dc_.handle(logoff);
    EXPECT_TRUE(stored(kStation));
    EventLogEntry access = Event(4661, "", "jdoe", "CORP", kDC);
    access.LogonId = "0x3e7";
    dc_.handle(access);
    EXPECT_TRUE(stored(kStation));
    EXPECT_TRUE(announced().empty());

    dc_.handle(logon);
    dc_.handle(access);
    EXPECT_FALSE(stored(kStation));
    EXPECT_EQ(announced(), Expected{"logout CORP\\jdoe"});

    // An id that maps to the DC's own address is spared, mapping and all.
    hold(Held(kDC, "CORP\\admin", 4));
    table().addLogonId("0x9", kDC);
    access.LogonId = "0x9";
    dc_.handle(access);
    EXPECT_TRUE(stored(kDC));
    UserInfo mapped;
    EXPECT_TRUE(table().getUserByLogonId("0x9", mapped));
    EXPECT_TRUE(agentLog_.contains("Skipping ip(10.0.0.1)"));
    EXPECT_TRUE(announced().empty());
}

// A logon id's logoff takes out only the user its logon id was mapped for:
// alice's logoff after bob took the address keeps bob and tells nothing;
// bob's own logoff removes him and is told. The same when the ids came back
// from users.xml (the stop's save, then the start's load).
TEST_F(EventHandlerTest, ALogoffTakesOutOnlyTheUserItsLogonIdWasMappedFor) {
    const TempFolder folder;
    const std::string usersFile = folder / "users.xml";
    struct Case {
        const char* server;  // a domain controller (4661) or a terminal server's console (4634)
        bool restart;
    };
    for (const Case& c : {Case{kDC, false}, Case{kDC, true}, Case{kTS, false}, Case{kTS, true}}) {
        SCOPED_TRACE(std::string(c.server) + (c.restart ? " through users.xml" : ""));
        clearTable();
        announced();
        const bool dc = std::string(c.server) == kDC;
        const char* at = dc ? kStation : kTS;
        EventHandler& handler = dc ? static_cast<EventHandler&>(dc_) : ts_;
        const auto logon = [&](const char* user, const char* id, std::uint64_t time) {
            if (dc) {
                dc_.handle(Event(4768, at, user, "CORP", kDC, time));
                EventLogEntry e = Event(4624, at, user, "CORP", kDC, time + 1);
                e.LogonId = id;
                dc_.handle(e);
            } else {
                // The first takes the console; the second is given the
                // server's address, then logs on at the console.
                if (std::string(user) != "alice") ts_.handle(Event(103, at, user, "CORP", kTS, time));
                EventLogEntry e = Event(4624, at, user, "CORP", kTS, time + 1);
                e.LogonId = id;
                e.LogonType = 2;
                ts_.handle(e);
            }
        };
        const auto logoff = [&](const char* id) {
            EventLogEntry e = Event(dc ? 4661 : 4634, "", "", "", c.server, kTime + 10);
            e.LogonId = id;
            handler.handle(e);
        };
        logon("alice", "0xa", kTime);
        logon("bob", "0xb", kTime + 2);
        ASSERT_EQ(stored(at)->UserName, "CORP\\bob");
        ASSERT_EQ(announced(), (Expected{"login CORP\\alice", "logout CORP\\alice for CORP\\bob"}));
        if (c.restart) {
            ASSERT_TRUE(table().saveToFile(usersFile));
            clearTable();
            table().removeLogonId("0xa");
            table().removeLogonId("0xb");
            ASSERT_TRUE(table().loadFromFile(usersFile));
        }

        logoff("0xa");
        const auto kept = stored(at);
        EXPECT_EQ(kept ? kept->UserName.str() : std::string("<none>"), "CORP\\bob");
        EXPECT_TRUE(announced().empty());
        UserInfo mapped;
        EXPECT_FALSE(table().getUserByLogonId("0xa", mapped));

        logoff("0xb");
        EXPECT_FALSE(stored(at));
        EXPECT_EQ(announced(), Expected{"logout CORP\\bob"});
    }
}

// A TSVIP release takes out only the user its address change put there: an
// old release read again after another user got the address keeps that user
// and tells nothing. Names are compared ignoring case.
TEST_F(EventHandlerTest, ATSVIPReleaseTakesOutOnlyTheUserItsAddressChangePutThere) {
    struct Case {
        const char* name;
        const char* taker;     // given the address after alice, or null
        const char* releaser;  // user and domain of the release
        const char* domain;
        const char* after;  // held afterwards, or null
        Expected announced;
    } cases[] = {
        {"alice's release", nullptr, "alice", "TSDOM", nullptr, {"logout TSDOM\\alice"}},
        {"the same name in other case", nullptr, "ALICE", "tsdom", nullptr, {"logout TSDOM\\alice"}},
        {"alice's release after bob got it", "bob", "alice", "TSDOM", "TSDOM\\bob", {}},
        {"bob's own release", "bob", "bob", "TSDOM", nullptr, {"logout TSDOM\\bob"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearTable();
        ts_.handle(Event(103, "10.6.0.5", "alice", "TSDOM", kTS));
        if (c.taker) ts_.handle(Event(103, "10.6.0.5", c.taker, "TSDOM", kTS, kTime + 1));
        announced();
        ts_.handle(Event(104, "10.6.0.5", c.releaser, c.domain, kTS, kTime + 2));
        const auto user = stored("10.6.0.5");
        EXPECT_EQ(user ? user->UserName.str() : std::string("<none>"), c.after ? c.after : "<none>");
        EXPECT_EQ(announced(), c.announced);
    }
}

TEST_F(EventHandlerTest, IPv6EventsLeaveNoTrace) {
    dc_.handle(Event(4768, "fe80::1", "jdoe", "CORP", kDC));
    ts_.handle(Event(103, "fe80::2", "jdoe", "CORP", kTS));
    exchange_.handle(Event(4624, "fe80::3", "jdoe", "CORP", kExchange));
    std::deque<UserInfo> users;
    table().getAllUsers(users);
    EXPECT_TRUE(users.empty());
    EXPECT_TRUE(securityLines().empty());
    DCInfo info;
    ASSERT_TRUE(gVeldrakeConfig.getDCByIp(kDC, info));
    EXPECT_EQ(info.Hint, "Connecting");
}

// The DC handler counts every event it sees for the server that sent it,
// whatever the event changes; an IPv6 event is not seen at all.
TEST_F(EventHandlerTest, DCEventsAreCountedPerServer) {
    constexpr const char* kOtherDC = "10.0.0.8";
    const std::uint64_t before = DCEventCount(kDC);
    const std::uint64_t otherBefore = DCEventCount(kOtherDC);
    dc_.handle(Event(4768, kStation, "jdoe", "CORP", kDC));
    dc_.handle(Event(4768, kStation, "svc-backup", "CORP", kDC));  // skipped user
    dc_.handle(Event(4634, kStation, "jdoe", "CORP", kDC));         // changes nothing
    dc_.handle(Event(4768, "fe80::1", "jdoe", "CORP", kDC));
    dc_.handle(Event(4770, kStation, "jdoe", "CORP", kOtherDC));
    exchange_.handle(Event(4624, kStation, "jdoe", "CORP", kDC));  // not the DC handler
    EXPECT_EQ(DCEventCount(kDC) - before, 3u);
    EXPECT_EQ(DCEventCount(kOtherDC) - otherBefore, 1u);
}

TEST_F(EventHandlerTest, HistoricalUpdatesWithoutAnnouncing) {
    EventLogEntry e = Event(4768, kStation, "jdoe", "CORP", kDC);
    e.Historical = true;
    dc_.handle(e);
    EXPECT_TRUE(stored(kStation));
    EXPECT_TRUE(announced().empty());
    ASSERT_EQ(securityLines().size(), 1u);
    EXPECT_EQ(securityLines()[0].back(), '1');
}

TEST_F(EventHandlerTest, DoubleCheck) {
    writeHost([](FakeHost& host) { host.wmiAccount("CORP\\agent", "pw").consoleUser("CORP\\ann"); });
    // Off: the workstation is not asked; a NetAPI entry of the same user is replaced.
    hold(Held(kStation, "CORP\\jdoe", 1));
    dc_.handle(Event(4768, kStation, "jdoe", "CORP", kDC));
    EXPECT_EQ(announced(), Expected{"login CORP\\jdoe"});

    setDoubleCheck(true);
    // The workstation names ann: a login of jdoe over jdoe's entry is dropped.
    hold(Held(kStation, "CORP\\jdoe", 1));
    dc_.handle(Event(4768, kStation, "jdoe", "CORP", kDC));
    EXPECT_EQ(stored(kStation)->SessionId, 7u);
    EXPECT_TRUE(announced().empty());
    EXPECT_TRUE(agentLog_.contains(
        "The user name lookuped by WMI: CORP\\ann is different from by DC log: CORP\\jdoe"));
    // A replacement of ann, who the workstation still names, is dropped too.
    hold(Held(kStation, "CORP\\ann", 1));
    dc_.handle(Event(4768, kStation, "bob", "CORP", kDC));
    EXPECT_EQ(stored(kStation)->UserName, "CORP\\ann");
    // A replacement of someone the workstation no longer names passes.
    hold(Held(kStation, "CORP\\carl", 2));
    dc_.handle(Event(4768, kStation, "ann", "CORP", kDC));
    EXPECT_EQ(stored(kStation)->UserName, "CORP\\ann");
    EXPECT_EQ(announced(), Expected{"logout CORP\\carl for CORP\\ann"});
    // An unknown address is not asked; an unreachable one lets the event pass.
    dc_.handle(Event(4768, "10.9.9.8", "jdoe", "CORP", kDC));
    hold(Held("10.9.9.9", "CORP\\bob", 1));
    dc_.handle(Event(4768, "10.9.9.9", "jdoe", "CORP", kDC));
    EXPECT_EQ(announced(), (Expected{"login CORP\\jdoe", "logout CORP\\bob for CORP\\jdoe"}));
}

TEST_F(EventHandlerTest, ExchangeLogons) {
    EventLogEntry e = Event(4624, kStation, "jdoe", "MAIL", kExchange);
    e.LogonId = "0x1";
    exchange_.handle(e);
    EXPECT_EQ(stored(kStation)->UserName, "MAIL\\jdoe");
    EXPECT_EQ(stored(kStation)->IdentifyMechanism, 8u);
    EXPECT_EQ(announced(), Expected{"login MAIL\\jdoe"});
    UserInfo mapped;
    EXPECT_FALSE(table().getUserByLogonId("0x1", mapped));  // no logon-id mapping

    // A DC entry's names serve too; another user over a DC entry only refreshes it.
    hold(Held("10.5.0.1", "CORP\\ann", 4));
    EventLogEntry other = Event(4624, "10.5.0.1", "jdoe", "corp.example", kExchange);
    other.LogonId = "0x2";
    exchange_.handle(other);
    EXPECT_EQ(stored("10.5.0.1")->UserName, "CORP\\ann");
    EXPECT_EQ(stored("10.5.0.1")->RefreshTime, kTime);
    // Over a WMI entry it replaces.
    hold(Held("10.5.0.2", "CORP\\ann", 2));
    other.Ip = "10.5.0.2";
    exchange_.handle(other);
    EXPECT_EQ(stored("10.5.0.2")->UserName, "CORP\\jdoe");
    EXPECT_EQ(announced(), Expected{"logout CORP\\ann for CORP\\jdoe"});

    // Other events never remove anyone.
    EventLogEntry logoff = Event(4634, "10.5.0.2", "jdoe", "CORP", kExchange);
    logoff.LogonId = "0x2";
    exchange_.handle(logoff);
    EXPECT_TRUE(stored("10.5.0.2"));
}

TEST_F(EventHandlerTest, ExchangeRefreshesOnlyTheMechanismsItKnowsAndLogsInOverOthers) {
    // Mechanism 0 (an old users.xml or a peer) is none of the sources whose
    // entries the Exchange log only refreshes: the login is recorded.
    struct Case {
        std::uint32_t mechanism;
        bool login;
    } cases[] = {{0, true}, {1, true}, {2, true}, {128, true}, {4, false}, {8, false}, {32, false},
                 {64, false}, {512, false}, {1024, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mechanism);
        clearTable();
        announced();
        hold(Held(kStation, "MAIL\\jdoe", c.mechanism));
        EventLogEntry e = Event(4624, kStation, "jdoe", "MAIL", kExchange);
        e.LogonId = "0x1";
        exchange_.handle(e);
        EXPECT_EQ(stored(kStation)->IdentifyMechanism, c.login ? 8u : c.mechanism);
        EXPECT_EQ(stored(kStation)->RefreshTime, kTime);
        EXPECT_EQ(announced(), c.login ? Expected{"login MAIL\\jdoe"} : Expected{});
    }
}

TEST_F(EventHandlerTest, ARefreshNeverBringsBackTheUserALaterLoginReplaced) {
    // The handler refreshes the entry it read while another source stores a
    // new login at the address; whichever comes first, the new login stays.
    constexpr int kRounds = 3000;
    // Each side sleeps until the other hands it the round: a spinning side
    // needs a processor of its own, which a loaded machine does not give.
    std::mutex turnMutex;
    std::condition_variable turn;
    int started = -1;      // under turnMutex
    int storedRound = -1;  // under turnMutex
    const auto handOver = [&](int& mark, int round) {
        {
            std::lock_guard lock(turnMutex);
            mark = round;
        }
        turn.notify_all();
    };
    const auto awaitRound = [&](const int& mark, int round) {
        std::unique_lock lock(turnMutex);
        return turn.wait_until(lock, TestSupport::GuardDeadline(), [&] { return mark >= round; });
    };
    const auto newer = [](int round) {
        UserInfo info = Held(kStation, "CORP\\ann", 2, kTime + 5);
        info.SessionId = 100000 + std::uint32_t(round);
        return info;
    };
    std::thread other([&] {
        for (int round = 0; round < kRounds; ++round) {
            if (!awaitRound(started, round)) return;
            // A different moment of the handler's work in every round.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round * 7919 % 200);
            while (std::chrono::steady_clock::now() < until) {
            }
            table().addOrUpdateUser(kStation, newer(round), true);
            handOver(storedRound, round);
        }
    });
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
        hold(Held(kStation, "CORP\\jdoe", 4));
        handOver(started, round);
        dc_.handle(Event(4768, kStation, "jdoe", "CORP", kDC));
        if (!awaitRound(storedRound, round)) {
            ADD_FAILURE() << "round " << round << " was never stored";
            break;
        }
        const auto user = stored(kStation);
        if (!user || user->UserName != "CORP\\ann" || user->SessionId != newer(round).SessionId) ++failures;
    }
    other.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(announced().empty());
}

TEST_F(EventHandlerTest, ExchangeUnresolvedDomainLeavesThePrefixEmpty) {
    EventLogEntry e = Event(4624, "10.5.0.9", "jdoe", "nowhere.invalid", kExchange);
    e.LogonId = "0x9";
    exchange_.handle(e);
    EXPECT_EQ(stored("10.5.0.9")->UserName, "\\jdoe");
    EXPECT_TRUE(agentLog_.contains(
        "[ExchangeEventHandler::handle] failed to get ip by domain name(nowhere.invalid)"));
}

TEST_F(EventHandlerTest, TerminalServerEvents) {
    // Local accounts of the terminal server are skipped.
    ts_.handle(Event(103, "10.6.0.1", "admin", "ts01", kTS));
    EXPECT_FALSE(stored("10.6.0.1"));
    EXPECT_TRUE(agentLog_.contains("[TerminalServerEventHandler::handle] Skipping user name(Local:admin)"));

    ts_.handle(Event(103, "10.6.0.2", "jdoe", "TSDOM", kTS));
    EXPECT_EQ(stored("10.6.0.2")->UserName, "TSDOM\\jdoe");
    EXPECT_EQ(stored("10.6.0.2")->IdentifyMechanism, 256u);
    ts_.handle(Event(104, "10.6.0.2", "", "", kTS));
    EXPECT_FALSE(stored("10.6.0.2"));
    ts_.handle(Event(104, "10.6.0.3", "", "", kTS));  // no entry: nothing
    EXPECT_EQ(announced(), (Expected{"login TSDOM\\jdoe", "logout TSDOM\\jdoe"}));

    EventLogEntry failed = Event(105, "", "", "", kTS);
    failed.SessionId = 3;
    failed.Status = 0x1f;
    ts_.handle(failed);
    EXPECT_TRUE(agentLog_.contains(
        "Terminal Server(10.0.0.2) could not aquire an IP address for session ID 3. Error Code:0x1f"));
    EXPECT_TRUE(announced().empty());
}

TEST_F(EventHandlerTest, TerminalServerConsoleLogon) {
    EventLogEntry console = Event(4624, kTS, "jdoe", "CORP", kTS);
    console.LogonId = "0x5";
    console.LogonType = 2;
    ts_.handle(console);
    ASSERT_TRUE(stored(kTS));
    EXPECT_EQ(stored(kTS)->UserName, "CORP\\jdoe");
    UserInfo mapped;
    ASSERT_TRUE(table().getUserByLogonId("0x5", mapped));
    EXPECT_EQ(mapped.Ip, kTS);

    EventLogEntry logoff = Event(4634, "", "jdoe", "CORP", kTS);
    logoff.LogonId = "0x5";
    ts_.handle(logoff);
    EXPECT_FALSE(stored(kTS));
    EXPECT_EQ(announced(), (Expected{"login CORP\\jdoe", "logout CORP\\jdoe"}));

    console.LogonType = 3;  // a network logon of the server's own address is not a console
    ts_.handle(console);
    EXPECT_FALSE(stored(kTS));
}

}  // namespace
