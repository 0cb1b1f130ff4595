#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "TempFolder.h"
#include "Utilities/File.h"
#include "Utilities/System.h"

using Utilities::DualString;
using Utilities::File;
using Utilities::FileImpl;
using Utilities::FileStream;
using Utilities::Folder;
using Utilities::FolderImpl;
using Utilities::kInvalidFileHandle;
namespace fs = std::filesystem;

namespace {

TEST(FileTest, ExistsKeepsTheFileOpenAndRemoveClosesFirst) {
    TempFolder dir;
    FileImpl file(dir / "a.txt");
    EXPECT_FALSE(file.exists());
    EXPECT_EQ(Utilities::System::GetLastError(), Utilities::ErrorCode::kFileNotFound);

    WriteFileBytes(dir / "a.txt", "x");
    EXPECT_TRUE(file.exists());
    EXPECT_NE(file.getHandle(), kInvalidFileHandle);
    EXPECT_TRUE(file.remove());
    EXPECT_EQ(file.getHandle(), kInvalidFileHandle);
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
    EXPECT_FALSE(file.remove());
}

TEST(FileTest, FileAndFolderOpensKeepToTheirKind) {
    TempFolder dir;
    WriteFileBytes(dir / "f", "x");
    fs::create_directory(dir / "d");
    EXPECT_FALSE(FileImpl(dir / "d").exists()) << "a folder must not open as a file";
    EXPECT_EQ(FileImpl(dir / "d").open(false), kInvalidFileHandle);
    EXPECT_EQ(FileImpl(dir / "d").create(), kInvalidFileHandle);
    EXPECT_FALSE(FileImpl(dir / "d").remove());
    EXPECT_TRUE(fs::is_directory(dir / "d"));
    EXPECT_TRUE(FolderImpl(dir / "d").exists());
    EXPECT_FALSE(FolderImpl(dir / "f").exists());
}

TEST(FileTest, CreateTruncatesAndOpenAlwaysCreates) {
    TempFolder dir;
    WriteFileBytes(dir / "a", "old content");
    FileImpl existing(dir / "a");
    ASSERT_NE(existing.create(), kInvalidFileHandle);
    EXPECT_TRUE(Utilities::FileWrite(existing.getHandle(), "new", 3));
    existing.close();
    EXPECT_EQ(ReadFileBytes(dir / "a"), "new");

    FileImpl fresh(dir / "b");
    EXPECT_EQ(fresh.open(false), kInvalidFileHandle);
    EXPECT_NE(fresh.openAlways(), kInvalidFileHandle);
    EXPECT_TRUE(fs::exists(dir / "b"));
}

TEST(FileTest, RenameMovesWithinTheFolderAndNeverReplaces) {
    TempFolder dir;
    WriteFileBytes(dir / "a.txt", "A");
    FileImpl file(dir / "a.txt");
    ASSERT_TRUE(file.rename("b.txt"));
    EXPECT_EQ(ReadFileBytes(dir / "b.txt"), "A");
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
    EXPECT_EQ(file.getPath().str(), dir / "a.txt") << "the object keeps its old name";
    EXPECT_EQ(file.open(true), kInvalidFileHandle);

    WriteFileBytes(dir / "a.txt", "A2");
    EXPECT_FALSE(file.rename("b.txt"));
    EXPECT_EQ(Utilities::System::GetLastError(), Utilities::ErrorCode::kAlreadyExists);
    EXPECT_EQ(ReadFileBytes(dir / "a.txt"), "A2");
    EXPECT_EQ(ReadFileBytes(dir / "b.txt"), "A");
}

TEST(FileTest, FolderCreateMakesMissingParentsAndAcceptsExisting) {
    TempFolder dir;
    const std::string nested = dir / "A/B";
    {
        Folder folder(nested);
        EXPECT_NE(folder->create(), kInvalidFileHandle);
        // openAlways is meaningless for a folder and leaves the open handle alone.
        const int handle = folder->getHandle();
        EXPECT_EQ(folder->openAlways(), kInvalidFileHandle);
        EXPECT_EQ(folder->getHandle(), handle);
    }
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_NE(Folder(nested)->create(), kInvalidFileHandle);

    WriteFileBytes(dir / "plain", "x");
    EXPECT_EQ(Folder(dir / "plain/sub")->create(), kInvalidFileHandle);
}

TEST(FileTest, FolderRemoveDeletesTheTreeButNotLinkTargets) {
    TempFolder dir;
    const std::string victim = dir / "\xC3\xA4nder\xC3\xBCng";  // non-ASCII name
    fs::create_directories(victim + "/sub/deeper");
    WriteFileBytes(victim + "/sub/deeper/f", "x");
    fs::create_directory(dir / "keep");
    WriteFileBytes(dir / "keep/precious", "p");
    fs::create_directory_symlink(dir / "keep", victim + "/link");
    fs::create_directory(dir / "\xC3\xA4nder");  // a sibling with a prefix of the name

    EXPECT_TRUE(Folder(victim)->remove());
    EXPECT_FALSE(fs::exists(victim));
    EXPECT_EQ(ReadFileBytes(dir / "keep/precious"), "p");
    EXPECT_TRUE(fs::is_directory(dir / "\xC3\xA4nder"));
    EXPECT_FALSE(Folder(victim)->remove());
}

std::vector<std::string> ReadAllLines(const std::string& path) {
    FileImpl file(path);
    FileStream stream(file.open(true));
    std::vector<std::string> lines;
    DualString line = "unchanged";
    for (int i = 0; i < 100 && stream.readLine(line); ++i) lines.push_back(line.str());
    return lines;
}

TEST(FileTest, ReadLineSplitsLinesAcrossChunks) {
    using Lines = std::vector<std::string>;
    const std::string long3000(3000, 'L');
    const std::string exact1023(1023, 'x');  // its CR is byte 1024, the LF starts the next read
    const struct {
        const char* name;
        std::string content;
        Lines expected;
    } cases[] = {
        {"mixed endings", "a\r\nb\nc", {"a", "b", "c"}},
        {"empty file", "", {}},
        {"ends with terminator", "x\r\n", {"x"}},
        {"only CR LF", "\r\n", {""}},
        {"empty line inside", "a\n\nb\n", {"a", "", "b"}},
        {"lone CR is data", "a\rb\n", {"a\rb"}},
        {"NUL is data", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
        {"long line", long3000 + "\r\nz", {long3000, "z"}},
        {"CR at chunk end", exact1023 + "\r\nnext\r\n", {exact1023, "next"}},
        {"LF at chunk start", std::string(1024, 'y') + "\nnext", {std::string(1024, 'y'), "next"}},
    };
    TempFolder dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(dir / "lines", c.content);
        EXPECT_EQ(ReadAllLines(dir / "lines"), c.expected);
    }
}

TEST(FileTest, LineOperationsOnInvalidHandle) {
    FileStream stream(kInvalidFileHandle);
    DualString line = "kept";
    EXPECT_FALSE(stream.readLine(line));
    EXPECT_EQ(line.str(), "kept");
    EXPECT_FALSE(stream.writeLine("x"));
}

TEST(FileTest, WriteLineAppendsAtTheEndWithoutInnerBreaks) {
    TempFolder dir;
    WriteFileBytes(dir / "out", "abc");
    FileImpl file(dir / "out");
    ASSERT_NE(file.open(false), kInvalidFileHandle);  // position 0
    FileStream stream(file.getHandle());
    EXPECT_TRUE(stream.writeLine("a\r\nb"));
    EXPECT_TRUE(stream.writeLine(""));
    file.close();
    EXPECT_EQ(ReadFileBytes(dir / "out"), "abcab\r\n\r\n");
}

TEST(FileTest, WriteWholeFileReplacesContentAndNeverLeavesItLooserThanTheOwners) {
    TempFolder dir;
    const std::string path = dir / "config.xml";
    ASSERT_TRUE(Utilities::WriteWholeFile(path, "first", 0600));
    EXPECT_EQ(ReadFileBytes(path), "first");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // A looser mode found is not carried over; the owner's bits are.
    chmod(path.c_str(), 0644);
    ASSERT_TRUE(Utilities::WriteWholeFile(path, std::string("sec\0ond", 7)));
    EXPECT_EQ(ReadFileBytes(path), std::string("sec\0ond", 7));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    chmod(path.c_str(), 0400);
    ASSERT_TRUE(Utilities::WriteWholeFile(path, "third"));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);

