#pragma once

#include <atomic>
#include <cstdint>

#include "Plugin/Plugin.h"
#include "Plugin/PluginJob.h"

class PluginLibrary;

// The agent library's one plug-in object. Start wires the agent together and
// hands the rest to jobs; stop saves the users and ends the incremental sync.
class VeldrakePlugin : public Plugin {
public:
    using Plugin::Plugin;
    ~VeldrakePlugin() override;

    void* getInterface() override;
    Utilities::DualString getName() override;
    Utilities::DualString getVersion() override;
    bool start() override;
    bool stop() override;

    // Seconds since 1970 (UTC) at the end of a successful start; 0 before.
    std::atomic<std::uint32_t> startTime{0};
};

// The plug-in object, set by CreatePlugin; jobs and watchers reach the host
// through it.
extern std::atomic<VeldrakePlugin*> gPlugin;

// The host interface of the plug-in object; null before CreatePlugin.
PluginHostInterface* GetAgentHost();

// The blocking-thread cap and log level to the host (when there is one), and
// the level to the agent's own verbosity.
void ApplyThreadCapAndLogLevel(PluginHostInterface* host, std::uint32_t threadMaxCount,
                               const Utilities::DualString& loggingLevel);

extern "C" {
QM_PLUGIN_API Plugin* CreatePlugin(PluginLibrary* library, const char* path, PluginHostInterface* host);
QM_PLUGIN_API void DestroyPlugin(Plugin* plugin);
QM_PLUGIN_API Plugin* GetPlugin();
}
