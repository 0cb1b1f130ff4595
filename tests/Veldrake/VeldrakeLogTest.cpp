#include <gtest/gtest.h>

#include <regex>

#include "../Utilities/TempFolder.h"
#include "Utilities/Log.h"
#include "Veldrake/VeldrakeLog.h"

namespace {

// The verbosity for one test.
class ScopedVerbosity {
public:
    explicit ScopedVerbosity(std::uint32_t level) : previous_(Utilities::gLogLevel.exchange(level)) {}
    ~ScopedVerbosity() { Utilities::gLogLevel = previous_; }

private:
    std::uint32_t previous_;
};

// "MM/DD/YYYY HH:MM:SS.mmm", the local time stamp of a log line.
const std::string kStamp = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3})";

TEST(VeldrakeLogTest, EachChannelWritesItsFileWithItsLineLayout) {
    TempFolder root;
    ScopedEnv env("QUILLMARK_APPDATA", root.path());
    ScopedVerbosity verbosity(7);
    VeldrakeLog veldrake;
    UserActivityLog userActivity;
    SSOPacketLog ssoPacket;
    SessionTableLog sessionTable;
    SecurityEventLog securityEvent;
    struct Case {
        const char* file;
        Utilities::Log* channel;
        bool opened;
        std::string pattern;  // the whole file after an info and a debug record
    };
    const Case cases[] = {
        {"Veldrake.log", &veldrake, veldrake.open(), kStamp + " TAG_INFO hello, 1\r\n"},
        {"SSOPacket.log", &ssoPacket, ssoPacket.open(), kStamp + " hello, 1\r\n"},
        {"SessionTable.log", &sessionTable, sessionTable.open(), kStamp + ",hello, 1\r\n"},
        {"UserActivity.log", &userActivity, userActivity.open(), "hello, 1\r\n"},
        {"SecurityEvent.log", &securityEvent, securityEvent.open(), "hello, 1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(c.channel->getLevel(), 8u);
        ASSERT_TRUE(c.opened);
        QLOG_INFO(c.channel, "hello, %d", 1);
        QLOG_DEBUG(c.channel, "not at verbosity 7");
        const std::string path = root / ("Quillmark/Veldrake/" + std::string(c.file));
        const std::string text = ReadFileBytes(path);
        EXPECT_TRUE(std::regex_match(text, std::regex(c.pattern))) << text;

        // Names from other hosts cannot end a line or forge one; SSOPacket.log's
        // dumps are several lines and escape their texts themselves.
        QLOG_INFO(c.channel, "user(%s)", "CORP\\ann\r\n01/01/2026 TAG_INFO forged\t\x7f");
        const std::string added = ReadFileBytes(path).substr(text.size());
        const bool escapes = c.channel != &ssoPacket;
        EXPECT_EQ(added.find("user(CORP\\ann\\x0d\\x0a01/01/2026 TAG_INFO forged\\x09\\x7f)\r\n") !=
                      std::string::npos,
                  escapes)
            << added;
    }
    EXPECT_EQ(Utilities::LogSafeText("caf\xc3\xa9 \\ ok"), "caf\xc3\xa9 \\ ok") << "only control bytes change";
    EXPECT_EQ(&SessionTableLog::getInstance(), &gSessionTableLog);
}

}  // namespace
