// The reader handles and their factories, the classic Security-log poller
// and the WMI monitor of older servers, against host fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "../../Utilities/TempFolder.h"
#include "../RecordingHost.h"
#include "../WmiFixture.h"
#include "Utilities/System.h"
#include "Veldrake/Appliance/NotificationJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/ClassicReadPositions.h"
#include "Veldrake/Sources/EventHandlers.h"
#include "Veldrake/Sources/EventLog.h"
#include "Veldrake/Sources/Posix/EventLogClassic.h"
#include "Veldrake/Sources/Posix/EventLogImpl.h"
#include "Veldrake/Table/UserLookupTable.h"

using Utilities::DualString;

namespace {

// Address of the fixture controller. Its host file is named after it, and it reappears in
// expectations such as the warning's ip(...) and the address given to record 8 of the WMI monitor.
constexpr const char* kDC = "10.5.0.1";
// Domain-qualified account the fixtures accept. The seek-back poll expects LogonUser to receive it
// split into domain "CORP" and user "svcagent".
constexpr const char* kAccount = "CORP\\svcagent";

// One handled entry as the handler saw it, copied into plain values so assertions can compare them
// after the poll thread has moved on.
struct Seen {
    std::uint64_t number;
    bool historical;
    // Whether the handling thread was impersonating at the moment handle ran; it is not a field of
    // the entry.
    bool impersonating;
    std::string user;
    std::string domain;
    std::string ip;
    std::uint64_t time;
};

// Handler that only records entries. handle runs on the poll's thread while assertions read from
// another, so both sides take the mutex and seen returns a copy.
class RecordingHandler : public EventHandler {
public:
    void handle(const EventLogEntry& e) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // IsImpersonating is sampled inside the call. That is what lets the tests check that
        // records are handled under the account's logon while the thread is back to itself after
        // the poll.
        seen_.push_back({e.RecordNumber, e.Historical, EventLogClassic::IsImpersonating(), e.UserName.str(),
                         e.DomainName.str(), e.Ip.str(), e.TimeCreated});
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// Result of a poll run on another thread, returned through its future. impersonatingAfter is
// sampled on that same thread right after poll returns.
struct Outcome {
    bool ok = false;
    bool impersonatingAfter = false;
    std::uint32_t code = 0;
    std::string text;
};

class EventLogPollTest : public WmiTest {
protected:
    // Read positions as a fresh process has them.
    EventLogPollTest() { gClassicReadPositions.clear(); }
    // Cleared again on the way out, so positions left here do not make a later case look like a
    // process that already polled the server.
    ~EventLogPollTest() override { gClassicReadPositions.clear(); }

