#pragma once

#include <atomic>

#include "Plugin/PluginHostInterface.h"
#include "Utilities/DualString.h"
#include "Utilities/Log.h"

class RpcServer;

// The agent's log channels, one file each in the agent's data folder. Each
// channel's own level stays 8, so the process-wide verbosity decides; open()
// adds the file sink and is called once, by the plug-in's start. A file that
// cannot be written hands its records to the fallback channel (the host's
// log), the other channels' behind their file's name ("[Rpc.log] "), so that
// no record is lost; open() fails only when the sink cannot be made.

// Veldrake.log: time stamp, level tag, message.
class VeldrakeLog : public Utilities::Log {
public:
    VeldrakeLog() : Utilities::Log(8) {}
    bool open(Utilities::Log* fallback = nullptr);
    // Makes the data folder and opens Veldrake.log now. When that fails the
    // host's log gets one critical record (a foreground run's terminal shows
    // it) naming the folder, or the log when the folder is fine, with the
    // system's reason and where the records go; false then.
    bool checkWritable(Utilities::Log* hostLog);
    // Where the records are: Veldrake.log, or the host's log when the check
    // found Veldrake.log could not be written.
    Utilities::DualString recordsPath() const;

private:
    Utilities::LogFile* file_ = nullptr;
    std::atomic<bool> unwritable_{false};
};

// UserActivity.log: the message alone.
class UserActivityLog : public Utilities::Log {
public:
    UserActivityLog() : Utilities::Log(8) {}
    bool open(Utilities::Log* fallback = nullptr);
};

// SSOPacket.log: time stamp and message.
class SSOPacketLog : public Utilities::Log {
public:
    SSOPacketLog() : Utilities::Log(8) {}
    bool open(Utilities::Log* fallback = nullptr);
};

// SessionTable.log: time stamp, a comma, message.
class SessionTableLog : public Utilities::Log {
public:
    SessionTableLog() : Utilities::Log(8) {}
    bool open(Utilities::Log* fallback = nullptr);
    static Utilities::Log& getInstance();
};

// SecurityEvent.log: the message alone.
class SecurityEventLog : public Utilities::Log {
public:
    SecurityEventLog() : Utilities::Log(8) {}
    bool open(Utilities::Log* fallback = nullptr);
};

// Gives Rpc.log's channel its file in the agent's data folder, with the
// same fallback; false only when the sink cannot be made.
bool OpenRpcLogFile(Utilities::Log& channel, Utilities::Log* fallback);

extern VeldrakeLog gVeldrakeLog;
extern UserActivityLog gUserActivityLog;
extern SSOPacketLog gSSOPacketLog;
extern SessionTableLog gSessionTableLog;
extern SecurityEventLog gSecurityEventLog;

// The path of Veldrake.log.
Utilities::DualString VeldrakeLogPath();

// A part of the agent that appliances or consoles need did not start: one
// critical record in the host's log, the text followed by log(<path>), where
// the records of the cause are (Veldrake.log, or the host's log itself). A
// host run from a terminal shows its critical records there, so a start that
// failed does not read as running.
void TellHostNotStarted(PluginHostInterface* host, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// One of the agent's RPC servers (name: "management", "sync") does not
// listen: TellHostNotStarted on the plug-in's host, with the system's reason.
void TellRpcServerNotListening(const RpcServer& server, const char* name, std::uint32_t error);
