/*
 * Drives PluginManager against shared libraries built for these tests and against files that are
 * not libraries. Each test builds a fresh manager from the fixture's log channel, command line,
 * host interface and plug-in folder. It then checks the log records the manager wrote, which
 * plug-ins joined the PluginList and what reached the host. The cases cover each failure path of
 * loading one plug-in, a successful start and its use of the host, the order and filtering of a
 * folder scan driven by loadorder.txt, loads after the list began to stop, and a missing folder.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../Utilities/CapturedLog.h"
#include "../Utilities/TempFolder.h"
#include "Plugin/Plugin.h"
#include "PluginHost/CommandLine.h"
#include "PluginHost/PluginManager.h"
#include "PluginTestSupport.h"
#include "TestPlugin/TestPluginInterface.h"

using Utilities::DualString;
namespace fs = std::filesystem;

namespace {

std::string TestPlugin(const std::string& name) {
    // Builds the path of a test plug-in under QM_TEST_PLUGIN_DIR; for example, Good gives that
    // folder plus /Good.so.
    return std::string(QM_TEST_PLUGIN_DIR) + "/" + name + ".so";
}

// A plug-in folder in a temporary place, the host's log channel, command
// line and interface, and an empty plug-in list.
class PluginManagerTest : public testing::Test {
protected:
    // Only the folder is created; a case that needs it gone removes it itself.
    PluginManagerTest() { fs::create_directory(folder); }

    void setCommandLine(std::vector<const char*> arguments) {
        // Puts a program name first, so the options start at index 1 as they would in main's argv.
        arguments.insert(arguments.begin(), "Tarnhollow");
        commandLine = CommandLine::FromMain(static_cast<int>(arguments.size()), arguments.data());
    }
    // A new manager on each call; commandLine stays null unless setCommandLine ran.
    PluginManager manager() {
        return PluginManager(log.channel(), commandLine.get(), &host, folder, "/logs/Tarnhollow.log");
    }
    void addPlugin(const std::string& source, const std::string& name) {
        fs::copy_file(source, folder + "/" + name);
    }
    std::vector<std::string> messagesStartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        // rfind from position 0 only matches at the start, so this is a starts-with test.
        for (const auto& message : log.messages()) {
            if (message.rfind(prefix, 0) == 0) out.push_back(message);
        }
        return out;
    }

    // Members initialise in declaration order: temp comes before folder, which is built from it,
    // and log, plugins and jobs come before host, which takes all three.
    TempFolder temp;
    std::string folder = temp / "Plugins";
    CapturedLog log;
    std::unique_ptr<CommandLine> commandLine;
    PluginList plugins;
    RecordingJobSink jobs;
    PluginHostInterfaceImpl host{log.channel(), nullptr, plugins, jobs};
};

TEST_F(PluginManagerTest, FailuresAreLoggedAndSkipped) {
    // Written into the temp root rather than the plug-in folder, since each case is loaded by its
    // path.
    WriteFileBytes(temp / "bad.so", "not a library");
    const struct {
        std::string path;
        std::string record;
    } cases[] = {
        {temp / "bad.so", "LoadLibrary failed, pluginPath(" + temp / "bad.so" + ")"},
        {temp / "missing.so", "LoadLibrary failed, pluginPath(" + temp / "missing.so" + ")"},
        {QM_TEST_JOB_PLUGIN_PATH, "Failed to find the 'CreatePlugin' function, pluginName(TestJobPlugin.so)"},
        {TestPlugin("NoDestroy"), "Failed to find the 'DestroyPlugin' function, pluginName(NoDestroy.so)"},
        {TestPlugin("NullCreate"), "Failed to create the plugin, pluginName(NullCreate.so)"},
        {TestPlugin("StartFalse"), "Failed to load plugin, pluginName(StartFalse.so)"},
        {TestPlugin("StartThrows"), "Exception during loading plugin, pluginName(StartThrows.so), e(boom)"},
        {TestPlugin("StartThrowsInt"),
         "Exception during loading plugin, pluginName(StartThrowsInt.so), e(unknown exception)"},
    };
    // Every failure writes exactly three records: the begin message, one error naming the cause,
    // then a critical notice that points to the log file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const size_t before = log.records().size();
        // Counts records from before this case, so each case checks only its own three.
        EXPECT_FALSE(manager().loadPlugin(plugins, c.path));
        const auto records = log.records();
        ASSERT_EQ(records.size(), before + 3);
        EXPECT_EQ(records[before].getMessage().str(), "Begin to load the plugin, pluginPath(" + c.path + ")");
        EXPECT_EQ(records[before + 1].getMessage().str(), c.record);
        EXPECT_EQ(records[before + 1].getLevel(), Utilities::kLogError);
        EXPECT_EQ(records[before + 1].getSourceFile().str(), "..\\..\\..\\src\\PluginHost\\PluginManager");
        // The one a run in the foreground shows on its terminal.
        EXPECT_EQ(records[before + 2].getMessage().str(),
                  "Plugin did not start, pluginName(" + fs::path(c.path).filename().string() +
                      "), log(/logs/Tarnhollow.log)");
        EXPECT_EQ(records[before + 2].getLevel(), Utilities::kLogCritical);
    }
    // No failure left an entry in the list.
    EXPECT_TRUE(plugins.snapshot().empty());
}

TEST_F(PluginManagerTest, StartedPluginJoinsTheListAndReachesTheHost) {
    ASSERT_TRUE(manager().loadPlugin(plugins, TestPlugin("Good")));
    EXPECT_TRUE(log.contains("Succeed in loading the plugin, pluginName(Good.so)"));
    const auto loaded = plugins.snapshot();
    ASSERT_EQ(loaded.size(), 1u);
    // The entry keeps the full path it was loaded from and the host it was given.
    EXPECT_EQ(loaded[0]->path.str(), TestPlugin("Good"));
    EXPECT_EQ(loaded[0]->host, &host);

    // Found by its own name, not by its file name.
    auto* plugin = static_cast<TestPluginInterface*>(host.getPluginInterface("GoodPlugin"));
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(host.getPluginInterface("Good.so"), nullptr);
    // The name match is case-sensitive.
    EXPECT_EQ(host.getPluginInterface("goodplugin"), nullptr);

    // The verbosity is each module's own.
    const std::uint32_t pluginLevel = plugin->moduleLogLevel();
    ASSERT_TRUE(host.setLogLevel("error"));
    EXPECT_EQ(Utilities::gLogLevel.load(), 4u);
    EXPECT_EQ(plugin->moduleLogLevel(), pluginLevel);

    // Jobs made in the plug-in's module reach the matching operations and are
    // told apart by kind on the host's side.
    EXPECT_EQ(plugin->submitJobs(5), 3);
    EXPECT_EQ(jobs.calls(),
              (std::vector<std::string>{"addDelayJob delay", "addBlockingJob blocking", "addIOJob io"}));

    // beginStop hands back the started plug-ins for the caller to stop, and the plug-in counts one
    // stop.
    const auto toStop = plugins.beginStop();
    ASSERT_EQ(toStop.size(), 1u);
    EXPECT_TRUE(toStop[0]->stop());
    EXPECT_EQ(plugin->stopCount(), 1);
}

TEST_F(PluginManagerTest, OrderExclusionAndLoadOrderFile) {
    // Seven copies of the Good plug-in under different names, one of them with an upper-case
    // extension.
    for (const char* name : {"A.so", "B.so", "C.so", "Zeta.so", "alpha.so", "Skip.so", "X.DLL"}) {
        addPlugin(TestPlugin("Good"), name);
    }
    WriteFileBytes(folder + "/bad.so", "not a library");
    WriteFileBytes(folder + "/notes.txt", "");
    // The subfolder and the plug-in inside it are not picked up: the eight found are the top-level
    // .so files and X.DLL, not notes.txt.
    fs::create_directory(folder + "/sub");
    addPlugin(TestPlugin("Good"), "sub/D.so");
    // Trace: the first line keeps its three leading bytes but loses its CR, so it names no
    // plug-in. B.so then A.so load first. The second B.so is a repeat, c.so differs in case, "C.so
    // " keeps its trailing space, the empty line names nothing and Skip.so is excluded, so each of
    // these is logged as unknown.
    WriteFileBytes(folder + "/loadorder.txt",
                   "\xEF\xBB\xBF"
                   "A.so\r\nB.so\nA.so\nB.so\nc.so\nC.so \n\nSkip.so\n");
    // Exclusion matches names exactly: alpha.SO does not exclude alpha.so, which still loads.
    setCommandLine({"--exclude-plugin=Skip.so", "--exclude-plugin=alpha.SO"});

    EXPECT_TRUE(manager().loadPlugins(plugins));

    EXPECT_EQ(log.messages().front(), "Searching plugin store location, storeLocation(" + folder + ")");
    EXPECT_EQ(messagesStartingWith("Found plugin").size(), 8u);
    EXPECT_EQ(messagesStartingWith("Plugin is excluded"),
              std::vector<std::string>{"Plugin is excluded, pluginName(Skip.so)"});
    const std::string unknown = "Unknown plugin name in loadorder.txt file, pluginName(";
    EXPECT_EQ(messagesStartingWith(unknown), (std::vector<std::string>{
                                                 unknown + "\xEF\xBB\xBF"
                                                           "A.so)",
                                                 unknown + "B.so)",
                                                 unknown + "c.so)",
                                                 unknown + "C.so )",
                                                 unknown + ")",
                                                 unknown + "Skip.so)",
                                             }));
    std::vector<std::string> order;
    for (const auto& message : messagesStartingWith("Begin to load the plugin, pluginPath(")) {
        // Drops the closing parenthesis, then keeps only the file name of the path.
        order.push_back(fs::path(message.substr(0, message.size() - 1)).filename().string());
    }
    // Listed ones first, then the rest in byte order of their names.
    EXPECT_EQ(order,
              (std::vector<std::string>{"B.so", "A.so", "C.so", "X.DLL", "Zeta.so", "alpha.so", "bad.so"}));
    // Seven loads were begun and bad.so failed, leaving six.
    EXPECT_EQ(plugins.snapshot().size(), 6u);
}

TEST_F(PluginManagerTest, NothingLoadsOnceTheStopBegan) {
    addPlugin(TestPlugin("Good"), "Late.so");
    // Beginning the stop on an empty list gives nothing to stop, but from then on loadPlugins
    // begins no load.
    EXPECT_TRUE(plugins.beginStop().empty());
    EXPECT_TRUE(manager().loadPlugins(plugins));
    EXPECT_TRUE(messagesStartingWith("Begin to load").empty());

    // One whose start was under way when the stop began is stopped at once.
    EXPECT_FALSE(manager().loadPlugin(plugins, folder + "/Late.so"));
    EXPECT_TRUE(plugins.snapshot().empty());
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so a non-null
    // handle shows that the refused load left it loaded.
    void* library = dlopen((folder + "/Late.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    auto getPlugin = reinterpret_cast<Plugin* (*)()>(dlsym(library, "GetPlugin"));
    ASSERT_NE(getPlugin, nullptr);
    // GetPlugin is exported by the test plug-in; its interface shows that the plug-in was stopped
    // once.
    EXPECT_EQ(static_cast<TestPluginInterface*>(getPlugin()->getInterface())->stopCount(), 1);
    dlclose(library);  // drops only this look-up's reference
}

TEST_F(PluginManagerTest, MissingFolderLoadsNothing) {
    fs::remove(folder);
    // A missing folder still counts as success.
    EXPECT_TRUE(manager().loadPlugins(plugins));
    EXPECT_TRUE(plugins.snapshot().empty());
}

}  // namespace
