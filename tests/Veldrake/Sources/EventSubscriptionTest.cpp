// Subscriptions to the Security and TSVIP logs of newer servers, the
// rendering of their events, and the TSVIP poller, against host fixtures.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "../RecordingHost.h"
#include "../WmiFixture.h"
#include "Utilities/System.h"
#include "Utilities/Unicode.h"
#include "Veldrake/Appliance/NotificationJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/EventHandlers.h"
#include "Veldrake/Sources/Posix/EventLogImpl.h"
#include "Veldrake/Table/UserLookupTable.h"

using Utilities::DualString;

namespace {

// Tests the newer event-log path against FakeHost fixtures written through the WmiTest base: query
// texts, session opening, event rendering, subscription monitors and the TSVIP poller. Monitors
// run on their own thread through StartRun and are waited on with Eventually. Fixture journals
// count the EvtSubscribe, EvtClose and EvtOpenSession calls. Handlers record under a mutex because
// callbacks come from other threads. Each test starts by resetting the TSVIP read positions.
// TerminalServerSubscriptionTest also swaps the global terminal-server and appliance lists and
// empties the user table.
constexpr const char* kServer = "10.4.0.1";
constexpr const char* kOtherServer = "10.4.0.2";
constexpr const char* kTSVIP = "Microsoft-Windows-TerminalServices-TSAppSrv-TSVIP/Admin";

// Converts a query to UTF-8 so it compares with std::string literals.
std::string Narrow(const std::u16string& text) {
    return Utilities::Unicode::Utf16ToUtf8(text.c_str());
}

// The expected queries keep their indentation runs, and count is the width of one run.
std::string Blanks(int count) {
    return std::string(static_cast<size_t>(count), ' ');
}

// Keeps a copy of every record handed to it.
class RecordingHandler : public EventHandler {
public:
    // The monitor calls this from its own thread while the test reads, hence the lock.
    void handle(const EventLogEntry& entry) override {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    // Returns a copy taken under the lock, so callers can iterate while callbacks keep arriving.
    std::vector<EventLogEntry> entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    // Goes through entries(), so each count copies the whole vector.
    size_t count() { return entries().size(); }

private:
    std::mutex mutex_;
    std::vector<EventLogEntry> entries_;
};

// ok is run's return value; code and text are the error code and message run fills in.
struct RunResult {
    bool ok = false;
    std::uint32_t code = 0;
    std::string text;
};

// A monitor's run on a thread of its own.
std::future<RunResult> StartRun(EventLogMonitorImpl& monitor, EventHandler& handler) {
    // monitor and handler are captured by reference, so both must outlive the run. The tests that
    // use StartRun call get before they go out of scope.
    return std::async(std::launch::async, [&monitor, &handler] {
        RunResult result;
        DualString text;
        result.ok = monitor.run(&handler, result.code, text);
        result.text = text.str();
        return result;
    });
}

class EventSubscriptionTest : public WmiTest {
protected:
    // TSVIP read positions are kept per server outside any poller, so each test starts from none.
    EventSubscriptionTest() { ResetTSVIPReadPositions(); }

    // A Windows Server 2008 R2 that lets CORP\svcagent in.
    FakeHost server(const char* address = kServer) {
        // Returned by value, so a test can add records and write the host to the fixtures again.
        FakeHost host(address);
        host.osVersion("6.1.7601").wmiAccount("CORP\\svcagent", "pw");
        return host;
    }

