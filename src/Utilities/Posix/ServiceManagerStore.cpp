/*
 * Keeps the service database as text files in one folder: a .conf and a .status file per service
 * key, a .lock file whose exclusive flock serialises access, control sockets named by pid, and
 * .mutex files for named mutexes. Values are stored as one key=value line each with escaping, and
 * missing fields read as empty or zero. Refresh brings a service's record up to date by checking
 * its recorded process under /proc and finishing stops and deletions. Callers such as the
 * dispatcher take a Lock, then Refresh, then change and save.
 */
#include "Utilities/Posix/ServiceManagerStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "Utilities/File.h"
#include "Utilities/Path.h"
#include "Utilities/System.h"

namespace Utilities::ServiceManager {

// Every database path is joined under this folder.
DualString GetDatabaseFolder() {
    return JoinPath(JoinPath(GetCommonDataRoot(), "Quillmark"), "Services");
}

namespace Store {
namespace {

void Fail(std::uint32_t code) {
    System::SetLastError(code);
}

std::string FilePath(const std::string& name) {
    return JoinPath(GetDatabaseFolder(), name).str();
}

// Both files are named by the key, never the raw name, so names that differ only in ASCII case
// share them.
std::string ConfigPath(const std::string& key) {
    return FilePath(key + ".conf");
}
std::string StatusPath(const std::string& key) {
    return FilePath(key + ".status");
}

// One value per line: backslashes and line breaks are escaped.
std::string Escape(const std::string& text) {
    // Example: the value a, backslash, b, line break is written as a\\b\n, two escapes on one line
    // that Unescape reverses.
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

using Fields = std::multimap<std::string, std::string>;

// Reads key=value lines; false with 1060 when the file is missing.
bool ReadFields(const std::string& path, Fields& fields) {
    // The e in the mode opens the file close-on-exec.
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        if (errno == ENOENT) {
            Fail(ErrorCode::kServiceDoesNotExist);
        } else {
            System::SetLastErrorFromErrno(errno);
        }
        return false;
    }
    std::string line;
    int c;
    // Only text ended by a line break is parsed, and every line Put writes ends with one.
    while ((c = std::fgetc(file)) != EOF) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        // Splits at the first =, so a value may itself hold = signs, as env entries do; lines
        // without one are skipped, and the multimap keeps repeated names such as several env
        // lines.
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            fields.emplace(line.substr(0, equals), Unescape(line.substr(equals + 1)));
        line.clear();
    }
    std::fclose(file);
    return true;
}

// A missing field reads as an empty string, and through GetNumber as 0.
std::string Get(const Fields& fields, const char* name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

std::uint64_t GetNumber(const Fields& fields, const char* name) {
    // Text that is not a decimal number also gives 0.
    return std::strtoull(Get(fields, name).c_str(), nullptr, 10);
}

std::uint32_t GetU32(const Fields& fields, const char* name) {
    // Keeps the low 32 bits of the parsed number.
    return static_cast<std::uint32_t>(GetNumber(fields, name));
}

void Put(std::string& text, const char* name, const std::string& value) {
    text += name;
    text += '=';
    text += Escape(value);
    text += '\n';
}

void Put(std::string& text, const char* name, std::uint64_t value) {
    Put(text, name, std::to_string(value));
}

// The database holds the service's environment: the owner's eyes only.
bool Save(const std::string& path, const std::string& text) {
    return WriteWholeFile(DualString(path), text, 0600);
}

// /proc/<pid>/stat: the state letter and the start time follow the command
// name, which is in parentheses and may itself hold blanks and parentheses.
bool ReadProcessStat(int pid, char& state, std::uint64_t& startTime, std::uint64_t* processorTime = nullptr) {
    // Reads at most 1023 bytes and ends them with a NUL, so the string scans below stop there.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return false;
    char buffer[1024];
    const size_t size = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[size] = '\0';
    // The last ) closes the command name even when the name holds ), so fields are counted from
    // there; close[2] skips the blank after it.
    const char* close = std::strrchr(buffer, ')');
    if (close == nullptr || close[1] == '\0') return false;
    state = close[2];
    // Field 3 is the state; user and system time are fields 14 and 15 (all
    // threads), the start time is field 22.
    std::uint64_t times = 0;
    const char* p = close + 2;
    // Starting on the state letter as field 3, each blank moves to the next field, and the number
    // after the blank that begins field 14 or 15 is added; the loop ends with p just past the
    // blank that begins field 22, where startTime is parsed.
    for (int field = 3; field < 22 && *p != '\0'; ++p) {
        if (*p != ' ') continue;
        ++field;
        if (field == 14 || field == 15) times += std::strtoull(p + 1, nullptr, 10);
    }
    startTime = std::strtoull(p, nullptr, 10);
    if (processorTime != nullptr) *processorTime = times;
    return true;
}

}  // namespace

// Every test feeds one flag, so a failing name sets kInvalidName once; .. is refused anywhere, so
// a..b fails as well as ../x.
bool ValidateName(const std::string& name) {
    bool valid =
        !name.empty() && name.size() <= kMaxServiceNameLength && name.find("..") == std::string::npos;
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) valid = false;
    }
    if (!valid) Fail(ErrorCode::kInvalidName);
    return valid;
}

