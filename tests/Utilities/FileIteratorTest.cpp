/*
 * Exercises the POSIX file iterator. A FileIterator wrapping FileIteratorImpl1 walks a root using
 * a wildcard, flags that select files, folders and recursion, and an optional FileFilter of
 * regular expressions. Walk collects each entry's path relative to the root. The tests cover
 * filter matching, breadth-first order, pruning of rejected folders, and symbolic links followed
 * once, with unresolvable ones logged. They also cover ReparsePointImpl used on its own, and
 * first, next and reset at the end of a walk. CapturedLog catches the log records wherever a test
 * checks them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "CapturedLog.h"
#include "TempFolder.h"
#include "Utilities/FileIteratorImpl.h"
#include "Utilities/ReparsePoint.h"

using Utilities::DualString;
using Utilities::FileFilter;
using Utilities::FileInfo;
using Utilities::FileIterator;
using Utilities::FileIteratorImpl1;
using Utilities::NamePattern;
namespace fs = std::filesystem;

namespace {

void MakeFile(const std::string& path) {
    WriteFileBytes(path, "x");
}

// The plug-in manager's own patterns.
void AddPluginPatterns(FileFilter& filter) {
    // Matching covers the whole text and ignores case, so ".so" alone and ".dll$" behave alike:
    // d.so.1 and e.dll.bak fail, while B.DLL passes.
    filter.add(new NamePattern(".*\\.so"));
    filter.add(new NamePattern(".*\\.dll$"));
}

// Every entry of a walk, as paths relative to the root.
std::vector<std::string> Walk(const std::string& root, std::uint32_t flags, FileFilter* filter = nullptr,
                              const char* pattern = "*") {
    FileIterator iterator(new FileIteratorImpl1(root, pattern, flags, filter));
    std::vector<std::string> out;
    FileInfo entry;
    // The cap of 1000 entries makes a walk that never ends fail the check instead of hanging.
    for (bool more = iterator.first(entry); more && out.size() < 1000; more = iterator.next(entry)) {
        // substr drops the root and the slash after it.
        out.push_back(entry.getPath().str().substr(root.size() + 1));
    }
    iterator.close();
    return out;
}

std::set<std::string> AsSet(const std::vector<std::string>& items) {
    return {items.begin(), items.end()};
}

// A temporary root given by its canonical path, as link targets resolve to it.
class FileIteratorTest : public testing::Test {
protected:
    std::string at(const std::string& name) const { return root + "/" + name; }

    TempFolder temp_;
    // Declared after temp_, so the folder exists when canonical resolves it.
    std::string root = fs::canonical(temp_.path()).string();
};

TEST_F(FileIteratorTest, PluginFilterReportsOnlyLibraryFiles) {
    for (const char* name : {"a.dll", "B.DLL", "c.so", "d.so.1", "e.dll.bak"}) MakeFile(at(name));
    fs::create_directory(at("x.dll"));
    fs::create_symlink(at("c.so"), at("l.so"));
    FileFilter filter;
    AddPluginPatterns(filter);
    // Only regular files pass. The folder x.dll is not reported, and neither is the link l.so
    // although its target c.so is.
    EXPECT_EQ(AsSet(Walk(root, Utilities::IterateFiles, &filter)),
              (std::set<std::string>{"a.dll", "B.DLL", "c.so"}));
}

TEST(FileFilterTest, MatchesWholePathAfterFirstColon) {
    FileFilter filter;
    AddPluginPatterns(filter);
    const struct {
        const char* path;
        bool expected;
    } cases[] = {
        {"C:\\Plugins\\a.DLL", true},
        {"\\\\server\\share\\Plugins\\c.so", true},  // no colon: the whole path
        {"/opt/app/Plugins/x.So", true},
        {"/opt/app/Plugins/x.so.1", false},
        {"/opt/app/Plugins/x.dll.bak", false},
        {"C:a.dll", true},
        {"a.dllx:y", false},  // only the text after the colon counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(filter.match(c.path), c.expected);
    }
    // An add discards the compiled expression.
    filter.add(new NamePattern(".*\\.so\\.1"));
    // Adding a pattern after a match rebuilds the expression, so the new pattern takes effect at
    // once.
    EXPECT_TRUE(filter.match("/opt/app/Plugins/x.so.1"));
}

TEST(FileFilterTest, EmptyOrInvalidFilterPassesNothing) {
    CapturedLog log;
    FileFilter empty;
    EXPECT_FALSE(empty.match(""));
    EXPECT_FALSE(empty.match("/a/b"));
    FileFilter broken;
    broken.add(new NamePattern("(unclosed"));
    EXPECT_FALSE(broken.match("(unclosed"));
    // An empty filter matches nothing silently; the broken pattern logs exactly one record.
    EXPECT_EQ(log.records().size(), 1u);
}

TEST_F(FileIteratorTest, RecursiveWalkIsBreadthFirst) {
    fs::create_directories(at("a/c"));
    fs::create_directory(at("b"));
    MakeFile(at("a/fa"));
    MakeFile(at("b/fb"));
    MakeFile(at("a/c/fc"));
    const auto all =
        Walk(root, Utilities::IterateRecursive | Utilities::IterateFiles | Utilities::IterateFolders);
    ASSERT_EQ(all.size(), 6u);
    // Readdir order is unspecified, so compare level by level: the root's
    // entries, then the folders' contents in the order the folders came.
    const std::set<std::string> top{all[0], all[1]};
    EXPECT_EQ(top, (std::set<std::string>{"a", "b"}));
    const std::set<std::string> ofA{"a/c", "a/fa"};
    const std::set<std::string> ofB{"b/fb"};
    const bool aFirst = all[0] == "a";
    const std::set<std::string> second =
        aFirst ? std::set<std::string>{all[2], all[3]} : std::set<std::string>{all[2]};
    const std::set<std::string> third =
        aFirst ? std::set<std::string>{all[4]} : std::set<std::string>{all[3], all[4]};
    EXPECT_EQ(second, aFirst ? ofA : ofB);
    EXPECT_EQ(third, aFirst ? ofB : ofA);
    // The deepest file comes last, after the whole second level.
    EXPECT_EQ(all[5], "a/c/fc");

    EXPECT_EQ(AsSet(Walk(root, Utilities::IterateRecursive | Utilities::IterateFiles)),
              (std::set<std::string>{"a/fa", "b/fb", "a/c/fc"}));
    EXPECT_EQ(AsSet(Walk(root, Utilities::IterateFolders)), (std::set<std::string>{"a", "b"}));
    // The wildcard ignores case, as the original platform's search does.
    EXPECT_EQ(Walk(root, Utilities::IterateRecursive | Utilities::IterateFiles, nullptr, "F?"),
              std::vector<std::string>{});
    // Inside a, the same pattern matches fa despite the difference in case.
    EXPECT_EQ(Walk(at("a"), Utilities::IterateFiles, nullptr, "F?"), std::vector<std::string>{"fa"});
}

TEST_F(FileIteratorTest, RejectedFolderIsNotEntered) {
    fs::create_directories(at("skip/deep"));
    fs::create_directories(at("keep"));
    MakeFile(at("skip/deep/f"));
    MakeFile(at("keep/f"));
    FileFilter filter;
    // The pattern accepts keep and anything below it. skip fails the filter, so nothing under it,
    // not even skip/deep/f, is reported.
    filter.add(new NamePattern(".*/keep(/.*)?"));
    EXPECT_EQ(Walk(root, Utilities::IterateRecursive | Utilities::IterateFiles, &filter),
              std::vector<std::string>{"keep/f"});
}

