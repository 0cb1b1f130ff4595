#include "PluginHost/PluginBlockingJobQueue.h"
#include "PluginHost/PluginHostLog.h"
#include "PluginHost/PluginJobDispatcher.h"
#include "PluginHost/PluginJobQueue.h"

// One translation unit fixes the order: built top to bottom, destroyed bottom
// to top.
PluginHostLog gPluginHostLog;
PluginJobQueue gPluginJobQueue;
PluginBlockingJobQueue gPluginBlockingJobQueue;
PluginJobDispatcher gPluginJobDispatcher(gPluginJobQueue, gPluginBlockingJobQueue,
                                         PluginJobDispatcher::GetProcessorCount(), &gPluginHostLog);
