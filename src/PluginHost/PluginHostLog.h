#pragma once

#include "Utilities/DualString.h"
#include "Utilities/Log.h"

// The host's one log channel. Built with level 8, so only the verbosity
// decides which records pass; without a file it drops every record.
class PluginHostLog : public Utilities::Log {
public:
    PluginHostLog() : Utilities::Log(8) {}

    // Attaches "<executable name>.log" in the host data folder and points
    // Utilities::gLog at this channel. False when no file sink could be made.
    bool open();
};

// <executable's folder>/Plugins.
Utilities::DualString GetPluginFolder();
