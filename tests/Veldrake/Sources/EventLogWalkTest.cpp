// The classic record walker and the insertion-string table.
#include <gtest/gtest.h>

#include <vector>

#include "ClassicEventRecords.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/EventLog.h"

using Utilities::DualString;

namespace {

// Feeds hand-built classic event-log buffers through WalkEventLogRecords and checks which records
// reach a handler and with which fields. WalkBuffer runs one walk with a fresh Collector and
// returns the walker's boolean, the last record number it reports and a copy of the entries.
// WalkRecords first packs ClassicRecord values with BuildBuffer. The cases cover address
// normalisation, account filters, ticket and object-access events, source and id filters, the
// historical mark, malformed lengths and strings, and the two number parsers.
constexpr const char* kServer = "10.0.0.1";

// Copies each entry in call order, so the entries outlive the walk.
struct Collector : EventHandler {
    void handle(const EventLogEntry& entry) override { entries.push_back(entry); }
    std::vector<EventLogEntry> entries;
};

// result holds the walker's return value; last starts at 0 and takes the record number the walker
// reports.
struct Walk {
    bool result = false;
    std::uint32_t last = 0;
    std::vector<EventLogEntry> entries;
};

// major is passed as the server's major version (10 unless given), and startMark as the record
// number up to which entries count as historical.
Walk WalkBuffer(const std::vector<std::uint8_t>& buffer, std::uint32_t major = 10,
                std::uint32_t startMark = 0) {
    Collector collector;
    Walk walk;
    // walk.last is handed over so the walker can write the last record number into it; the mark
    // tests read it back after the call.
    walk.result = WalkEventLogRecords(buffer.data(), static_cast<std::uint32_t>(buffer.size()), kServer,
                                      startMark, walk.last, major, 0, &collector);
    // The copy is taken here because collector is local and dies on return.
    walk.entries = collector.entries;
    return walk;
}

Walk WalkRecords(const std::vector<ClassicRecord>& records, std::uint32_t major = 10,
                 std::uint32_t startMark = 0) {
    return WalkBuffer(BuildBuffer(records), major, startMark);
}

// Each case walks one 4624 logon with the given address. The IPv4-mapped prefix is stripped,
// loopback forms become kServer, "-" drops the record, and empty or link-local IPv6 text passes
// unchanged.
TEST(EventLogWalk, AddressesAreNormalised) {
    struct Case {
        const char* ip;
        const char* expected;  // null: dropped
    } cases[] = {
        {"::ffff:10.0.0.5", "10.0.0.5"}, {"127.0.0.1", kServer}, {"::1", kServer}, {"-", nullptr}, {"", ""},
        {"fe80::1", "fe80::1"},
    };
    for (const Case& c : cases) {
        Walk walk = WalkRecords({Logon4624("jdoe", c.ip)});
        EXPECT_TRUE(walk.result);
        // A dropped record still leaves the walk successful; only the entry is missing.
        if (c.expected == nullptr) {
            EXPECT_TRUE(walk.entries.empty()) << c.ip;
            continue;
        }
        ASSERT_EQ(walk.entries.size(), 1u) << c.ip;
        EXPECT_EQ(walk.entries[0].Ip, c.expected) << c.ip;
        EXPECT_EQ(walk.entries[0].SourceIp, kServer);
    }
}

// Record number 7, logon id text "0x1234" and logon type text "10" go in. The type is read as
// decimal 10, and the walk's last mark ends on 7.
TEST(EventLogWalk, LogonFieldsAreRead) {
    Walk walk = WalkRecords({Logon4624("jdoe@corp.example", "10.0.0.5", 7, "0x1234", "10")});
    ASSERT_EQ(walk.entries.size(), 1u);
    const EventLogEntry& e = walk.entries[0];
    EXPECT_EQ(e.EventId, 4624u);
    EXPECT_EQ(e.RecordNumber, 7u);
    EXPECT_EQ(e.TimeCreated, 1700000000u);
    EXPECT_EQ(e.UserName, "jdoe");  // cut before '@'
    EXPECT_EQ(e.DomainName, "CORP");
    EXPECT_EQ(e.LogonId, "0x1234");
    EXPECT_EQ(e.LogonType, 10u);
    EXPECT_EQ(walk.last, 7u);
}

// ExcludedUserNames is shared process state, so it is swapped under the config lock and restored
// at the end. Only EXPECT checks sit between the swap and the restore, so a failure cannot skip
// the restore.
TEST(EventLogWalk, MachineAndBuiltInAccountsAreDropped) {
    VeldrakeConfig& config = gVeldrakeConfig;
    std::vector<DualString> saved;
    {
        Utilities::SyncLock lock(config);
        saved = std::exchange(config.ExcludedUserNames, {"svc-backup"});
    }
    // A name ending in '$', "system" and "Anonymous Logon" are dropped along with the configured
    // exclusion.
    for (const char* user : {"HOST01$", "system", "Anonymous Logon", "svc-backup"}) {
        EXPECT_TRUE(WalkRecords({Logon4624(user, "10.0.0.5")}).entries.empty()) << user;
    }
    // An empty user name on a 4624 is kept, unlike an empty name on a 4768 below.
    EXPECT_EQ(WalkRecords({Logon4624("", "10.0.0.5")}).entries.size(), 1u);
    Utilities::SyncLock lock(config);
    config.ExcludedUserNames = saved;
}

TEST(EventLogWalk, TicketEvents) {
    // Returns a default entry unless exactly one record was kept, so a dropped record reads as
    // zero fields.
    auto one = [](const ClassicRecord& r) {
        Walk walk = WalkRecords({r});
        return walk.entries.size() == 1 ? walk.entries[0] : EventLogEntry{};
    };
    // Status is read as hex. "0x12" gives 18, and text that is not hex gives 0.
    EXPECT_EQ(one(Ticket4768("jdoe", "10.0.0.5", "0x12")).Status, 18u);
    EXPECT_EQ(one(Ticket4768("jdoe", "10.0.0.5", "0x0")).Status, 0u);
    EXPECT_EQ(one(Ticket4768("jdoe", "10.0.0.5", "zz")).Status, 0u);
    EXPECT_TRUE(WalkRecords({Ticket4768("", "10.0.0.5", "0x0")}).entries.empty());

    // For 4769, the test expects the user from index 0 with "@CORP" cut off, and the address from
    // index 6.
    EventLogEntry service =
        one({1, 1, 4769, "Security", Strings(8, {{0, "jdoe@CORP"}, {1, "CORP"}, {6, "10.0.0.5"}})});
    EXPECT_EQ(service.UserName, "jdoe");
    EXPECT_EQ(service.Ip, "10.0.0.5");

    // For 673, the domain comes from after '@' in index 0. Without an '@', the record is dropped.
    EventLogEntry old = one({1, 1, 673, "Security", Strings(7, {{0, "jdoe@CORP"}, {6, "10.0.0.6"}})});
    EXPECT_EQ(old.UserName, "jdoe");
    EXPECT_EQ(old.DomainName, "CORP");
    EXPECT_EQ(old.Ip, "10.0.0.6");
    EXPECT_TRUE(
        WalkRecords({{1, 1, 673, "Security", Strings(7, {{0, "jdoe"}, {6, "10.0.0.6"}})}}).entries.empty());

    // Renewals read as their grants.
    EXPECT_EQ(one({1, 1, 674, "Security", Strings(7, {{0, "ann@CORP"}, {6, "10.0.0.7"}})}).Ip, "10.0.0.7");
    // For 4770, the user and domain come from indexes 0 and 1 separately.
    EventLogEntry renewal =
        one({1, 1, 4770, "Security", Strings(8, {{0, "ann"}, {1, "CORP"}, {6, "10.0.0.8"}})});
    EXPECT_EQ(renewal.UserName, "ann");
    EXPECT_EQ(renewal.Ip, "10.0.0.8");
}

// The properties string is expected at index 12 for major version 6 and at index 13 for version
// 10. A record is kept only when the string is at the index for its version.
TEST(EventLogWalk, DomainObjectAccessTakesPropertiesByVersion) {
    const char* properties = "%{bf967977-0de6-11d0-a285-00aa003049e2}";
    auto record = [&](std::size_t at) {
        return ClassicRecord{1, 1, 4661, "Security",
                             Strings(14, {{1, "jdoe"},
                                          {2, "CORP"},
                                          {3, "0x99"},
                                          {5, "sam_domain"},
                                          {6, "DC=corp,CN=Builtin"},
                                          {at, properties}})};
    };
    EXPECT_EQ(WalkRecords({record(12)}, 6).entries.size(), 1u);
    EXPECT_EQ(WalkRecords({record(13)}, 10).entries.size(), 1u);
    EXPECT_TRUE(WalkRecords({record(13)}, 6).entries.empty());
    EXPECT_TRUE(WalkRecords({record(12)}, 10).entries.empty());
    ASSERT_EQ(WalkRecords({record(13)}, 10).entries.size(), 1u);
    // The logon id comes from index 3.
    EXPECT_EQ(WalkRecords({record(13)}, 10).entries[0].LogonId, "0x99");
}

// A lower-case "security" source still passes, while "Application" and the unlisted id 4625 are
// skipped.
TEST(EventLogWalk, SourceAndEventIdFilters) {
    ClassicRecord lower = Logon4624("jdoe", "10.0.0.5", 1);
    lower.source = "security";
    ClassicRecord other = Logon4624("jdoe", "10.0.0.5", 2);
    other.source = "Application";
    ClassicRecord unknown = Logon4624("jdoe", "10.0.0.5", 3);
    unknown.eventId = 4625;
    Walk walk = WalkRecords({lower, other, unknown});
    EXPECT_TRUE(walk.result);
    ASSERT_EQ(walk.entries.size(), 1u);
    EXPECT_EQ(walk.entries[0].RecordNumber, 1u);
    EXPECT_EQ(walk.last, 3u);  // skipped records still move the mark
}

// With startMark 5, records 4 and 5 are historical and 6 is not, so the mark is inclusive.
TEST(EventLogWalk, HistoricalUpToStartMark) {
    Walk walk = WalkRecords(
        {Logon4624("a", "10.0.0.1", 4), Logon4624("b", "10.0.0.2", 5), Logon4624("c", "10.0.0.3", 6)}, 10, 5);
    ASSERT_EQ(walk.entries.size(), 3u);
    EXPECT_TRUE(walk.entries[0].Historical);
    EXPECT_TRUE(walk.entries[1].Historical);
    EXPECT_FALSE(walk.entries[2].Historical);
}

TEST(EventLogWalk, MalformedRecordsEndTheWalk) {
    std::vector<std::uint8_t> good = BuildRecord(Logon4624("jdoe", "10.0.0.5", 1));
    auto withSecondLength = [&](std::uint32_t length) {
        std::vector<std::uint8_t> buffer =
            BuildBuffer({Logon4624("jdoe", "10.0.0.5", 1), Logon4624("ann", "10.0.0.6", 2)});
        // The second record begins right after the first, at good.size(), where its length field
        // is overwritten.
        EventLogRecordLayout::WriteU32(&buffer[good.size()], length);
        return buffer;
    };
    const std::uint32_t second =
        static_cast<std::uint32_t>(BuildRecord(Logon4624("ann", "10.0.0.6", 2)).size());
    // Zero, 52, two bytes short, four bytes long and the maximum all stop the walk with false. The
    // first record has already been handed on by then.
    for (std::uint32_t length : {0u, 52u, second - 2, second + 4, 0xFFFFFFFFu}) {
        Walk walk = WalkBuffer(withSecondLength(length));
        EXPECT_FALSE(walk.result) << length;
        ASSERT_EQ(walk.entries.size(), 1u) << length;  // the record before it counts
        EXPECT_EQ(walk.entries[0].UserName, "jdoe");
    }
    // A buffer cut to 55 bytes fails the walk.
    EXPECT_FALSE(WalkBuffer(std::vector<std::uint8_t>(good.begin(), good.begin() + 55)).result);
    std::vector<std::uint8_t> trailing = good;
    // Eight zero bytes after a good record also fail the walk.
    trailing.resize(good.size() + 8, 0);
    EXPECT_FALSE(WalkBuffer(trailing).result);
}

TEST(EventLogWalk, StringsStayInsideTheirRecord) {
    // The last string loses its terminator: the record fails, its neighbour not.
    ClassicRecord first{1, 1, 4769, "Security", {"jdoe"}};
    std::vector<std::uint8_t> broken = BuildRecord(first);
    // Overwrite the terminator and padding of "jdoe" with letters up to the trailing length.
    namespace L = EventLogRecordLayout;
    // From the first string's offset, a UTF-16 'a' is written every two bytes. The at + 4 bound
    // leaves the last four bytes untouched.
    const std::uint32_t offset = L::ReadU32(&broken[L::kStringOffset]);
    for (std::size_t at = offset; at + 4 < broken.size(); at += 2) L::WriteU16(&broken[at], u'a');
    std::vector<std::uint8_t> buffer = broken;
    std::vector<std::uint8_t> next = BuildRecord(Logon4624("ann", "10.0.0.6", 2));
    buffer.insert(buffer.end(), next.begin(), next.end());
    Walk walk = WalkBuffer(buffer);
    // A bad string drops only its own record: the walk still succeeds, unlike with a bad length.
    EXPECT_TRUE(walk.result);
    ASSERT_EQ(walk.entries.size(), 1u);
    EXPECT_EQ(walk.entries[0].UserName, "ann");

    // A string offset past the record skips it.
    std::vector<std::uint8_t> far = BuildRecord(Logon4624("jdoe", "10.0.0.5"));
    // An offset far beyond the record drops it without failing the walk.
    L::WriteU32(&far[L::kStringOffset], 0x7FFFFFF0u);
    EXPECT_TRUE(WalkBuffer(far).entries.empty());
}

// ParseDecimal skips a leading blank, stops at the first non-digit, gives 0 with no digits and
// saturates at 0xFFFFFFFF. ParseHexadecimal takes an optional 0x or 0X, and reads "12" as 18.
TEST(EventLogWalk, NumberReaders) {
    EXPECT_EQ(ParseDecimal("10"), 10u);
    EXPECT_EQ(ParseDecimal(" 2x"), 2u);
    EXPECT_EQ(ParseDecimal("-"), 0u);
    EXPECT_EQ(ParseDecimal("99999999999"), 0xFFFFFFFFu);
    EXPECT_EQ(ParseHexadecimal("0X1f"), 31u);
    EXPECT_EQ(ParseHexadecimal("12"), 18u);
    EXPECT_EQ(ParseHexadecimal("0x"), 0u);
}

}  // namespace
