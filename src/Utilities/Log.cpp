#include "Utilities/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Utilities/DateTime.h"

namespace Utilities {

std::atomic<Log*> gLog{nullptr};
std::atomic<std::uint32_t> gLogLevel{7};

namespace {
const char* const kTags[] = {"TAG_DEBUG",   "TAG_INFO",     "TAG_NOTICE", "TAG_WARNING",
                             "TAG_ERROR",   "TAG_CRITICAL", "TAG_ALERT",  "TAG_EMERGENCY"};
}  // namespace

const char* LogLevelTag(int level) { return (level >= 1 && level <= 8) ? kTags[level - 1] : ""; }

Log::~Log() {
    for (LogStorage* storage : storages_) delete storage;
}

bool Log::write(const LogRecord& record) {
    for (LogStorage* storage : storages_) storage->write(record);
    return true;
}

bool Log::addStorage(LogStorage* storage) {
    if (storage == nullptr) return false;
    storages_.push_back(storage);
    return true;
}

bool Log::SetLevelByName(const DualString& name) {
    static const struct {
        const char* name;
        std::uint32_t level;
    } kNames[] = {{"info", 7}, {"notice", 6}, {"warning", 5}, {"error", 4}, {"default", 5}};
    for (const auto& entry : kNames) {
        if (name.compareNoCase(entry.name) == 0) {
            gLogLevel.store(entry.level);
            return true;
        }
    }
    return false;
}

DualString LogSourcePath(const char* file) {
    std::string path = file ? file : "";
    const size_t src = path.rfind("/src/");
    if (src != std::string::npos) path.erase(0, src + 1);
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return DualString("..\\..\\..\\" + path);
}

void EmitLog(Log* channel, int level, const char* file, int line, const char* format, ...) {
    if (channel == nullptr) return;
    char buffer[kLogMessageSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    channel->write(LogRecord(level, DualString(buffer), CurrentFileTime(), LogSourcePath(file), line));
}

}  // namespace Utilities
