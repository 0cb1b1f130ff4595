#include "PluginHost/PluginHostService.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "Plugin/Plugin.h"
#include "PluginHost/PluginHostGlobals.h"
#include "PluginHost/PluginHostInterfaceImpl.h"
#include "PluginHost/PluginHostLog.h"
#include "PluginHost/PluginJobDispatcher.h"
#include "PluginHost/PluginManager.h"
#include "Utilities/DateTime.h"
#include "Utilities/Log.h"
#include "Utilities/Posix/ServiceManager.h"
#include "Utilities/System.h"

PluginHostService::PluginHostService()
    : Utilities::Service(gHostDisplayName, gHostServiceName, gHostDescription),
      stopEvent(new (std::nothrow) Utilities::Event()) {}

PluginHostService::~PluginHostService() = default;

std::uint32_t PluginHostService::run() {
    const std::uint32_t result = claimAndRun();
    runResult = result;
    return result;
}

std::uint32_t PluginHostService::claimInstance() {
    QLOG_INFO(&gPluginHostLog, "Service is running...");
    const Utilities::DateTime utc = Utilities::DateTime::UtcFromFileTime(Utilities::CurrentFileTime());
    QLOG_INFO(&gPluginHostLog, "UTC: %02d/%02d/%04d %02d:%02d:%02d.%03d", utc.month, utc.day, utc.year,
              utc.hour, utc.minute, utc.second, utc.millisecond);

    Utilities::ServiceManager::NamedMutex::Failure failure;
    std::unique_ptr<Utilities::ServiceManager::NamedMutex> mutex =
        Utilities::ServiceManager::NamedMutex::Create(gSingleInstanceMutexName, &failure);
    if (!mutex) {
        // The data root cannot hold the lock (a plain file, a read-only or
        // unwritable folder): no other instance is to blame.
        const std::uint32_t code = Utilities::System::GetLastError();
        char reason[256];
        const char* text = strerror_r(failure.error, reason, sizeof reason);
        QLOG_ERROR(&gPluginHostLog, "Could not create the single-instance lock, path(%s), message(%s)",
                   failure.path.c_str(), text);
        char what[Utilities::kLogMessageSize];
        std::snprintf(what, sizeof what, "could not create the single-instance lock %s: %s", failure.path.c_str(),
                      text);
        gPluginHostLog.tellTerminal(what);
        return code != 0 ? code : Utilities::ErrorCode::kGenFailure;
    }
    if (!mutex->isOwner()) {
        QLOG_ERROR(&gPluginHostLog, "Another instance is already running");
        gPluginHostLog.tellTerminal("another instance is already running on this data root");
        return Utilities::ErrorCode::kAlreadyExists;
    }
    instance_ = std::move(mutex);
    return 0;
}

std::uint32_t PluginHostService::claimAndRun() {
    if (!instance_) {
        const std::uint32_t claimed = claimInstance();
        if (claimed != 0) return claimed;
    }
    // Held until the run returns, so a restart's new process finds it free
    // once this one has reported its stop.
    const std::unique_ptr<Utilities::ServiceManager::NamedMutex> mutex = std::move(instance_);
    // The data root is usable; the log itself may still not be (a folder in
    // its place, a file the host cannot write).
    gPluginHostLog.tellTerminalIfUnwritable();

    gPluginJobDispatcher.start();
    PluginManager manager(&gPluginHostLog, gCommandLine.get(), &gPluginHostInterface, GetPluginFolder(),
                          gPluginHostLog.getPath());
    if (!manager.loadPlugins(gPluginList)) return 0;
    if (!stopEvent) return 0;
    stopEvent->wait();
    // Jobs left queued or delayed are deleted while the plug-ins' objects
    // still live, and before the stop is reported, so the recorded exit is
    // the true one.
    if (gPluginJobDispatcher.waitForThreads(PluginHostService::kThreadExitWaitMs)) gPluginJobDispatcher.deleteJobs();
    return 0;
}

std::uint32_t PluginHostService::stop() {
    QLOG_INFO(&gPluginHostLog, "Stoping service...");
    // From here on no plug-in enters the list, so none is left unstopped.
    for (Plugin* plugin : gPluginList.beginStop()) {
        if (plugin == nullptr) continue;
        // One plug-in's failure must not keep the others and the threads running.
        try {
            plugin->stop();
        } catch (const std::exception& e) {
            QLOG_ERROR(&gPluginHostLog, "Exception during stopping plugin, pluginName(%s), e(%s)",
                       plugin->getName().c_str(), e.what());
        } catch (...) {
            QLOG_ERROR(&gPluginHostLog, "Exception during stopping plugin, pluginName(%s), e(%s)",
                       plugin->getName().c_str(), "unknown exception");
        }
    }
    gPluginJobDispatcher.stop();
    if (stopEvent) stopEvent->signal();
    return 0;
}
