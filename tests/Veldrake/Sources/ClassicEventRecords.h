/*
 * Builds byte buffers of classic event-log records through EventLogRecordLayout, one record after
 * another as a log read returns them. ClassicRecord holds one record's fields with usable
 * defaults. Logon4624 and Ticket4768 fill in the insertion strings of those two events at fixed
 * positions, with "x" everywhere else.
 */
#pragma once

// Builds buffers of classic event-log records as the log read returns them.

#include <cstdint>
#include <string>
#include <vector>

#include "Veldrake/Sources/Posix/EventLogRecordLayout.h"

struct ClassicRecord {
    std::uint32_t recordNumber = 1;
    std::uint32_t timeWritten = 1700000000;
    std::uint32_t eventId = 4624;
    std::string source = "Microsoft-Windows-Security-Auditing";
    std::vector<std::string> strings;
};

inline std::vector<std::uint8_t> BuildRecord(const ClassicRecord& r) {
    // Every record gets the computer name "DC01".
    return EventLogRecordLayout::BuildRecord(r.recordNumber, r.timeWritten, r.eventId, r.source, "DC01", r.strings);
}

inline std::vector<std::uint8_t> BuildBuffer(const std::vector<ClassicRecord>& records) {
    // Records are concatenated with no padding between them, and an empty list gives an empty
    // buffer.
    std::vector<std::uint8_t> out;
    for (const ClassicRecord& r : records) {
        std::vector<std::uint8_t> one = BuildRecord(r);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// Insertion strings with the given positions set and the rest "x".
inline std::vector<std::string> Strings(std::size_t count,
                                        std::initializer_list<std::pair<std::size_t, std::string>> set) {
    std::vector<std::string> out(count, "x");
    // Each position must be below count; a later pair for the same position overwrites an earlier
    // one.
    for (const auto& [at, text] : set) out[at] = text;
    return out;
}

// Records of the events the walker reads, with the usual positions.
inline ClassicRecord Logon4624(const std::string& user, const std::string& ip, std::uint32_t number = 1,
                               const std::string& logonId = "0x3e7", const std::string& logonType = "3") {
    // A 4624 record has 21 strings: user at 5, domain "CORP" at 6, logon id at 7, logon type at 8
    // and address at 18.
    return {number, 1700000000, 4624, "Microsoft-Windows-Security-Auditing",
            Strings(21, {{5, user}, {6, "CORP"}, {7, logonId}, {8, logonType}, {18, ip}})};
}
inline ClassicRecord Ticket4768(const std::string& user, const std::string& ip, const std::string& status,
                                std::uint32_t number = 1) {
    // A 4768 record has 10 strings: user at 0, domain at 1, status at 6 and address at 9. Its
    // source is "Security".
    return {number, 1700000000, 4768, "Security",
            Strings(10, {{0, user}, {1, "CORP"}, {6, status}, {9, ip}})};
}
