/*
 * Checks ReplaceWholeFile, which writes new content beside the target and renames it over the
 * target. The caller's hook runs before the rename and can refuse it, and the FileState recorded
 * for the written file must match what GetFileState reads afterwards. The tests cover that order,
 * symbolic links, refusals and failures, and a concurrent reader that must only ever see a whole
 * old or whole new file. Names lists a folder, so each test can show that no temporary file is
 * left.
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

using Utilities::FileState;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

// Replaces with mode 0600 and a hook that always lets the rename go ahead.
bool Replace(const std::string& path, const std::string& data, FileState& written) {
    return Utilities::ReplaceWholeFile(path, data, 0600, [] { return true; }, written);
}

TEST(ReplaceWholeFileTest, TheStateRecordedBeforeTheRenameIsTheFileInPlaceUntilAnEdit) {
    TempFolder dir;
    const std::string path = dir / "static.csv";
    WriteFileBytes(path, "old\n");
    FileState written;
    std::string seenBeforeRename;
    ASSERT_TRUE(Utilities::ReplaceWholeFile(
        path, "new\r\n", 0600, [&] { seenBeforeRename = ReadFileBytes(path); return true; }, written));
    EXPECT_EQ(seenBeforeRename, "old\n") << "nothing replaced before the rename";
    EXPECT_EQ(ReadFileBytes(path), "new\r\n");
    FileState now;
    ASSERT_TRUE(Utilities::GetFileState(path, now));
    EXPECT_EQ(now, written);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"static.csv"}) << "no temporary left";
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // An append in place within the same clock tick still makes another state.
    const timespec keep[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), keep, 0), 0);
    ASSERT_TRUE(Utilities::GetFileState(path, now));
    WriteFileBytes(path, "new\r\nhand\r\n");
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), keep, 0), 0);
    FileState edited;
    ASSERT_TRUE(Utilities::GetFileState(path, edited));
    EXPECT_FALSE(edited == now);
}

TEST(ReplaceWholeFileTest, ALinkStaysALinkAndItsTargetIsReplaced) {
    TempFolder dir;
    fs::create_directory(dir / "shared");
    const std::string target = dir / "shared/users.csv";
    const std::string link = dir / "static.csv";
    WriteFileBytes(target, "old\n");
    fs::create_symlink(target, link);
    FileState written;
    ASSERT_TRUE(Replace(link, "new\n", written));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFileBytes(target), "new\n");
    // The temporary is made and renamed in the target's folder, not the link's, and none is left
    // there.
    EXPECT_EQ(Names(dir / "shared"), std::vector<std::string>{"users.csv"}) << "no temporary left";

    // A link into a folder that is not there has no place for the file.
    const std::string dangling = dir / "dangling.csv";
    fs::create_symlink(dir / "gone/x.csv", dangling);
    // The failed replace also leaves the link itself in place.
    EXPECT_FALSE(Replace(dangling, "x", written));
    EXPECT_TRUE(fs::is_symlink(dangling));
}

TEST(ReplaceWholeFileTest, ARefusalBeforeTheRenameOrAFailureLeavesTheOldFileAndNoTemporary) {
    TempFolder dir;
    const std::string path = dir / "static.csv";
    WriteFileBytes(path, "old\n");
    FileState written;
    // The hook refuses, so the call fails before the rename and removes the temporary it wrote.
    EXPECT_FALSE(Utilities::ReplaceWholeFile(path, "two", 0600, [] { return false; }, written));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"static.csv"});
    EXPECT_EQ(ReadFileBytes(path), "old\n");

    EXPECT_FALSE(Replace(dir / "no/such/static.csv", "x", written));
}

// The reader loops until the writer is done or 100000 reads have run, and counts every read that
// is neither whole size as torn. The writer alternates 200000 and 2000 bytes over 40 replacements,
// starting with the larger.
TEST(ReplaceWholeFileTest, AReaderNeverSeesAPartialFile) {
    TempFolder dir;
    const std::string path = dir / "static.csv";
    const std::string small(2000, 's');
    const std::string large(200000, 'l');
    WriteFileBytes(path, small);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        for (int i = 0; i < 100000 && !done; ++i) {
            const std::string seen = ReadFileBytes(path);
            if (seen != small && seen != large) ++torn;
            ++reads;
        }
    });
    FileState written;
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(Replace(path, i % 2 ? small : large, written));
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
