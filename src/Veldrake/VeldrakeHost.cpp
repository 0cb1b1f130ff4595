/*
 * Reaches the host through the plug-in object, and hands it the blocking-thread cap and log level
 * while also setting the agent's own verbosity.
 */
#include "Veldrake/VeldrakeHost.h"

#include "Plugin/PluginHostInterface.h"
#include "Utilities/Log.h"

PluginHostInterface* GetAgentHost() {
    AgentPlugin* plugin = gPlugin.load();
    return HostOf(plugin);
}

void ApplyThreadCapAndLogLevel(PluginHostInterface* host, std::uint32_t threadMaxCount,
                               const Utilities::DualString& loggingLevel) {
    // Without a host, only the agent's own level below still changes.
    if (host != nullptr) {
        host->setMaxBlockingThreads(threadMaxCount);
        host->setLogLevel(loggingLevel);
    }
    // The agent's own verbosity: the level names know no "debug".
    if (loggingLevel.compareNoCase("debug") == 0) {
        Utilities::gLogLevel = 8;
    } else {
        Utilities::Log::SetLevelByName(loggingLevel);
    }
}
