/*
 * Converts between file times (100-ns ticks since 1601, UTC) and broken-down DateTime fields by
 * way of Unix seconds and the C library's localtime_r, gmtime_r and timegm. CurrentFileTime reads
 * the realtime clock, and both public FromFileTime variants go through one private helper that
 * picks a local or a UTC breakdown. toFileTime reads the fields back as UTC. format prints the
 * fields through a caller's pattern, and ParseWmiDateTimeFields fills fields and a minute offset
 * from WMI text.
 */
#include "Utilities/DateTime.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace Utilities {
namespace {

// tm_year counts from 1900 and tm_mon from 0, hence the shifts; the weekday and day of the year
// are dropped.
DateTime FromTm(const std::tm& tm, unsigned millisecond) {
    DateTime dt;
    dt.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
    dt.month = static_cast<std::uint16_t>(tm.tm_mon + 1);
    dt.day = static_cast<std::uint16_t>(tm.tm_mday);
    dt.hour = static_cast<std::uint16_t>(tm.tm_hour);
    dt.minute = static_cast<std::uint16_t>(tm.tm_min);
    dt.second = static_cast<std::uint16_t>(tm.tm_sec);
    dt.millisecond = static_cast<std::uint16_t>(millisecond);
    return dt;
}

}  // namespace

std::uint64_t CurrentFileTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Example: 1 s and 500 ns after the Unix epoch gives kFileTimeUnixEpoch + 10,000,000 + 5.
    return kFileTimeUnixEpoch + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

DateTime DateTime::LocalNow() {
    return FromFileTime(CurrentFileTime());
}

DateTime DateTime::FromFileTime(std::uint64_t fileTime) {
    return FromFileTime(fileTime, true);
}

DateTime DateTime::UtcFromFileTime(std::uint64_t fileTime) {
    return FromFileTime(fileTime, false);
}

DateTime DateTime::FromFileTime(std::uint64_t fileTime, bool local) {
    const std::int64_t sinceUnix =
        static_cast<std::int64_t>(fileTime) - static_cast<std::int64_t>(kFileTimeUnixEpoch);
    std::int64_t seconds = sinceUnix / 10000000;
    std::int64_t rest = sinceUnix % 10000000;
    // Floor division for times before 1970: one tick early gives sinceUnix -1, so seconds 0 and
    // rest -1 become seconds -1 and rest 9,999,999, which is 23:59:59 and 999 ms.
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    if (local) {
        localtime_r(&t, &tm);
    } else {
        gmtime_r(&t, &tm);
    }
    // Ticks to milliseconds: 10,000 ticks of 100 ns per millisecond.
    return FromTm(tm, static_cast<unsigned>(rest / 10000));
}

std::uint64_t DateTime::toFileTime() const {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::int64_t seconds = timegm(&tm);
    // tm has no sub-second field, so the milliseconds are added here as 10,000 ticks each.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(kFileTimeUnixEpoch) + seconds * 10000000 +
                                      static_cast<std::int64_t>(millisecond) * 10000);
}

DualString DateTime::format(const DualString& pattern) const {
    char buffer[32] = {};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // The pattern takes the seven ints in this order; a pattern such as "%02d/%02d/%04d" uses only
    // month, day and year, and the rest are ignored.
    std::snprintf(buffer, sizeof buffer, pattern.c_str(), int(month), int(day), int(year), int(hour),
                  int(minute), int(second), int(millisecond));
#pragma GCC diagnostic pop
    return DualString(buffer);
}

bool ParseWmiDateTimeFields(const std::string& text, DateTime& fields, long& offsetMinutes) {
    // The 14 leading characters are checked to be digits first, so the stoi calls below always get
    // digits.
    if (text.size() < 14) return false;
    for (size_t i = 0; i < 14; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    auto number = [&](size_t at, size_t length) {
        return static_cast<std::uint16_t>(std::stoi(text.substr(at, length)));
    };
    // Resets every field first, so millisecond stays 0.
    fields = DateTime();
    fields.year = number(0, 4);
    fields.month = number(4, 2);
    fields.day = number(6, 2);
    fields.hour = number(8, 2);
    fields.minute = number(10, 2);
    fields.second = number(12, 2);
    offsetMinutes = 0;
    if (text.size() > 21 && (text[21] == '+' || text[21] == '-'))
        offsetMinutes = std::strtol(text.c_str() + 21, nullptr, 10);
    return true;
}

}  // namespace Utilities