std::string Key(const std::string& name) {
    std::string key = name;
    for (char& c : key) {
        // Only ASCII letters are folded; other bytes, UTF-8 included, pass unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Long names keep a prefix and a hash of the whole, so that the file
    // names with their suffixes stay within the file system's limit.
    constexpr size_t kLongKey = 160;
    // Example: a 200-character key becomes its first 160 characters, a tilde and 16 hex digits of
    // an xor-multiply 64-bit hash over all 200, which is 177 characters, so the .status file name
    // is 184.
    if (key.size() > kLongKey) {
        std::uint64_t hash = 14695981039346656037ULL;
        for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ULL;
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "~%016llx", static_cast<unsigned long long>(hash));
        key = key.substr(0, kLongKey) + suffix;
    }
    return key;
}

bool EnsureFolder() {
    int error = 0;
    {
        Folder folder(GetDatabaseFolder());
        // On success the folder is made owner-only, matching the 0600 files inside it.
        if (folder->create() != kInvalidFileHandle) {
            ::fchmod(folder->getHandle(), 0700);
            return true;
        }
        // Taken while the Folder object still lives and restored after it is destroyed at the
        // block's end, so the caller reads the errno of the failure.
        error = errno;
    }
    // The caller may name the reason.
    errno = error;
    return false;
}

Lock::Lock() {
    // When the folder or the lock file cannot be had, descriptor_ stays -1 and ok() is false.
    if (!EnsureFolder()) return;
    const std::string path = FilePath(".lock");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        System::SetLastErrorFromErrno(errno);
        return;
    }
    // Blocks until the exclusive lock is free and retries when a signal interrupts the wait;
    // closing the descriptor in the destructor releases it.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            System::SetLastErrorFromErrno(errno);
            ::close(fd);
            return;
        }
    }
    descriptor_ = fd;
}

Lock::~Lock() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool LoadConfig(const std::string& key, Config& config) {
    Fields fields;
    if (!ReadFields(ConfigPath(key), fields)) return false;
    // Reset before filling, so fields missing from the file take the Config defaults.
    config = Config();
    config.name = Get(fields, "name");
    config.displayName = Get(fields, "displayName");
    config.description = Get(fields, "description");
    config.binaryPath = Get(fields, "binaryPath");
    config.serviceType = GetU32(fields, "serviceType");
    config.startType = GetU32(fields, "startType");
    config.errorControl = GetU32(fields, "errorControl");
    config.deletePending = GetNumber(fields, "deletePending") != 0;
    const auto range = fields.equal_range("env");
    // Every env line is kept, in file order.
    for (auto it = range.first; it != range.second; ++it) config.environment.push_back(it->second);
    return true;
}

