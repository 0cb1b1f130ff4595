#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Utilities/DualString.h"
#include "Utilities/Sync.h"

namespace Utilities {

class FileImpl;

// Levels 1..8; a record of level L is made only when the verbosity and the
// channel's level are both at least 9 - L.
enum LogLevel : int {
    kLogDebug = 1,
    kLogInfo = 2,
    kLogNotice = 3,
    kLogWarning = 4,
    kLogError = 5,
    kLogCritical = 6,
    kLogAlert = 7,
    kLogEmergency = 8,
};

// Size of the buffer a message is formatted into (longer ones are cut).
constexpr size_t kLogMessageSize = 4096;

class LogRecord {
public:
    LogRecord(int level, const DualString& message, std::uint64_t time, const DualString& sourceFile, int line)
        : level_(level), message_(message), time_(time), sourceFile_(sourceFile), line_(line) {}

    int getLevel() const { return level_; }
    DualString getMessage() const { return message_; }
    std::uint64_t getTime() const { return time_; }
    DualString getSourceFile() const { return sourceFile_; }
    int getLine() const { return line_; }

private:
    int level_;
    DualString message_;
    std::uint64_t time_;
    DualString sourceFile_;
    int line_;
};

class LogStorage {
public:
    virtual ~LogStorage() = default;
    virtual bool write(const LogRecord& record) = 0;
};

// A log channel: fans every record out to its storages, which it owns.
class Log {
public:
    explicit Log(std::uint32_t level = 0) : level_(level) {}
    virtual ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    bool write(const LogRecord& record);
    bool addStorage(LogStorage* storage);
    std::uint32_t getLevel() const { return level_.load(std::memory_order_relaxed); }
    void setLevel(std::uint32_t level) { level_.store(level, std::memory_order_relaxed); }

    // Sets gLogLevel from "info", "notice", "warning", "default" or "error"
    // (ASCII case ignored); anything else, "debug" included, returns false.
    static bool SetLevelByName(const DualString& name);

private:
    std::atomic<std::uint32_t> level_;
    std::vector<LogStorage*> storages_;
};

// A log file is moved aside when a write leaves it larger than this.
constexpr std::uint64_t kLogFileRotateSize = 52428800;
constexpr std::size_t kLogFileKeptRotations = 10;


// Appends one line per record to a file and moves the file aside when it has
// grown past kLogFileRotateSize bytes.
class LogFile : public LogStorage {
public:
    explicit LogFile(const DualString& path);
    ~LogFile() override;
    bool write(const LogRecord& record) override;
    // Makes the folder and opens the file now, so that the owner learns at
    // once whether records can be written; false leaves the system's reason
    // in the last error. write() opens it whenever needed all the same.
    bool open();

    const DualString& getPath() const { return path_; }

    DualString separator = " ";
    bool timeStampFlag = true;
    bool tagFlag = true;
    // Messages carry names from other hosts: with this set their control
    // bytes are written as \xNN, so no text can end a line or forge one.
    bool escapeControls = false;
    // A file past this size is moved aside; of those moved aside, only the
    // newest keptRotations stay, so a flood of records cannot fill the disk.
    std::uint64_t rotateSize = kLogFileRotateSize;
    std::size_t keptRotations = kLogFileKeptRotations;
    // Takes the records the file cannot, so that none is lost: each one as
    // it would be written (control bytes escaped), with the label before its
    // message. When the file stops taking records (and open() did not just
    // say so), an error record first names the file and the reason.
    Log* fallback = nullptr;
    DualString fallbackLabel;

private:
    void rotate();
    // Opens the held file when it is not open, making its folder as needed.
    bool openHeld();

    DualString path_;
    SyncMutex mutex_;
    // Held open between records, so that a process out of descriptors can
    // still say so; opened again when the file was moved aside or removed.
    std::unique_ptr<FileImpl> file_;
    // Records go to the fallback and that was said (under mutex_).
    bool fallingBack_ = false;
};

// The host's log: <host data folder>/<executable's name>.log, empty when the
// executable is not known. The host writes it; a plug-in names it when its
// own records go there.
DualString HostLogPath();

// The text with every control byte (below 0x20, and 0x7F) as \xNN.
std::string LogSafeText(std::string_view text);

// The tag written for a level; empty outside 1..8.
const char* LogLevelTag(int level);

// Each program's (and each plug-in's) own channel pointer and verbosity.
extern std::atomic<Log*> gLog;
extern std::atomic<std::uint32_t> gLogLevel;

inline bool ShouldLog(const Log* channel, int level) {
    const std::uint32_t threshold = static_cast<std::uint32_t>(9 - level);
    return channel != nullptr && gLogLevel.load(std::memory_order_relaxed) >= threshold &&
           channel->getLevel() >= threshold;
}

// "..\..\..\src\Folder\Module" from a compiler source path.
DualString LogSourcePath(const char* file);

// Formats into the 4096-byte buffer and writes the record. Callers go through
// the QLOG macros so that suppressed records are never formatted. A null file
// makes a record without a source position (line 0).
void EmitLog(Log* channel, int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace Utilities

#define QLOG(channel, level, ...)                                                        \
    do {                                                                                 \
        ::Utilities::Log* qlogChannel_ = (channel);                                      \
        if (::Utilities::ShouldLog(qlogChannel_, (level)))                               \
            ::Utilities::EmitLog(qlogChannel_, (level), __FILE__, __LINE__, __VA_ARGS__); \
    } while (0)

// A record without a source position, for the few records that carry none.
#define QLOG_UNPLACED(channel, level, ...)                                      \
    do {                                                                        \
        ::Utilities::Log* qlogChannel_ = (channel);                             \
        if (::Utilities::ShouldLog(qlogChannel_, (level)))                      \
            ::Utilities::EmitLog(qlogChannel_, (level), nullptr, 0, __VA_ARGS__); \
    } while (0)

#define QLOG_DEBUG(channel, ...) QLOG(channel, ::Utilities::kLogDebug, __VA_ARGS__)
#define QLOG_INFO(channel, ...) QLOG(channel, ::Utilities::kLogInfo, __VA_ARGS__)
#define QLOG_NOTICE(channel, ...) QLOG(channel, ::Utilities::kLogNotice, __VA_ARGS__)
#define QLOG_WARNING(channel, ...) QLOG(channel, ::Utilities::kLogWarning, __VA_ARGS__)
#define QLOG_ERROR(channel, ...) QLOG(channel, ::Utilities::kLogError, __VA_ARGS__)
#define QLOG_CRITICAL(channel, ...) QLOG(channel, ::Utilities::kLogCritical, __VA_ARGS__)

// The same through the library's own channel, Utilities::gLog.
#define ULOG_DEBUG(...) QLOG_DEBUG(::Utilities::gLog.load(), __VA_ARGS__)
#define ULOG_INFO(...) QLOG_INFO(::Utilities::gLog.load(), __VA_ARGS__)
#define ULOG_NOTICE(...) QLOG_NOTICE(::Utilities::gLog.load(), __VA_ARGS__)
#define ULOG_WARNING(...) QLOG_WARNING(::Utilities::gLog.load(), __VA_ARGS__)
#define ULOG_ERROR(...) QLOG_ERROR(::Utilities::gLog.load(), __VA_ARGS__)
