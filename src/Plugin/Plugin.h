#pragma once

#include "Plugin/PluginHostInterface.h"
#include "Utilities/DualString.h"

class PluginLibrary;

// Base of a plug-in library's one plug-in object. The host calls the virtual
// operations by their place, so their order must not change.
class QM_PLUGIN_API Plugin {
public:
    Plugin(PluginLibrary* library, const char* path, PluginHostInterface* host)
        : library(library), path(path), host(host) {}
    virtual ~Plugin() = default;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // The object handed to other plug-ins that ask for this one.
    virtual void* getInterface() = 0;
    virtual Utilities::DualString getName() = 0;
    virtual Utilities::DualString getVersion() = 0;
    // Called once after creation; false makes the host drop the plug-in.
    virtual bool start() = 0;
    virtual bool stop() = 0;

    PluginHostInterface* getHostInterface() const { return host; }

    PluginLibrary* library;  // the host's, kept and never used here
    Utilities::DualString path;
    PluginHostInterface* host;
};

// The plug-in's host interface; null without a plug-in.
inline PluginHostInterface* HostOf(const Plugin* plugin) {
    return plugin != nullptr ? plugin->getHostInterface() : nullptr;
}