TEST_F(FileIteratorTest, LinksLeadToTheirFoldersOnce) {
    CapturedLog log;
    fs::create_directory(at("real"));
    MakeFile(at("real/f"));
    fs::create_directory_symlink(at("real"), at("abs"));  // absolute target
    fs::create_directory_symlink("real", at("rel"));      // relative target
    // Resolves to real once the dots and the trailing slash are normalised.
    fs::create_directory_symlink("./real/../real/", at("twisted"));
    // back and self lead to folders already walked, so they add no entries a second time.
    fs::create_directory_symlink(root, at("back"));  // back to the root
    fs::create_directory_symlink(".", at("self"));
    fs::create_directory_symlink("missing", at("dead"));
    fs::create_symlink("loop", at("loop"));

    const auto files = Walk(root, Utilities::IterateRecursive | Utilities::IterateFiles);
    // real/f appears once, although four links lead to real.
    EXPECT_EQ(files, std::vector<std::string>{"real/f"});
    const auto messages = log.messages();
    const std::set<std::string> errors(messages.begin(), messages.end());
    // Only dead and loop fail to resolve, and each gives one error record.
    EXPECT_EQ(errors,
              (std::set<std::string>{
                  "Failed to get the reparse point's destination, reparsePointPath(" + at("dead") + ")",
                  "Failed to get the reparse point's destination, reparsePointPath(" + at("loop") + ")",
              }));
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.getLevel(), Utilities::kLogError);
        // Every record is at error level and names the iterator implementation as its source.
        EXPECT_EQ(record.getSourceFile().str(), "..\\..\\..\\src\\Utilities\\Posix\\FileIteratorImpl");
    }

    // Links are reported with the folders; unresolvable ones are skipped.
    EXPECT_EQ(AsSet(Walk(root, Utilities::IterateRecursive | Utilities::IterateFolders)),
              (std::set<std::string>{"real", "abs", "rel", "twisted", "back", "self"}));
    // Without descending, links are not resolved at all.
    EXPECT_EQ(AsSet(Walk(root, Utilities::IterateFolders)),
              (std::set<std::string>{"real", "abs", "rel", "twisted", "back", "self", "dead", "loop"}));
}