    // The default version, 6.1.7601, is the one the factories case shows getting the 08 security
    // reader and a TSVIP reader, so the default host supports both logs.
    FakeHost dc(const char* version = "6.1.7601") {
        FakeHost host(kDC);
        host.osVersion(version).wmiAccount(kAccount, "pw");
        return host;
    }
    bool logged(const std::string& line) {
        const auto messages = agentLog_.messages();
        return std::find(messages.begin(), messages.end(), line) != messages.end();
    }
    // Lists each journaled ReadEventLog call as "flags@record result"; front() is the first read
    // of the run.
    std::vector<std::string> reads() {
        std::vector<std::string> out;
        for (Utilities::JsonValue& r : fixtures_.journal("ReadEventLog"))
            out.push_back(std::to_string(r["flags"].asInt()) + "@" + std::to_string(r["record"].asInt()) + " " +
                          r["result"].asCString());
        return out;
    }
    // Waits until the journal shows the read ("flags@record result").
    bool sawRead(const std::string& read) {
        // Re-reads the journal until the entry turns up or Eventually gives up, since the poll
        // writes the journal from its own thread.
        return Eventually([&] {
            const auto r = reads();
            return std::find(r.begin(), r.end(), read) != r.end();
        });
    }
    // The poll on a thread of its own; its result once stopped.
    static std::future<bool> startPoll(EventLogPoller& poller, EventHandler& handler) {
        // Captures by reference, so poller and handler must outlive the future. A future from
        // std::async blocks in its destructor until the poll returns, so each caller stops the
        // poller before the future goes away.
        return std::async(std::launch::async, [&poller, &handler] { return pollOnce(poller, handler); });
    }
    // One poll on the calling thread, with code and text discarded. Callers give it interval 0 so
    // it returns once it has read to the end.
    static bool pollOnce(EventLogPoller& poller, EventHandler& handler) {
        std::uint32_t code = 0;
        DualString text;
        return poller.poll(&handler, code, text);
    }
    // Deleting the controller's host file makes it unreachable; with no file, the factories case
    // logs errCode(53), "The network path was not found".
    void removeHost() { std::remove((fixtures_.path() + "/" + kDC + ".json").c_str()); }
};

TEST_F(EventLogPollTest, FactoriesPickTheReaderByVersion) {
    struct Case {
        const char* version;  // null: no host file
        const char* securityMonitor;
        bool tsvip;
        const char* line;
    };
    // Both 6.x hosts get the 08 security reader, and only 6.1 also gets TSVIP. 5.2 gets the 03
    // monitor. A version without a minor part and a missing host file give no reader at all, each
    // with its own log line.
    const Case cases[] = {
        {"6.0.6002", "08", false, "[EventLogMonitor] This Operating System(6.0.6002) does not support Terminal Services"},
        {"6.1.7601", "08", true, nullptr},
        {"5.2.3790", "03", false, "[EventLogMonitor] This Operating System(5.2.3790) does not support Terminal Services"},
        {"6", nullptr, false, "[EventLogMonitor] Invalid version string(6)"},
        {nullptr, nullptr, false,
         "[EventLogMonitor] Could not get remote server's version, errCode(53), errMsg(The network path was not "
         "found)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version ? c.version : "unreachable");
        // Removed first so that a case with no version really has no host file, rather than the
        // one the previous case wrote.
        std::remove((fixtures_.path() + "/" + kDC + ".json").c_str());
        if (c.version) dc(c.version).writeTo(fixtures_);
        auto monitor = EventLogMonitor::create(kAccount, "pw", kDC, kSecurityLog);
        ASSERT_EQ(monitor != nullptr, c.securityMonitor != nullptr);
        if (monitor) {
            const bool is08 = dynamic_cast<SecurityEventLogMonitorImpl08*>(monitor->impl()) != nullptr;
            const bool is03 = dynamic_cast<EventLogMonitorImpl03*>(monitor->impl()) != nullptr;
            EXPECT_EQ(is08, std::string(c.securityMonitor) == "08");
            EXPECT_EQ(is03, std::string(c.securityMonitor) == "03");
            EXPECT_EQ(monitor->kind, kSecurityLog);
        }
        EXPECT_EQ(EventLogMonitor::create(kAccount, "pw", kDC, kTSVIPLog) != nullptr, c.tsvip);
        auto tsvipPoller = EventLogPoller::create(kAccount, "pw", kDC, kTSVIPLog);
        EXPECT_EQ(tsvipPoller != nullptr, c.tsvip);
        if (tsvipPoller) {
            EXPECT_NE(dynamic_cast<TSVIPEventLogPollerImpl*>(tsvipPoller->impl()), nullptr);
        }
        auto poller = EventLogPoller::create(kAccount, "pw", kDC, kSecurityLog);
        EXPECT_EQ(poller != nullptr, c.securityMonitor != nullptr);
        if (poller) {
            EXPECT_NE(dynamic_cast<SecurityEventLogPollerImpl*>(poller->impl()), nullptr);
            // Factory-built security pollers start 50000 records back and read every 3 seconds
            // (3600 is "an hour" further down).
            EXPECT_EQ(poller->impl()->seekBack, 50000u);
            EXPECT_EQ(poller->impl()->pollingInterval(), 3u);
        }
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << c.line;
        }
    }
}

TEST_F(EventLogPollTest, SeekBackPollReadsTheTailThenWaitsForMore) {
    FakeHost host = dc();
    // The log holds records 1000 through 200999 (oldest 1000, count 200000), so the record after
    // the last is 201000. A seek-back of 50000 makes the first read start at 201000 − 50000 =
    // 151000.
    host.eventLogRange(1000, 200000).ticket4768(200999, "ann", "CORP", "10.9.0.4");
    host.writeTo(fixtures_);
    auto poller = EventLogPoller::create(kAccount, "pw", kDC, kSecurityLog);
    ASSERT_TRUE(poller);
    // One second between reads, so the appended record is picked up well within Eventually.
    poller->setPollingInterval(1);
    RecordingHandler handler;
    auto poll = std::async(std::launch::async, [&] {
        Outcome o;
        DualString text;
        o.ok = poller->poll(&handler, o.code, text);
        o.impersonatingAfter = EventLogClassic::IsImpersonating();
        return o;
    });
    // The read at 201000, one past the last record, shows the poll has reached the end of the log
    // and is waiting.
    ASSERT_TRUE(Eventually([&] {
        const auto r = reads();
        return std::find(r.begin(), r.end(), "5@201000 38") != r.end();
    }));
    EXPECT_EQ(reads().front(), "6@151000 ok");  // seek | forwards
    host.ticket4768(201000, "bob", "CORP", "::ffff:10.9.0.5").writeTo(fixtures_);
    ASSERT_TRUE(Eventually([&] { return handler.seen().size() == 2; }));
    const auto seen = handler.seen();
    EXPECT_EQ(seen[0].number, 200999u);
    EXPECT_TRUE(seen[0].historical);
    EXPECT_EQ(seen[1].number, 201000u);
    EXPECT_FALSE(seen[1].historical);
    EXPECT_EQ(seen[1].ip, "10.9.0.5");
    EXPECT_TRUE(seen[1].impersonating);

    // Waiting an hour from here: only the stop ends the poll within the guard.
    poller->setPollingInterval(3600);
    ASSERT_TRUE(poller->stop());
    ASSERT_EQ(poll.wait_for(TestSupport::GuardFromNow()), std::future_status::ready);
    const Outcome outcome = poll.get();
    EXPECT_TRUE(outcome.ok);
    // The poll's thread no longer impersonates once poll returns, though it did while handling
    // 201000.
    EXPECT_FALSE(outcome.impersonatingAfter);
    EXPECT_TRUE(poller->isStopped());
    // A single LogonUser for the whole run: the account is logged on once, not once per read.
    auto logons = fixtures_.journal("LogonUser");
    ASSERT_EQ(logons.size(), 1u);
    EXPECT_STREQ(logons[0]["domain"].asCString(), "CORP");
    EXPECT_STREQ(logons[0]["user"].asCString(), "svcagent");
}

// A new interval reaches a poll that is already waiting at the end of the
// log: the record appended after the change is read within the new interval,
// not after the rest of the old one (an hour).
TEST_F(EventLogPollTest, ANewIntervalReachesARunningPoll) {
    FakeHost host = dc();
    // A log with the single record 5, so the read at 6 is the one past its end.
    host.ticket4768(5, "ann", "CORP", "10.9.0.4");
    host.writeTo(fixtures_);
    auto poller = EventLogPoller::create(kAccount, "pw", kDC, kSecurityLog);
    ASSERT_TRUE(poller);
    poller->setPollingInterval(3600);
    RecordingHandler handler;
    auto poll = startPoll(*poller, handler);
    // At the end of the log: waiting an hour from here.
    ASSERT_TRUE(sawRead("5@6 38"));
    // Changed while the poll sleeps on the hour interval. The second record arriving within
    // Eventually shows the sleep picks up the new value.
    poller->setPollingInterval(1);
    host.ticket4768(6, "bob", "CORP", "10.9.0.5").writeTo(fixtures_);
    ASSERT_TRUE(Eventually([&] { return handler.seen().size() == 2; }));
    EXPECT_EQ(poller->impl()->pollingInterval(), 1u);
    ASSERT_TRUE(poller->stop());
    EXPECT_TRUE(poll.get());
}

TEST_F(EventLogPollTest, CatchUpOfAShortLogEndsAtItsEndAndACorruptRecordEndsOnlyItsBuffer) {
    FakeHost host = dc();
    host.ticket4768(5, "ann", "CORP", "10.9.0.4").ticket4768(6, "bob", "CORP", "10.9.0.5");
    host.ticket4768(7, "cy", "CORP", "10.9.0.6").corruptRecord(6);
    host.writeTo(fixtures_);
    auto poller = EventLogPoller::create(kAccount, "pw", kDC, kSecurityLog);
    ASSERT_TRUE(poller);
    // Interval 0 together with catch-up makes poll return on this thread once it stops reading, so
    // no stop or future is needed.
    poller->setPollingInterval(0);
    poller->impl()->setCatchUp(true);
    RecordingHandler handler;
    Outcome o;
    DualString text;
    o.ok = poller->poll(&handler, o.code, text);
    EXPECT_TRUE(o.ok);
    // The log holds only records 5 to 7, fewer than the seek-back, so the first read starts at its
    // oldest record, 5.
    EXPECT_EQ(reads().front(), "6@5 ok");
    // The walk of the one buffer ends at the corrupt record; nothing hangs.
    const auto seen = handler.seen();
    // Record 7 lies after the corrupt 6 in the same buffer and is not handled, yet the poll still
    // returns true.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].user, "ann");
    EXPECT_TRUE(seen[0].historical);
    EXPECT_TRUE(seen[0].impersonating);
    EXPECT_FALSE(EventLogClassic::IsImpersonating());
}

// Each case breaks a different step of a poll. It checks the reported code, the system message for
// that code and the logged line, and that the thread ends up not impersonating.
TEST_F(EventLogPollTest, FailuresRevertTheImpersonation) {
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> write;
        std::uint32_t code;
        const char* line;
    };
    const Case cases[] = {
        {"account refused", [](FakeHost& h) { h.wmiAccount("CORP\\other", "pw").eventLogRange(1, 5); }, 5,
         "[SecurityEventLogPollerImpl] ::OpenEventLog failed, errMsg(Access is denied.)"},
        {"port closed", [](FakeHost& h) { h.wmiAccount(kAccount, "pw").ports({135}).eventLogRange(1, 5); }, 53,
         "[SecurityEventLogPollerImpl] ::OpenEventLog failed, errMsg(The network path was not found.)"},
        {"count fails",
         [](FakeHost& h) {
             h.wmiAccount(kAccount, "pw").eventLogRange(1, 5).eventLogFault("GetNumberOfEventLogRecords", 6);
         },
         6, "[SecurityEventLogPollerImpl] ::GetNumberOfEventLogRecords failed, errMsg(The handle is invalid.)"},
        {"read fails",
         [](FakeHost& h) { h.wmiAccount(kAccount, "pw").eventLogRange(1, 5).eventLogFault("ReadEventLog", 1722); },
         1722, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host(kDC);
        c.write(host);
        host.writeTo(fixtures_);
        // Built directly rather than through the factory, so no version lookup is involved; the
        // last argument is the seek-back.
        SecurityEventLogPollerImpl poller(kAccount, "pw", kDC, 6, 1, 50000);
        RecordingHandler handler;
        std::uint32_t code = 0;
        DualString text;
        EXPECT_FALSE(poller.poll(&handler, code, text));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(text, Utilities::System::GetErrorMessage(c.code));
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << c.line;
        }
        // Checked after every case: whichever step failed, the calling thread is back to its own
        // identity.
        EXPECT_FALSE(EventLogClassic::IsImpersonating());
    }
}

// Where each poll of a server begins, from the log as it is then and what
// earlier polls handed over (seek-back 5).
TEST(ClassicReadPositionsTest, APollBeginsAfterWhatWasHandedOver) {
    // One poll of the server: the log's oldest record and count as that poll sees them, and the
    // plan begin must return for them.
    struct Step {
        std::uint32_t oldest, count;
        std::uint32_t handedOverUpTo;  // 0: the poll failed before a record
        // The first record to read, and the last record to mark Historical (0 when there is none).
        std::uint32_t first, historicalUpTo;
        // Whether records between the handed-over mark and first were dropped unread.
        bool lost;
        bool readToEnd = false;  // the poll then found nothing more
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // With seek-back 5, a log of 1..20 gives first = 20 − 5 + 1 = 16 and historicalUpTo 20. After
    // 25 is handed over, 1..30 starts at 26. After only 17, a log of 1..25 starts at 21 and skips
    // 18 to 20, all Historical, so nothing is lost; a log of 1..27 starts at 23 and skips 21 and
    // 22, which lie past 20, so records are lost.
    const Case cases[] = {
        {"the first poll reads the window, then goes on", {{1, 20, 25, 16, 20, false}, {1, 30, 0, 26, 20, false}}},
        {"a failed first poll keeps its mark", {{1, 20, 0, 16, 20, false}, {1, 23, 0, 19, 20, false}}},
        {"what was Historical is no loss", {{1, 20, 17, 16, 20, false}, {1, 25, 0, 21, 20, false}}},
        {"announced records past the window are", {{1, 20, 17, 16, 20, false}, {1, 27, 0, 23, 20, true}}},
        {"wrapped past", {{1, 20, 20, 16, 20, false}, {24, 4, 0, 24, 20, true}}},
        {"cleared", {{1, 20, 20, 16, 20, false}, {1, 3, 0, 1, 0, true}, {1, 3, 0, 1, 0, false}}},
        {"cleared after every record was read", {{1, 20, 20, 16, 20, false, true}, {1, 3, 0, 1, 0, false}}},
        {"an empty log first", {{0, 0, 0, 0, 0, false}, {1, 3, 0, 1, 0, false}}},
    };
    // After 20 is handed over the mark is 21. A log wrapped to 24..27 starts at 24 and is lost. A
    // log cleared to 1..3 starts at 1 with nothing Historical and is lost once; the next poll of
    // that same log is not. After reachedEnd the clear loses nothing, and an empty first log plans
    // first 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClassicReadPositions positions;
        for (const Step& step : c.steps) {
            const ClassicReadPositions::Plan plan = positions.begin("dc", step.oldest, step.count, 5);
            EXPECT_EQ(plan.first, step.first);
            EXPECT_EQ(plan.historicalUpTo, step.historicalUpTo);
            EXPECT_EQ(plan.lost, step.lost);
            // advance takes the number after the last record handed over, hence the +1.
            if (step.handedOverUpTo != 0) positions.advance("dc", step.handedOverUpTo + 1);
            // Marks that the poll found nothing past the mark, which is what makes the later clear
            // no loss.
            if (step.readToEnd) positions.reachedEnd("dc");
        }
    }
}

TEST_F(EventLogPollTest, MessageFieldsAndWmiTimes) {
    DualString value;
    // A value runs from after the label's colon to the next blank line, trimmed of tabs and
    // spaces, so "\t jdoe " gives "jdoe".
    EXPECT_TRUE(GetMessageField("Logon:\r\n\r\nUser Name:\t jdoe \r\n\r\nDomain:\tCORP", "User Name", value));
    EXPECT_EQ(value, "jdoe");
    // A single line break does not end a value. With no blank line after it, the value runs to the
    // end and keeps "\r\n  more".
    EXPECT_TRUE(GetMessageField("Domain:\tCORP\r\n  more", "Domain", value));
    EXPECT_EQ(value, "CORP\r\n  more");
    // Without a colon after the label there is no field.
    EXPECT_FALSE(GetMessageField("Domain CORP", "Domain", value));

    std::uint32_t seconds = 0;
    // The suffix is an offset in minutes. -480 gives a result 28800 seconds (480 × 60) later than
    // +000: 1352309415 against 1352280615.
    ASSERT_TRUE(ParseWmiDateTime("20121107093015.000000-480", seconds));
    EXPECT_EQ(seconds, 1352309415u);  // 2012-11-07 17:30:15 UTC
    ASSERT_TRUE(ParseWmiDateTime("20121107093015.000000+000", seconds));
    EXPECT_EQ(seconds, 1352280615u);
    // Thirteen digits, short of a full date and time, are refused.
    EXPECT_FALSE(ParseWmiDateTime("2012110709301", seconds));
}

// Builds a message whose fields are separated by blank lines, the boundary at which
// GetMessageField ends a value.
std::string Message(std::initializer_list<std::pair<const char*, const char*>> fields) {
    std::string out = "Logon event.";
    for (const auto& [label, value] : fields) out += std::string("\r\n\r\n") + label + ":\t" + value;
    return out;
}

TEST_F(EventLogPollTest, WmiMonitorOfOlderServers) {
    FakeHost host = dc("5.2.3790");
    host.channel("Security");
    host.writeTo(fixtures_);
    auto monitor = EventLogMonitor::create(kAccount, "pw", kDC, kSecurityLog);
    ASSERT_TRUE(monitor);
    // run is called on the impl on its own thread; it returns only after stop on the monitor.
    auto* impl = monitor->impl();
    RecordingHandler handler;
    auto run = std::async(std::launch::async, [&] {
        Outcome o;
        DualString text;
        o.ok = impl->run(&handler, o.code, text);
        return o;
    });
    // Records are written only once the fixture lists a notification entry, so they arrive at a
    // run that is already under way.
    ASSERT_TRUE(Eventually([&] { return !blankets("notification").empty(); }));
    const char* guid = "bf967977-0de6-11d0-a285-00aa003049e2";
    // Record 1's domain is the part of User ID before the backslash. Record 2's User ID has no
    // backslash, and the whole of it becomes the domain ("ann|ann").
    host.eventRecord("Security", 1, 672,
                     Message({{"User Name", "jdoe"}, {"User ID", "CORP\\jdoe"}, {"Client Address", "10.9.0.1"}}));
    host.eventRecord("Security", 2, 672,
                     Message({{"User Name", "ann"}, {"User ID", "ann"}, {"Client Address", "10.9.0.2"}}));
    // For 673 the domain comes from User Domain, and "cy@CORP" is expected back as plain "cy".
    host.eventRecord("Security", 3, 673,
                     Message({{"User Name", "cy@CORP"}, {"User Domain", "CORP"}, {"Client Address", "10.9.0.3"}}));
    // An event 540 is not among the handled records.
    host.eventRecord("Security", 4, 540,
                     Message({{"User Name", "dee"}, {"Domain", "CORP"}, {"Logon ID", "(0x0,0x1)"}}));
    // A 565 on the Builtin object yields the client user and domain with no address. Record 7, the
    // same event on "DC=corp", is not handled.
    host.eventRecord("Security", 5, 565,
                     Message({{"Object Type", "SAM_DOMAIN"}, {"Object Name", "CN=Builtin,DC=corp"},
                              {"Client User Name", "eve"}, {"Client Domain", "CORP"}, {"Client Logon ID", "(0x0,0x2)"},
                              {"Properties", guid}}));
    // An ANONYMOUS LOGON ticket is dropped.
    host.eventRecord("Security", 6, 672,
                     Message({{"User Name", "ANONYMOUS LOGON"}, {"User ID", "NT\\x"}, {"Client Address", "10.9.0.6"}}));
    host.eventRecord("Security", 7, 565,
                     Message({{"Object Type", "SAM_DOMAIN"}, {"Object Name", "DC=corp"}, {"Client User Name", "fay"},
                              {"Client Domain", "CORP"}, {"Client Logon ID", "(0x0,0x3)"}, {"Properties", guid}}));
    // A loopback client address is replaced by the controller's own address, 10.5.0.1.
    host.eventRecord("Security", 8, 673,
                     Message({{"User Name", "gus"}, {"User Domain", "CORP"}, {"Client Address", "127.0.0.1"}}));
    host.writeTo(fixtures_);
    // Five of the eight records come through: 1, 2, 3, 5 and 8.
    ASSERT_TRUE(Eventually([&] { return handler.seen().size() == 5; }));
    std::vector<std::string> got;
    for (const Seen& s : handler.seen())
        got.push_back(std::to_string(s.number) + " " + s.user + "|" + s.domain + "|" + s.ip);
    EXPECT_EQ(got, (std::vector<std::string>{"1 jdoe|CORP|10.9.0.1", "2 ann|ann|10.9.0.2", "3 cy|CORP|10.9.0.3",
                                             "5 eve|CORP|", "8 gus|CORP|10.5.0.1"}));
    EXPECT_EQ(handler.seen()[0].time, 1704110400u);  // 2024-01-01 12:00:00, offset 0
    // The run logs the missing 'Source Network Address' property and carries on.
    EXPECT_TRUE(logged("[EventLogMonitorImpl03] Failed to get 'Source Network Address' property"));

    // Nothing more comes: a stop still ends the run.
    ASSERT_TRUE(monitor->stop());
    ASSERT_EQ(run.wait_for(TestSupport::GuardFromNow()), std::future_status::ready);
    EXPECT_TRUE(run.get().ok);
}

// The real domain-controller handler on a recording host: a poller on a
// thread, a ticket appended to the log reaches the table and one appliance.
class DCPollTest : public EventLogPollTest {
protected:
    // Under the config lock, swaps the shared config out for one controller and one enabled
    // appliance at 127.0.0.9. The saved vectors receive the previous lists and the destructor
    // swaps them back.
    DCPollTest() {
        Utilities::SyncLock lock(gVeldrakeConfig);
        std::swap(gVeldrakeConfig.DomainControllers, savedDCs_);
        std::swap(gVeldrakeConfig.Appliances, savedAppliances_);
        DCInfo entry;
        entry.Ip = kDC;
        entry.NetBIOSName = "CORP";
        entry.DomainName = "corp.example";
        gVeldrakeConfig.DomainControllers = {entry};
        ApplianceInfo appliance;
        appliance.Ip = "127.0.0.9";
        appliance.ProtocolVersion = 5;
        gVeldrakeConfig.Appliances = {appliance};
        // The lookup table is a process-wide singleton, so the address used here is cleared both
        // before and after.
        UserLookupTable::getInstance().removeUser("10.0.0.5");
        // The mechanism stored on the users this handler adds, as the appended-ticket case checks
        // with 16.
        handler_.identifyMechanism = 16;
    }
    ~DCPollTest() override {
        UserLookupTable::getInstance().removeUser("10.0.0.5");
        UserLookupTable::getInstance().removeLogonId("0xa11ce");
        Utilities::SyncLock lock(gVeldrakeConfig);
        std::swap(gVeldrakeConfig.DomainControllers, savedDCs_);
        std::swap(gVeldrakeConfig.Appliances, savedAppliances_);
    }
    int submitted(const char* name) {
        int count = 0;
        // Counts submissions with that job name among everything the recording host took since the
        // last take().
        for (const auto& s : agent_.host.submissions()) count += s.name == name;
        return count;
    }
    int logins() { return submitted("UserLoginNotificationJob"); }
    // Logout jobs carry both the user logged out and the one logging in, and the callers inspect
    // both.
    std::vector<UserLogoutNotificationJob*> logouts() {
        std::vector<UserLogoutNotificationJob*> out;
        for (const auto& s : agent_.host.submissions())
            if (auto* job = dynamic_cast<UserLogoutNotificationJob*>(s.job)) out.push_back(job);
        return out;
    }
    // A poll of the controller as its polling job runs it: following the log,
    // seekBack records back at the first poll of the process; returns once
    // it has read to the end (next is the number after the last record).
    std::future<bool> followLog(std::unique_ptr<EventLogPoller>& poller, std::uint32_t seekBack, int next) {
        // Built directly rather than through the factory, so the seek-back can be chosen. Returns
        // once the journal shows the read at next with result 38, that is, once the poll sits at
        // the end.
        poller = std::make_unique<EventLogPoller>(
            std::make_unique<SecurityEventLogPollerImpl>(kAccount, "pw", kDC, 6, 1, seekBack));
        poller->setPollingInterval(1);
        auto poll = startPoll(*poller, handler_);
        EXPECT_TRUE(sawRead("5@" + std::to_string(next) + " 38"));
        return poll;
    }
    std::string userAt(const char* ip) {
        UserInfo user;
        return UserLookupTable::getInstance().findUser(ip, user) ? user.UserName.str() : "<none>";
    }

