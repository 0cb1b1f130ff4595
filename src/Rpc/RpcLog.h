#pragma once

#include <atomic>
#include <string>

#include "Utilities/Log.h"

// The channel of Rpc.log. Its own level is debug from the start, so the
// process-wide verbosity alone decides whether frames are recorded.
class RpcLog : public Utilities::Log {
public:
    RpcLog() : Utilities::Log(8) {}
};

// The channel the wire protocol writes its frames to; the module that owns an
// RpcLog points this at it (nothing is recorded while it is null).
extern std::atomic<Utilities::Log*> gRpcLog;

// Rpc.log's file: password and key values never reach the disk.
class RpcLogFile : public Utilities::LogFile {
public:
    using Utilities::LogFile::LogFile;
    bool write(const Utilities::LogRecord& record) override;
};

// Empties the string value of every JSON member whose name ends in "Passwd"
// and writes "***" for those of SharedKey, SharedAPIKey and APIInput. True
// when anything changed.
bool MaskRpcSecrets(std::string& text);
