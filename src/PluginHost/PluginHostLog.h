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

    // One line on stderr naming what failed and where the log is (or that
    // none was written): a control run or a second instance started from a
    // terminal would otherwise end without a word there. The records
    // themselves stay in the log.
    void tellTerminal(const char* what) const;
    // From now on every critical record (a plug-in, or a server of one, did
    // not start) is also one line on stderr; for runs in the foreground.
    void mirrorCriticalToTerminal();
    // Opens the log now; when it cannot be written, one line on stderr names
    // it with the system's reason, since its records reach no file.
    void tellTerminalIfUnwritable();

    const Utilities::DualString& getPath() const { return path_; }

private:
    Utilities::DualString path_;
    Utilities::LogFile* file_ = nullptr;  // owned by the channel
};

// <executable's folder>/Plugins.
Utilities::DualString GetPluginFolder();
