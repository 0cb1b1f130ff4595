/*
 * Checks that an opened PluginHostLog becomes the global log and writes to a file named after the
 * executable under QUILLMARK_APPDATA, and that plugins live beside the executable.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "../Utilities/TempFolder.h"
#include "PluginHost/PluginHostLog.h"
#include "Utilities/Log.h"

namespace {

std::filesystem::path ExecutablePath() {
    // Linux-only: the link names the running test binary.
    return std::filesystem::read_symlink("/proc/self/exe");
}

TEST(PluginHostLogTest, LogsToExecutableNamedFileInHostDataFolder) {
    TempFolder root;
    ScopedEnv env("QUILLMARK_APPDATA", root.path());
    Utilities::Log* previous = Utilities::gLog.load();
    {
        PluginHostLog log;
        // Level 8 before opening but 7 globally after, so the debug line must be absent from the
        // file.
        EXPECT_EQ(log.getLevel(), 8u);
        ASSERT_TRUE(log.open());
        EXPECT_EQ(Utilities::gLog.load(), &log);
        ASSERT_EQ(Utilities::gLogLevel.load(), 7u);
        QLOG_INFO(&log, "host information %d", 1);
        QLOG_DEBUG(&log, "host debug %d", 2);
        ULOG_ERROR("utility error %d", 3);
        // Restored inside the scope, before the log is destroyed, so the global never points at a
        // dead object.
        Utilities::gLog = previous;
    }
    const std::string file = root / ("Quillmark/" + ExecutablePath().stem().string() + ".log");
    const std::string text = ReadFileBytes(file);
    EXPECT_NE(text.find("host information 1"), std::string::npos) << file;
    EXPECT_EQ(text.find("host debug 2"), std::string::npos);
    EXPECT_NE(text.find("utility error 3"), std::string::npos);
}

TEST(PluginHostLogTest, PluginFolderLiesBesideTheExecutable) {
    EXPECT_EQ(GetPluginFolder().str(), (ExecutablePath().parent_path() / "Plugins").string());
}

}  // namespace
