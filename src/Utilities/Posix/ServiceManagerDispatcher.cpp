/*
 * Runs the service side of a POSIX service manager that follows the Windows service API.
 * StartServiceCtrlDispatcherW checks the launch against the store and opens a per-process Unix
 * control socket. It then runs the service main on its own thread and serves one control per
 * connection on the calling thread until that main returns. The service main reaches the shared
 * record through gService, registers its handler with RegisterServiceCtrlHandlerExW and reports
 * with SetServiceStatus; the record's mutex guards handler, context and status between the two
 * threads. Status changes are also written to the store under its file lock, and CheckOut records
 * a stop once the main has returned.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Posix/ServiceManager.h"
#include "Utilities/Posix/ServiceManagerProtocol.h"
#include "Utilities/Posix/ServiceManagerStore.h"
#include "Utilities/System.h"

namespace Utilities::ServiceManager {

// The one service of this process, as its dispatcher serves it.
struct ServiceStatusRecord {
    std::string name;
    // Store key of name; every store lookup and the handler registration match on it.
    std::string key;
    // Guards handler, context and status, which the control thread reads while the service main
    // thread writes them.
    std::mutex mutex;
    HandlerFunction handler = nullptr;
    void* context = nullptr;
    // Starts as start pending; ServeControl checks controls against it and sends it back in every
    // reply.
    ServiceStatus status{};
};

namespace {

// A request must arrive this soon after its connection.
constexpr int kRequestTimeoutMs = 1000;

// Points at the dispatcher's stack record while StartServiceCtrlDispatcherW runs and is null
// otherwise, which also refuses a second dispatcher in the same process.
std::atomic<ServiceStatusRecord*> gService{nullptr};

// Sets the last error and returns false, so a caller can fail in one statement.
bool Fail(std::uint32_t code) {
    System::SetLastError(code);
    return false;
}

// Fills the fixed-size request across partial reads; each read waits up to kRequestTimeoutMs, so
// the limit applies per chunk, and a timeout, a closed peer, a read error or a wrong magic all
// give false.
bool ReadRequest(int fd, ControlRequest& request) {
    char* p = reinterpret_cast<char*>(&request);
    size_t left = sizeof request;
    while (left > 0) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, kRequestTimeoutMs) <= 0) return false;
        const ssize_t n = ::recv(fd, p, left, 0);
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return request.magic == kControlMagic;
}

// Which controls the status lets through, as the manager decides them.
std::uint32_t CheckControl(const ServiceStatus& status, std::uint32_t control) {
    // Example: with start pending and no stop bit in controlsAccepted, a stop gets
    // kServiceCannotAcceptControl; the same request while running gets kInvalidServiceControl.
    const bool pending =
        status.currentState == kServiceStartPending || status.currentState == kServiceStopPending;
    auto needs = [&](std::uint32_t accept) -> std::uint32_t {
        if (status.controlsAccepted & accept) return ErrorCode::kSuccess;
        return pending ? ErrorCode::kServiceCannotAcceptControl : ErrorCode::kInvalidServiceControl;
    };
    // Checked before the switch, so a stopped service refuses even an interrogate.
    if (status.currentState == kServiceStopped) return ErrorCode::kServiceNotActive;
    switch (control) {
        case kServiceControlStop:
            return needs(kServiceAcceptStop);
        case kServiceControlPause:
        case kServiceControlContinue:
            return needs(kServiceAcceptPauseContinue);
        case kServiceControlInterrogate:
            return ErrorCode::kSuccess;
        default:
            // User-defined controls only; the system's own cannot be sent.
            return control >= 128 && control <= 255 ? ErrorCode::kSuccess : ErrorCode::kInvalidParameter;
    }
}

// Replies only when a whole request arrived; otherwise the connection is closed with no answer.
void ServeControl(ServiceStatusRecord& service, int fd) {
    ControlRequest request{};
    if (!ReadRequest(fd, request)) return;
    ControlReply reply{kControlMagic, 0, {}};
    ucred peer{};
    socklen_t size = sizeof peer;
    HandlerFunction handler;
    void* context;
    {
        // Copies handler, context and status under the lock and calls the handler without it, so a
        // handler that calls SetServiceStatus does not deadlock on the same mutex.
        std::lock_guard<std::mutex> guard(service.mutex);
        handler = service.handler;
        context = service.context;
        reply.status = service.status;
    }
    // Only root or the process's own effective user may send controls; a failed credential lookup
    // is refused the same way.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != 0 && peer.uid != geteuid())) {
        reply.error = ErrorCode::kAccessDenied;
    } else if (handler == nullptr) {
        reply.error = ErrorCode::kServiceCannotAcceptControl;
    } else {
        reply.error = CheckControl(reply.status, request.control);
        if (reply.error == ErrorCode::kSuccess) {
            // The handler gets the control with event type 0 and no event data; its return value
            // becomes the reply's error, and the status is read again so the reply shows any
            // change the handler made.
            reply.error = handler(request.control, 0, nullptr, context);
            std::lock_guard<std::mutex> guard(service.mutex);
            reply.status = service.status;
        }
    }
    (void)::send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
}

// Confirms that the manager launched this process for this service and
// opens the control socket; false with 1063 otherwise.
int CheckIn(const std::string& key, const std::string& token) {
    // Held across the check, the bind and the save, so other holders of the store lock see either
    // no socket or a listening one with checkedIn set.
    Store::Lock lock;
    if (!lock.ok()) return -1;
    Store::Config config;
    Store::Status status;
    // Both the token and the pid must match the status written for this launch; an empty token
    // never matches.
    if (!Store::Refresh(key, config, status) || token.empty() || status.token != token ||
        status.pid != getpid()) {
        Fail(ErrorCode::kFailedServiceControllerConnect);
        return -1;
    }
    const int folder = Store::OpenFolder();
    if (folder < 0) return -1;
    const std::string name = Store::SocketName(status.pid);
    sockaddr_un address{};
    unsigned length = 0;
    int fd = -1;
    // The address reaches the socket name through the folder descriptor under /proc/self/fd, which
    // is why the folder is closed only after bind.
    if (Store::MakeSocketAddress(folder, name, &address, &length)) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A socket left by an earlier process of this pid is stale.
        ::unlinkat(folder, name.c_str(), 0);
        // A 077 mask makes the socket file owner-only as bind creates it; the old mask comes back
        // right after.
        const mode_t mask = ::umask(077);
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
        ::umask(mask);
        if (!bound || ::listen(fd, 16) != 0) {
            System::SetLastErrorFromErrno(errno);
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    ::close(folder);
    if (fd < 0) return -1;
    // Set only once the socket listens, so checkedIn means controls can be sent.
    status.checkedIn = true;
    if (!Store::SaveStatus(key, status)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// After the service main: a service that never reported its stop is stopped
// now, and its socket goes.
void CheckOut(const ServiceStatusRecord& service) {
    Store::Lock lock;
    if (!lock.ok()) return;
    Store::Config config;
    Store::Status status;
    // Does nothing when the store no longer names this pid; otherwise marks it stopped with the
    // exit code last stored, which also removes the socket.
    if (!Store::Refresh(service.key, config, status)) return;
    if (status.pid != getpid()) return;
    Store::MarkStopped(service.key, config, status, status.status.win32ExitCode);
}

}  // namespace

bool StartServiceCtrlDispatcherW(const ServiceTableEntry* table) {
    // Only the first table entry is used; it needs both a name and a main.
    if (table == nullptr || table[0].serviceName == nullptr || table[0].serviceMain == nullptr) {
        return Fail(ErrorCode::kInvalidParameter);
    }
    const char* launchedName = std::getenv(kEnvServiceName);
    const char* launchToken = std::getenv(kEnvServiceToken);
    if (launchedName == nullptr || launchToken == nullptr)
        return Fail(ErrorCode::kFailedServiceControllerConnect);
    const std::string name = DualString(table[0].serviceName).str();
    const std::string key = Store::Key(name);
    // Names compare by store key, so they may differ in ASCII case.
    if (key != Store::Key(launchedName)) return Fail(ErrorCode::kServiceNotInExe);
    if (gService.load() != nullptr) return Fail(ErrorCode::kServiceAlreadyRunning);
    const int listener = CheckIn(key, launchToken);
    if (listener < 0) return false;
    // Processes the service starts are not launches of the manager.
    ::unsetenv(kEnvServiceName);
    ::unsetenv(kEnvServiceToken);

    // Lives on this stack frame; gService points at it until after CheckOut, and the main thread
    // is joined before it goes.
    ServiceStatusRecord service;
    service.name = name;
    service.key = key;
    service.status.currentState = kServiceStartPending;
    gService.store(&service);

    // The main thread writes to it when the service main returns, which wakes the poll below and
    // ends the loop.
    const int done = ::eventfd(0, EFD_CLOEXEC);
    // A copy of the name with its terminator becomes argv[0], the service main's only argument,
    // followed by a null entry.
    std::vector<char16_t> argument(
        table[0].serviceName,
        table[0].serviceName + std::char_traits<char16_t>::length(table[0].serviceName) + 1);
    char16_t* argv[] = {argument.data(), nullptr};
    const ServiceMainFunction serviceMain = table[0].serviceMain;
    std::thread mainThread([&] {
        serviceMain(1, argv);
        const std::uint64_t one = 1;
        (void)!::write(done, &one, sizeof one);
    });

    // Controls run here, on the dispatcher's thread, one at a time.
    for (;;) {
        pollfd entries[2] = {{listener, POLLIN, 0}, {done, POLLIN, 0}};
        const int ready = ::poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // Any poll error other than EINTR also ends serving; the main thread is still joined after
        // the loop.
        if (ready < 0 || entries[1].revents != 0) break;
        if (entries[0].revents & POLLIN) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                ServeControl(service, client);
                ::close(client);
            }
        }
    }
    mainThread.join();
    ::close(done);
    ::close(listener);
    // Runs after the join, so a stop the service main reported is already stored and CheckOut only
    // records one it never reported.
    CheckOut(service);
    gService.store(nullptr);
    return true;
}

bool IsServiceLaunch() {
    // The dispatcher unsets both variables after check-in, so this is false inside a running
    // service and in processes it starts.
    return std::getenv(kEnvServiceName) != nullptr && std::getenv(kEnvServiceToken) != nullptr;
}

ServiceStatusHandle RegisterServiceCtrlHandlerExW(const char16_t* serviceName, HandlerFunction handler,
                                                  void* context) {
    // The name is matched by store key against the one service of the running dispatcher; a call
    // before or after the dispatcher runs fails.
    ServiceStatusRecord* service = gService.load();
    if (service == nullptr || serviceName == nullptr ||
        Store::Key(DualString(serviceName).str()) != service->key) {
        Fail(ErrorCode::kServiceNotInExe);
        return nullptr;
    }
    if (handler == nullptr) {
        Fail(ErrorCode::kInvalidParameter);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(service->mutex);
    service->handler = handler;
    service->context = context;
    // The record itself is the handle, which SetServiceStatus later checks against gService.
    return service;
}

bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus* status) {
    if (handle == nullptr || handle != gService.load()) return Fail(ErrorCode::kInvalidHandle);
    if (status == nullptr) return Fail(ErrorCode::kInvalidParameter);
    {
        // The in-memory status changes first, so the next control sees it even if the store write
        // below fails.
        std::lock_guard<std::mutex> guard(handle->mutex);
        handle->status = *status;
    }
    Store::Lock lock;
    if (!lock.ok()) return false;
    Store::Config config;
    Store::Status stored;
    if (!Store::Refresh(handle->key, config, stored)) return false;
    // The store may already name another process, for example after this one was marked gone; then
    // the handle no longer counts.
    if (stored.pid != getpid()) return Fail(ErrorCode::kInvalidHandle);
    // A stop goes through MarkStopped, which also removes the control socket and completes a
    // pending deletion.
    if (status->currentState == kServiceStopped) {
        stored.status = *status;
        return Store::MarkStopped(handle->key, config, stored, status->win32ExitCode);
    }
    stored.status = *status;
    return Store::SaveStatus(handle->key, stored);
}

}  // namespace Utilities::ServiceManager
