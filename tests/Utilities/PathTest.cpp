#include <gtest/gtest.h>
#include <unistd.h>

#include "Utilities/Path.h"

using Utilities::DualString;
namespace Path = Utilities::Path;

namespace {

struct Case {
    const char* input;
    const char* expected;
};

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

TEST(PathTest, ModulePathIsThisExecutable) {
    DualString path;
    ASSERT_TRUE(Utilities::System::GetModulePath(path));
    EXPECT_EQ(path.str().front(), '/');
    EXPECT_EQ(Path::GetFileName(path).str(), "UtilitiesTests");
    EXPECT_EQ(access(path.c_str(), X_OK), 0);
}

}  // namespace
