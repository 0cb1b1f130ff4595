/*
 * Tests that FileReplacement stages new bytes with prepare, leaves the old file untouched until
 * commit, and then swaps the new content in whole. The version it records matches what
 * PathGetVersion reports right after the commit. The tests also cover writing through a symbolic
 * link, removing uncommitted temporaries when the object goes out of scope, refusing missing
 * folders and dangling links, and a concurrent reader that must only ever see one complete
 * content. Each test runs in its own TempFolder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TempFolder.h"
#include "Utilities/File.h"
#include "Utilities/FileReplacement.h"

using Utilities::FileReplacement;
using Utilities::FileVersion;
namespace fs = std::filesystem;

namespace {

// Entries come in directory_iterator order, unsorted, so callers compare only sizes or single-name
// vectors.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

TEST(FileReplacementTest, TheVersionRecordedBeforeTheRenameIsTheFileInPlaceUntilAnEdit) {
    TempFolder dir;
    const std::string path = dir / "static.csv";
    WriteFileBytes(path, "old\n");
    FileReplacement replacement(path);
    ASSERT_TRUE(replacement.prepare("new\r\n"));
    EXPECT_EQ(ReadFileBytes(path), "old\n") << "nothing replaced before the commit";
    ASSERT_TRUE(replacement.commit());
    EXPECT_EQ(ReadFileBytes(path), "new\r\n");
    FileVersion now;
    ASSERT_TRUE(Utilities::PathGetVersion(path, now));
    EXPECT_EQ(now, replacement.version());
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"static.csv"}) << "no temporary left";
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // An append in place within the same clock tick still makes another version.
    const timespec keep[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), keep, 0), 0);
    ASSERT_TRUE(Utilities::PathGetVersion(path, now));
    WriteFileBytes(path, "new\r\nhand\r\n");
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), keep, 0), 0);
    FileVersion edited;
    ASSERT_TRUE(Utilities::PathGetVersion(path, edited));
    EXPECT_FALSE(edited == now);
}

TEST(FileReplacementTest, ALinkStaysALinkAndItsTargetIsReplaced) {
    TempFolder dir;
    fs::create_directory(dir / "shared");
    const std::string target = dir / "shared/users.csv";
    const std::string link = dir / "static.csv";
    WriteFileBytes(target, "old\n");
    fs::create_symlink(target, link);
    FileReplacement replacement(link);
    ASSERT_TRUE(replacement.prepare("new\n"));
    ASSERT_TRUE(replacement.commit());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFileBytes(target), "new\n");
    // target() holds the canonical path of the file behind the link, not the link's own path.
    EXPECT_EQ(replacement.target().str(), fs::canonical(target).string());

    // A link that leads nowhere has nothing to replace, and gets nothing.
    const std::string dangling = dir / "dangling.csv";
    // The link points into a folder that never exists, so prepare has no file to replace.
    fs::create_symlink(dir / "gone/x.csv", dangling);
    FileReplacement nowhere(dangling);
    EXPECT_FALSE(nowhere.prepare("x"));
    EXPECT_TRUE(fs::is_symlink(dangling));
}

TEST(FileReplacementTest, AnUncommittedTemporaryGoesAndAFailedOneLeavesTheOldFile) {
    TempFolder dir;
    const std::string path = dir / "static.csv";
    WriteFileBytes(path, "old\n");
    {
        FileReplacement replacement(path);
        ASSERT_TRUE(replacement.prepare("one"));
        ASSERT_TRUE(replacement.prepare("two")) << "a second prepare replaces the first temporary";
        // Two entries mean the original plus a single temporary, so the second prepare dropped the
        // first one.
        EXPECT_EQ(Names(dir.path()).size(), 2u);
    }
    // Leaving the scope destroyed the uncommitted replacement, and its temporary went with it.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"static.csv"});
    EXPECT_EQ(ReadFileBytes(path), "old\n");

    FileReplacement missing(dir / "no/such/static.csv");
    EXPECT_FALSE(missing.prepare("x"));
    EXPECT_FALSE(missing.commit());
}

TEST(FileReplacementTest, AReaderNeverSeesAPartialFile) {
    TempFolder dir;
    const std::string path = dir / "static.csv";
    // The sizes differ widely, so a torn read matches neither string.
    const std::string small(2000, 's');
    const std::string large(200000, 'l');
    WriteFileBytes(path, small);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        // The reader stops once the writer sets done, or after 100000 reads.
        for (int i = 0; i < 100000 && !done; ++i) {
            const std::string seen = ReadFileBytes(path);
            if (seen != small && seen != large) ++torn;
            ++reads;
        }
    });
    for (int i = 0; i < 40; ++i) {
        FileReplacement replacement(path);
        // Even iterations write large and odd ones write small, so the content alternates on every
        // commit.
        EXPECT_TRUE(replacement.prepare(i % 2 ? small : large) && replacement.commit());
    }
    done = true;
    reader.join();
    // A positive count shows the reader actually overlapped the replacements.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