    AgentOnRecordingHost agent_;
    DCEventHandler handler_;

private:
    std::vector<DCInfo> savedDCs_;
    std::vector<ApplianceInfo> savedAppliances_;
};

TEST_F(DCPollTest, AppendedTicketBecomesALogin) {
    FakeHost host = dc();
    // Records 1 to 10 with 3 corrupt. The poll still reaches the read at 11, so the corrupt record
    // does not stop it following the log.
    host.eventLogRange(1, 10).corruptRecord(3);
    host.writeTo(fixtures_);
    auto poller = EventLogPoller::create(kAccount, "pw", kDC, kSecurityLog);
    ASSERT_TRUE(poller);
    poller->setPollingInterval(1);
    DCEventHandler handler;
    handler.identifyMechanism = 16;
    auto poll = startPoll(*poller, handler);
    ASSERT_TRUE(sawRead("5@11 38"));
    host.ticket4768(11, "alice", "CORP", "::ffff:10.0.0.5").writeTo(fixtures_);
    UserInfo user;
    ASSERT_TRUE(Eventually([&] { return UserLookupTable::getInstance().findUser("10.0.0.5", user); }));
    EXPECT_EQ(user.UserName, "CORP\\alice");
    EXPECT_EQ(user.IdentifyMechanism, 16u);
    // The announcement follows the table change on the poll's thread.
    EXPECT_TRUE(Eventually([&] { return logins() == 1; }));
    poller->stop();
    EXPECT_TRUE(poll.get());
}

// A controller that could not be read for a while: once it is back, what it
// logged meanwhile is announced, and nothing handed over before is told again.
TEST_F(DCPollTest, WhatTheControllerLoggedWhileUnreadableIsAnnouncedOnceItIsBack) {
    struct Case {
        const char* name;
        bool newRecord;
    };
    // Each case resets the read positions, the table entry, the submissions and the journal, so
    // the second case starts like a fresh process.
    for (const Case& c : {Case{"an outage with a new record", true}, Case{"an outage with none", false}}) {
        SCOPED_TRACE(c.name);
        gClassicReadPositions.clear();
        UserLookupTable::getInstance().removeUser("10.0.0.5");
        agent_.host.take();
        fixtures_.enableJournal();
        FakeHost host = dc();
        host.eventLogRange(1, 10).writeTo(fixtures_);
        std::unique_ptr<EventLogPoller> poller;
        // Records 1 to 10 are Historical at the first poll. alice at 11 is the first new record
        // and gives the one login.
        auto poll = followLog(poller, 50000, 11);
        host.ticket4768(11, "alice", "CORP", "10.0.0.5").writeTo(fixtures_);
        ASSERT_TRUE(Eventually([&] { return logins() == 1; }));

        // Unreachable: the running poll fails, and so do the job's next two.
        removeHost();
        // Removing the host file ends the running poll with false, rather than leaving it waiting.
        ASSERT_EQ(poll.wait_for(TestSupport::GuardFromNow()), std::future_status::ready);
        EXPECT_FALSE(poll.get());
        EXPECT_FALSE(pollOnce(*poller, handler_));
        EXPECT_FALSE(pollOnce(*poller, handler_));
        // bob at 12 takes alice's address, so the returning poll should produce a logout of alice
        // carrying bob's login.
        if (c.newRecord) host.ticket4768(12, "bob", "CORP", "10.0.0.5");
        host.writeTo(fixtures_);

        // Back: the poll reads from where the failed one ended (to the end).
        poller->setPollingInterval(0);
        // Interval 0 was set just before, so this poll returns once it reaches the end.
        EXPECT_TRUE(pollOnce(*poller, handler_));
        EXPECT_EQ(logins(), 1) << "alice's login, told once";
        // An outage that dropped no records sends no reset.
        EXPECT_EQ(submitted("VeldrakeResetNotificationJob"), 0);
        const auto logouts = this->logouts();
        if (c.newRecord) {
            EXPECT_EQ(userAt("10.0.0.5"), "CORP\\bob");
            ASSERT_EQ(logouts.size(), 1u);
            EXPECT_EQ(logouts[0]->logout.UserName, "CORP\\alice");
            EXPECT_EQ(logouts[0]->login.UserName, "CORP\\bob");
            EXPECT_EQ(logouts[0]->login.Ip, "10.0.0.5");
        } else {
            EXPECT_EQ(userAt("10.0.0.5"), "CORP\\alice");
            EXPECT_TRUE(logouts.empty());
        }
    }
}

// Records the log dropped before they were read (wrapped past, cleared, or
// before the seek-back window of a long outage) stay lost: every enabled
// appliance gets the reset of a start, and what the log holds after the last
// record handed over is announced.
TEST_F(DCPollTest, RecordsLostWhileUnreadableResetTheAppliances) {
    {
        // Adds a disabled appliance beside the enabled one, to show that the reset reaches enabled
        // appliances only; the lock is held just while it is added.
        Utilities::SyncLock lock(gVeldrakeConfig);
        ApplianceInfo disabled;
        disabled.Ip = "127.0.0.10";
        disabled.Disabled = true;
        gVeldrakeConfig.Appliances.push_back(disabled);
    }
    struct Case {
        const char* name;
        int oldest;
        int count;
        int ticket;  // after the outage
        bool lost;
        bool warned;  // a log cleared after every record was read lost nothing
    };
    // The first poll hands over up to ann at 11, so the mark is 12. A log of 1..14 keeps 12..14
    // and nothing is lost. 15..19 has wrapped past 12 to 14. 1..3 is a clear. 1..30 with seek-back
    // 5 starts at 26, leaving 12 to 25 unread. The table expects a warning for the wrap and the
    // window but not for the clear.
    const Case cases[] = {
        {"the log went on", 1, 14, 13, false, false},
        {"wrapped past", 15, 5, 18, true, true},
        {"cleared", 1, 3, 2, true, false},
        {"beyond the seek-back window", 1, 30, 28, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gClassicReadPositions.clear();
        agent_.host.take();
        agentLog_.clear();
        FakeHost before = dc();
        before.eventLogRange(1, 10).ticket4768(11, "ann", "CORP", "10.9.0.4").writeTo(fixtures_);
        // Seek-back 5; interval 0 makes each pollOnce return at the end of the log.
        EventLogPoller poller(std::make_unique<SecurityEventLogPollerImpl>(kAccount, "pw", kDC, 6, 1, 5));
        poller.setPollingInterval(0);
        RecordingHandler handler;
        ASSERT_TRUE(pollOnce(poller, handler));

        FakeHost after = dc();
        after.eventLogRange(c.oldest, c.count).ticket4768(c.ticket, "bob", "CORP", "10.9.0.5");
        // cy sits at the oldest record of the new log. When the log holds at most 5 records
        // (15..19, 1..3) it lies in the window and comes through as new; in 1..30 it lies before
        // the window start at 26 and is never seen.
        if (c.lost) after.ticket4768(c.oldest, "cy", "CORP", "10.9.0.6");  // lost, or read as new
        after.writeTo(fixtures_);
        ASSERT_TRUE(pollOnce(poller, handler));
        std::vector<std::string> seen;
        for (const Seen& s : handler.seen()) seen.push_back(s.user + (s.historical ? " historical" : " new"));
        std::vector<std::string> expected{"ann historical"};
        if (c.lost && c.count <= 5) expected.push_back("cy new");  // within the seek-back window
        expected.push_back("bob new");
        EXPECT_EQ(seen, expected);
        const std::vector<std::string> resets =
            c.lost ? std::vector<std::string>{"addJob VeldrakeResetNotificationJob"} : std::vector<std::string>{};
        std::vector<std::string> jobs;
        for (const auto& s : agent_.host.submissions()) {
            jobs.push_back(s.queue + " " + s.name);
            if (auto* reset = dynamic_cast<VeldrakeResetNotificationJob*>(s.job)) {
                EXPECT_EQ(reset->applianceIp, "127.0.0.9") << "enabled appliances only";
            }
        }
        EXPECT_EQ(jobs, resets);
        // fromRecord(12) is the mark after ann at 11; the warning also names the oldest record and
        // count the poll found.
        EXPECT_EQ(logged(std::string("[SecurityEventLogPollerImpl] Records of the log were lost before they were "
                                     "read, ip(10.5.0.1), fromRecord(12), oldestRecord(") +
                         std::to_string(c.oldest) + "), recordCount(" + std::to_string(c.count) + ")"),
                  c.warned);
    }
}

// A logoff after a restart finds its user through the logon ids users.xml
// kept, though the logon lies before the seek-back window; without the file
// the user is gone from the start and the logoff tells nothing.
TEST_F(DCPollTest, ALogoffAfterARestartFindsItsUserThroughTheSavedLogonIds) {
    const TempFolder folder;
    const std::string usersFile = folder / "users.xml";
    UserLookupTable& table = UserLookupTable::getInstance();
    // The same sequence runs twice, with and without saving the table across the restart.
    for (const bool saveUsers : {true, false}) {
        SCOPED_TRACE(saveUsers ? "SaveUsers on" : "SaveUsers off");
        gClassicReadPositions.clear();
        agent_.host.take();
        fixtures_.enableJournal();
        FakeHost host = dc();
        host.eventLogRange(1, 10).ticket4768(11, "alice", "CORP", "10.0.0.5");
        // Seek-back 3 over records 1..12 starts at 10, so the first poll handles the ticket at 11
        // and the logon at 12, which maps logon id 0xa11ce to alice.
        host.logon4624(12, "alice", "CORP", "10.0.0.5", 0xa11ce).writeTo(fixtures_);
        {
            // Scoped so that this poller is gone before the restart.
            EventLogPoller poller(std::make_unique<SecurityEventLogPollerImpl>(kAccount, "pw", kDC, 6, 1, 3));
            poller.setPollingInterval(0);
            ASSERT_TRUE(pollOnce(poller, handler_));
        }
        UserInfo mapped;
        ASSERT_TRUE(table.getUserByLogonId("0xa11ce", mapped));
        ASSERT_EQ(mapped.UserName, "CORP\\alice");

        // The stop, the end of the process, the start.
        if (saveUsers) {
            ASSERT_TRUE(table.saveToFile(usersFile));
        }
        // The table entries and read positions are cleared as a new process would find them; with
        // saving on, the file is then loaded back.
        table.removeUser("10.0.0.5");
        table.removeLogonId("0xa11ce");
        gClassicReadPositions.clear();
        if (saveUsers) {
            ASSERT_TRUE(table.loadFromFile(usersFile));
        }
        // After the restart the log holds 1..20. With seek-back 3 the poll starts at 18, past the
        // logon at 12, so only a saved logon id can map the 4661 at 21.
        host.eventLogRange(1, 20).writeTo(fixtures_);
        std::unique_ptr<EventLogPoller> poller;
        auto poll = followLog(poller, 3, 21);
        host.domainAccess4661(21, "alice", "CORP", 0xa11ce).writeTo(fixtures_);
        ASSERT_TRUE(sawRead("5@22 38"));
        poller->stop();
        EXPECT_TRUE(poll.get());
        // In both runs no user is left at 10.0.0.5.
        EXPECT_EQ(userAt("10.0.0.5"), "<none>");
        const auto logouts = this->logouts();
        // With the saved ids, the logoff produces one logout of alice with an empty login; without
        // them it produces nothing.
        ASSERT_EQ(logouts.size(), saveUsers ? 1u : 0u);
        if (saveUsers) {
            EXPECT_EQ(logouts[0]->logout.UserName, "CORP\\alice");
            EXPECT_TRUE(logouts[0]->login.UserName.empty());
        }
    }
}

}  // namespace
