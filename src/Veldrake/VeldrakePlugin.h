#pragma once

#include "Plugin/Plugin.h"
#include "Veldrake/VeldrakeHost.h"

class PluginLibrary;

// The agent library's one plug-in object. Start wires the agent together and
// hands the rest to jobs; stop saves the users and ends the incremental sync.
class VeldrakePlugin : public AgentPlugin {
public:
    using AgentPlugin::AgentPlugin;
    ~VeldrakePlugin() override;

    void* getInterface() override;
    Utilities::DualString getName() override;
    Utilities::DualString getVersion() override;
    bool start() override;
    bool stop() override;
};

extern "C" {
QM_PLUGIN_API Plugin* CreatePlugin(PluginLibrary* library, const char* path, PluginHostInterface* host);
QM_PLUGIN_API void DestroyPlugin(Plugin* plugin);
QM_PLUGIN_API Plugin* GetPlugin();
}
