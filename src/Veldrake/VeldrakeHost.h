#pragma once

// What every area knows of the plug-in object: the host it runs on, the
// thread cap and log level handed to that host, and when the agent started.
// Includes no area, so every area may include it.

#include <atomic>
#include <cstdint>

#include "Plugin/Plugin.h"
#include "Utilities/DualString.h"

class AgentPlugin : public Plugin {
public:
    using Plugin::Plugin;

    // Seconds since 1970 (UTC) at the end of a successful start; 0 before.
    std::atomic<std::uint32_t> startTime{0};
};

// The plug-in object, set by CreatePlugin; jobs and watchers reach the host
// through it.
extern std::atomic<AgentPlugin*> gPlugin;

// The host interface of the plug-in object; null before CreatePlugin.
PluginHostInterface* GetAgentHost();

// The blocking-thread cap and log level to the host (when there is one), and
// the level to the agent's own verbosity.
void ApplyThreadCapAndLogLevel(PluginHostInterface* host, std::uint32_t threadMaxCount,
                               const Utilities::DualString& loggingLevel);