    // These count journaled calls; subscriptions() and closes() are how tests see when a monitor
    // has subscribed or released its subscription.
    size_t subscriptions() { return fixtures_.journal("EvtSubscribe").size(); }
    size_t closes() { return fixtures_.journal("EvtClose").size(); }
};

// The Security query lists six ids and the TSVIP query lists 103 to 105. Both filter on a start
// time in seconds, written with nine zero fraction digits. The poll query instead filters on
// record id greater than its argument, with '>' escaped as &gt;. Indentation differs per query;
// for example, 15 blanks precede <Query in the Security and poll texts but 14 in the TSVIP text.
TEST_F(EventSubscriptionTest, QueryTextsKeepTheirBlankRuns) {
    const std::time_t when = 1797189611;  // 2026-12-13 19:20:11 UTC
    const std::string time = "TimeCreated[@SystemTime&gt;='2026-12-13T19:20:11.000000000Z']]]";
    EXPECT_EQ(Narrow(BuildSecurityQuery(when)),
              "<QueryList>" + Blanks(15) + "<Query Id=\"0\" Path=\"Security\">" + Blanks(19) +
                  "<Select Path=\"Security\">" + Blanks(23) +
                  "*[System[(EventID=4768 or EventID=4769 or EventID=4661 or EventID=4634 or" + Blanks(27) +
                  "EventID=4624 or EventID=4770) and" + Blanks(27) + time + Blanks(19) + "</Select>" +
                  Blanks(15) + "</Query>" + Blanks(11) + "</QueryList>");
    const std::string path = std::string("\"") + kTSVIP + "\">";
    EXPECT_EQ(Narrow(BuildTSVIPQuery(when)),
              "<QueryList>" + Blanks(14) + "<Query Id=\"0\" Path=" + path + Blanks(18) + "<Select Path=" + path +
                  Blanks(22) + "*[System[(EventID=103 or EventID=104 or EventID=105) and" + Blanks(26) + time +
                  Blanks(18) + "</Select>" + Blanks(14) + "</Query>" + Blanks(10) + "</QueryList>");
    EXPECT_EQ(Narrow(BuildTSVIPPollQuery(900)),
              "<QueryList>" + Blanks(15) + "<Query Id=\"0\" Path=" + path + Blanks(19) + "<Select Path=" + path +
                  Blanks(23) + "*[System[(EventID=103 or EventID=104 or EventID=105) and (EventRecordID&gt;900)]]" +
                  Blanks(20) + "</Select>" + Blanks(15) + "</Query>" + Blanks(12) + "</QueryList>");
    // Logon ids print as lower-case hex with 0x, and 0 prints as empty.
    EXPECT_EQ(FormatLogonId(0x3e7), "0x3e7");
    EXPECT_EQ(FormatLogonId(0), "");
}

// Checks whether a session opens and what EvtOpenSession received. The account splits at '\\' or
// '/', and one with neither never calls it. An unknown host and a refused account each fail after
// one call. The local machine is opened a second time without a user.
TEST_F(EventSubscriptionTest, OpenEventSessionSplitsTheAccount) {
    server().writeTo(fixtures_);
    FakeHost("10.4.0.9").wmiAccount("CORP\\svcagent", "pw").localMachine().writeTo(fixtures_);
    struct Case {
        const char* account;
        const char* host;
        bool opened;
        std::vector<std::string> journal;  // "host domain|user" per EvtOpenSession
    };
    const Case cases[] = {
        {"CORP\\svcagent", kServer, true, {"10.4.0.1 CORP|svcagent"}},
        {"CORP/svcagent", kServer, true, {"10.4.0.1 CORP|svcagent"}},
        {"svcagent", kServer, false, {}},
        {"CORP\\svcagent", "10.0.0.77", false, {"10.0.0.77 CORP|svcagent"}},  // no host: 1722
        {"CORP\\other", kServer, false, {"10.4.0.1 CORP|other"}},               // refused: 5
        {"CORP\\svcagent", "10.4.0.9", true, {"10.4.0.9 CORP|svcagent", "10.4.0.9 none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.account) + " at " + c.host);
        fixtures_.enableJournal();
        EVT_HANDLE session = OpenEventSession(c.account, "pw", c.host);
        EXPECT_EQ(session != nullptr, c.opened);
        if (session != nullptr) EvtClose(session);
        std::vector<std::string> journal;
        // A null user in the journal record is shown as "none", so an open without credentials is
        // visible.
        for (Utilities::JsonValue& record : fixtures_.journal("EvtOpenSession"))
            journal.push_back(std::string(record["host"].asCString()) + " " +
                              (record["user"].kind() == Utilities::JsonValue::kNull
                                   ? "none"
                                   : std::string(record["domain"].asCString()) + "|" + record["user"].asCString()));
        EXPECT_EQ(journal, c.journal);
    }
}

// Renders the first record of the Security or TSVIP channel of kServer.
bool RenderFirst(const char* channel, EventLogEntry& entry) {
    // Opens a session, queries from time 0 or record id 0, renders the first event, then closes
    // event, results and session.
    EVT_HANDLE session = OpenEventSession("CORP\\svcagent", "pw", kServer);
    if (session == nullptr) return false;
    const std::u16string path = Utilities::Unicode::Utf8ToUtf16(channel);
    const std::u16string query = std::string(channel) == kTSVIP
                                     ? BuildTSVIPPollQuery(0)
                                     : BuildSecurityQuery(0);  // every record since 1970
    EVT_HANDLE results = EvtQuery(session, path.c_str(), query.c_str(), EvtQueryChannelPath);
    bool rendered = false;
    EVT_HANDLE event = nullptr;
    std::uint32_t returned = 0;
    // One event is requested. A failed query or EvtNext returns false, just as a render that
    // refuses the event does.
    if (results != nullptr && EvtNext(results, 1, &event, INFINITE, 0, &returned)) {
        rendered = RenderEvent(event, entry);
        EvtClose(event);
    }
    if (results != nullptr) EvtClose(results);
    EvtClose(session);
    return rendered;
}

TEST_F(EventSubscriptionTest, RenderEventTable) {
    // The JSON data of a 4661 that renders. Each 4661 case edits one part of it to break a single
    // condition.
    const std::string sam = R"("ObjectType": "SAM_DOMAIN", "ObjectName": "CN=Builtin,DC=corp",)"
                            R"( "Properties": "{bf967977-0de6-11d0-a285-00aa003049e2}",)"
                            R"( "SubjectUserName": "jdoe", "SubjectDomainName": "CORP",)"
                            R"( "SubjectLogonID": {"type": "hex64", "value": "0x1a2b"})";
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> write;
        bool rendered;
        std::string expected;  // id|ip|user|domain|logonId|status|logonType|session
    };
    // TSVIP events fill the session id and leave logon id and logon type empty or 0; Security
    // events leave the session at 0. Status 87 is the 0x57 given to tsvipFailure, and a logon id
    // of 0 comes out empty.
    const Case cases[] = {
        {"103", [](FakeHost& h) { h.tsvip(7, 103, "10.9.0.5", "jdoe", "CORP", 3, 1700000000); }, true,
         "103|10.9.0.5|jdoe|CORP||0|0|3"},
        {"104", [](FakeHost& h) { h.tsvip(7, 104, "10.9.0.5", "jdoe", "CORP", 3, 1700000000); }, true,
         "104|10.9.0.5|jdoe|CORP||0|0|3"},
        {"105", [](FakeHost& h) { h.tsvipFailure(7, 4, 0x57, 1700000000); }, true, "105|||||87|0|4"},
        {"4624 0x3e7", [](FakeHost& h) { h.logon4624(7, "jdoe", "CORP", "10.9.0.5", 0x3e7, 3, 1700000000); },
         true, "4624|10.9.0.5|jdoe|CORP|0x3e7|0|3|0"},
        {"4624 logon id 0", [](FakeHost& h) { h.logon4624(7, "jdoe", "CORP", "10.9.0.5", 0, 10, 1700000000); },
         true, "4624|10.9.0.5|jdoe|CORP||0|10|0"},
        {"4768 status typed as text counts as 0",
         [](FakeHost& h) {
             h.renderedEvent("Security", 7, 4768,
                             R"({"TargetUserName": "jdoe", "IpAddress": "10.9.0.5", "Status": "0x12"})", "",
                             1700000000);
         },
         true, "4768|10.9.0.5|jdoe|||0|0|0"},
        {"4661 passes, type ignoring case",
         [&](FakeHost& h) {
             std::string data = "{" + sam + "}";
             data.replace(data.find("SAM_DOMAIN"), 10, "sam_domain");
             h.renderedEvent("Security", 7, 4661, data, "", 1700000000);
         },
         true, "4661||jdoe|CORP|0x1a2b|0|0|0"},
        {"4661 wrong type",
         [&](FakeHost& h) {
             std::string data = "{" + sam + "}";
             data.replace(data.find("SAM_DOMAIN"), 10, "SAM_USER");
             h.renderedEvent("Security", 7, 4661, data, "", 1700000000);
         },
         false, ""},
        {"4661 not builtin",
         [&](FakeHost& h) {
             std::string data = "{" + sam + "}";
             data.replace(data.find("CN=Builtin,"), 11, "");
             h.renderedEvent("Security", 7, 4661, data, "", 1700000000);
         },
         false, ""},
        {"4661 other properties",
         [&](FakeHost& h) {
             std::string data = "{" + sam + "}";
             data.replace(data.find("{bf96"), 1, "");
             h.renderedEvent("Security", 7, 4661, data, "", 1700000000);
         },
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host = server();
        c.write(host);
        host.writeTo(fixtures_);
        // The TSVIP ids 103 to 105 all start with "10", while the Security ids and the empty
        // expectations do not, so this picks the channel.
        const bool tsvip = c.expected.starts_with("10");
        EventLogEntry entry;
        EXPECT_EQ(RenderFirst(tsvip ? kTSVIP : "Security", entry), c.rendered);
        if (!c.rendered) continue;
        EXPECT_EQ(entry.TimeCreated, 1700000000u);
        EXPECT_EQ(entry.RecordNumber, 7u);
        // Joins the fields in the order the Case comment gives, so one comparison shows every
        // mismatch.
        const std::string got = std::to_string(entry.EventId) + "|" + entry.Ip.str() + "|" + entry.UserName.str() +
                                "|" + entry.DomainName.str() + "|" + entry.LogonId.str() + "|" +
                                std::to_string(entry.Status) + "|" + std::to_string(entry.LogonType) + "|" +
                                std::to_string(entry.SessionId);
        EXPECT_EQ(got, c.expected);
    }
}

// The terminal server of the tests with one appliance of protocol 5, and the
// user table emptied; restored afterwards.
class TerminalServerSubscriptionTest : public EventSubscriptionTest {
protected:
    // The saved vectors start empty, so each swap moves the live list into them before the test's
    // own list is set.
    TerminalServerSubscriptionTest() {
        Utilities::SyncLock lock(gVeldrakeConfig);
        std::swap(gVeldrakeConfig.TerminalServers, savedServers_);
        std::swap(gVeldrakeConfig.Appliances, savedAppliances_);
        TerminalServerInfo ts;
        ts.Ip = kServer;
        ts.ComputerName = "TS01";
        gVeldrakeConfig.TerminalServers = {ts};
        ApplianceInfo appliance;
        appliance.Ip = "127.0.0.9";
        appliance.ProtocolVersion = 5;
        gVeldrakeConfig.Appliances = {appliance};
        clearTable();
    }
    // Swapping back under the lock restores the lists moved out in the constructor.
    ~TerminalServerSubscriptionTest() override {
        clearTable();
        Utilities::SyncLock lock(gVeldrakeConfig);
        std::swap(gVeldrakeConfig.TerminalServers, savedServers_);
        std::swap(gVeldrakeConfig.Appliances, savedAppliances_);
    }
    // Takes a snapshot of all users and then removes each by Ip, so the table is empty however
    // earlier tests left it.
    static void clearTable() {
        std::deque<UserInfo> users;
        UserLookupTable::getInstance().getAllUsers(users);
        for (const UserInfo& user : users) UserLookupTable::getInstance().removeUser(user.Ip);
    }
    static bool held(const char* ip) {
        UserInfo info;
        return UserLookupTable::getInstance().findUser(ip, info);
    }
    // Names each login and logout job returned by agent_.host.take() by its user; other jobs are
    // skipped.
    std::vector<std::string> announced() {
        std::vector<std::string> out;
        for (const auto& s : agent_.host.take()) {
            if (auto* in = dynamic_cast<UserLoginNotificationJob*>(s.job))
                out.push_back("login " + in->login.UserName.str());
            if (auto* logout = dynamic_cast<UserLogoutNotificationJob*>(s.job))
                out.push_back("logout " + logout->logout.UserName.str());
        }
        return out;
    }

    AgentOnRecordingHost agent_;

private:
    std::vector<TerminalServerInfo> savedServers_;
    std::vector<ApplianceInfo> savedAppliances_;
};

TEST_F(TerminalServerSubscriptionTest, LogonsReachTheHandlerAsTheyAreWritten) {
    FakeHost host = server();
    host.tsvip(1, 103, "10.9.0.7", "old", "CORP", 1, std::time(nullptr) - 3600);  // before the subscription
    host.writeTo(fixtures_);
    TSVIPEventLogMonitorImpl08 monitor("CORP\\svcagent", "pw", kServer);
    TerminalServerEventHandler handler;
    auto run = StartRun(monitor, handler);
    ASSERT_TRUE(Eventually([&] { return subscriptions() == 1; }));

    host.tsvip(2, 103, "10.9.0.5", "jdoe", "CORP", 2).writeTo(fixtures_);
    ASSERT_TRUE(Eventually([&] { return held("10.9.0.5"); }));
    host.tsvip(3, 104, "10.9.0.5", "jdoe", "CORP", 2).writeTo(fixtures_);
    ASSERT_TRUE(Eventually([&] { return !held("10.9.0.5"); }));
    EXPECT_FALSE(held("10.9.0.7"));
    // The announcement follows the table change.
    std::vector<std::string> seen;
    EXPECT_TRUE(Eventually([&] {
        for (std::string& each : announced()) seen.push_back(std::move(each));
        return seen.size() >= 2;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"login CORP\\jdoe", "logout CORP\\jdoe"}));

    // After stop, run returns true, the monitor reports stopped and the subscription is closed
    // once.
    ASSERT_TRUE(monitor.stop());
    const RunResult result = run.get();
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(monitor.isStopped());
    EXPECT_EQ(closes(), 1u);
}

// A stop before run does not skip the subscription: run subscribes once, closes once and returns
// true.
TEST_F(EventSubscriptionTest, StopBeforeRunEndsTheNextRunAfterSubscribing) {
    server().channel("Security").writeTo(fixtures_);
    SecurityEventLogMonitorImpl08 monitor("CORP\\svcagent", "pw", kServer);
    RecordingHandler handler;
    monitor.stop();
    std::uint32_t code = 0;
    DualString text;
    EXPECT_TRUE(monitor.run(&handler, code, text));
    EXPECT_EQ(subscriptions(), 1u);
    EXPECT_EQ(closes(), 1u);
}

// Each failing run returns false and sets code, or leaves it 0 when there is none, with text as
// that code's system message. A log line is also expected, where 15007 appears as hex 3a9f.
TEST_F(EventSubscriptionTest, RunFailures) {
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> write;
        const char* account;
        std::uint32_t code;  // 0: no code set
        const char* log;
    };
    const Case cases[] = {
        {"no channel", [](FakeHost&) {}, "CORP\\svcagent", 15007,
         "[SecurityEventLogMonitorImpl08] ::EvtSubscribe failed, errCode(3a9f), errMsg(The specified channel could "
         "not be found.)"},
        {"subscription refused", [](FakeHost& h) { h.channel("Security").eventLogFault("EvtSubscribe", 5); },
         "CORP\\svcagent", 5, "[SecurityEventLogMonitorImpl08] ::EvtSubscribe failed, errCode(5), errMsg(Access is denied.)"},
        {"account without separator", [](FakeHost& h) { h.channel("Security"); }, "svcagent", 0,
         "[SecurityEventLogMonitorImpl08] Failed to connect to server, _serverIp(10.4.0.1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host = server();
        c.write(host);
        host.writeTo(fixtures_);
        SecurityEventLogMonitorImpl08 monitor(c.account, "pw", kServer);
        RecordingHandler handler;
        std::uint32_t code = 0;
        DualString text;
        EXPECT_FALSE(monitor.run(&handler, code, text));
        EXPECT_EQ(code, c.code);
        // The text is compared only when a code was set.
        if (c.code != 0) {
            EXPECT_EQ(text, Utilities::System::GetErrorMessage(c.code));
        }
        const auto messages = agentLog_.messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(), c.log), messages.end());
    }
}

// A subscription error 1722 after one delivery ends the run with that code and message. The
// monitor is not marked stopped and is closed once.
TEST_F(EventSubscriptionTest, DeliveredErrorEndsTheRunAndNoCallbackFollowsClose) {
    FakeHost host = server();
    host.channel("Security").writeTo(fixtures_);
    SecurityEventLogMonitorImpl08 monitor("CORP\\svcagent", "pw", kServer);
    RecordingHandler handler;
    auto run = StartRun(monitor, handler);
    ASSERT_TRUE(Eventually([&] { return subscriptions() == 1; }));
    // The ::ffff: prefix is stripped, SourceIp is the monitored server, and a live event is not
    // historical.
    host.logon4624(1, "jdoe", "CORP", "::ffff:10.9.0.5").writeTo(fixtures_);
    ASSERT_TRUE(Eventually([&] { return handler.count() == 1; }));
    EXPECT_EQ(handler.entries()[0].Ip, "10.9.0.5");
    EXPECT_EQ(handler.entries()[0].SourceIp, kServer);
    EXPECT_FALSE(handler.entries()[0].Historical);

    host.subscriptionError(1722).writeTo(fixtures_);
    const RunResult result = run.get();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, 1722u);
    EXPECT_EQ(result.text, "The RPC server is unavailable.");
    EXPECT_FALSE(monitor.isStopped());
    EXPECT_EQ(closes(), 1u);

