/*
 * Checks the path text helpers on tables that mix backslash and slash separators, drive letters
 * and roots, and checks that the module path names this test executable. The Split and Normalize
 * tables seed their output first, to show what a call keeps or leaves untouched.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Utilities/Path.h"

using Utilities::DualString;
namespace Path = Utilities::Path;

namespace {

struct Case {
    const char* input;
    const char* expected;
};

// A trailing separator makes the file name that separator itself. The backslash is looked for
// first, so in "a\\b/c.txt" the later slash is not used.
TEST(PathTest, GetFileName) {
    const Case cases[] = {
        {"C:\\Program Files\\App\\config.xml", "config.xml"},
        {"a/b/c.txt", "c.txt"},
        {"a\\b/c.txt", "b/c.txt"},  // the backslash wins even before a slash
        {"C:\\dir\\", "\\"},
        {"/var/", "/"},
        {"users.xml", "users.xml"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Path::GetFileName(c.input).str(), c.expected);
    }
}

// The extension is cut at the last dot of the file name only. "archive.tar.gz" keeps ".tar",
// ".profile" leaves nothing, and the dot in "/a.b/trace" belongs to the folder, so it is ignored.
TEST(PathTest, GetFileNameWithoutExtension) {
    const Case cases[] = {
        {"C:\\logs\\Veldrake.log", "Veldrake"}, {"archive.tar.gz", "archive.tar"}, {"C:\\dir\\.profile", ""},
        {"C:\\dir\\README", "README"},          {"/a.b/trace", "trace"},           {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Path::GetFileNameWithoutExtension(c.input).str(), c.expected);
    }
}

// A root keeps its separator ("/x" gives "/"), while a drive keeps none ("C:\\file.txt" gives
// "C:"). A bare name gives empty text, and the backslash again wins in "a\\b/c".
TEST(PathTest, GetDirectory) {
    const Case cases[] = {
        {"C:\\dir\\file.txt", "C:\\dir"},
        {"C:\\file.txt", "C:"},
        {"\\file.txt", "\\"},
        {"/var/x", "/var"},
        {"/x", "/"},
        {"file.txt", ""},
        {"", ""},
        {"a\\b/c", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Path::GetDirectory(c.input).str(), c.expected);
    }
}

// A separator is added only when neither side has one at the join. It is taken from the component
// when the component has one; otherwise it matches the path, so "/a" gets a slash and "C:" a
// backslash.
TEST(PathTest, Append) {
    const struct {
        const char* path;
        const char* component;
        const char* expected;
    } cases[] = {
        {"C:\\ProgramData\\Quillmark", "Veldrake.log", "C:\\ProgramData\\Quillmark\\Veldrake.log"},
        {"C:\\ProgramData\\Quillmark\\", "Veldrake.log", "C:\\ProgramData\\Quillmark\\Veldrake.log"},
        {"", "Veldrake.log", "Veldrake.log"},
        {"/a", "b", "/a/b"},
        {"C:\\a", "\\b", "C:\\a\\b"},
        {"C:", "b", "C:\\b"},
        {"a", "b/c", "a/b/c"},   // separator taken from the component
        {"/a/", "/b", "/a//b"},  // both sides keep theirs
        {"/a", "", "/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " + " + c.component);
        DualString path = c.path;
        EXPECT_TRUE(Path::Append(path, c.component));
        EXPECT_EQ(path.str(), c.expected);
    }
}

// The module path must be absolute, end in the test binary's name and be executable by this
// process.
TEST(PathTest, ModulePathIsThisExecutable) {
    DualString path;
    ASSERT_TRUE(Utilities::System::GetModulePath(path));
    EXPECT_EQ(path.str().front(), '/');
    EXPECT_EQ(Path::GetFileName(path).str(), "UtilitiesTests");
    EXPECT_EQ(access(path.c_str(), X_OK), 0);
}

}  // namespace

namespace {

// Split appends to the vector it is given, so the seeded "kept" entry stays at the front and only
// the entries after it are compared. Empty pieces between repeated separators are dropped. A
// leading slash survives as its own "/" piece, but leading backslashes do not.
TEST(PathTest, SplitDropsEmptyPieces) {
    const struct {
        const char* input;
        std::vector<std::string> expected;
    } cases[] = {
        {"C:\\a\\b", {"C:", "a", "b"}},
        {"/x//y/", {"/", "x", "y"}},
        {"\\\\?\\C:\\x", {"?", "C:", "x"}},
        {"a/b\\c", {"a", "b", "c"}},
        {"//", {"/"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<DualString> components{"kept"};
        Path::Split(c.input, components);
        std::vector<std::string> texts;
        for (size_t i = 1; i < components.size(); ++i) texts.push_back(components[i].str());
        EXPECT_EQ(components[0].str(), "kept");
        EXPECT_EQ(texts, c.expected);
    }
}

TEST(PathTest, Normalize) {
    const struct {
        const char* input;
        char separator;
        bool ok;
        const char* expected;
    } cases[] = {
        {"C:\\a\\.\\b\\..\\c", '\\', true, "C:\\a\\c"},
        {"C:/a//b/", '\\', true, "C:\\a\\b"},
        {"/x/../y", '\\', true, "/y"},
        {"a/b", '\\', true, "a\\b"},
        {"C:\\..", '\\', true, ""},
        {"..\\x", '\\', false, "untouched"},
        {"C:\\..\\..", '\\', false, "untouched"},
        {"", '\\', true, ""},
        {"\\\\?\\C:\\x", '\\', true, "?\\C:\\x"},
        {"\\??\\C:\\x", '\\', true, "??\\C:\\x"},
        {"/a/./b/../c", '/', true, "/a/c"},
        {"/", '/', true, "/"},
        {"a/../../b", '/', false, "untouched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        DualString result = "untouched";
        EXPECT_EQ(Path::Normalize(c.input, result, c.separator), c.ok);
        EXPECT_EQ(result.str(), c.expected);
    }
}

}  // namespace
