// One source for every test plug-in; compile definitions pick the behaviour:
// QM_TEST_PLUGIN_NAME (the plug-in's own name), QM_TEST_PLUGIN_START (0 start
// succeeds, 1 returns false, 2 throws std::runtime_error, 3 throws an int),
// QM_TEST_PLUGIN_NULL_CREATE, QM_TEST_PLUGIN_NO_DESTROY.
#include <stdexcept>

#include "Plugin/PluginJob.h"
#include "TestPluginInterface.h"

namespace {

// Each job body here returns true at once, so submitJobs measures only whether the host accepted
// the job.
class TestDelayJob : public PluginDelayJob {
public:
    TestDelayJob(Plugin* plugin, std::uint32_t id) : PluginDelayJob(plugin, id, "TestDelayJob", 2, 0) {}
    bool runImpl() override { return true; }
};

class TestBlockingJob : public PluginBlockingJob {
public:
    TestBlockingJob(Plugin* plugin, std::uint32_t id) : PluginBlockingJob(plugin, id, "TestBlockingJob", 2) {}
    bool doWork() override { return true; }
};

class TestIOJob : public PluginIOJob {
public:
    TestIOJob(Plugin* plugin, std::uint32_t id, const SocketEventEntry& entry)
        : PluginIOJob(plugin, id, "TestIOJob", 1, entry) {}
    bool runImpl() override { return true; }
};

class TestPlugin : public Plugin, public TestPluginInterface {
public:
    using Plugin::Plugin;

    // The cast moves the pointer to the TestPluginInterface part of the object; a caller must cast
    // the void* back to TestPluginInterface*, not to Plugin*.
    void* getInterface() override { return static_cast<TestPluginInterface*>(this); }
    Utilities::DualString getName() override { return QM_TEST_PLUGIN_NAME; }
    Utilities::DualString getVersion() override { return "1.0.0"; }
    // If QM_TEST_PLUGIN_START is not defined, #if reads it as 0 and start succeeds.
    bool start() override {
#if QM_TEST_PLUGIN_START == 1
        return false;
#elif QM_TEST_PLUGIN_START == 2
        throw std::runtime_error("boom");
#elif QM_TEST_PLUGIN_START == 3
        throw 42;
#else
        return true;
#endif
    }
    bool stop() override {
        // Counts every stop the host makes; stopCount returns the total so a test can check that
        // the plug-in was stopped exactly once.
        ++stops_;
        return true;
    }

    std::uint32_t moduleLogLevel() override {
        return Utilities::gLogLevel.load();
    }
    int submitJobs(std::uint32_t socket) override {
        SocketEventEntry entry;
        entry.socket = socket;
        entry.interest = SocketEventEntry::kInterestRead;
        int accepted = 0;
        // Each job gets its own id from the host; every add that returns true adds 1, so the
        // result runs from 0 to 3.
        accepted += host->addDelayJob(new TestDelayJob(this, host->nextJobId())) ? 1 : 0;
        accepted += host->addBlockingJob(new TestBlockingJob(this, host->nextJobId())) ? 1 : 0;
        accepted += host->addIOJob(new TestIOJob(this, host->nextJobId(), entry)) ? 1 : 0;
        return accepted;
    }
    int stopCount() override {
        return stops_;
    }

private:
    int stops_ = 0;
};

// The plug-in made most recently, for GetPlugin; null before any CreatePlugin and in builds where
// CreatePlugin returns null.
Plugin* gPlugin = nullptr;

}  // namespace

extern "C" {

QM_PLUGIN_API Plugin* CreatePlugin(PluginLibrary* library, const char* path, PluginHostInterface* host) {
#ifdef QM_TEST_PLUGIN_NULL_CREATE
    (void)library;
    (void)path;
    (void)host;
    return nullptr;
#else
    // Each call replaces gPlugin, so after two creations GetPlugin returns only the second.
    gPlugin = new TestPlugin(library, path, host);
    return gPlugin;
#endif
}

#ifndef QM_TEST_PLUGIN_NO_DESTROY
QM_PLUGIN_API void DestroyPlugin(Plugin* plugin) {
    delete plugin;
    if (plugin == gPlugin) gPlugin = nullptr;
}
#endif

// Returns null once the current plug-in has gone through DestroyPlugin.
QM_PLUGIN_API Plugin* GetPlugin() {
    return gPlugin;
}
}