    // Only the target is left behind: no temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileTest, WriteWholeFileFailureLeavesTheOldFile) {
    TempFolder dir;
    EXPECT_FALSE(Utilities::WriteWholeFile(dir / "missing/config.xml", "x"));
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // The target is a folder: the rename fails and the temporary file is gone.
    fs::create_directories(dir / "busy/inner");
    EXPECT_FALSE(Utilities::WriteWholeFile(dir / "busy", "x"));
    EXPECT_TRUE(fs::is_directory(dir / "busy/inner"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileTest, LastWriteTimeIsAFileTimeWithNanoseconds) {
    TempFolder dir;
    WriteFileBytes(dir / "a.csv", "x");
    File file(dir / "a.csv");
    const Utilities::FileHandle handle = file->open(true);
    ASSERT_NE(handle, kInvalidFileHandle);
    // 2023-11-14 22:13:20.123456789 UTC
    const timespec times[2] = {{1700000000, 0}, {1700000000, 123456789}};
    ASSERT_EQ(futimens(handle, times), 0);
    std::uint64_t fileTime = 0;
    ASSERT_TRUE(Utilities::FileGetLastWriteTime(handle, fileTime));
    EXPECT_EQ(fileTime, 116444736000000000ULL + 17000000000000000ULL + 1234567ULL);

    EXPECT_FALSE(Utilities::FileGetLastWriteTime(kInvalidFileHandle, fileTime));
}

// Paths joined the platform's way, relative ones from the current folder.
TEST(FileTest, RelativeAndAbsolutePathsJoinWithSlashes) {
    TempFolder dir;
    const std::string saved = fs::current_path();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    fs::create_directories("logs");
    const struct Case {
        std::string path;
        std::string expected;  // relative to the temporary folder
    } cases[] = {
        {"logs/a.log", "logs/a.log"},
        {"b.log", "b.log"},
        {dir / "logs/c.log", "logs/c.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Utilities::FileImpl file(c.path);
        EXPECT_EQ(file.getPath().str(), c.path);
        EXPECT_NE(file.create(), Utilities::kInvalidFileHandle);
        file.close();
        EXPECT_TRUE(fs::exists(dir / c.expected));
        struct stat st {};
        ASSERT_EQ(stat((dir / c.expected).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "new files are the owner's alone";
        EXPECT_TRUE(Utilities::WriteWholeFile(c.path + ".xml", "whole"));
        EXPECT_EQ(ReadFileBytes(dir / (c.expected + ".xml")), "whole");
    }
    EXPECT_EQ(Utilities::JoinPath("", "a").str(), "a");
    EXPECT_EQ(Utilities::JoinPath("/", "a").str(), "/a");
    EXPECT_EQ(Utilities::JoinPath("x/", "a").str(), "x/a");
    ASSERT_EQ(chdir(saved.c_str()), 0);
    // Nothing was made with a backslash in its name.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find('\\'), std::string::npos) << entry.path();
}

// Only the agent's own temporaries go: names with the agent's mark that are
// regular owner-only files of its user, in a real folder of its user. A
// marked name that is a user's file, a link (and what it names), a folder or
// another user's file stays and is named as left; so does every name of the
// unmarked shape, whatever its mode: a user's cp of the agent's 0600 file is
// 0600 too. Names of neither shape, or of another file, are not looked at.
TEST(FileTest, StaleTemporariesOfASaveAreRemovedAndNothingElse) {
    TempFolder dir;
    enum Kind { kAgents, kUsers, kCopied, kLink, kFolder, kOtherUsers };
    const struct Case {
        const char* name;
        Kind kind;
        bool removed;
        bool named;  // in what the sweep reports as left
    } cases[] = {
        {".users.xml.quillmark-tmp-a1B2c3", kAgents, true, false},
        {".users.xml.quillmark-tmp-ZZZZZZ", kAgents, true, false},
        {".config.xml.quillmark-tmp-Q1w2E3", kAgents, true, false},
        {".users.xml.quillmark-tmp-backup", kUsers, false, true},
        {".users.xml.quillmark-tmp-linked", kLink, false, true},
        {".users.xml.quillmark-tmp-folder", kFolder, false, true},
        {".users.xml.quillmark-tmp-others", kOtherUsers, false, true},
        {".config.xml.backup", kCopied, false, true},
        {".users.xml.a1B2c3", kAgents, false, true},
        {".users.xml.backup", kUsers, false, true},
        {".users.xml.quillmark-tmp-abc", kAgents, false, false},
        {".users.xml.quillmark-tmp-abcdefg", kAgents, false, false},
        {".users.xml.quillmark-tmp-ab-def", kAgents, false, false},
        {"users.xml.quillmark-tmp-abcdef", kAgents, false, false},
        {".static.csv.quillmark-tmp-abcdef", kAgents, false, false},
        {".users.xml.bak", kAgents, false, false},
        {"users.xml", kAgents, false, false},
    };
    fs::create_directory(dir / "elsewhere");
    const std::string target = dir / "elsewhere/.users.xml.quillmark-tmp-a1B2c3";
    WriteOwnerOnlyFile(target, "x");
    ASSERT_TRUE(Utilities::WriteWholeFile(dir / "config.xml", "<Quillmark/>"));
    std::vector<std::string> left;
    for (const Case& c : cases) {
        const std::string path = dir / c.name;
        switch (c.kind) {
            case kAgents: WriteOwnerOnlyFile(path, "x"); break;
            case kUsers: WriteUsersFile(path, "x"); break;
            case kCopied:
                fs::copy_file(dir / "config.xml", path);
                ASSERT_EQ(fs::status(path).permissions() & fs::perms::all,
                          fs::perms::owner_read | fs::perms::owner_write)
                    << "a copy of the agent's file has its mode";
                break;
            case kLink: fs::create_symlink(target, path); break;
            case kFolder: fs::create_directory(path); break;
            case kOtherUsers:
                WriteOwnerOnlyFile(path, "x");
                // Only root can give a file away; elsewhere the row is the agent's own.
                if (chown(path.c_str(), 65534, 65534) != 0) continue;
                break;
        }
        if (c.named) left.push_back(path);
    }
    // A temporary the writer left, as a kill leaves one: it has the mark.
    DualString written;
    ASSERT_TRUE(Utilities::WriteTemporaryFile(dir / "users.xml", "x", 0600, written));
    Utilities::SweepReport report;
    Utilities::RemoveStaleTemporaries(dir / "users.xml", report);
    Utilities::RemoveStaleTemporaries(dir / "config.xml", report);
    EXPECT_FALSE(fs::exists(written.str())) << written.str();
    std::vector<std::string> named;
    for (const DualString& path : report.left) named.push_back(path.str());
    std::sort(named.begin(), named.end());
    std::sort(left.begin(), left.end());
    // Where chown fails, the other user's row is an agent's own marked temporary.
    const bool chowned = std::find(left.begin(), left.end(), dir / ".users.xml.quillmark-tmp-others") != left.end();
    EXPECT_EQ(report.removed, chowned ? 4 : 5);
    EXPECT_EQ(named, left);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == kOtherUsers && !chowned) continue;
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed);
    }
    EXPECT_TRUE(fs::exists(target)) << "a link's target is never touched";
    EXPECT_EQ(ReadFileBytes(dir / ".config.xml.backup"), "<Quillmark/>");

    // A folder reached through a link is not the agent's own: nothing in it goes.
    fs::create_directory_symlink(dir / "elsewhere", dir / "through");
    Utilities::SweepReport through;
    Utilities::RemoveStaleTemporaries(dir / "through/users.xml", through);
    EXPECT_EQ(through.removed, 0);
    EXPECT_EQ(through.left.size(), 1u);
    EXPECT_TRUE(fs::exists(target));
}

// Copies kept aside stay few: the same bytes as the newest copy make no new
// one, only the newest of a kind stay (by last-write time), and the sweep
// takes the temporaries of copies a kill cut short. Other kinds and other
// names are never touched.
TEST(FileTest, CopiesAsideAreKeptOnceAndOnlyTheNewestFew) {
    TempFolder dir;
    const std::string path = dir / "config.xml";
    const std::string old = "config.xml.edited-2020010100000";
    // Oldest first.
    const std::vector<std::string> earlier = {
        old + "0",   old + "1",   old + "1-2", old + "1-10", old + "2", old + "3",
        old + "4",   old + "5",   old + "6",   old + "7",    old + "8",
    };
    const auto now = fs::file_time_type::clock::now();
    for (size_t i = 0; i < earlier.size(); ++i) {
        WriteOwnerOnlyFile(dir / earlier[i], earlier[i]);
        fs::last_write_time(dir / earlier[i], now - std::chrono::hours(earlier.size() - i));
    }
    const struct {
        const char* name;
        bool stays;
    } others[] = {
        {"users.xml.bad-20200101000000", true},
        {"config.xml.edited-2020", true},
        {"config.xml.edited-20200101000000-x", true},
        {".config.xml.edited-2020.quillmark-tmp-AbC123", true},
        {".config.xml.edited-20200101000000.quillmark-tmp-AbC123", false},
        {".config.xml.edited-20200101000000-2.quillmark-tmp-z9Z9z9", false},
        {".config.xml.edited-20200101000000.quillmark-tmp-AbC12", true},
        {".users.xml.bad-20200101000000.quillmark-tmp-AbC123", true},
        // Unmarked: stays, and is named.
        {".config.xml.edited-20200101000000.AbC123", true},
    };
    for (const auto& other : others) WriteOwnerOnlyFile(dir / other.name, "x");
    auto copies = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename();
            if (name.rfind("config.xml.edited-", 0) == 0 && name.size() >= 32 && name != others[2].name)
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    };

    DualString kept;
    ASSERT_TRUE(Utilities::KeepCopyAside(path, "edited", old + "8", 0600, kept));
    EXPECT_EQ(kept.str(), dir / (old + "8")) << "the newest copy holds these bytes already";
    EXPECT_EQ(copies().size(), earlier.size());

    ASSERT_TRUE(Utilities::KeepCopyAside(path, "edited", "new text", 0600, kept));
    EXPECT_NE(kept.str(), dir / (old + "8"));
    EXPECT_EQ(ReadFileBytes(kept.str()), "new text");
    std::vector<std::string> expected(earlier.begin() + 2, earlier.end());
    expected.push_back(fs::path(kept.str()).filename());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(copies(), expected) << "the newest 10, the two oldest gone";
    DualString again;
    ASSERT_TRUE(Utilities::KeepCopyAside(path, "edited", "new text", 0600, again));
    EXPECT_EQ(again, kept);

    Utilities::SweepReport report;
    EXPECT_EQ(Utilities::SweepCopiesAside(path, "edited", report, 3), 7);
    EXPECT_EQ(report.removed, 2) << "the temporaries";
    ASSERT_EQ(report.left.size(), 1u);
    EXPECT_EQ(report.left[0].str(), dir / ".config.xml.edited-20200101000000.AbC123");
    EXPECT_EQ(copies(), (std::vector<std::string>{old + "7", old + "8", fs::path(kept.str()).filename()}));
    for (const auto& other : others) EXPECT_EQ(fs::exists(dir / other.name), other.stays) << other.name;
}

// The copy just made always stays and `kept` names a file that is there:
// the bound goes by last-write time, never by the stamp in the names, which
// a clock set ahead or another zone wrote, and a copy made gets a time past
// every other copy's; the same bytes in any kept copy make no new one, and
// that copy counts as new: it outlives the next copies as a new one would,
// also once the clock has moved on past the others' times or been set back.
// A file of a copy's name that is not of the agent's shape (a user's mode,
// or a second link to a file) neither counts nor goes nor is renewed.
TEST(FileTest, TheBoundOnCopiesAsideNeverTakesTheNewCopy) {
    constexpr int kNextNine = int(Utilities::kCopiesAsideKept) - 1;
    const struct Case {
        const char* name;
        bool stampsDescending;  // else ascending with the last-write times
        int hoursFromNow;       // of the oldest of the earlier copies
        int sameBytesAs;        // the earlier copy holding the bytes kept, or -1
        int removed;            // the earlier copy that goes, or -1
        int thenOthers = 0;     // copies of other text kept aside afterwards
        int earlierCopies = 10;
        bool usersLinkHoldsBytes = false;  // the user's file is a second link to it
        int clockOnHours = 0;  // how far the clock moves on (back when negative) before the others
    } cases[] = {
        {"ten copies from a clock once set ahead", false, 1, -1, 0},
        {"ten copies of later stamps and earlier times", true, -20, -1, 0},
        {"ten older copies", false, -20, -1, 0},
        {"the same bytes as a copy that is not the newest", false, -20, 3, -1},
        // The next nine copies take the nine others, as after a new copy.
        {"the oldest copy holds the text; keep it aside, then other text", false, -20, 0, -1, kNextNine},
        {"nine copies last written in the future; keep E1 aside, then E2 and more", false, 1, -1, -1, kNextNine,
         9},
        {"ten copies in the future, the oldest holds E1: named, then E2 and more", false, 1, 0, -1, kNextNine},
        {"a second link to a user's file holds the bytes under a copy's name", false, -20, -1, 0, 0, 10, true},
        // A clock set ahead and put right: the copies made meanwhile carry
        // times ahead, which the clock passes later.
        {"ten copies ahead; keep E1 aside; once the clock has passed them, E2 and more", false, 1, -1, 0,
         kNextNine, 10, false, 12},
        {"ten copies ahead, the oldest holds E1: named; once the clock has passed them, E2 and more", false, 1, 0,
         -1, kNextNine, 10, false, 12},
        {"ten older copies; keep E1 aside; the clock is set back past it, then E2 and more", false, -20, -1, 0,
         kNextNine, 10, false, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string path = dir / "config.xml";
        const auto now = fs::file_time_type::clock::now();
        std::vector<std::string> earlier;
        for (int i = 0; i < c.earlierCopies; ++i) {
            const int stamp = c.stampsDescending ? 9 - i : i;
            earlier.push_back(dir / ("config.xml.edited-2099010100000" + std::to_string(stamp)));
            WriteOwnerOnlyFile(earlier.back(), "copy " + std::to_string(i));
            fs::last_write_time(earlier.back(), now + std::chrono::hours(c.hoursFromNow + i));
        }
        const std::string data = c.sameBytesAs >= 0 ? "copy " + std::to_string(c.sameBytesAs) : "new text";
        const std::string users = dir / "config.xml.edited-19990101000000";
        if (c.usersLinkHoldsBytes) {
            // Owner-only and the agent's user's, as the agent's own: only the
            // second link tells.
            WriteOwnerOnlyFile(dir / "mine.xml", data);
            fs::create_hard_link(dir / "mine.xml", users);
        } else {
            WriteUsersFile(users, "a user's file");
        }
        fs::last_write_time(users, now - std::chrono::hours(30));
        const auto usersTime = fs::last_write_time(users);

        DualString kept;
        ASSERT_TRUE(Utilities::KeepCopyAside(path, "edited", data, 0600, kept));
        EXPECT_EQ(ReadFileBytes(kept.str()), data) << "what `kept` names is there";
        if (c.sameBytesAs >= 0) {
            EXPECT_EQ(kept.str(), earlier[size_t(c.sameBytesAs)]);
        } else {
            EXPECT_NE(kept.str(), users) << "a copy of the agent's own is made";
            EXPECT_EQ(fs::hard_link_count(kept.str()), 1u);
        }
        for (int i = 0; i < c.earlierCopies; ++i) EXPECT_EQ(fs::exists(earlier[size_t(i)]), i != c.removed) << i;
        EXPECT_TRUE(fs::exists(users));
        EXPECT_EQ(fs::last_write_time(users), usersTime) << "the user's file keeps its times";
        size_t copies = 0;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            copies += entry.path().filename().string().rfind("config.xml.edited-", 0) == 0 ? 1 : 0;
        EXPECT_EQ(copies, 10u + 1u) << "ten copies and the user's file";

        ShiftLastWriteTimes(dir.path(), "config.xml.edited-", std::chrono::hours(-c.clockOnHours));
        for (int i = 0; i < c.thenOthers; ++i) {
            DualString other;
            ASSERT_TRUE(Utilities::KeepCopyAside(path, "edited", "other text " + std::to_string(i), 0600, other));
            EXPECT_NE(other, kept);
        }
        if (c.thenOthers > 0) {
            EXPECT_EQ(ReadFileBytes(kept.str()), data) << "the named copy exists";
            // The earlier copies make room, oldest first, the named one aside.
            std::vector<int> others;
            for (int i = 0; i < c.earlierCopies; ++i)
                if (i != c.sameBytesAs) others.push_back(i);
            const size_t room = Utilities::kCopiesAsideKept - 1 - size_t(c.thenOthers);
            for (size_t k = 0; k < others.size(); ++k)
                EXPECT_EQ(fs::exists(earlier[size_t(others[k])]), k + room >= others.size()) << others[k];
        }
    }
}

// Only the agent's own copy holding the bytes is renewed: never a file
// reached through a symbolic link under the copy's name, a second link to a
// user's file, another user's file, or one of a user's mode.
TEST(FileTest, RenewIfHoldsRenewsOnlyTheAgentsOwnCopy) {
    enum Kind { kAgents, kOtherBytes, kLinkToAgents, kSecondLink, kOtherUsers, kUsersMode };
    const struct Case {
        const char* name;
        Kind kind;
        bool renewed;
    } cases[] = {
        {"the agent's copy", kAgents, true},
        {"the agent's copy of other bytes", kOtherBytes, false},
        {"a symbolic link to the agent's copy", kLinkToAgents, false},
        {"a second link to a user's owner-only file", kSecondLink, false},
        {"another user's owner-only file", kOtherUsers, false},
        {"a file of a user's mode", kUsersMode, false},
    };
    const std::string data = "the bytes";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string copy = dir / "config.xml.edited-20200101000000";
        const std::string other = dir / "elsewhere.xml";
        switch (c.kind) {
            case kAgents: WriteOwnerOnlyFile(copy, data); break;
            case kOtherBytes: WriteOwnerOnlyFile(copy, "The bytes"); break;
            case kLinkToAgents:
                WriteOwnerOnlyFile(other, data);
                fs::create_symlink(other, copy);
                break;
            case kSecondLink:
                WriteOwnerOnlyFile(other, data);
                fs::create_hard_link(other, copy);
                break;
            case kOtherUsers:
                WriteOwnerOnlyFile(copy, data);
                // Only root can give a file away; elsewhere the row cannot be made.
                if (chown(copy.c_str(), 65534, 65534) != 0) continue;
                break;
            case kUsersMode: WriteUsersFile(copy, data); break;
        }
        const std::string real = c.kind == kLinkToAgents ? other : copy;
        fs::last_write_time(real, fs::file_time_type::clock::now() - std::chrono::hours(5));
        const auto before = fs::last_write_time(real);
        EXPECT_EQ(Utilities::RenewIfHolds(copy, data, 0), c.renewed);
        EXPECT_EQ(fs::last_write_time(real) > before, c.renewed);
        EXPECT_EQ(ReadFileBytes(real), c.kind == kOtherBytes ? "The bytes" : data);
    }
}

}  // namespace
