#include "PluginHost/PluginHostLog.h"

#include <unistd.h>

#include <cstdio>

#include "Utilities/Path.h"
#include "Utilities/System.h"

using Utilities::DualString;

bool PluginHostLog::open() {
    const DualString path = Utilities::HostLogPath();
    if (path.empty()) return false;
    path_ = path;
    file_ = new Utilities::LogFile(path);
    addStorage(file_);
    Utilities::gLog = this;
    return true;
}

void PluginHostLog::tellTerminal(const char* what) const {
    // A data root that cannot be used holds no log: pointing there would
    // send the user to a file that does not exist.
    if (path_.empty() || ::access(path_.c_str(), F_OK) != 0) {
        std::fprintf(stderr, "Tarnhollow: %s; no log was written\n", what);
        return;
    }
    std::fprintf(stderr, "Tarnhollow: %s; the log is %s\n", what, path_.c_str());
}

void PluginHostLog::tellTerminalIfUnwritable() {
    if (file_ == nullptr || file_->open()) return;
    std::fprintf(stderr, "Tarnhollow: cannot write its log, path(%s), message(%s), its records are kept nowhere\n",
                 path_.c_str(), Utilities::System::GetLastErrorMessage().c_str());
}

namespace {

// "Tarnhollow: <message>" on stderr for each record of critical level or above.
class TerminalStorage : public Utilities::LogStorage {
public:
    bool write(const Utilities::LogRecord& record) override {
        if (record.getLevel() < Utilities::kLogCritical) return true;
        std::fprintf(stderr, "Tarnhollow: %s\n", Utilities::LogSafeText(record.getMessage().str()).c_str());
        return true;
    }
};

}  // namespace

void PluginHostLog::mirrorCriticalToTerminal() {
    addStorage(new TerminalStorage);
}

DualString GetPluginFolder() {
    DualString modulePath;
    Utilities::System::GetModulePath(modulePath);
    DualString folder = Utilities::Path::GetDirectory(modulePath);
    Utilities::Path::Append(folder, "Plugins");
    return folder;
}