    // Closed: a record written now reaches nobody.
    host.logon4624(2, "ann", "CORP", "10.9.0.6").writeTo(fixtures_);
    // The sleep gives any stray callback time to arrive; the count must stay 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(handler.count(), 1u);
}

// Records 500 to 900 all come back on the first poll, oldest first and historical, since the
// seek-back of 50000 reaches past them. A second server keeps its own position, and a later poll
// reads only 901, not historical.
TEST_F(EventSubscriptionTest, TSVIPPollReadsFromTheOldestAndGoesOnAfterLastRead) {
    FakeHost host = server();
    for (int number = 500; number <= 900; ++number)
        host.tsvip(number, number % 2 ? 104 : 103, "10.9.0.5", "jdoe", "CORP", 2, 1700000000);
    host.writeTo(fixtures_);
    FakeHost other = server(kOtherServer);
    for (int number = 1; number <= 5; ++number) other.tsvip(number, 103, "10.9.1.5", "ann", "CORP", 2, 1700000000);
    other.writeTo(fixtures_);

    TSVIPEventLogPollerImpl poller("CORP\\svcagent", "pw", kServer, 6, 1, 50000);
    RecordingHandler first;
    std::uint32_t code = 0;
    DualString text;
    ASSERT_TRUE(poller.poll(&first, code, text));
    const auto entries = first.entries();
    ASSERT_EQ(entries.size(), 401u);
    EXPECT_EQ(entries.front().RecordNumber, 500u);
    EXPECT_EQ(entries.back().RecordNumber, 900u);
    EXPECT_TRUE(std::all_of(entries.begin(), entries.end(), [](const EventLogEntry& e) { return e.Historical; }));

    // Another server has its own position.
    TSVIPEventLogPollerImpl otherPoller("CORP\\svcagent", "pw", kOtherServer, 6, 1, 50000);
    RecordingHandler second;
    ASSERT_TRUE(otherPoller.poll(&second, code, text));
    EXPECT_EQ(second.count(), 5u);

    // The next poll reads only what came after the last record read.
    host.tsvip(901, 103, "10.9.0.8", "bob", "CORP", 3).writeTo(fixtures_);
    RecordingHandler next;
    ASSERT_TRUE(poller.poll(&next, code, text));
    ASSERT_EQ(next.count(), 1u);
    EXPECT_EQ(next.entries()[0].RecordNumber, 901u);
    EXPECT_FALSE(next.entries()[0].Historical);
}

TEST_F(EventSubscriptionTest, TSVIPPollSeekBackEmptyChannelAndNoAccount) {
    FakeHost host = server();
    host.serviceIdentity(true).channel(kTSVIP).writeTo(fixtures_);
    // An empty account still opens the server's session, without credentials.
    TSVIPEventLogPollerImpl poller("", "", kServer, 6, 1, 3);
    RecordingHandler handler;
    std::uint32_t code = 0;
    DualString text;
    EXPECT_TRUE(poller.poll(&handler, code, text));
    EXPECT_EQ(handler.count(), 0u);
    // The empty account still opens exactly one session for the poll.
    const auto sessions = fixtures_.journal("EvtOpenSession");
    ASSERT_EQ(sessions.size(), 1u);

    // The empty channel fixed the position: every record written since is new.
    for (int number = 1; number <= 10; ++number) host.tsvip(number, 103, "10.9.0.5", "jdoe", "CORP", 2, 1700000000);
    host.writeTo(fixtures_);
    EXPECT_TRUE(poller.poll(&handler, code, text));
    ASSERT_EQ(handler.count(), 10u);
    EXPECT_EQ(handler.entries()[0].RecordNumber, 1u);
    const auto entries = handler.entries();
    // Records that follow an empty first poll are not historical.
    EXPECT_TRUE(std::none_of(entries.begin(), entries.end(), [](const EventLogEntry& e) { return e.Historical; }));

    // The first poll of a channel holding them reads seekBack 3 of the 10.
    FakeHost other = server(kOtherServer);
    other.serviceIdentity(true);
    for (int number = 1; number <= 10; ++number) other.tsvip(number, 103, "10.9.1.5", "ann", "CORP", 2, 1700000000);
    other.writeTo(fixtures_);
    TSVIPEventLogPollerImpl otherPoller("", "", kOtherServer, 6, 1, 3);
    RecordingHandler tail;
    EXPECT_TRUE(otherPoller.poll(&tail, code, text));
    ASSERT_EQ(tail.count(), 3u);
    // Ten records with a seek-back of 3 give records 8, 9 and 10.
    EXPECT_EQ(tail.entries()[0].RecordNumber, 8u);

    // A stopped poller reads nothing more.
    host.tsvip(11, 103, "10.9.0.5", "jdoe", "CORP", 2).writeTo(fixtures_);
    // After stop, poll still returns true but hands on nothing, so record 11 never arrives.
    poller.stop();
    EXPECT_TRUE(poller.poll(&handler, code, text));
    EXPECT_EQ(handler.count(), 10u);
    EXPECT_TRUE(poller.isStopped());
}

}  // namespace
