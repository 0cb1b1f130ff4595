// A plug-in for the system tests. QM_SYSTEM_PLUGIN_MODE picks what it does:
// 0 stops quietly, 1 throws from its stop, 2 crashes in its start, 3 takes a
// minute over its stop.
#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "Plugin/Plugin.h"
#include "Utilities/Log.h"

namespace {

class SystemTestPlugin : public Plugin {
public:
    using Plugin::Plugin;

    void* getInterface() override { return nullptr; }
    Utilities::DualString getName() override { return QM_SYSTEM_PLUGIN_NAME; }
    Utilities::DualString getVersion() override { return "1.0.0"; }
    bool start() override {
        if (QM_SYSTEM_PLUGIN_MODE == 2) raise(SIGSEGV);
        return true;
    }
    bool stop() override {
        QLOG_INFO(host->getLog(), "Test plugin stopping, name(%s)", QM_SYSTEM_PLUGIN_NAME);
        if (QM_SYSTEM_PLUGIN_MODE == 1) throw std::runtime_error("stop failed");
        if (QM_SYSTEM_PLUGIN_MODE == 3) std::this_thread::sleep_for(std::chrono::seconds(60));
        return true;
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
