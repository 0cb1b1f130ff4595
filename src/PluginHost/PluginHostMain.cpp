#include "PluginHost/PluginHostMain.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "PluginHost/CommandLine.h"
#include "PluginHost/CrashDump.h"
#include "PluginHost/PluginHostGlobals.h"
#include "PluginHost/PluginHostLog.h"
#include "PluginHost/PluginHostService.h"
#include "PluginHost/PluginJobDispatcher.h"
#include "PluginHost/PluginManager.h"
#include "Utilities/Log.h"
#include "Utilities/Path.h"
#include "Utilities/Posix/ServiceManager.h"
#include "Utilities/Service.h"
#include "Utilities/System.h"

using Utilities::DualString;

namespace {

bool Given(const char* name) {
    return gCommandLine->findOption(name) != nullptr;
}

void EndAtOnce(int signal) {
    _exit(128 + signal);
}

// Test mode has no service manager to stop it: the first SIGINT, SIGTERM or
// SIGHUP (the terminal went away) stops the host as the stop control would;
// another one during that stop ends the process at once.
void StopOnSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Blocked before any other thread exists, so every thread inherits it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) return;
        // From now on this thread alone takes the signals, in a handler, so
        // one arriving while the stop below runs acts without waiting for it.
        struct sigaction action {};
        action.sa_handler = EndAtOnce;
        sigemptyset(&action.sa_mask);
        for (const int each : {SIGINT, SIGTERM, SIGHUP}) sigaction(each, &action, nullptr);
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        gPluginHostService.stop();
    }).detach();
}

}  // namespace

int PluginHostMain(int argc, char** argv) {
    InstallCrashDumpFilter();
    gPluginHostLog.open();
    if (std::unique_ptr<CommandLine> parsed = CommandLine::FromMain(argc, argv)) {
        gCommandLine->programName = parsed->programName;
        gCommandLine->arguments = std::move(parsed->arguments);
        gCommandLine->options = std::move(parsed->options);
    }
    const DualString serviceName = gPluginHostService.getName();
    Utilities::Log* log = &gPluginHostLog;

    const bool testMode = Given("--test");
    if (testMode) QLOG_INFO(log, "--test");
    bool controlRun = false;

    if (Given("--stop-service")) {
        controlRun = true;
        if (!Utilities::ServiceControl::StopAndWait(serviceName)) {
            QLOG_ERROR(log, "Failed to stop service, serviceName(%s)", serviceName.c_str());
            gPluginHostLog.tellTerminal("failed to stop the service");
            return -1;
        }
        QLOG_INFO(log, "Succeeded in stopping service, serviceName(%s)", serviceName.c_str());
    }
    if (Given("--uninstall-service")) {
        controlRun = true;
        if (!Utilities::ServiceControl::Uninstall(serviceName)) {
            QLOG_ERROR(log, "Failed to uninstall service, serviceName(%s)", serviceName.c_str());
            gPluginHostLog.tellTerminal("failed to uninstall the service");
            return -1;
        }
        QLOG_INFO(log, "Succeeded in uninstalling service, serviceName(%s)", serviceName.c_str());
    }
    if (Given("--install-service")) {
        controlRun = true;
        DualString imagePath;
        Utilities::System::GetModulePath(imagePath);
        if (!Utilities::ServiceControl::Install(serviceName, gHostDisplayName, gHostDescription, imagePath)) {
            QLOG_ERROR(log, "Failed to install service, imagePath(%s)", imagePath.c_str());
            gPluginHostLog.tellTerminal("failed to install the service");
            return -1;
        }
        QLOG_INFO(log, "Succeeded in installing service, imagePath(%s)", imagePath.c_str());
    }
    if (Given("--start-service")) {
        controlRun = true;
        if (!gPluginHostService.startService()) {
            QLOG_ERROR(log, "Failed to start service, serviceName(%s)", serviceName.c_str());
            gPluginHostLog.tellTerminal("failed to start the service");
            return -1;
        }
        QLOG_INFO(log, "Succeeded in starting service, serviceName(%s)", serviceName.c_str());
    }
    if (Given("--restart-service")) {
        controlRun = true;
        // A failed stop still lets the start try.
        if (!gPluginHostService.stopService()) {
            QLOG_ERROR(log, "Failed to stop service, serviceName(%s)", serviceName.c_str());
        }
        if (!gPluginHostService.startService()) {
            QLOG_ERROR(log, "Failed to start service, serviceName(%s)", serviceName.c_str());
            gPluginHostLog.tellTerminal("failed to restart the service");
            return -1;
        }
        QLOG_INFO(log, "Succeeded in restart service, serviceName(%s)", serviceName.c_str());
    }

    if (testMode) {
        // Started from a terminal, a plug-in or server that did not start
        // must not look like a running agent there.
        gPluginHostLog.mirrorCriticalToTerminal();
        StopOnSignals();
        // A start that failed must not look like a clean stop to a script.
        if (gPluginHostService.run() != 0) return -1;
    } else if (!controlRun) {
        // A service process holds the single-instance lock before it checks
        // in, so a start beside another instance fails instead of looking
        // done while this process leaves at once.
        if (Utilities::ServiceManager::IsServiceLaunch() && gPluginHostService.claimInstance() != 0) return -1;
        gPluginHostService.runDispatcher();
        if (gPluginHostService.runResult != 0) return -1;
    }
    return 0;
}

void ExitHost(int exitCode) {
    // Static teardown is safe only when no job thread is left; otherwise the
    // process ends here without it.
    if (!gPluginJobDispatcher.waitForThreads(PluginHostService::kThreadExitWaitMs)) _exit(exitCode & 0xFF);
    // Normally done by the end of the run; here for runs that ended early.
    gPluginJobDispatcher.deleteJobs();
    // Plug-ins are never destroyed: they stay reachable past the list's
    // teardown, as objects that live to the end of the process.
    static const std::vector<Plugin*>* const plugins = new std::vector<Plugin*>(gPluginList.everyStarted());
    (void)plugins;
    std::exit(exitCode);
}

int main(int argc, char** argv) {
    // Writes to a closed peer fail with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // Under a file-size limit (LimitFSIZE, ulimit -f) a save past it fails
    // with EFBIG and is answered as failed, instead of killing the service.
    signal(SIGXFSZ, SIG_IGN);
    ExitHost(PluginHostMain(argc, argv));
}