bool SaveConfig(const Config& config) {
    std::string text;
    Put(text, "name", config.name);
    Put(text, "displayName", config.displayName);
    Put(text, "description", config.description);
    Put(text, "binaryPath", config.binaryPath);
    Put(text, "serviceType", config.serviceType);
    Put(text, "startType", config.startType);
    Put(text, "errorControl", config.errorControl);
    Put(text, "deletePending", config.deletePending ? 1 : 0);
    for (const std::string& entry : config.environment) Put(text, "env", entry);
    // The file name comes from the key of config.name, so a config whose name changed is written
    // to a different file.
    return Save(ConfigPath(Key(config.name)), text);
}

bool LoadStatus(const std::string& key, Status& status) {
    // Defaults to stopped with all other fields zero, which is what a service with no status file
    // gets.
    status = Status();
    status.status.currentState = kServiceStopped;
    Fields fields;
    if (!ReadFields(StatusPath(key), fields)) {
        // A missing file counts as success; any other read failure gives false.
        return System::GetLastError() == ErrorCode::kServiceDoesNotExist;
    }
    status.status.currentState = GetU32(fields, "state");
    status.status.controlsAccepted = GetU32(fields, "controlsAccepted");
    status.status.win32ExitCode = GetU32(fields, "win32ExitCode");
    status.status.serviceSpecificExitCode = GetU32(fields, "serviceSpecificExitCode");
    status.status.checkPoint = GetU32(fields, "checkPoint");
    status.status.waitHint = GetU32(fields, "waitHint");
    status.pid = static_cast<int>(GetNumber(fields, "pid"));
    status.startTime = GetNumber(fields, "startTime");
    status.token = Get(fields, "token");
    status.checkedIn = GetNumber(fields, "checkedIn") != 0;
    return true;
}

bool SaveStatus(const std::string& key, const Status& status) {
    std::string text;
    Put(text, "state", status.status.currentState);
    Put(text, "controlsAccepted", status.status.controlsAccepted);
    Put(text, "win32ExitCode", status.status.win32ExitCode);
    Put(text, "serviceSpecificExitCode", status.status.serviceSpecificExitCode);
    Put(text, "checkPoint", status.status.checkPoint);
    Put(text, "waitHint", status.status.waitHint);
    Put(text, "pid", static_cast<std::uint64_t>(status.pid));
    Put(text, "startTime", status.startTime);
    Put(text, "token", status.token);
    Put(text, "checkedIn", status.checkedIn ? 1 : 0);
    return Save(StatusPath(key), text);
}

bool MarkStopped(const std::string& key, const Config& config, Status& status, std::uint32_t exitCode) {
    // The socket of the recorded pid goes first, since a stopped service takes no more controls;
    // status.pid itself is kept.
    if (status.pid > 0) ::unlink(FilePath(SocketName(status.pid)).c_str());
    status.status.currentState = kServiceStopped;
    status.status.controlsAccepted = 0;
    status.status.checkPoint = 0;
    status.status.win32ExitCode = exitCode;
    status.checkedIn = false;
    // With deletePending the status is not saved: the status and config files are removed, and
    // only a failure to remove the config, other than its being gone already, is an error.
    if (config.deletePending) {
        // Deletion waits for the stop; now it completes.
        ::unlink(StatusPath(key).c_str());
        if (::unlink(ConfigPath(key).c_str()) != 0 && errno != ENOENT) {
            System::SetLastErrorFromErrno(errno);
            return false;
        }
        return true;
    }
    return SaveStatus(key, status);
}

bool Refresh(const std::string& key, Config& config, Status& status) {
    if (!LoadConfig(key, config) || !LoadStatus(key, status)) return false;
    // A service that is not stopped but whose process is gone, or is now another process, is
    // marked stopped with kProcessAborted before the deletion check below sees it.
    if (status.status.currentState != kServiceStopped && !ProcessAlive(status.pid, status.startTime)) {
        if (!MarkStopped(key, config, status, ErrorCode::kProcessAborted)) return false;
    }
    // Example: for a service marked for deletion whose process just died, the step above marks it
    // stopped, this step removes it, and the caller gets false with kServiceDoesNotExist.
    if (config.deletePending && status.status.currentState == kServiceStopped) {
        if (!MarkStopped(key, config, status, status.status.win32ExitCode)) return false;
        Fail(ErrorCode::kServiceDoesNotExist);
        return false;
    }
    return true;
}

