#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Utilities/Service.h"
#include "Utilities/Sync.h"

// The host's service body: claims the single-instance lock, starts the job
// threads, loads the plug-ins and waits for its stop, which stops the
// plug-ins and the threads and releases the wait.
class PluginHostService : public Utilities::Service {
public:
    // How long the end of a run waits for job threads still inside a job.
    static constexpr std::uint32_t kThreadExitWaitMs = 5000;

    PluginHostService();
    ~PluginHostService() override;

    // 0 once the service was told to stop; an error code (also kept in
    // runResult) when it could not run: the single-instance lock could not
    // be created (the platform's code) or another instance holds it (183).
    std::uint32_t run() override;
    // Always 0. Runs on the control thread while run() waits.
    std::uint32_t stop() override;
    // Claims the single-instance lock ahead of run(), which then keeps it:
    // a service process does so before it checks in with the service
    // manager, so that a start beside another instance is told as failed.
    // 0, or the code run() would return.
    std::uint32_t claimInstance();

    // Auto-reset, not signalled at first; null when it could not be made.
    std::unique_ptr<Utilities::Event> stopEvent;
    // What the last run() returned; read after the dispatcher has returned.
    std::atomic<std::uint32_t> runResult{0};

private:
    std::uint32_t claimAndRun();

    // Set by claimInstance() on the main thread before the service main
    // starts; taken over by the run.
    std::unique_ptr<Utilities::ServiceManager::NamedMutex> instance_;
};
