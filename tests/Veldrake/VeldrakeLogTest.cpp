#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "../Utilities/CapturedLog.h"
#include "../Utilities/TempFolder.h"
#include "Rpc/RpcLog.h"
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

// When the agent's files cannot be written the start says so once, in the
// host's log, naming the folder when that is what cannot be used, else the
// log; no record is lost: each goes to the host's log as its file would have
// held it (secrets masked, control bytes escaped), behind its file's name
// except for Veldrake.log's, and only the files that cannot be written hand
// theirs over.
TEST(VeldrakeLogTest, WhatTheFilesCannotTakeGoesToTheHostsLogAndTheStartSaysWhy) {
    struct Case {
        const char* what;
        const char* inThePlaceOf;  // below Quillmark/: a plain file or a folder of that name
        bool folder;
        std::string said;  // {root}: the data root; {host}: the host's log
        std::vector<std::string> handedOver;
    };
    const std::string folderUnusable =
        "Veldrake cannot use its log folder, folder({root}/Quillmark/Veldrake), message(The system cannot find "
        "the path specified.), the records of its logs go to log({host})";
    const Case cases[] = {
        {"the data folder a plain file", "Veldrake", false, folderUnusable,
         {"hello(1)", "Log file cannot be written, path({root}/Quillmark/Veldrake/Rpc.log), message(The system "
                      "cannot find the path specified.), its records follow here",
          "[Rpc.log] {\"Passwd\":\"\"}",
          "Log file cannot be written, path({root}/Quillmark/Veldrake/SSOPacket.log), message(The system cannot "
          "find the path specified.), its records follow here",
          "[SSOPacket.log] hello(1)",
          "Log file cannot be written, path({root}/Quillmark/Veldrake/SessionTable.log), message(The system "
          "cannot find the path specified.), its records follow here",
          "[SessionTable.log] hello(1)",
          "Log file cannot be written, path({root}/Quillmark/Veldrake/UserActivity.log), message(The system "
          "cannot find the path specified.), its records follow here",
          "[UserActivity.log] hello(1)",
          "Log file cannot be written, path({root}/Quillmark/Veldrake/SecurityEvent.log), message(The system "
          "cannot find the path specified.), its records follow here",
          "[SecurityEvent.log] hello(1)", "user(a\\x0d\\x0ab)"}},
        {"Veldrake.log a folder", "Veldrake/Veldrake.log", true,
         "Veldrake cannot write its log, path({root}/Quillmark/Veldrake/Veldrake.log), message(Access is "
         "denied.), its records go to log({host})",
         {"hello(1)", "user(a\\x0d\\x0ab)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder root;
        ScopedEnv env("QUILLMARK_APPDATA", root.path());
        ScopedVerbosity verbosity(7);
        std::filesystem::create_directories(root / "Quillmark/Veldrake");
        if (c.folder) {
            std::filesystem::create_directories(root / ("Quillmark/" + std::string(c.inThePlaceOf)));
        } else {
            std::filesystem::remove_all(root / ("Quillmark/" + std::string(c.inThePlaceOf)));
            WriteFileBytes(root / ("Quillmark/" + std::string(c.inThePlaceOf)), "");
        }
        const std::pair<std::string, std::string> places[] = {{"{root}", root.path()},
                                                              {"{host}", Utilities::HostLogPath().str()}};
        const auto fill = [&](std::string text) {
            for (const auto& [key, value] : places) {
                for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
            }
            return text;
        };
        CapturedLog host(false);
        VeldrakeLog veldrake;
        RpcLog rpc;
        SSOPacketLog ssoPacket;
        SessionTableLog sessionTable;
        UserActivityLog userActivity;
        SecurityEventLog securityEvent;
        ASSERT_TRUE(veldrake.open(host.channel()));
        ASSERT_TRUE(OpenRpcLogFile(rpc, host.channel()));
        ASSERT_TRUE(ssoPacket.open(host.channel()) && sessionTable.open(host.channel()) &&
                    userActivity.open(host.channel()) && securityEvent.open(host.channel()));

        EXPECT_FALSE(veldrake.checkWritable(host.channel()));
        ASSERT_EQ(host.messages(), std::vector<std::string>{fill(c.said)});
        EXPECT_EQ(host.records()[0].getLevel(), Utilities::kLogCritical) << "a foreground run's terminal shows it";
        EXPECT_EQ(veldrake.recordsPath(), Utilities::HostLogPath()) << "what a start failure names";
        host.clear();

        QLOG_INFO(&veldrake, "hello(%d)", 1);
        QLOG_INFO(&rpc, "%s", R"({"Passwd":"secret"})");
        for (Utilities::Log* channel : std::vector<Utilities::Log*>{&ssoPacket, &sessionTable, &userActivity,
                                                                    &securityEvent})
            QLOG_INFO(channel, "hello(%d)", 1);
        QLOG_INFO(&veldrake, "user(%s)", "a\r\nb");
        std::vector<std::string> expected;
        for (const std::string& message : c.handedOver) expected.push_back(fill(message));
        EXPECT_EQ(host.messages(), expected);
    }

    // A folder the files can be written in: nothing is said.
    TempFolder root;
    ScopedEnv env("QUILLMARK_APPDATA", root.path());
    CapturedLog host(false);
    VeldrakeLog veldrake;
    ASSERT_TRUE(veldrake.open(host.channel()));
    EXPECT_TRUE(veldrake.checkWritable(host.channel()));
    EXPECT_TRUE(host.messages().empty());
    EXPECT_EQ(veldrake.recordsPath(), VeldrakeLogPath());
}

}  // namespace
