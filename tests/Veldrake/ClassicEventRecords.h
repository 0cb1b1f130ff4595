/*
 * Turns ClassicRecord values into the byte layout of classic event-log records, placed at the
 * EventLogRecordLayout offsets, so tests can hand the walker buffers like those a log read
 * returns. BuildRecord lays out one record, BuildBuffer joins several, and Strings, Logon4624 and
 * Ticket4768 make records whose insertion strings sit at fixed positions.
 */
#pragma once

// Builds buffers of classic event-log records as the log read returns them.

#include <cstdint>
#include <string>
#include <vector>

#include "Utilities/Unicode.h"
#include "Veldrake/Posix/EventLogRecordLayout.h"

// TimeGenerated and TimeWritten both take timeWritten; strings become the insertion strings in
// their order.
struct ClassicRecord {
    std::uint32_t recordNumber = 1;
    std::uint32_t timeWritten = 1700000000;
    std::uint32_t eventId = 4624;
    std::string source = "Microsoft-Windows-Security-Auditing";
    std::vector<std::string> strings;
};

// Appends text as little-endian UTF-16, low byte first, plus a zero unit unless terminate is
// false; "DC01" thus adds five units, ten bytes.
inline void AppendUtf16(std::vector<std::uint8_t>& out, const std::string& text, bool terminate = true) {
    std::u16string wide = Utilities::Unicode::Utf8ToUtf16(text.c_str(), static_cast<int>(text.size()));
    if (terminate) wide.push_back(u'\0');
    for (char16_t c : wide) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
}

// One record, padded to 4 bytes, its Length at both ends.
inline std::vector<std::uint8_t> BuildRecord(const ClassicRecord& r) {
    namespace L = EventLogRecordLayout;
    // The fixed header starts as zeros, so any header field not written below stays zero.
    std::vector<std::uint8_t> out(L::kFixedSize, 0);
    AppendUtf16(out, r.source);
    // The computer name follows the source name, both terminated.
    AppendUtf16(out, "DC01");
    while (out.size() % 4) out.push_back(0);
    // Insertion strings start on a 4-byte boundary; with no strings this offset points at the
    // trailing Length.
    const std::size_t stringOffset = out.size();
    for (const std::string& s : r.strings) AppendUtf16(out, s);
    while (out.size() % 4) out.push_back(0);
    // The 4 extra bytes hold the closing copy of Length; the size is already a multiple of 4, so
    // Length is one too.
    const auto length = static_cast<std::uint32_t>(out.size() + 4);
    out.resize(length);
    L::WriteU32(&out[L::kLength], length);
    L::WriteU32(&out[L::kReserved], L::kSignature);
    L::WriteU32(&out[L::kRecordNumber], r.recordNumber);
    L::WriteU32(&out[L::kTimeGenerated], r.timeWritten);
    L::WriteU32(&out[L::kTimeWritten], r.timeWritten);
    L::WriteU32(&out[L::kEventId], r.eventId);
    L::WriteU16(&out[L::kNumStrings], static_cast<std::uint16_t>(r.strings.size()));
    L::WriteU32(&out[L::kStringOffset], static_cast<std::uint32_t>(stringOffset));
    // UserSidOffset shares the strings' offset, and DataOffset points at the closing Length, so
    // the record carries no data bytes.
    L::WriteU32(&out[L::kUserSidOffset], static_cast<std::uint32_t>(stringOffset));
    L::WriteU32(&out[L::kDataOffset], length - 4);
    L::WriteU32(&out[length - 4], length);
    return out;
}

// Records follow one another with no gap; each is a multiple of 4 bytes, so every one starts
// aligned. An empty list gives an empty buffer.
inline std::vector<std::uint8_t> BuildBuffer(const std::vector<ClassicRecord>& records) {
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
    // Each position in set must be below count; a later pair for the same position wins.
    std::vector<std::string> out(count, "x");
    for (const auto& [at, text] : set) out[at] = text;
    return out;
}

// Records of the events the walker reads, with the usual positions.
inline ClassicRecord Logon4624(const std::string& user, const std::string& ip, std::uint32_t number = 1,
                               const std::string& logonId = "0x3e7", const std::string& logonType = "3") {
    // Twenty-one strings: user at 5, "CORP" at 6, logon id at 7, logon type at 8, address at 18.
    return {number, 1700000000, 4624, "Microsoft-Windows-Security-Auditing",
            Strings(21, {{5, user}, {6, "CORP"}, {7, logonId}, {8, logonType}, {18, ip}})};
}
inline ClassicRecord Ticket4768(const std::string& user, const std::string& ip, const std::string& status,
                                std::uint32_t number = 1) {
    // Ten strings: user at 0, "CORP" at 1, status at 6, address at 9, under the source "Security".
    return {number, 1700000000, 4768, "Security",
            Strings(10, {{0, user}, {1, "CORP"}, {6, status}, {9, ip}})};
}