TEST_F(FileIteratorTest, ResolveReparsePoint) {
    CapturedLog log;
    fs::create_directories(at("p/q"));
    fs::create_directory_symlink("..", at("p/up"));
    fs::create_directory_symlink(".", at("p/here"));
    fs::create_directory_symlink("q/", at("p/down"));
    FileIteratorImpl1 iterator(root, "*", Utilities::IterateRecursive, nullptr);
    const struct {
        std::string link;
        std::string target;
    } cases[] = {
        {at("p/up"), root},
        {at("p/here"), at("p")},
        {at("p/down"), at("p/q")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        DualString target;
        EXPECT_TRUE(iterator.resolveReparsePoint(c.link, target));
        EXPECT_EQ(target.str(), c.target);
    }
    // A link that vanished since the listing.
    DualString target;
    EXPECT_FALSE(iterator.resolveReparsePoint(at("p/gone"), target));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Failed to open the reparse point, reparsePointPath(" +
                                                       at("p/gone") + ")"});
}

TEST_F(FileIteratorTest, EndsAndRestarts) {
    MakeFile(at("f"));
    const struct {
        std::string root;
        const char* pattern;
        std::uint32_t flags;
    } empty[] = {
        {at("missing"), "*", Utilities::IterateFiles},
        {root, "", Utilities::IterateFiles},
        {root, "*", 0},
        {root, "nothing*", Utilities::IterateFiles},
    };
    for (const auto& c : empty) {
        SCOPED_TRACE(c.root + " " + c.pattern + " " + std::to_string(c.flags));
        FileIteratorImpl1 iterator(c.root, c.pattern, c.flags, nullptr);
        FileInfo entry;
        EXPECT_FALSE(iterator.first(entry));
        EXPECT_FALSE(iterator.next(entry));
    }

    FileIteratorImpl1 iterator(root, "*", Utilities::IterateFiles, nullptr);
    FileInfo entry;
    ASSERT_TRUE(iterator.first(entry));
    EXPECT_EQ(entry.name.str(), "f");
    EXPECT_EQ(entry.folder.str(), root);
    EXPECT_EQ(entry.type, FileInfo::kTypeFile);
    EXPECT_FALSE(iterator.next(entry));
    // next keeps returning false once the walk has ended.
    EXPECT_FALSE(iterator.next(entry));
    // reset rewinds the walk, so first yields f again.
    EXPECT_TRUE(iterator.reset());
    ASSERT_TRUE(iterator.first(entry));
    EXPECT_EQ(entry.name.str(), "f");
}

TEST_F(FileIteratorTest, ReparsePointIsHandledAsItself) {
    fs::create_directory(at("real"));
    MakeFile(at("real/f"));
    fs::create_directory_symlink(at("real"), at("link"));
    Utilities::ReparsePointImpl link(at("link"));
    DualString target;
    bool relative = true;
    EXPECT_TRUE(link.getTarget(target, relative));
    EXPECT_FALSE(relative);
    EXPECT_EQ(target.str(), at("real"));
    // volumeToPath fails for a volume name here.
    EXPECT_FALSE(link.volumeToPath("\\??\\Volume{0}", target));
    // remove deletes only the link; the folder it pointed to and its file survive.
    EXPECT_TRUE(link.remove());
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("link"))));
    EXPECT_TRUE(fs::exists(at("real/f")));

    Utilities::ReparsePointImpl folder(at("made"));
    // create makes a folder at the path and returns a handle other than kInvalidFileHandle; remove
    // then deletes that folder.
    EXPECT_NE(folder.create(), Utilities::kInvalidFileHandle);
    EXPECT_TRUE(fs::is_directory(at("made")));
    EXPECT_TRUE(folder.remove());
    EXPECT_FALSE(fs::exists(at("made")));
}

}  // namespace
