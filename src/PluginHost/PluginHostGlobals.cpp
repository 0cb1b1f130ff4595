#include "PluginHost/PluginHostGlobals.h"

#include "PluginHost/CommandLine.h"
#include "PluginHost/DispatcherJobSink.h"
#include "PluginHost/PluginBlockingJobQueue.h"
#include "PluginHost/PluginHostInterfaceImpl.h"
#include "PluginHost/PluginHostLog.h"
#include "PluginHost/PluginHostService.h"
#include "PluginHost/PluginJobDispatcher.h"
#include "PluginHost/PluginJobQueue.h"
#include "PluginHost/PluginManager.h"

// Built top to bottom before main runs, destroyed bottom to top. The queues
// come before the dispatcher, so its threads never outlive what they read.
const Utilities::DualString gHostDisplayName = "Tarnhollow";
const Utilities::DualString gHostServiceName = "Tarnhollow";
const Utilities::DualString gHostDescription =
    "Provides centralized user identification interface to Quillmark Appliance";
const Utilities::DualString gSingleInstanceMutexName = "Global\\{AE6CED4D-12FA-4F2B-9034-AED34B6A3DF1}";
const std::unique_ptr<CommandLine> gCommandLine = std::make_unique<CommandLine>(0, nullptr);
PluginHostService gPluginHostService;
PluginHostLog gPluginHostLog;
// Holds references only, so it may be built before the objects it names.
static DispatcherJobSink gJobSink(gPluginJobDispatcher, gPluginJobQueue);
PluginHostInterfaceImpl gPluginHostInterface(&gPluginHostLog, gCommandLine.get(), gPluginList, gJobSink);
PluginList gPluginList;
PluginJobQueue gPluginJobQueue;
PluginBlockingJobQueue gPluginBlockingJobQueue;
PluginJobDispatcher gPluginJobDispatcher(gPluginJobQueue, gPluginBlockingJobQueue,
                                         PluginJobDispatcher::GetProcessorCount(), &gPluginHostLog);
