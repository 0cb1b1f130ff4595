/*
 * Tests the plugin's exported entry points and what start does without a usable host log. The
 * first test checks that CreatePlugin, GetPlugin and DestroyPlugin all agree on one current
 * object, and that DestroyPlugin leaves it alone when handed any other pointer or null. The second
 * test checks that start returns false and leaves the data root empty.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "../Utilities/TempFolder.h"
#include "RecordingHost.h"
#include "Veldrake/VeldrakePlugin.h"

namespace {

TEST(VeldrakePluginTest, EntryPointsKeepTheOnePluginObject) {
    // gPlugin is process-wide, so it is saved here and put back at the end for the tests that run
    // later.
    AgentPlugin* const previous = gPlugin.load();
    RecordingHost host;
    Plugin* plugin = CreatePlugin(nullptr, "/opt/Plugins/Veldrake.so", &host);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(GetPlugin(), plugin);
    EXPECT_EQ(plugin->getName(), "Veldrake");
    EXPECT_EQ(plugin->getVersion(), "1.0.0");
    EXPECT_EQ(plugin->getInterface(), nullptr);
    EXPECT_EQ(plugin->path, "/opt/Plugins/Veldrake.so");
    // startTime stays 0 until start runs.
    EXPECT_EQ(static_cast<VeldrakePlugin*>(plugin)->startTime, 0u);

    VeldrakePlugin other(nullptr, "other", &host);
    DestroyPlugin(&other);
    DestroyPlugin(nullptr);
    // Only DestroyPlugin of the current object clears what GetPlugin returns.
    EXPECT_EQ(GetPlugin(), plugin) << "only the current object is destroyed";
    DestroyPlugin(plugin);
    EXPECT_EQ(GetPlugin(), nullptr);
    gPlugin = previous;
}

TEST(VeldrakePluginTest, WithoutAHostLogStartFailsAndWritesNothing) {
    TempFolder root;
    ScopedEnv env("QUILLMARK_APPDATA", root.path());
    RecordingHost host;  // its log is null
    VeldrakePlugin plugin(nullptr, "Veldrake.so", &host);
    EXPECT_FALSE(plugin.start());
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
    EXPECT_TRUE(host.submissions().empty());
    EXPECT_EQ(host.cap, 0u);
}

}  // namespace
