/*
 * Checks DateTime's conversion to and from file times and its printf-style format. The fixture
 * sets TZ to UTC around each test, so local conversions equal UTC. The last test instead switches
 * to a zone five hours behind, to show that UtcFromFileTime ignores the local zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "TempFolder.h"
#include "Utilities/DateTime.h"

using Utilities::DateTime;

namespace {

class DateTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        savedTz_ = tz ? tz : "";
        // TearDown needs to know whether TZ was unset or merely empty, so it can restore the exact
        // state.
        hadTz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // tzset makes the C library read TZ again; without it, the new zone would not apply.
        tzset();
    }
    void TearDown() override {
        if (hadTz_) {
            setenv("TZ", savedTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string savedTz_;
    bool hadTz_ = false;
};

TEST_F(DateTimeTest, FileTimeConversions) {
    DateTime epoch{1970, 1, 1, 0, 0, 0, 0};
    // The file time of the Unix epoch.
    EXPECT_EQ(epoch.toFileTime(), 116444736000000000ULL);

    DateTime dt{2026, 12, 13, 18, 47, 5, 9};
    const std::uint64_t ft = dt.toFileTime();
    const DateTime back = DateTime::FromFileTime(ft);
    EXPECT_EQ(back.year, 2026);
    EXPECT_EQ(back.month, 12);
    EXPECT_EQ(back.day, 13);
    EXPECT_EQ(back.hour, 18);
    EXPECT_EQ(back.minute, 47);
    EXPECT_EQ(back.second, 5);
    EXPECT_EQ(back.millisecond, 9);

    const std::uint64_t now = Utilities::CurrentFileTime();
    const std::uint64_t unixNow = static_cast<std::uint64_t>(std::time(nullptr));
    // Subtracting the epoch's file time and dividing by 10^7 turns 100-nanosecond ticks into Unix
    // seconds. The result may differ from time() by up to 2.
    EXPECT_NEAR(static_cast<double>((now - 116444736000000000ULL) / 10000000ULL),
                static_cast<double>(unixNow), 2.0);
}

TEST_F(DateTimeTest, FormatUsesFixedArgumentOrderAndCutsAt31) {
    DateTime dt{2026, 12, 13, 18, 47, 5, 9};
    // format takes month, day, year, hour, minute, second and millisecond in that fixed order.
    EXPECT_EQ(dt.format("%02d/%02d/%04d %02d:%02d:%02d.%03d").str(), "12/13/2026 18:47:05.009");
    const auto longText = dt.format("%010d-%010d-%010d-%010d");
    EXPECT_EQ(longText.size(), 31u);
    // Output is cut at 31 characters. Three ten-digit fields and their dashes leave room for only
    // "202" of the fourth field.
    EXPECT_EQ(longText.str(), "0000000012-0000000013-000000202");
}

}  // namespace

TEST(DateTimeUtcTest, UtcFromFileTimeIgnoresTheLocalZone) {
    Utilities::DateTime local;
    Utilities::DateTime t;
    t.year = 2026, t.month = 12, t.day = 13, t.hour = 23, t.minute = 5, t.second = 7, t.millisecond = 123;
    Utilities::DateTime utc;
    {
        ScopedEnv zone("TZ", "EST5");
        tzset();
        utc = Utilities::DateTime::UtcFromFileTime(t.toFileTime());
        local = Utilities::DateTime::FromFileTime(t.toFileTime());
    }
    // Called again after the ScopedEnv has restored TZ, so later tests see the earlier zone.
    tzset();
    EXPECT_EQ(utc.format("%02d/%02d/%04d %02d:%02d:%02d.%03d").str(), "12/13/2026 23:05:07.123");
    EXPECT_EQ(local.hour, 18) << "local time is five hours behind";
}
