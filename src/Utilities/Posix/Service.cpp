#include "Utilities/Service.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "Utilities/Log.h"
#include "Utilities/System.h"

namespace Utilities {

namespace SM = ServiceManager;

namespace {

// The wrapper's records name the same source on every platform.
constexpr const char* kSourceFile = "/src/Utilities/Win/Service.cpp";

#define SERVICE_LOG_FAILURE(call)                                                                        \
    do {                                                                                                 \
        ::Utilities::Log* channel = ::Utilities::gLog.load();                                            \
        if (::Utilities::ShouldLog(channel, ::Utilities::kLogError)) {                                   \
            ::Utilities::EmitLog(channel, ::Utilities::kLogError, kSourceFile, __LINE__,                 \
                                 "%s failed, message(%s)", call, System::GetLastErrorMessage().c_str()); \
        }                                                                                                \
    } while (0)

constexpr std::uint32_t kWaitHint = 1000;
constexpr std::uint32_t kStopGiveUpDefault = 5000;
// A poll of the stop's wait lasts what a 1 ms sleep lasts where the give-up
// was counted: one timer tick. With 1 ms polls the wait hint's 1,000 polls
// would give up on a stop still under way within the host's own bounded
// waits.
constexpr auto kStopPollPause = std::chrono::microseconds(15625);
// A stop taken while the host still starts (a long users.xml restore) ends
// only once that start and then the stop's save are done, with no checkpoint
// on the way. The process that took the stop is followed while it works, for
// at most 38,400 polls (about 10 minutes), many times the longest start and
// stop measured.
constexpr std::uint32_t kFollowPollLimit = 38400;
// Test seam: the file this names is made when a wait's polls without
// progress first pass its limit, so a test knows that point was passed.
constexpr const char* kTestGiveUpMarkVariable = "QUILLMARK_TEST_STOP_WAIT_MARK";

std::atomic<Service*> gCurrentService{nullptr};

std::mutex gStopPollHookLock;
std::function<void()> gStopPollHook;

// Closes the handles it holds on every path.
class ScopedHandle {
public:
    explicit ScopedHandle(SM::ScHandle handle) : handle_(handle) {}
    ~ScopedHandle() {
        if (handle_ != nullptr) SM::CloseServiceHandle(handle_);
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    SM::ScHandle get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SM::ScHandle handle_;
};

std::u16string Wide(const DualString& text) {
    DualString copy = text;
    return copy.wstr();
}

// Opens the manager and the service for the control functions; logs the
// failing call.
bool OpenService(const DualString& serviceName, std::unique_ptr<ScopedHandle>& manager,
                 std::unique_ptr<ScopedHandle>& service) {
    manager = std::make_unique<ScopedHandle>(SM::OpenSCManagerW(nullptr, nullptr, SM::kScManagerAllAccess));
    if (!*manager) {
        SERVICE_LOG_FAILURE("OpenSCManagerW");
        return false;
    }
    service = std::make_unique<ScopedHandle>(
        SM::OpenServiceW(manager->get(), Wide(serviceName).c_str(), SM::kServiceAllAccess));
    if (!*service) {
        SERVICE_LOG_FAILURE("OpenServiceW");
        return false;
    }
    return true;
}

// Opens the service and makes one call on it, logging the call that failed.
bool CallOnService(const DualString& serviceName, const char* callName, bool (*call)(SM::ScHandle)) {
    if (serviceName.empty()) return false;
    std::unique_ptr<ScopedHandle> manager;
    std::unique_ptr<ScopedHandle> service;
    if (!OpenService(serviceName, manager, service)) return false;
    if (!call(service->get())) {
        SERVICE_LOG_FAILURE(callName);
        return false;
    }
    return true;
}

// The service process that took this wait's stop control: followed while it
// lives under the same id and its threads use processor time. A process that
// makes no progress (stopped, or waiting for ever) shows none.
class StopTaker {
public:
    // Before the control: the process it will reach.
    void identify(SM::ScHandle service) {
        SM::ServiceStatusProcess status;
        SM::ProcessTimes times;
        if (!SM::QueryServiceStatusEx(service, &status) || status.processId == 0 ||
            !SM::GetProcessTimes(status.processId, &times)) {
            return;
        }
        processId_ = status.processId;
        startTime_ = times.startTime;
    }
    // After the control: its processor time from here on counts.
    void tookTheStop() {
        SM::ProcessTimes times;
        if (processId_ != 0 && SM::GetProcessTimes(processId_, &times) && times.startTime == startTime_) {
            processorTime_ = times.processorTime;
            took_ = true;
        }
    }
    // Whether it still serves the service and has worked since the last look.
    bool worksOn(SM::ScHandle service, std::uint32_t polls) {
        if (!took_ || polls > kFollowPollLimit) return false;
        SM::ServiceStatusProcess status;
        SM::ProcessTimes times;
        if (!SM::QueryServiceStatusEx(service, &status) || status.processId != processId_ ||
            !SM::GetProcessTimes(processId_, &times) || times.startTime != startTime_) {
            return false;
        }
        const bool worked = times.processorTime > processorTime_;
        processorTime_ = times.processorTime;
        return worked;
    }

private:
    std::uint32_t processId_ = 0;
    std::uint64_t startTime_ = 0;
    std::uint64_t processorTime_ = 0;
    bool took_ = false;
};

void MarkGiveUpPointForTest() {
    const char* path = std::getenv(kTestGiveUpMarkVariable);
    if (path == nullptr || *path == '\0') return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace

Service::Service(const DualString& displayName, const DualString& serviceName, const DualString& description)
    : displayName(displayName), serviceName(serviceName), description(description) {
    status.serviceType = SM::kServiceWin32OwnProcess;
    status.waitHint = kWaitHint;
}

Service::~Service() {
    Service* self = this;
    gCurrentService.compare_exchange_strong(self, nullptr);
}

std::uint32_t Service::stop() {
    Service* current = gCurrentService.load();
    if (current != nullptr) {
        current->status.currentState = SM::kServiceStopped;
        current->status.checkPoint = 0;
        if (current->statusHandle != nullptr) SM::SetServiceStatus(current->statusHandle, &current->status);
    }
    return 0;
}

std::uint32_t Service::pause() {
    return ErrorCode::kCallNotImplemented;
}
std::uint32_t Service::resume() {
    return ErrorCode::kCallNotImplemented;
}
std::uint32_t Service::shutdown() {
    return ErrorCode::kCallNotImplemented;
}
std::uint32_t Service::handleControl() {
    return ErrorCode::kCallNotImplemented;
}

std::uint32_t Service::interrogate() {
    if (statusHandle != nullptr) SM::SetServiceStatus(statusHandle, &status);
    return 0;
}

DualString Service::getName() const {
    return serviceName;
}

bool Service::runDispatcher() {
    gCurrentService.store(this);
    const std::u16string name = Wide(serviceName);
    const SM::ServiceTableEntry table[] = {{name.c_str(), &Service::serviceMain}, {nullptr, nullptr}};
    return SM::StartServiceCtrlDispatcherW(table);
}

bool Service::startService() {
    return ServiceControl::Start(serviceName);
}

bool Service::stopService() {
    return ServiceControl::StopAndWait(serviceName);
}

void Service::reportStatus(std::uint32_t state, std::uint32_t controlsAccepted, std::uint32_t checkPoint) {
    status.currentState = state;
    status.controlsAccepted = controlsAccepted;
    status.checkPoint = checkPoint;
    SM::SetServiceStatus(statusHandle, &status);
}

void Service::serviceMain(std::uint32_t, char16_t**) {
    Service* service = gCurrentService.load();
    if (service == nullptr) return;
    const std::u16string name = Wide(service->serviceName);
    service->statusHandle =
        SM::RegisterServiceCtrlHandlerExW(name.c_str(), &Service::controlHandler, service);
    if (service->statusHandle == nullptr) return;
    service->reportStatus(SM::kServiceStartPending, 0, service->status.checkPoint + 1);
    service->reportStatus(SM::kServiceRunning, SM::kServiceAcceptStop, 0);
    try {
        service->run();
    } catch (...) {
        // The service still reports its stop below.
    }
    service->reportStatus(SM::kServiceStopped, service->status.controlsAccepted, 0);
}

std::uint32_t Service::controlHandler(std::uint32_t control, std::uint32_t, void*, void* context) {
    Service* service = static_cast<Service*>(context);
    if (service == nullptr) return ErrorCode::kCallNotImplemented;
    switch (control) {
        case SM::kServiceControlStop:
            return service->stop();
        case SM::kServiceControlPause:
            return service->pause();
        case SM::kServiceControlContinue:
            return service->resume();
        case SM::kServiceControlInterrogate:
            return service->interrogate();
        case SM::kServiceControlShutdown:
            return service->shutdown();
        default:
            return service->handleControl();
    }
}

namespace ServiceControl {

bool Install(const DualString& serviceName, const DualString& displayName, const DualString& description,
             const DualString& imagePath) {
    if (serviceName.empty() || imagePath.empty()) return false;
    const DualString shownName = displayName.empty() ? serviceName : displayName;
    ScopedHandle manager(SM::OpenSCManagerW(nullptr, nullptr, SM::kScManagerCreateService));
    if (!manager) {
        SERVICE_LOG_FAILURE("OpenSCManagerW");
        return false;
    }
    const DualString quotedPath = "\"" + imagePath.str() + "\"";
    ScopedHandle service(SM::CreateServiceW(
        manager.get(), Wide(serviceName).c_str(), Wide(shownName).c_str(), SM::kServiceAllAccess,
        SM::kServiceWin32OwnProcess | SM::kServiceInteractiveProcess, SM::kServiceAutoStart,
        SM::kServiceErrorNormal, Wide(quotedPath).c_str()));
    if (!service) {
        SERVICE_LOG_FAILURE("CreateServiceW");
        return false;
    }
    SM::ChangeServiceConfig2W(service.get(), SM::kServiceConfigDescription, Wide(description).c_str());
    return true;
}

bool Uninstall(const DualString& serviceName) {
    return CallOnService(serviceName, "DeleteService", SM::DeleteService);
}

bool Start(const DualString& serviceName) {
    return CallOnService(serviceName, "StartServiceW", SM::StartServiceW);
}

bool StopAndWait(const DualString& serviceName) {
    if (serviceName.empty()) return false;
    std::unique_ptr<ScopedHandle> manager;
    std::unique_ptr<ScopedHandle> service;
    if (!OpenService(serviceName, manager, service)) return false;
    SM::ServiceStatus record{};
    if (!SM::QueryServiceStatus(service->get(), &record)) {
        SERVICE_LOG_FAILURE("QueryServiceStatus");
        return false;
    }
    if (record.currentState == SM::kServiceStopped) return true;
    StopTaker taker;
    if (record.currentState != SM::kServiceStopPending) {
        taker.identify(service->get());
        if (!SM::ControlService(service->get(), SM::kServiceControlStop, &record)) {
            SERVICE_LOG_FAILURE("ControlService");
            return false;
        }
        taker.tookTheStop();
    }
    // The limit counts polls without progress, each one timer tick apart.
    const std::uint32_t limit = record.waitHint != 0 ? record.waitHint : kStopGiveUpDefault;
    std::uint32_t lastCheckPoint = 0;
    std::uint32_t pollsWithoutProgress = 0;
    std::uint32_t polls = 0;
    bool markedForTest = false;
    for (;;) {
        std::this_thread::sleep_for(kStopPollPause);
        ++polls;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(gStopPollHookLock);
            hook = gStopPollHook;
        }
        if (hook) hook();
        record = SM::ServiceStatus{};
        if (!SM::QueryServiceStatus(service->get(), &record)) {
            SERVICE_LOG_FAILURE("QueryServiceStatus");
            return false;
        }
        if (record.checkPoint != lastCheckPoint) {
            lastCheckPoint = record.checkPoint;
            pollsWithoutProgress = 0;
        } else if (++pollsWithoutProgress > limit) {
            if (!markedForTest) {
                markedForTest = true;
                MarkGiveUpPointForTest();
            }
            // A start or stop still under way in the process that took the
            // stop is progress too.
            if (!taker.worksOn(service->get(), polls)) return false;
            pollsWithoutProgress = 0;
        }
        if (record.currentState == SM::kServiceStopped) return true;
    }
}

void SetStopPollHookForTest(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(gStopPollHookLock);
    gStopPollHook = std::move(hook);
}

}  // namespace ServiceControl

}  // namespace Utilities