bool ProcessAlive(int pid, std::uint64_t startTime) {
    char state = 0;
    std::uint64_t started = 0;
    if (pid <= 0 || !ReadProcessStat(pid, state, started)) return false;
    // Zombie and dead states count as gone.
    if (state == 'Z' || state == 'X' || state == 'x') return false;
    // A startTime of 0 accepts whatever process has the pid; otherwise a matching start time tells
    // the recorded process from a later one that reused its pid.
    return startTime == 0 || started == startTime;
}

std::uint64_t ProcessStartTime(int pid) {
    char state = 0;
    std::uint64_t started = 0;
    // 0 when the stat file cannot be read.
    return ReadProcessStat(pid, state, started) ? started : 0;
}

bool ProcessTimesOf(int pid, std::uint64_t& startTime, std::uint64_t& processorTime) {
    char state = 0;
    if (pid <= 0 || !ReadProcessStat(pid, state, startTime, &processorTime)) return false;
    // The times are filled even for a zombie, but the result is then false.
    return state != 'Z' && state != 'X' && state != 'x';
}

std::string SocketName(int pid) {
    return std::to_string(pid) + ".sock";
}

int OpenFolder() {
    const std::string folder = GetDatabaseFolder().str();
    // O_PATH is enough for the descriptor to serve as a path through /proc/self/fd.
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) System::SetLastErrorFromErrno(errno);
    return fd;
}

bool MakeSocketAddress(int folder, const std::string& name, void* address, unsigned* length) {
    sockaddr_un* un = static_cast<sockaddr_un*>(address);
    std::memset(un, 0, sizeof *un);
    un->sun_family = AF_UNIX;
    // Example: folder descriptor 7 and name 1234.sock give /proc/self/fd/7/1234.sock, 25
    // characters, and a length of the path's offset plus 26, counting the terminator.
    const int written =
        std::snprintf(un->sun_path, sizeof un->sun_path, "/proc/self/fd/%d/%s", folder, name.c_str());
    // A path that would not fit sun_path with its terminator fails rather than being cut.
    if (written < 0 || static_cast<size_t>(written) >= sizeof un->sun_path) {
        Fail(ErrorCode::kFilenameTooLong);
        return false;
    }
    *length = static_cast<unsigned>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(written) + 1);
    return true;
}

}  // namespace Store

std::unique_ptr<NamedMutex> NamedMutex::Create(const DualString& name, Failure* failure) {
    std::string file;
    // Characters other than letters, digits, braces, - and _ become _, so a.b and a_b name the
    // same file.
    for (char c : name.str()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '{' || c == '}' || c == '-' || c == '_';
        file += plain ? c : '_';
    }
    const auto fail = [&](const DualString& path, int error) {
        System::SetLastErrorFromErrno(error);
        if (failure != nullptr) *failure = Failure{path, error};
        return nullptr;
    };
    // Checked after the mapping, so the limit is on the file name's length.
    if (file.empty() || file.size() > kMaxServiceNameLength) {
        System::SetLastError(ErrorCode::kInvalidName);
        if (failure != nullptr) *failure = Failure{DualString(), EINVAL};
        return nullptr;
    }
    const DualString path = JoinPath(GetDatabaseFolder(), file + ".mutex");
    if (!Store::EnsureFolder()) return fail(path, errno);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(path, errno);
    int rc;
    // A non-blocking try: the call returns at once whether or not another holder has the lock.
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EWOULDBLOCK) {
        const int error = errno;
        ::close(fd);
        return fail(path, error);
    }
    // A lock held elsewhere still gives an object, built with false and with kAlreadyExists as the
    // last error; a free lock gives true and kSuccess.
    std::unique_ptr<NamedMutex> mutex(new NamedMutex(fd, rc == 0));
    System::SetLastError(rc == 0 ? ErrorCode::kSuccess : ErrorCode::kAlreadyExists);
    return mutex;
}

// Closing the descriptor releases the flock if this object held it.
NamedMutex::~NamedMutex() {
    ::close(descriptor_);
}

}  // namespace Utilities::ServiceManager
