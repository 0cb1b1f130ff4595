#include "Veldrake/VeldrakeLog.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "Rpc/RpcEndPoint.h"
#include "Utilities/Path.h"
#include "Utilities/Socket.h"
#include "Utilities/System.h"
#include "Veldrake/VeldrakeHost.h"

namespace {

// Adds the file sink; false only when the sink cannot be made.
// Every channel but SSOPacket.log escapes control bytes: its dumps are
// several lines by design and escape the packet's texts themselves.
bool OpenChannelFile(Utilities::Log& channel, const char* fileName, bool timeStamp, bool tag,
                     const char* separator, bool escapeControls = true) {
    Utilities::DualString path = Utilities::GetDataFolder();
    Utilities::Path::Append(path, fileName);
    auto* file = new (std::nothrow) Utilities::LogFile(path);
    if (file == nullptr) return false;
    file->timeStampFlag = timeStamp;
    file->tagFlag = tag;
    file->separator = separator;
    file->escapeControls = escapeControls;
    return channel.addStorage(file);
}

}  // namespace

bool VeldrakeLog::open() {
    return OpenChannelFile(*this, "Veldrake.log", true, true, " ");
}

Utilities::DualString VeldrakeLogPath() {
    Utilities::DualString path = Utilities::GetDataFolder();
    Utilities::Path::Append(path, "Veldrake.log");
    return path;
}

void TellHostNotStarted(PluginHostInterface* host, const char* format, ...) {
    Utilities::Log* hostLog = host != nullptr ? host->getLog() : nullptr;
    if (!Utilities::ShouldLog(hostLog, Utilities::kLogCritical)) return;
    char what[Utilities::kLogMessageSize];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(what, sizeof what, format, arguments);
    va_end(arguments);
    QLOG_CRITICAL(hostLog, "%s, log(%s)", what, VeldrakeLogPath().c_str());
}

void TellRpcServerNotListening(const RpcServer& server, const char* name, std::uint32_t error) {
    TellHostNotStarted(GetAgentHost(), "Veldrake's %s RPC server is not listening, ip(%s), port(%u), message(%s)",
                       name, server.bindAddress.c_str(), unsigned(server.port),
                       Utilities::SocketErrorMessage(error).c_str());
}

bool UserActivityLog::open() {
    return OpenChannelFile(*this, "UserActivity.log", false, false, " ");
}

bool SSOPacketLog::open() {
    return OpenChannelFile(*this, "SSOPacket.log", true, false, " ", false);
}

bool SessionTableLog::open() {
    return OpenChannelFile(*this, "SessionTable.log", true, false, ",");
}

Utilities::Log& SessionTableLog::getInstance() {
    return gSessionTableLog;
}

bool SecurityEventLog::open() {
    return OpenChannelFile(*this, "SecurityEvent.log", false, false, ",");
}
