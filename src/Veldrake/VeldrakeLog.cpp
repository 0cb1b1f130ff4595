/*
 * Gives each of the agent's log channels a file sink in the data folder, with the host's log as
 * its fallback, so records a file cannot take still land somewhere. OpenChannelFile makes and
 * formats a LogFile, and AddChannelFile sets its fallback and label and registers it with the
 * channel. Each channel's open() calls it with that channel's own format. VeldrakeLog keeps its
 * file so that checkWritable, called after open, can probe it once and set unwritable_, which
 * recordsPath reads so TellHostNotStarted names where the records actually go.
 */
#include "Veldrake/VeldrakeLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "Rpc/RpcEndPoint.h"
#include "Rpc/RpcLog.h"
#include "Utilities/File.h"
#include "Utilities/Path.h"
#include "Utilities/Socket.h"
#include "Utilities/System.h"
#include "Veldrake/VeldrakeHost.h"

namespace {

constexpr const char* kMainLogName = "Veldrake.log";

Utilities::DualString DataFolderFile(const char* name) {
    Utilities::DualString path = Utilities::GetDataFolder();
    Utilities::Path::Append(path, name);
    return path;
}

// Adds the file sink with its fallback; null only when the sink cannot be
// made.
Utilities::LogFile* AddChannelFile(Utilities::Log& channel, Utilities::LogFile* file, Utilities::Log* fallback,
                                   const char* label) {
    // A null file comes from a failed nothrow new, since OpenRpcLogFile passes its allocation
    // straight in.
    if (file == nullptr) return nullptr;
    file->fallback = fallback;
    file->fallbackLabel = label;
    // A sink the channel refuses yields null, so callers treat it like one that could not be made.
    return channel.addStorage(file) ? file : nullptr;
}

// Every channel but SSOPacket.log escapes control bytes: its dumps are
// several lines by design and escape the packet's texts themselves.
Utilities::LogFile* OpenChannelFile(Utilities::Log& channel, const char* fileName, bool timeStamp, bool tag,
                                    const char* separator, Utilities::Log* fallback, bool escapeControls = true) {
    auto* file = new (std::nothrow) Utilities::LogFile(DataFolderFile(fileName));
    if (file == nullptr) return nullptr;
    file->timeStampFlag = timeStamp;
    file->tagFlag = tag;
    file->separator = separator;
    file->escapeControls = escapeControls;
    // Veldrake.log's records read in the host's log as they would in its
    // own; the others' say which file they were meant for.
    const std::string label =
        std::strcmp(fileName, kMainLogName) == 0 ? std::string() : "[" + std::string(fileName) + "] ";
    return AddChannelFile(channel, file, fallback, label.c_str());
}

}  // namespace

bool VeldrakeLog::open(Utilities::Log* fallback) {
    file_ = OpenChannelFile(*this, kMainLogName, true, true, " ", fallback);
    return file_ != nullptr;
}

bool VeldrakeLog::checkWritable(Utilities::Log* hostLog) {
    // With no file (open not called, or it failed) there is nothing to report, so the check
    // passes; otherwise opening the file now is the probe.
    if (file_ == nullptr || file_->open()) return true;
    // Read before the folder is created, since that call can replace the system's last error.
    const std::uint32_t logError = Utilities::System::GetLastError();
    unwritable_ = true;
    const Utilities::DualString folder = Utilities::Path::GetDirectory(file_->getPath());
    // The folder's own reason when it is the folder that cannot be used (a
    // plain file in its place, a parent that cannot take it).
    if (Utilities::FolderImpl(folder).create() == Utilities::kInvalidFileHandle) {
        QLOG_CRITICAL(hostLog,
                      "Veldrake cannot use its log folder, folder(%s), message(%s), the records of its logs go to "
                      "log(%s)",
                      folder.c_str(), Utilities::System::GetLastErrorMessage().c_str(),
                      Utilities::HostLogPath().c_str());
    } else {
        QLOG_CRITICAL(hostLog, "Veldrake cannot write its log, path(%s), message(%s), its records go to log(%s)",
                      file_->getPath().c_str(), Utilities::System::GetErrorMessage(logError).c_str(),
                      Utilities::HostLogPath().c_str());
    }
    return false;
}

Utilities::DualString VeldrakeLog::recordsPath() const {
    // unwritable_ is atomic, so this may be read from any thread while the check sets it.
    return unwritable_ ? Utilities::HostLogPath() : VeldrakeLogPath();
}

Utilities::DualString VeldrakeLogPath() {
    return DataFolderFile(kMainLogName);
}

void TellHostNotStarted(PluginHostInterface* host, const char* format, ...) {
    Utilities::Log* hostLog = host != nullptr ? host->getLog() : nullptr;
    // Formatting is skipped when there is no host log or when critical records would be dropped
    // anyway.
    if (!Utilities::ShouldLog(hostLog, Utilities::kLogCritical)) return;
    char what[Utilities::kLogMessageSize];
    va_list arguments;
    va_start(arguments, format);
    // Text longer than the buffer is cut to kLogMessageSize - 1 characters, keeping the
    // terminator.
    std::vsnprintf(what, sizeof what, format, arguments);
    va_end(arguments);
    QLOG_CRITICAL(hostLog, "%s, log(%s)", what, gVeldrakeLog.recordsPath().c_str());
}

void TellRpcServerNotListening(const RpcServer& server, const char* name, std::uint32_t error) {
    // The port is widened to unsigned to match %u.
    TellHostNotStarted(GetAgentHost(), "Veldrake's %s RPC server is not listening, ip(%s), port(%u), message(%s)",
                       name, server.bindAddress.c_str(), unsigned(server.port),
                       Utilities::SocketErrorMessage(error).c_str());
}

bool UserActivityLog::open(Utilities::Log* fallback) {
    // No time stamp and no tag, so each record is the message alone.
    return OpenChannelFile(*this, "UserActivity.log", false, false, " ", fallback) != nullptr;
}

bool SSOPacketLog::open(Utilities::Log* fallback) {
    return OpenChannelFile(*this, "SSOPacket.log", true, false, " ", fallback, false) != nullptr;
}

bool SessionTableLog::open(Utilities::Log* fallback) {
    // Comma separator after the time stamp, with no tag.
    return OpenChannelFile(*this, "SessionTable.log", true, false, ",", fallback) != nullptr;
}

Utilities::Log& SessionTableLog::getInstance() {
    return gSessionTableLog;
}

bool SecurityEventLog::open(Utilities::Log* fallback) {
    return OpenChannelFile(*this, "SecurityEvent.log", false, false, ",", fallback) != nullptr;
}

bool OpenRpcLogFile(Utilities::Log& channel, Utilities::Log* fallback) {
    // Rpc.log's sink is an RpcLogFile with its own format, so only the fallback and the label are
    // set here.
    return AddChannelFile(channel, new (std::nothrow) RpcLogFile(DataFolderFile("Rpc.log")), fallback,
                          "[Rpc.log] ") != nullptr;
}
