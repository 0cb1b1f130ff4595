#pragma once

#include <cstdint>
#include <functional>

#include "Utilities/DualString.h"
#include "Utilities/Posix/ServiceManager.h"

namespace Utilities {

// Base of a program's service: the derived class supplies the body; the
// service main and the control handler connect it to the service manager.
class Service {
public:
    Service(const DualString& displayName, const DualString& serviceName, const DualString& description);
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The service body, on the service main thread.
    virtual std::uint32_t run() = 0;
    // Reports the current service stopped.
    virtual std::uint32_t stop();
    virtual std::uint32_t pause();
    virtual std::uint32_t resume();
    virtual std::uint32_t shutdown();
    // Reports the stored status again.
    virtual std::uint32_t interrogate();
    // Every other control code.
    virtual std::uint32_t handleControl();

    DualString getName() const;
    // Makes this object the current service and hands the calling thread to
    // the service manager until the service has stopped; false at once when
    // the process was not started by the service manager.
    bool runDispatcher();
    bool startService();
    bool stopService();

    static void serviceMain(std::uint32_t argc, char16_t** argv);
    static std::uint32_t controlHandler(std::uint32_t control, std::uint32_t eventType, void* eventData,
                                        void* context);

protected:
    DualString displayName;
    DualString serviceName;
    DualString description;
    ServiceManager::ServiceStatus status;
    ServiceManager::ServiceStatusHandle statusHandle = nullptr;

private:
    void reportStatus(std::uint32_t state, std::uint32_t controlsAccepted, std::uint32_t checkPoint);
};

namespace ServiceControl {

bool Install(const DualString& serviceName, const DualString& displayName, const DualString& description,
             const DualString& imagePath);
bool Uninstall(const DualString& serviceName);
bool Start(const DualString& serviceName);
// Stops the service and waits until it reports stopped; gives up when its
// checkpoint stays still for more polls than its wait hint, a poll being one
// timer tick (15.625 ms): 1,000 polls cover about 15.6 s. While the process
// that took this call's stop control still serves the service and uses
// processor time (a start or stop under way), that is progress too, for at
// most about 10 minutes.
bool StopAndWait(const DualString& serviceName);
// Test seam: runs in StopAndWait before each poll reads the status, so a
// test moves the status at the pace of the polls. Empty to clear.
void SetStopPollHookForTest(std::function<void()> hook);

}  // namespace ServiceControl

}  // namespace Utilities
