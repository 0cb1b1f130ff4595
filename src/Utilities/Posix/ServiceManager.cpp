/*
 * Implements the manager side of the service database: handles, creating, opening, describing and
 * deleting services, launching a service process, and sending it controls. Every operation takes
 * the database lock through Store::Lock, refreshes the service's config and status from the Store,
 * changes them and saves them back. ScHandleRecord carries only the service's name and key, so the
 * Store files are the single shared state. StartServiceW launches while holding the lock, then
 * polls for the check-in after releasing it. ControlService copies the status under the lock and
 * talks to the process over its socket outside it.
 */
#include "Utilities/Posix/ServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Utilities/Posix/ServiceManagerProtocol.h"
#include "Utilities/Posix/ServiceManagerStore.h"
#include "Utilities/System.h"

// The process environment, read by CreateServiceW to pick the variables a service keeps.
extern char** environ;

namespace Utilities::ServiceManager {

// One type for both kinds of handle: manager is true only for OpenSCManagerW's handles, and name
// and key are filled only for service handles, the key coming from Store::Key(name).
struct ScHandleRecord {
    bool manager = false;
    std::string name;
    std::string key;
    // Seen marked for deletion: once the deletion completes, the handle
    // still reports the service stopped.
    bool deleting = false;
};

namespace {

// How long a start waits for the process to check in, and a control for
// the handler to answer.
constexpr auto kStartTimeout = std::chrono::seconds(30);
// In milliseconds because poll takes its timeout in milliseconds.
constexpr int kControlTimeoutMs = 30000;

// Sets the last error and returns false, so callers can write return Fail(code), ok = Fail(code)
// or x || Fail(code).
bool Fail(std::uint32_t code) {
    System::SetLastError(code);
    return false;
}

// A null pointer gives an empty string.
std::string Narrow(const char16_t* text) {
    return text ? DualString(text).str() : std::string();
}

// Lets only service handles through: null and manager handles give null with kInvalidHandle.
ScHandleRecord* ServiceRecord(ScHandle handle) {
    if (handle == nullptr || handle->manager) {
        Fail(ErrorCode::kInvalidHandle);
        return nullptr;
    }
    return handle;
}

// The program and its arguments. A program in double quotes may hold blanks;
// any other quote makes the path invalid, and the program must be absolute.
bool SplitBinaryPath(const std::string& binaryPath, std::vector<std::string>& argv) {
    // Example: "/opt/my app/svc" -a -b gives {"/opt/my app/svc", "-a", "-b"}.
    argv.clear();
    size_t pos = 0;
    if (!binaryPath.empty() && binaryPath[0] == '"') {
        const size_t close = binaryPath.find('"', 1);
        if (close == std::string::npos) return Fail(ErrorCode::kInvalidParameter);
        argv.push_back(binaryPath.substr(1, close - 1));
        pos = close + 1;
        // The closing quote must be followed by a blank or the end, so "/a"b fails.
        if (pos < binaryPath.size() && binaryPath[pos] != ' ') return Fail(ErrorCode::kInvalidParameter);
    }
    while (pos < binaryPath.size()) {
        if (binaryPath[pos] == ' ') {
            ++pos;
            continue;
        }
        // find gives npos when no blank follows; min turns that into the end of the text.
        const size_t end = std::min(binaryPath.find(' ', pos), binaryPath.size());
        argv.push_back(binaryPath.substr(pos, end - pos));
        pos = end;
    }
    // Fails on an empty path, an empty quoted program ("") or a relative program.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return Fail(ErrorCode::kInvalidParameter);
    for (const std::string& argument : argv) {
        // A quote inside an unquoted word, as in /bin/x a"b, fails here.
        if (argument.find('"') != std::string::npos) return Fail(ErrorCode::kInvalidParameter);
    }
    return true;
}

// 16 random bytes written as 32 lowercase hex digits. The token tells this launch's check-in apart
// from any other.
std::string NewToken() {
    unsigned char bytes[16] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Still unique enough to tell launches apart.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        // Only the first sizeof now bytes take the clock count; the rest stay zero.
        std::memcpy(bytes, &now, sizeof now);
    }
    std::string token;
    char hex[3];
    for (unsigned char b : bytes) {
        // Two hex digits plus the terminating NUL fill the three-byte buffer.
        std::snprintf(hex, sizeof hex, "%02x", b);
        token += hex;
    }
    return token;
}

bool StartsWith(const std::string& text, const char* prefix) {
    // rfind starting at position 0 can only match at the very start.
    return text.rfind(prefix, 0) == 0;
}

// The installer's environment with the data root of this manager and the
// launch's identity, so the service finds this database.
std::vector<std::string> LaunchEnvironment(const Store::Config& config, const std::string& token) {
    std::vector<std::string> environment;
    for (const std::string& entry : config.environment) {
        // Stored copies of these three variables are dropped so that the current values appended
        // below are the only ones.
        if (StartsWith(entry, "QUILLMARK_APPDATA=") || StartsWith(entry, kEnvServiceName) ||
            StartsWith(entry, kEnvServiceToken)) {
            continue;
        }
        environment.push_back(entry);
    }
    // The data root comes from the manager's own environment, not the installer's; if it is unset,
    // none is passed.
    if (const char* root = std::getenv("QUILLMARK_APPDATA"))
        environment.push_back(std::string("QUILLMARK_APPDATA=") + root);
    environment.push_back(std::string(kEnvServiceName) + "=" + config.name);
    environment.push_back(std::string(kEnvServiceToken) + "=" + token);
    return environment;
}

// Builds the null-terminated array execve wants. The pointers point into texts, so texts must
// outlive the array and must not be changed.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Loops until size bytes have arrived, retrying on EINTR; an error or end of file before that
// gives false.
bool ReadAll(int fd, void* buffer, size_t size) {
    char* p = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The installer's variables a service keeps: the rest of a shell's
// environment (tokens, keys, session details) is none of its business.
bool IsServiceVariable(const std::string& entry) {
    // The name is the text before the first '='; an entry without '=' is all name.
    const std::string name = entry.substr(0, entry.find('='));
    static const char* const kNames[] = {"PATH",         "LANG",          "TZ",           "ASAN_OPTIONS",
                                         "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "MSAN_OPTIONS"};
    for (const char* kept : kNames) {
        if (name == kept) return true;
    }
    // Every LC_ and QUILLMARK_ variable is kept as well.
    return name.starts_with("LC_") || name.starts_with("QUILLMARK_");
}

// Starts the program as a detached process (its own session, not our
// child), with no descriptor of ours but /dev/null as its standard streams.
// Returns its pid, or 0 with the last error set.
int Launch(std::vector<std::string> argv, std::vector<std::string> environment) {
    // argv and environment are by-value parameters, so the pointers stay valid until execve.
    std::vector<char*> argp = Pointers(argv);
    std::vector<char*> envp = Pointers(environment);
    int pidPipe[2];
    int errorPipe[2];
    // Both pipes are close-on-exec: the error pipe's write end then closes on a successful execve,
    // and the parent's read sees end of file.
    if (pipe2(pidPipe, O_CLOEXEC) != 0) {
        System::SetLastErrorFromErrno(errno);
        return 0;
    }
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        System::SetLastErrorFromErrno(errno);
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        return 0;
    }
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t child = fork();
    if (child == 0) {
        // A new session drops the controlling terminal. The second fork leaves a process that is
        // not the session leader, and once the middle child exits it is no longer our child.
        setsid();
        const pid_t grandchild = fork();
        if (grandchild != 0) {
            // The middle child reports the grandchild's pid, or 0 when the second fork failed, and
            // exits.
            const int pid = grandchild > 0 ? grandchild : 0;
            (void)!::write(pidPipe[1], &pid, sizeof pid);
            _exit(0);
        }
        if (devNull >= 0) {
            dup2(devNull, 0);
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
        // Marks descriptors 3 and up close-on-exec rather than closing them now, so the error pipe
        // stays writable if execve fails.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask and ignored dispositions survive fork and exec, so both are reset for
        // the service.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        (void)!chdir("/");
        execve(argp[0], argp.data(), envp.data());
        const int error = errno;
        (void)!::write(errorPipe[1], &error, sizeof error);
        _exit(127);
    }
    // errno is saved before the closes below can change it.
    const int forkError = errno;
    // The parent closes the write ends so that its reads end once the children exit or exec.
    if (devNull >= 0) ::close(devNull);
    ::close(pidPipe[1]);
    ::close(errorPipe[1]);
    int pid = 0;
    if (child < 0) {
        System::SetLastErrorFromErrno(forkError);
    } else {
        // Reaps the middle child, which exits at once, so no zombie is left.
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        int execError = 0;
        // No pid means the second fork failed; that is reported as kNotEnoughMemory.
        if (!ReadAll(pidPipe[0], &pid, sizeof pid) || pid <= 0) {
            pid = 0;
            System::SetLastError(ErrorCode::kNotEnoughMemory);
        } else if (ReadAll(errorPipe[0], &execError, sizeof execError)) {
            // The descriptor closes on a successful exec; data means it failed.
            pid = 0;
            System::SetLastErrorFromErrno(execError);
        }
    }
    ::close(pidPipe[0]);
    ::close(errorPipe[0]);
    return pid;
}

// Polls every 5 ms for up to 30 s. The lock is taken and released on each round so that the
// launched process can take it to check in. A failed refresh ends the wait with the Store's error.
bool WaitForCheckIn(const std::string& key) {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            Store::Lock lock;
            if (!lock.ok()) return false;
            Store::Config config;
            Store::Status status;
            if (!Store::Refresh(key, config, status)) return false;
            if (status.checkedIn) return true;
            // Stopped before checking in means the process is gone, since the refresh marks a dead
            // process stopped.
            if (status.status.currentState == kServiceStopped) return Fail(ErrorCode::kProcessAborted);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Fail(ErrorCode::kServiceRequestTimeout);
}

// Sends one control over the service's socket and reads the answer.
bool SendControl(int folder, const Store::Status& status, std::uint32_t control, ControlReply& reply) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        System::SetLastErrorFromErrno(errno);
        return false;
    }
    sockaddr_un address{};
    unsigned length = 0;
    // The address is built from the database folder's descriptor and a name derived from the
    // service's pid.
    bool ok = Store::MakeSocketAddress(folder, Store::SocketName(status.pid), &address, &length);
    if (ok && ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ok = Fail(ErrorCode::kServiceCannotAcceptControl);
    }
    if (ok) {
        // Only the service process itself may answer for it.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != status.pid) {
            ok = Fail(ErrorCode::kAccessDenied);
        }
    }
    if (ok) {
        // The magic lets each side reject data that is not a control message.
        const ControlRequest request{kControlMagic, control};
        // MSG_NOSIGNAL makes a closed peer give an error instead of a SIGPIPE that would end the
        // caller.
        if (::send(fd, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
            ok = Fail(ErrorCode::kServiceCannotAcceptControl);
        }
    }
    if (ok) {
        pollfd entry{fd, POLLIN, 0};
        int ready;
        do {
            // Each EINTR retry restarts the full 30 s wait.
            ready = ::poll(&entry, 1, kControlTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        // Both a timeout (0) and a poll error (<0) are reported as kServiceRequestTimeout.
        if (ready <= 0) {
            ok = Fail(ErrorCode::kServiceRequestTimeout);
        } else if (!ReadAll(fd, &reply, sizeof reply) || reply.magic != kControlMagic) {
            ok = Fail(ErrorCode::kServiceCannotAcceptControl);
        }
    }
    ::close(fd);
    return ok;
}

// A service handle's service with the database locked and its config and
// status fresh; ok() false with the last error set otherwise.
class LockedService {
public:
    // The lock is taken only after the handle check passes. On a bad handle, record is null and
    // ok() is false with kInvalidHandle.
    explicit LockedService(ScHandle handle) : record(ServiceRecord(handle)) {
        if (record == nullptr) return;
        lock_ = std::make_unique<Store::Lock>();
        ok_ = lock_->ok() && Store::Refresh(record->key, config, status);
    }
    bool ok() const { return ok_; }

    // Null when the handle was not a service handle.
    ScHandleRecord* record;
    Store::Config config;
    Store::Status status;

private:
    // Held through a pointer so it can be taken after the handle check; it is released when the
    // object is destroyed.
    std::unique_ptr<Store::Lock> lock_;
    bool ok_ = false;
};

}  // namespace

// Takes the lock only to check that the database can be reached, then releases it. The arguments
// are ignored, and the new record must be freed with CloseServiceHandle.
ScHandle OpenSCManagerW(const char16_t*, const char16_t*, std::uint32_t) {
    Store::Lock lock;
    if (!lock.ok()) return nullptr;
    auto* record = new ScHandleRecord;
    record->manager = true;
    return record;
}

// The name and binary path are checked before the lock is taken. The installer's kept variables
// are stored with the config.
ScHandle CreateServiceW(ScHandle manager, const char16_t* serviceName, const char16_t* displayName,
                        std::uint32_t, std::uint32_t serviceType, std::uint32_t startType,
                        std::uint32_t errorControl, const char16_t* binaryPath) {
    if (manager == nullptr || !manager->manager) {
        Fail(ErrorCode::kInvalidHandle);
        return nullptr;
    }
    Store::Config config;
    config.name = Narrow(serviceName);
    config.displayName = Narrow(displayName);
    config.binaryPath = Narrow(binaryPath);
    config.serviceType = serviceType;
    config.startType = startType;
    config.errorControl = errorControl;
    std::vector<std::string> argv;
    if (!Store::ValidateName(config.name) || !SplitBinaryPath(config.binaryPath, argv)) return nullptr;
    // The display name falls back to the service name.
    if (config.displayName.empty()) config.displayName = config.name;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (IsServiceVariable(*entry)) config.environment.push_back(*entry);
    }
    const std::string key = Store::Key(config.name);
    Store::Lock lock;
    if (!lock.ok()) return nullptr;
    Store::Config existing;
    Store::Status status;
    // A successful refresh means the name is taken, either by a live service or by one marked for
    // deletion.
    if (Store::Refresh(key, existing, status)) {
        Fail(existing.deletePending ? ErrorCode::kServiceMarkedForDelete : ErrorCode::kServiceExists);
        return nullptr;
    }
    // Only "does not exist" means the name is free; any other refresh error is passed on.
    if (System::GetLastError() != ErrorCode::kServiceDoesNotExist) return nullptr;
    if (!Store::SaveConfig(config)) return nullptr;
    return new ScHandleRecord{false, config.name, key, false};
}

// Access rights are ignored. The handle takes the stored name and starts as deleting when the
// service is already marked for deletion.
ScHandle OpenServiceW(ScHandle manager, const char16_t* serviceName, std::uint32_t) {
    if (manager == nullptr || !manager->manager) {
        Fail(ErrorCode::kInvalidHandle);
        return nullptr;
    }
    const std::string name = Narrow(serviceName);
    if (!Store::ValidateName(name)) return nullptr;
    const std::string key = Store::Key(name);
    Store::Lock lock;
    if (!lock.ok()) return nullptr;
    Store::Config config;
    Store::Status status;
    if (!Store::Refresh(key, config, status)) return nullptr;
    return new ScHandleRecord{false, config.name, key, config.deletePending};
}

// Frees manager and service handles alike; the handle must not be used after this.
bool CloseServiceHandle(ScHandle handle) {
    if (handle == nullptr) return Fail(ErrorCode::kInvalidHandle);
    delete handle;
    return true;
}

// Only the description level is handled. A null description stores an empty one.
bool ChangeServiceConfig2W(ScHandle service, std::uint32_t infoLevel, const char16_t* description) {
    if (infoLevel != kServiceConfigDescription) return Fail(ErrorCode::kInvalidParameter);
    LockedService locked(service);
    if (!locked.ok()) return false;
    locked.config.description = Narrow(description);
    return Store::SaveConfig(locked.config);
}

// A second delete fails with kServiceMarkedForDelete. A stopped service goes through
// Store::MarkStopped with the pending flag set, with exit code 0; for a running one, only the flag
// is saved.
bool DeleteService(ScHandle service) {
    LockedService locked(service);
    if (!locked.ok()) return false;
    if (locked.config.deletePending) return Fail(ErrorCode::kServiceMarkedForDelete);
    locked.config.deletePending = true;
    // Lets this handle's later queries report the service stopped once it has been removed.
    locked.record->deleting = true;
    if (locked.status.status.currentState == kServiceStopped) {
        return Store::MarkStopped(locked.record->key, locked.config, locked.status, 0);
    }
    return Store::SaveConfig(locked.config);
}

bool StartServiceW(ScHandle service) {
    // Fetched outside the block so that the key is still at hand for the wait after the lock is
    // released.
    ScHandleRecord* record = ServiceRecord(service);
    {
        LockedService locked(service);
        if (!locked.ok()) return false;
        Store::Config& config = locked.config;
        Store::Status& status = locked.status;
        if (config.deletePending) return Fail(ErrorCode::kServiceMarkedForDelete);
        if (status.status.currentState != kServiceStopped) return Fail(ErrorCode::kServiceAlreadyRunning);
        std::vector<std::string> argv;
        if (!SplitBinaryPath(config.binaryPath, argv)) return false;
        const std::string token = NewToken();
        // The lock is held until the status names the process, so the
        // process's check-in finds it.
        const int pid = Launch(argv, LaunchEnvironment(config, token));
        if (pid == 0) return false;
        // A fresh status clears any check-in and exit codes left by the previous run.
        status = Store::Status();
        status.status.serviceType = config.serviceType;
        status.status.currentState = kServiceStartPending;
        status.status.waitHint = 2000;
        status.pid = pid;
        // The start time lets later refreshes tell this process from a later one that reuses the
        // pid.
        status.startTime = Store::ProcessStartTime(pid);
        status.token = token;
        if (!Store::SaveStatus(record->key, status)) {
            // Without a saved status, nothing would track the process and its check-in would fail,
            // so it is killed.
            kill(pid, SIGKILL);
            return false;
        }
    }
    // Runs after the block's lock is released, so the process can check in.
    return WaitForCheckIn(record->key);
}

bool QueryServiceStatus(ScHandle service, ServiceStatus* status) {
    if (status == nullptr) return Fail(ErrorCode::kInvalidParameter);
    LockedService locked(service);
    if (!locked.ok()) {
        // When the refresh fails, only a handle that saw the deletion, and whose service is now
        // gone, gets a stopped status; anything else keeps the error.
        if (locked.record == nullptr || !locked.record->deleting ||
            System::GetLastError() != ErrorCode::kServiceDoesNotExist) {
            return false;
        }
        *status = ServiceStatus{};
        status->currentState = kServiceStopped;
        return true;
    }
    // Each successful query updates the flag, so a delete made through another handle is seen too.
    locked.record->deleting = locked.config.deletePending;
    *status = locked.status.status;
    // The service type always comes from the config, not the status.
    status->serviceType = locked.config.serviceType;
    return true;
}

// The status is zeroed first, so processId stays 0 unless a live process is named.
bool QueryServiceStatusEx(ScHandle service, ServiceStatusProcess* status) {
    if (status == nullptr) return Fail(ErrorCode::kInvalidParameter);
    *status = ServiceStatusProcess{};
    {
        LockedService locked(service);
        if (locked.ok()) {
            locked.record->deleting = locked.config.deletePending;
            static_cast<ServiceStatus&>(*status) = locked.status.status;
            status->serviceType = locked.config.serviceType;
            // The refresh has just marked a service whose process is gone
            // stopped, so a named process lived a moment ago.
            if (locked.status.status.currentState != kServiceStopped && locked.status.pid > 0)
                status->processId = static_cast<std::uint32_t>(locked.status.pid);
            return true;
        }
    }
    // The block has closed, so the lock is released before QueryServiceStatus takes it again. That
    // call handles a removed service or passes on the error.
    return QueryServiceStatus(service, status);
}

bool GetProcessTimes(std::uint32_t processId, ProcessTimes* times) {
    // A missing output, a zero id and an id with no live process all fail with kInvalidParameter.
    if (times == nullptr || processId == 0) return Fail(ErrorCode::kInvalidParameter);
    if (!Store::ProcessTimesOf(static_cast<int>(processId), times->startTime, times->processorTime))
        return Fail(ErrorCode::kInvalidParameter);
    return true;
}

// The status and an open database folder are taken under the lock. The control is then sent
// outside it, so the lock is not held during the up to 30 s wait for an answer.
bool ControlService(ScHandle service, std::uint32_t control, ServiceStatus* status) {
    if (status == nullptr) return Fail(ErrorCode::kInvalidParameter);
    Store::Status current;
    int folder = -1;
    {
        LockedService locked(service);
        if (!locked.ok()) return false;
        current = locked.status;
        *status = current.status;
        status->serviceType = locked.config.serviceType;
        if (current.status.currentState == kServiceStopped) return Fail(ErrorCode::kServiceNotActive);
        // A process that has not checked in has no socket serving controls yet.
        if (!current.checkedIn) return Fail(ErrorCode::kServiceCannotAcceptControl);
        folder = Store::OpenFolder();
        if (folder < 0) return false;
    }
    ControlReply reply{};
    const bool sent = SendControl(folder, current, control, reply);
    ::close(folder);
    if (!sent) return false;
    // The reply's status is returned, but with the service type from the config.
    const std::uint32_t serviceType = status->serviceType;
    *status = reply.status;
    status->serviceType = serviceType;
    // A nonzero error from the handler makes the call fail with that code, though the status from
    // the reply is still filled in.
    return reply.error == 0 || Fail(reply.error);
}

}  // namespace Utilities::ServiceManager
