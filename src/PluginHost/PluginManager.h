#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "Utilities/DualString.h"
#include "Utilities/Log.h"

class CommandLine;
class Plugin;
class PluginHostInterface;

// The plug-ins that started, in the order they started. A stop can arrive
// while plug-ins are still being loaded, so the list is locked, and once the
// stop has begun nothing more is appended.
class PluginList {
public:
    // False, and nothing appended, once the stop has begun.
    bool append(Plugin* plugin);
    // From now on nothing is appended; gives the plug-ins to stop, in load order.
    std::vector<Plugin*> beginStop();
    bool stopping() const;
    std::vector<Plugin*> snapshot() const;
    // A plug-in that finished its start after the stop began, stopped then:
    // never listed, yet kept to the end of the process as listed ones are.
    void keepStopped(Plugin* plugin);
    // The listed plug-ins, then those kept stopped.
    std::vector<Plugin*> everyStarted() const;

private:
    // Guards the three members below.
    mutable std::mutex mutex_;
    std::deque<Plugin*> plugins_;
    std::vector<Plugin*> stoppedLate_;
    bool stopping_ = false;
};

// Finds the plug-in libraries in one folder, puts them in load order, loads,
// binds and starts each. Records go to the host log.
class PluginManager {
public:
    // The command line may be null (no exclusions). The log's file path is
    // named by the record of a plug-in that did not start.
    PluginManager(Utilities::Log* log, const CommandLine* commandLine, PluginHostInterface* host,
                  const Utilities::DualString& pluginFolder, const Utilities::DualString& logPath = {});

    // Loads what loadorder.txt names first, in its order, then the rest by
    // name. Single failures are logged and skipped; always true.
    bool loadPlugins(PluginList& plugins);
    // True when the plug-in started and entered the list. A plug-in that
    // did not start leaves, after the record of why, a critical record
    // "Plugin did not start, pluginName(%s), log(%s)".
    bool loadPlugin(PluginList& plugins, const Utilities::DualString& path);

private:
    enum class Outcome { kStarted, kFailed, kStopping };
    Outcome startPlugin(PluginList& plugins, const Utilities::DualString& path);
    bool isExcluded(const Utilities::DualString& name) const;

    Utilities::Log* log_;
    const CommandLine* commandLine_;
    PluginHostInterface* host_;
    Utilities::DualString pluginFolder_;
    Utilities::DualString logPath_;
};
