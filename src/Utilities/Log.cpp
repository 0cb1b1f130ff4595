#include "Utilities/Log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Utilities/DateTime.h"
#include "Utilities/File.h"
#include "Utilities/Path.h"
#include "Utilities/System.h"

namespace Utilities {

std::atomic<Log*> gLog{nullptr};
std::atomic<std::uint32_t> gLogLevel{7};

namespace {
const char* const kTags[] = {"TAG_DEBUG", "TAG_INFO",     "TAG_NOTICE", "TAG_WARNING",
                             "TAG_ERROR", "TAG_CRITICAL", "TAG_ALERT",  "TAG_EMERGENCY"};

// What a record needs before it to begin a line of its own: a line may have
// been left without its end (cut short where the file could not be cut back,
// or by a writer killed mid-line), and the record must not join it.
std::string_view LineEndBefore(FileHandle handle, std::uint64_t size) {
    char last = '\n';
    if (size == 0 || FileReadAt(handle, size - 1, &last, 1) != 1 || last == '\n') return {};
    return last == '\r' ? "\n" : "\r\n";
}

// Appends the line under the file's lock, which every writer of the log
// holds. A write cut short (a full disk) leaves no part of it: the file goes
// back to the size it had.
bool AppendWholeLine(FileHandle handle, const std::string& line) {
    std::uint64_t before = 0;
    if (!FileGetSize(handle, before)) return FileWrite(handle, line.data(), line.size());
    std::string ended;
    std::string_view text = line;
    if (const std::string_view lineEnd = LineEndBefore(handle, before); !lineEnd.empty()) {
        ended = std::string(lineEnd) + line;
        text = ended;
    }
    if (FileWrite(handle, text.data(), text.size())) return true;
    // The write's reason is the one to tell.
    const std::uint32_t reason = System::GetLastError();
    std::uint64_t after = 0;
    if (FileGetSize(handle, after) && after > before) FileTruncate(handle, before);
    System::SetLastError(reason);
    return false;
}

}  // namespace

const char* LogLevelTag(int level) {
    return (level >= 1 && level <= 8) ? kTags[level - 1] : "";
}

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

LogFile::LogFile(const DualString& path) : path_(path), file_(std::make_unique<FileImpl>(path)) {}

LogFile::~LogFile() = default;

std::string LogSafeText(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            safe += c;
            continue;
        }
        static constexpr char kHex[] = "0123456789abcdef";
        safe += "\\x";
        safe += kHex[byte >> 4];
        safe += kHex[byte & 0xF];
    }
    return safe;
}

bool LogFile::openHeld() {
    FileImpl& file = *file_;
    if (file.getHandle() != kInvalidFileHandle || file.openAppend() != kInvalidFileHandle) return true;
    const DualString folder = Path::GetDirectory(path_);
    return !folder.empty() && FolderImpl(folder).create() != kInvalidFileHandle &&
           file.openAppend() != kInvalidFileHandle;
}

bool LogFile::open() {
    SyncLock lock(mutex_);
    if (!file_->isCurrent()) file_->close();
    const bool opened = openHeld();
    // The owner was just told; the records that follow need no other word.
    fallingBack_ = !opened;
    return opened;
}

bool LogFile::write(const LogRecord& record) {
    const std::string message =
        escapeControls ? LogSafeText(record.getMessage().str()) : record.getMessage().str();
    std::string line;
    if (timeStampFlag) {
        line += DateTime::FromFileTime(record.getTime()).format("%02d/%02d/%04d %02d:%02d:%02d.%03d").str();
        line += separator.str();
    }
    if (tagFlag) {
        line += LogLevelTag(record.getLevel());
        line += separator.str();
    }
    line += message;
    line += "\r\n";

    // Logging must not change the last error that the caller is about to report.
    const std::uint32_t lastError = System::GetLastError();
    bool written = false;
    bool tellFallback = false;
    std::uint32_t reason = 0;
    {
        SyncLock lock(mutex_);
        FileImpl& file = *file_;
        // Appends, and the size check and rotation under the file's own lock, so
        // a second process writing the same log neither overwrites lines nor
        // rotates a file this one is writing. A file that another writer rotated
        // (or that was removed) is opened again under its name.
        for (int attempt = 0; attempt < 3 && !written; ++attempt) {
            if (!openHeld()) break;
            if (!file.lock()) {
                file.close();
                break;
            }
            if (!file.isCurrent()) {
                file.close();
                continue;
            }
            written = AppendWholeLine(file.getHandle(), line);
            std::uint64_t size = 0;
            if (FileGetSize(file.getHandle(), size) && size > rotateSize) {
                rotate();
                // The held descriptor now names the moved file.
                file.close();
            } else {
                file.unlock();
            }
        }
        if (!written && fallback != nullptr) {
            reason = System::GetLastError();
            tellFallback = !fallingBack_;
        }
        fallingBack_ = !written && fallback != nullptr;
    }
    // Outside the file's lock: the fallback has a lock of its own.
    if (tellFallback) {
        char note[kLogMessageSize];
        std::snprintf(note, sizeof note, "Log file cannot be written, path(%s), message(%s), its records follow here",
                      path_.c_str(), System::GetErrorMessage(reason).c_str());
        fallback->write(LogRecord(kLogError, DualString(note), CurrentFileTime(), LogSourcePath(__FILE__), __LINE__));
    }
    if (!written && fallback != nullptr) {
        fallback->write(LogRecord(record.getLevel(), DualString(fallbackLabel.str() + message), record.getTime(),
                                  record.getSourceFile(), record.getLine()));
    }
    System::SetLastError(lastError);
    return written;
}

void LogFile::rotate() {
    const DateTime now = DateTime::LocalNow();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", int(now.year), int(now.month), int(now.day),
                  int(now.hour), int(now.minute), int(now.second));
    const std::string stem = Path::GetFileNameWithoutExtension(path_).str() + "_";
    // A failed rename (same second twice) leaves the file; the next write tries again.
    FileImpl current(path_);
    if (!current.rename(stem + stamp + ".log")) return;
    // Time stamps sort as text: the oldest go first.
    std::vector<DualString> names;
    const DualString folder = Path::GetDirectory(path_);
    if (!ListFolder(folder, names)) return;
    std::vector<std::string> rotated;
    for (const DualString& name : names) {
        const std::string& text = name.str();
        if (text.size() == stem.size() + 14 + 4 && text.starts_with(stem) && text.ends_with(".log") &&
            std::all_of(text.begin() + static_cast<std::ptrdiff_t>(stem.size()), text.end() - 4,
                        [](char c) { return c >= '0' && c <= '9'; })) {
            rotated.push_back(text);
        }
    }
    if (rotated.size() <= keptRotations) return;
    std::sort(rotated.begin(), rotated.end());
    for (std::size_t i = 0; i + keptRotations < rotated.size(); ++i) FileImpl(JoinPath(folder, rotated[i])).remove();
}

DualString HostLogPath() {
    DualString modulePath;
    if (!System::GetModulePath(modulePath)) return DualString();
    char name[256];
    std::snprintf(name, sizeof name, "%s.log", Path::GetFileNameWithoutExtension(modulePath).c_str());
    DualString path = GetHostDataFolder();
    Path::Append(path, DualString(name));
    return path;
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
    channel->write(
        LogRecord(level, DualString(buffer), CurrentFileTime(), file ? LogSourcePath(file) : DualString(), line));
}

}  // namespace Utilities
