#pragma once

#include <cstdint>
#include <string>

#include "Utilities/DualString.h"

namespace Utilities {

// Offset between 1601-01-01 and 1970-01-01 in 100-ns units.
constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;

// Current UTC time as a file time (100-ns intervals since 1601-01-01).
std::uint64_t CurrentFileTime();

// Broken-down local date and time; no zone, no day of the week.
struct DateTime {
    std::uint16_t year = 0;
    std::uint16_t month = 0;
    std::uint16_t day = 0;
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t millisecond = 0;

    static DateTime LocalNow();
    // Local date and time of a UTC file time.
    static DateTime FromFileTime(std::uint64_t fileTime);
    // UTC date and time of a file time.
    static DateTime UtcFromFileTime(std::uint64_t fileTime);
    // File time of the fields taken as they are, without a zone shift.
    std::uint64_t toFileTime() const;
    // printf pattern applied to month, day, year, hour, minute, second,
    // millisecond, in that order; cut at 31 characters.
    DualString format(const DualString& pattern) const;

private:
    static DateTime FromFileTime(std::uint64_t fileTime, bool local);
};

// The fields of a WMI date-time "yyyymmddHHMMSS.ffffff+UUU" and its offset
// from UTC in minutes (0 when the text has none); false without 14 leading
// digits.
bool ParseWmiDateTimeFields(const std::string& text, DateTime& fields, long& offsetMinutes);

}  // namespace Utilities
