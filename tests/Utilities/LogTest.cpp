/*
 * Tests Log channels and LogFile storage. They check line layout (time, tag, separator, CRLF
 * ending), folder creation, and writing while the process has no free descriptors or after the
 * file was renamed. They also check the fallback Log a LogFile hands records to when it cannot
 * write, whole-line output after a short write or a partial line, and level filtering by verbosity
 * and channel level. Further cases cover message length limits, setting the level by name,
 * rotation by size and how many rotated files are kept, and line integrity under threads and under
 * two forked processes. CapturingStorage collects records in memory. LevelGuard and UtcZone
 * restore global state each test changes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "TempFolder.h"
#include "Utilities/DateTime.h"
#include "Utilities/Log.h"
#include "Utilities/System.h"

using Utilities::DualString;
using Utilities::Log;
using Utilities::LogFile;
using Utilities::LogRecord;
namespace fs = std::filesystem;

namespace {

// A storage that copies each record into a caller-owned vector, so tests can inspect exactly what
// a channel or fallback passed on.
class CapturingStorage : public Utilities::LogStorage {
public:
    explicit CapturingStorage(std::vector<LogRecord>* records) : records_(records) {}
    bool write(const LogRecord& record) override {
        records_->push_back(record);
        // The channel still reports success, as ChannelFansOutToEveryStorage shows.
        return false;  // ignored by the channel
    }

private:
    // Borrowed, not owned; it must outlive the channel the storage is added to.
    std::vector<LogRecord>* records_;
};

// Saves gLogLevel on construction and restores it on destruction, so a test that changes verbosity
// does not leak that change into later tests.
class LevelGuard {
public:
    LevelGuard() : saved_(Utilities::gLogLevel.load()) {}
    ~LevelGuard() { Utilities::gLogLevel.store(saved_); }

private:
    std::uint32_t saved_;
};

// 13 December 2026 18:47:00.123, read back as local time under TZ=UTC.
std::uint64_t FixedTime() {
    Utilities::DateTime t;
    t.year = 2026, t.month = 12, t.day = 13, t.hour = 18, t.minute = 47, t.second = 0, t.millisecond = 123;
    return t.toFileTime();
}

// Local time is UTC for the life of the object.
class UtcZone {
public:
    // tzset must run after TZ changes, or the C library keeps using the zone it read before. That
    // would put the expected times off.
    UtcZone() {
        env_ = std::make_unique<ScopedEnv>("TZ", "UTC");
        tzset();
    }
    // The variable is restored first and tzset runs after it, so local time goes back to the
    // restored zone rather than staying in UTC.
    ~UtcZone() {
        env_.reset();
        tzset();
    }

private:
    std::unique_ptr<ScopedEnv> env_;
};

TEST(LogTest, LineLayoutFollowsFlagsAndSeparator) {
    UtcZone utc;
    const struct {
        const char* name;
        bool time;
        bool tag;
        const char* separator;
        int level;
        const char* expected;
    } cases[] = {
        {"defaults", true, true, " ", 5, "12/13/2026 18:47:00.123 TAG_ERROR x\r\n"},
        {"no tag", true, false, " ", 5, "12/13/2026 18:47:00.123 x\r\n"},
        {"no time", false, true, " ", 1, "TAG_DEBUG x\r\n"},
        {"neither", false, false, " ", 8, "x\r\n"},
        {"comma separator", true, true, ",", 8, "12/13/2026 18:47:00.123,TAG_EMERGENCY,x\r\n"},
        {"level outside 1..8", false, true, " ", 9, " x\r\n"},
    };
    TempFolder dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "case.log";
        // The file is removed first so each case starts from an empty file; otherwise the lines
        // would append.
        fs::remove(path);
        LogFile file(path);
        file.timeStampFlag = c.time;
        file.tagFlag = c.tag;
        file.separator = c.separator;
        EXPECT_TRUE(file.write(LogRecord(c.level, "x", FixedTime(), "src", 1)));
        EXPECT_EQ(ReadFileBytes(path), c.expected);
    }
}

TEST(LogTest, AppendsAndCreatesTheMissingFolder) {
    TempFolder dir;
    // Neither "a" nor "b" exists yet; write must create both folders.
    LogFile file(dir / "a/b/Veldrake.log");
    file.timeStampFlag = false;
    EXPECT_TRUE(file.write(LogRecord(2, "one", 0, "", 0)));
    EXPECT_TRUE(file.write(LogRecord(3, "two", 0, "", 0)));
    // Level 2 is written as TAG_INFO and 3 as TAG_NOTICE.
    EXPECT_EQ(ReadFileBytes(dir / "a/b/Veldrake.log"), "TAG_INFO one\r\nTAG_NOTICE two\r\n");
}

// A process out of descriptors must still be able to say so ("Failed to
// accept socket"); a file moved away by another writer is followed.
TEST(LogTest, RecordsAreWrittenWithNoDescriptorLeftAndAfterTheFileWasMoved) {
    TempFolder dir;
    const std::string path = dir / "Veldrake.log";
    LogFile file(path);
    file.timeStampFlag = false;
    ASSERT_TRUE(file.write(LogRecord(2, "first", 0, "", 0)));

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The soft limit is capped at 1024, so the dup loop below runs out quickly even where the
    // limit is very high.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::dup(2)) >= 0;) held.push_back(fd);
    // errno is read right after the loop, before the write can change it. EMFILE proves that no
    // descriptor was left free.
    const bool exhausted = errno == EMFILE;
    const bool written = file.write(LogRecord(5, "Failed to accept socket", 0, "", 0));
    // Every duplicate is closed and the limit restored before any ASSERT can return. A failed
    // assert must not leave the process without descriptors.
    for (const int fd : held) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(exhausted);
    EXPECT_TRUE(written);

    // Another writer moving the file away: the next write must land in a new file at the old path.
    // The moved file must keep the earlier lines unchanged.
    fs::rename(path, dir / "Veldrake_20261214000000.log");
    EXPECT_TRUE(file.write(LogRecord(2, "after", 0, "", 0)));
    EXPECT_EQ(ReadFileBytes(dir / "Veldrake_20261214000000.log"),
              "TAG_INFO first\r\nTAG_ERROR Failed to accept socket\r\n");
    EXPECT_EQ(ReadFileBytes(path), "TAG_INFO after\r\n");
}

TEST(LogTest, UnopenableFileLosesTheRecordAndKeepsTheLastError) {
    TempFolder dir;
    WriteFileBytes(dir / "plain", "x");
    // "plain" is a regular file, so no folder can be made under it and the file can never open.
    LogFile file(dir / "plain/sub/x.log");
    Utilities::System::SetLastError(1234);
    EXPECT_FALSE(file.write(LogRecord(5, "lost", 0, "", 0)));
    // A failed write must not overwrite the caller's last error.
    EXPECT_EQ(Utilities::System::GetLastError(), 1234u);
}

// A file that cannot be written hands each record to the fallback, as the
// file would have held it behind the label; when the file stops taking
// records the fallback is first told which file and why, unless open() has
// just said so. Once the file can be written again, records go there.
TEST(LogTest, RecordsAFileCannotTakeGoToTheFallback) {
    TempFolder dir;
    WriteFileBytes(dir / "plain", "x");
    std::vector<LogRecord> taken;
    Log fallback(8);
    fallback.addStorage(new CapturingStorage(&taken));
    LogFile file(dir / "plain/x.log");
    file.timeStampFlag = false;
    file.escapeControls = true;
    file.fallback = &fallback;
    file.fallbackLabel = "[x.log] ";

    // open() itself fails and reports the reason to the fallback. The write below must not report
    // it a second time.
    EXPECT_FALSE(file.open());
    EXPECT_EQ(Utilities::System::GetLastError(), Utilities::ErrorCode::kPathNotFound) << "the system's reason";
    Utilities::System::SetLastError(1234);
    // With escapeControls, CR and LF in the message are turned into \x0d and \x0a text. The record
    // keeps its level, time and line when it goes to the fallback.
    EXPECT_FALSE(file.write(LogRecord(5, "user(a\r\nb)", 77, "src", 3)));
    EXPECT_EQ(Utilities::System::GetLastError(), 1234u);
    ASSERT_EQ(taken.size(), 1u) << "open() said it already";
    EXPECT_EQ(taken[0].getMessage().str(), "[x.log] user(a\\x0d\\x0ab)");
    EXPECT_EQ(taken[0].getLevel(), 5);
    EXPECT_EQ(taken[0].getTime(), 77u);
    EXPECT_EQ(taken[0].getLine(), 3);

    // Once "plain" is gone the folder can be created, and records go to the file again without any
    // message to the fallback.
    fs::remove(dir / "plain");
    EXPECT_TRUE(file.write(LogRecord(2, "back", 0, "", 0)));
    EXPECT_EQ(ReadFileBytes(dir / "plain/x.log"), "TAG_INFO back\r\n");
    EXPECT_EQ(taken.size(), 1u);

    fs::remove_all(dir / "plain");
    WriteFileBytes(dir / "plain", "x");
    // The file fails again, so the fallback gets one notice at error level naming the path and the
    // system's reason, and then the labelled record. The second failure adds only its record, with
    // no second notice.
    EXPECT_FALSE(file.write(LogRecord(2, "again", 0, "", 0)));
    EXPECT_FALSE(file.write(LogRecord(2, "and again", 0, "", 0)));
    std::vector<std::string> messages;
    for (const LogRecord& record : taken) messages.push_back(record.getMessage().str());
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "[x.log] user(a\\x0d\\x0ab)",
                            "Log file cannot be written, path(" + dir / "plain/x.log" +
                                "), message(The system cannot find the path specified.), its records follow here",
                            "[x.log] again", "[x.log] and again"}));
    EXPECT_EQ(taken[1].getLevel(), Utilities::kLogError);
}

// While it lives, files of this process cannot grow past `limit` bytes, as
// on a full disk: a write past it is cut short and then fails. The window is
// one record: the limit holds for every file of the process.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored first, so a write past the limit returns a short count or an error
    // instead of killing the process. The limit is lowered only once the signal is being ignored.
    explicit FileSizeLimit(rlim_t limit) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        if (getrlimit(RLIMIT_FSIZE, &saved_) != 0 || sigaction(SIGXFSZ, &ignore, &savedAction_) != 0) return;
        ignoring_ = true;
        rlimit low = saved_;
        low.rlim_cur = limit;
        set_ = setrlimit(RLIMIT_FSIZE, &low) == 0;
    }
    // Undone in reverse order: the size limit first, then the signal action, so no write past the
    // old limit can raise a signal that is no longer ignored.
    ~FileSizeLimit() {
        if (set_) setrlimit(RLIMIT_FSIZE, &saved_);
        if (ignoring_) sigaction(SIGXFSZ, &savedAction_, nullptr);
    }
    bool set() const { return set_; }

private:
    rlimit saved_{};
    struct sigaction savedAction_ {};
    bool ignoring_ = false;
    bool set_ = false;
};

// The file holds whole lines only: a record cut short by a full disk leaves
// none of its bytes (it goes to the fallback), and a line another writer
// left without its end does not take in the next record.
TEST(LogTest, NoRecordJoinsALineLeftWithoutItsEnd) {
    const struct {
        const char* name;
        std::string before;
        std::size_t room;  // bytes a full disk lets the record have; 0: no limit
        std::string after;
    } cases[] = {
        {"cut short by a full disk", "TAG_INFO first\r\n", 5, "TAG_INFO first\r\nTAG_INFO next\r\n"},
        {"left mid-line", "TAG_INFO first\r\nTAG_INFO sec", 0,
         "TAG_INFO first\r\nTAG_INFO sec\r\nTAG_INFO next\r\n"},
        {"left after its CR", "TAG_INFO first\r\nTAG_INFO second\r", 0,
         "TAG_INFO first\r\nTAG_INFO second\r\nTAG_INFO next\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string path = dir / "x.log";
        WriteFileBytes(path, c.before);
        std::vector<LogRecord> taken;
        Log fallback(8);
        fallback.addStorage(new CapturingStorage(&taken));
        LogFile file(path);
        file.timeStampFlag = false;
        file.fallback = &fallback;
        file.fallbackLabel = "[x.log] ";
        if (c.room != 0) {
            bool written = true;
            {
                // Scoped in its own block so the limit is lifted before the "next" write checks
                // recovery.
                FileSizeLimit full(c.before.size() + c.room);
                ASSERT_TRUE(full.set());
                written = file.write(LogRecord(5, "cut short", 0, "", 0));
            }
            EXPECT_FALSE(written);
            EXPECT_EQ(ReadFileBytes(path), c.before) << "no part of the record stays";
            ASSERT_FALSE(taken.empty());
            EXPECT_EQ(taken.back().getMessage().str(), "[x.log] cut short");
        }
        EXPECT_TRUE(file.write(LogRecord(2, "next", 0, "", 0)));
        EXPECT_EQ(ReadFileBytes(path), c.after);
    }
}

TEST(LogTest, EmitsOnlyWhenVerbosityAndChannelLevelAllow) {
    LevelGuard guard;
    const struct {
        std::uint32_t verbosity;
        std::uint32_t channelLevel;
        int level;
        bool written;
    } cases[] = {
        {7, 7, 1, false}, {7, 7, 2, true},  {8, 5, 3, false}, {8, 5, 4, true},
        {4, 8, 5, true},  {4, 8, 4, false}, {8, 8, 1, true},  {0, 8, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.verbosity << "/" << c.channelLevel << " level " << c.level);
        std::vector<LogRecord> records;
        Log channel(c.channelLevel);
        channel.addStorage(new CapturingStorage(&records));
        Utilities::gLogLevel = c.verbosity;
        int formatted = 0;
        // ++formatted sits in the arguments, so it counts whether the arguments were evaluated at
        // all.
        QLOG(&channel, c.level, "value(%d)", ++formatted);
        EXPECT_EQ(records.size(), c.written ? 1u : 0u);
        EXPECT_EQ(formatted, c.written ? 1 : 0) << "suppressed records must not be formatted";
        if (c.written) {
            EXPECT_EQ(records[0].getMessage().str(), "value(1)");
            EXPECT_EQ(records[0].getLevel(), c.level);
        }
    }
    int formatted = 0;
    // A null channel must not evaluate its arguments either.
    QLOG(static_cast<Log*>(nullptr), 8, "%d", ++formatted);
    EXPECT_EQ(formatted, 0);
}

TEST(LogTest, MessagesAreCutAt4095Bytes) {
    LevelGuard guard;
    std::vector<LogRecord> records;
    Log channel(8);
    channel.addStorage(new CapturingStorage(&records));
    const std::string longText(5000, 'm');
    QLOG_ERROR(&channel, "%s", longText.c_str());
    ASSERT_EQ(records.size(), 1u);
    // A 5000-byte message is kept as its first 4095 bytes.
    EXPECT_EQ(records[0].getMessage().str(), std::string(4095, 'm'));
}

TEST(LogTest, ChannelFansOutToEveryStorage) {
    std::vector<LogRecord> first, second;
    Log channel(7);
    // A null storage is refused and not added.
    EXPECT_FALSE(channel.addStorage(nullptr));
    EXPECT_TRUE(channel.addStorage(new CapturingStorage(&first)));
    EXPECT_TRUE(channel.addStorage(new CapturingStorage(&second)));
    EXPECT_TRUE(channel.write(LogRecord(5, "m", 1, "f", 2)));
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 1u);
}

TEST(LogTest, SetLevelByName) {
    LevelGuard guard;
    const struct {
        const char* name;
        bool accepted;
        std::uint32_t level;
    } cases[] = {
        {"info", true, 7},  {"Notice", true, 6}, {"WARNING", true, 5},  {"default", true, 5},
        {"error", true, 4}, {"debug", false, 3}, {"verbose", false, 3}, {"", false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Utilities::gLogLevel = 3;
        EXPECT_EQ(Log::SetLevelByName(c.name), c.accepted);
        EXPECT_EQ(Utilities::gLogLevel.load(), c.level);
    }
}

std::vector<std::string> RotatedFiles(const std::string& dir, const std::string& stem) {
    // A rotated file is the stem, an underscore, 14 digits and ".log". Names such as
    // stem_notes.log do not match and are not counted.
    const std::regex pattern(stem + "_[0-9]{14}\\.log");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, pattern)) names.push_back(name);
    }
    return names;
}

TEST(LogTest, RotatesOnlyPastTheLimit) {
    // The limit the README states, written out so that a change of it shows.
    constexpr std::uint64_t kFiftyMiB = 50ull * 1024 * 1024;
    const struct {
        const char* name;
        const char* stem;
        std::uint64_t sizeAfterWrite;
        bool rotated;
    } cases[] = {
        {"Veldrake.log", "Veldrake", kFiftyMiB, false},
        {"Veldrake.log", "Veldrake", kFiftyMiB + 1, true},
        {"trace", "trace", kFiftyMiB + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.sizeAfterWrite);
        TempFolder dir;
        const std::string path = dir / c.name;
        WriteFileBytes(path, "");
        // Sparse, and ending in a whole line, as a log does.
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.sizeAfterWrite - 5)), 0);
        std::ofstream(path, std::ios::binary | std::ios::app) << "\r\n";
        LogFile file(path);
        file.timeStampFlag = false;
        file.tagFlag = false;
        EXPECT_TRUE(file.write(LogRecord(5, "x", 0, "", 0)));
        const auto rotated = RotatedFiles(dir.path(), c.stem);
        if (!c.rotated) {
            EXPECT_TRUE(rotated.empty());
            // At exactly 50 MiB there is no rotation; the file must grow past the limit to rotate.
            EXPECT_EQ(fs::file_size(path), c.sizeAfterWrite);
            continue;
        }
        ASSERT_EQ(rotated.size(), 1u);
        EXPECT_EQ(fs::file_size(dir / rotated[0]), c.sizeAfterWrite);
        // After rotating, the live path does not exist until the next write creates it with only
        // that record.
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(file.write(LogRecord(5, "y", 0, "", 0)));
        EXPECT_EQ(ReadFileBytes(path), "y\r\n");
    }
}

TEST(LogTest, ConcurrentWritersProduceWholeLines) {
    TempFolder dir;
    const std::string path = dir / "threads.log";
    LogFile file(path);
    constexpr int kThreads = 4, kRecords = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&file, t] {
            for (int i = 0; i < kRecords; ++i) {
                const std::string message = "thread(" + std::to_string(t) + ") record(" + std::to_string(i) +
                                            ") " + std::string(100 + (i % 7) * 50, 'p');
                file.write(LogRecord(2, message, Utilities::CurrentFileTime(), "", 0));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    // getline splits at LF, so each line still ends in the CR that the pattern requires.
    const std::regex line(
        R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} TAG_INFO thread\((\d)\) record\((\d+)\) p+\r)");
    std::istringstream in(ReadFileBytes(path));
    std::set<std::string> seen;
    std::string text;
    int count = 0;
    while (std::getline(in, text)) {
        ++count;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << "broken line " << count;
        seen.insert(match[1].str() + "/" + match[2].str());
    }
    EXPECT_EQ(count, kThreads * kRecords);
    // 4 threads times 200 records gives 800 lines, each thread/record pair appearing exactly once.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

TEST(LogTest, RotationKeepsTheNewestFilesOnly) {
    TempFolder dir;
    for (int i = 1; i <= 12; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "Veldrake_202001%02d000000.log", i);
        WriteFileBytes(dir / name, "old");
    }
    // This name does not match the rotation pattern, so pruning must leave it alone.
    WriteFileBytes(dir / "Veldrake_notes.log", "kept");
    LogFile file(dir / "Veldrake.log");
    // A limit of 1 byte makes the first write rotate the live file, adding a thirteenth rotated
    // name to the twelve old ones.
    file.rotateSize = 1;
    EXPECT_TRUE(file.write(LogRecord(5, "x", 0, "", 0)));
    const auto rotated = RotatedFiles(dir.path(), "Veldrake");
    EXPECT_EQ(rotated.size(), Utilities::kLogFileKeptRotations);
    // The oldest names go first: the checks expect days 01 through 03 to be gone and 04 to be
    // kept.
    EXPECT_FALSE(fs::exists(dir / "Veldrake_20200101000000.log"));
    EXPECT_FALSE(fs::exists(dir / "Veldrake_20200103000000.log"));
    EXPECT_TRUE(fs::exists(dir / "Veldrake_20200104000000.log"));
    EXPECT_TRUE(fs::exists(dir / "Veldrake_notes.log"));
}

// Two processes on one file, as the service and a control run beside it.
TEST(LogTest, TwoProcessesAppendingLoseNoLine) {
    TempFolder dir;
    const std::string path = dir / "Tarnhollow.log";
    constexpr int kRecords = 3000;
    const auto writeAll = [&](const char* who) {
        LogFile file(path);
        // A small limit makes both processes rotate many times while the other is still appending.
        file.rotateSize = 200 * 1024;
        for (int i = 0; i < kRecords; ++i)
            file.write(LogRecord(2, std::string(who) + " record(" + std::to_string(i) + ")", 0, "", 0));
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        writeAll("child");
        // _exit skips the parent's gtest exit handling and static destructors in the child.
        _exit(0);
    }
    writeAll("parent");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::regex line(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} TAG_INFO (child|parent) record\((\d+)\)\r)");
    std::set<std::string> seen;
    int count = 0;
    // Lines are counted across every rotated file plus the live file, since rotation spreads the
    // records over all of them.
    std::vector<std::string> files = RotatedFiles(dir.path(), "Tarnhollow");
    files.push_back("Tarnhollow.log");
    for (const std::string& name : files) {
        std::istringstream in(ReadFileBytes(dir / name));
        std::string text;
        while (std::getline(in, text)) {
            ++count;
            std::smatch match;
            ASSERT_TRUE(std::regex_match(text, match, line)) << "broken line " << count << ": " << text;
            seen.insert(match[1].str() + "/" + match[2].str());
        }
    }
    EXPECT_EQ(count, 2 * kRecords);
    // 3000 records from each process gives 6000 lines, each process/record pair exactly once.
    EXPECT_EQ(seen.size(), static_cast<size_t>(2 * kRecords));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The live file at the end was created by a rotation, so this also checks the mode of files
    // made by rotation.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new log is the owner's alone";
}

}  // namespace
