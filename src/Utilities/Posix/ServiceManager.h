#pragma once

#include <cstdint>
#include <memory>

#include "Utilities/DualString.h"

// A small service control manager for this platform, shaped after the calls
// the service wrapper makes. Its database lives in <data root>/Quillmark/
// Services: one config file and one status file per service, written whole
// and renamed under a database lock. A started service is a detached process
// that checks in through StartServiceCtrlDispatcherW; controls reach it over
// a local socket of that process and run on its dispatcher thread. Failures
// return false (or null) and leave a Windows error code as the last error.
namespace Utilities::ServiceManager {

struct ServiceStatus {
    std::uint32_t serviceType = 0;
    std::uint32_t currentState = 0;
    std::uint32_t controlsAccepted = 0;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
};

// Service types, start types, error control.
constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
constexpr std::uint32_t kServiceInteractiveProcess = 0x100;
constexpr std::uint32_t kServiceAutoStart = 2;
constexpr std::uint32_t kServiceErrorNormal = 1;

// States.
constexpr std::uint32_t kServiceStopped = 1;
constexpr std::uint32_t kServiceStartPending = 2;
constexpr std::uint32_t kServiceStopPending = 3;
constexpr std::uint32_t kServiceRunning = 4;

// Controls and the matching accept bits.
constexpr std::uint32_t kServiceControlStop = 1;
constexpr std::uint32_t kServiceControlPause = 2;
constexpr std::uint32_t kServiceControlContinue = 3;
constexpr std::uint32_t kServiceControlInterrogate = 4;
constexpr std::uint32_t kServiceControlShutdown = 5;
constexpr std::uint32_t kServiceAcceptStop = 1;
constexpr std::uint32_t kServiceAcceptPauseContinue = 2;

// Access rights: accepted and kept for the shape of the calls; the file
// permissions of the database decide who may do what.
constexpr std::uint32_t kScManagerCreateService = 0x2;
constexpr std::uint32_t kScManagerAllAccess = 0xF003F;
constexpr std::uint32_t kServiceAllAccess = 0xF01FF;

constexpr std::uint32_t kServiceConfigDescription = 1;

// Longest service name the manager takes.
constexpr std::size_t kMaxServiceNameLength = 256;

// Handles of the manager and of one service; closed with CloseServiceHandle.
struct ScHandleRecord;
using ScHandle = ScHandleRecord*;

ScHandle OpenSCManagerW(const char16_t* machineName, const char16_t* databaseName, std::uint32_t access);
// binaryPath: the program, in double quotes when it holds blanks, then
// optional arguments separated by blanks. The caller's environment is kept
// with the service and given to every process it starts.
ScHandle CreateServiceW(ScHandle manager, const char16_t* serviceName, const char16_t* displayName,
                        std::uint32_t access, std::uint32_t serviceType, std::uint32_t startType,
                        std::uint32_t errorControl, const char16_t* binaryPath);
ScHandle OpenServiceW(ScHandle manager, const char16_t* serviceName, std::uint32_t access);
bool CloseServiceHandle(ScHandle handle);
// infoLevel kServiceConfigDescription with the description text.
bool ChangeServiceConfig2W(ScHandle service, std::uint32_t infoLevel, const char16_t* description);
// A stopped service is removed at once; a running one when it stops.
bool DeleteService(ScHandle service);
// Launches the program and returns once it has checked in with the manager.
bool StartServiceW(ScHandle service);
bool QueryServiceStatus(ScHandle service, ServiceStatus* status);
// The status with the id of the service's process, 0 while none runs.
struct ServiceStatusProcess : ServiceStatus {
    std::uint32_t processId = 0;
};
bool QueryServiceStatusEx(ScHandle service, ServiceStatusProcess* status);
bool ControlService(ScHandle service, std::uint32_t control, ServiceStatus* status);

// Service side.
using ServiceMainFunction = void (*)(std::uint32_t argc, char16_t** argv);
using HandlerFunction = std::uint32_t (*)(std::uint32_t control, std::uint32_t eventType, void* eventData,
                                          void* context);
struct ServiceTableEntry {
    const char16_t* serviceName;
    ServiceMainFunction serviceMain;
};
struct ServiceStatusRecord;
using ServiceStatusHandle = ServiceStatusRecord*;

// Runs the first service of the table (the table ends with a null entry):
// starts its service main on a thread of its own and serves controls on the
// calling thread until the service main has returned. Fails at once with
// 1063 in a process that the manager did not start.
bool StartServiceCtrlDispatcherW(const ServiceTableEntry* table);
// Whether the manager launched this process as a service, so that its
// dispatcher will check in.
bool IsServiceLaunch();
// Only inside the service main of a dispatcher that runs.
ServiceStatusHandle RegisterServiceCtrlHandlerExW(const char16_t* serviceName, HandlerFunction handler,
                                                  void* context);
bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus* status);

// A lock named across the processes that share one data root, kept while the
// object lives. Create returns null on failure (with its lock file and the
// system's errno value in `failure`); when another object holds the name it
// returns an object that does not own it, with the last error 183.
class NamedMutex {
public:
    struct Failure {
        DualString path;
        int error = 0;
    };
    static std::unique_ptr<NamedMutex> Create(const DualString& name, Failure* failure = nullptr);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool isOwner() const { return owner_; }

private:
    NamedMutex(int descriptor, bool owner) : descriptor_(descriptor), owner_(owner) {}
    int descriptor_;
    bool owner_;
};

// A live process's start (clock ticks after boot, which tells it from a later
// process of the same id) and the processor time its threads have used
// (clock ticks). False when no live process has the id.
struct ProcessTimes {
    std::uint64_t startTime = 0;
    std::uint64_t processorTime = 0;
};
bool GetProcessTimes(std::uint32_t processId, ProcessTimes* times);

// The folder of the database: <data root>/Quillmark/Services.
DualString GetDatabaseFolder();

}  // namespace Utilities::ServiceManager
