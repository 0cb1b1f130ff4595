// A plug-in for the system tests. QM_SYSTEM_PLUGIN_MODE picks what it does:
// 0 stops quietly, 1 throws from its stop, 2 crashes in its start, 3 takes a
// minute over its stop, 4 overflows the stack of a job thread, 5 works on
// its start, as a long users.xml restore does, until a file named like its
// library with ".go" added exists.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "Plugin/Plugin.h"
#include "Plugin/PluginHostInterface.h"
#include "Plugin/PluginJob.h"
#include "Utilities/Log.h"

namespace {

// Deeper than any thread's stack; volatile, so the compiler cannot see the end.
volatile int gDepthLimit = 1 << 30;

// Each level keeps a buffer alive on the stack, so no level can be folded away.
int Recurse(int depth) {
    volatile char buffer[1024];
    buffer[0] = static_cast<char>(depth);
    if (depth >= gDepthLimit) return buffer[0];
    return Recurse(depth + 1) + buffer[0];
}

class OverflowJob : public PluginJob {
public:
    using PluginJob::PluginJob;
    bool runImpl() override { return Recurse(0) != 0; }
};

class SystemTestPlugin : public Plugin {
public:
    using Plugin::Plugin;

    void* getInterface() override { return nullptr; }
    Utilities::DualString getName() override { return QM_SYSTEM_PLUGIN_NAME; }
    Utilities::DualString getVersion() override { return "1.0.0"; }
    bool start() override {
        if (QM_SYSTEM_PLUGIN_MODE == 2) raise(SIGSEGV);
        if (QM_SYSTEM_PLUGIN_MODE == 4) host->addJob(new OverflowJob(this, host->nextJobId(), "Overflow", 1));
        if (QM_SYSTEM_PLUGIN_MODE == 5) workUntilReleased();
        return true;
    }
    bool stop() override {
        QLOG_INFO(host->getLog(), "Test plugin stopping, name(%s)", QM_SYSTEM_PLUGIN_NAME);
        if (QM_SYSTEM_PLUGIN_MODE == 1) throw std::runtime_error("stop failed");
        // Longer than any test waits: only a signal ends the host before it returns.
        if (QM_SYSTEM_PLUGIN_MODE == 3) std::this_thread::sleep_for(std::chrono::minutes(10));
        return true;
    }

private:
    // Uses processor time all along, as work under way does.
    void workUntilReleased() {
        QLOG_INFO(host->getLog(), "Test plugin starting, name(%s)", QM_SYSTEM_PLUGIN_NAME);
        const std::string release = path.str() + ".go";
        struct stat info {};
        while (::stat(release.c_str(), &info) != 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
            while (std::chrono::steady_clock::now() < until) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }
};

}  // namespace

extern "C" {

QM_PLUGIN_API Plugin* CreatePlugin(PluginLibrary* library, const char* path, PluginHostInterface* host) {
    return new SystemTestPlugin(library, path, host);
}

QM_PLUGIN_API void DestroyPlugin(Plugin* plugin) {
    delete plugin;
}

QM_PLUGIN_API Plugin* GetPlugin() {
    return nullptr;
}
}
