#pragma once

#include <memory>

#include "Utilities/DualString.h"

class CommandLine;
class PluginBlockingJobQueue;
class PluginHostInterfaceImpl;
class PluginHostLog;
class PluginHostService;
class PluginJobDispatcher;
class PluginJobQueue;
class PluginList;

// The service program's process-wide objects, all defined in one translation
// unit so their order of construction (and the reverse at exit) is fixed.
extern const Utilities::DualString gHostDisplayName;
extern const Utilities::DualString gHostServiceName;
extern const Utilities::DualString gHostDescription;
extern const Utilities::DualString gSingleInstanceMutexName;
// Empty until PluginHostMain fills it from the process's arguments.
extern const std::unique_ptr<CommandLine> gCommandLine;
extern PluginHostService gPluginHostService;
extern PluginHostLog gPluginHostLog;
extern PluginHostInterfaceImpl gPluginHostInterface;
extern PluginList gPluginList;
extern PluginJobQueue gPluginJobQueue;
extern PluginBlockingJobQueue gPluginBlockingJobQueue;
extern PluginJobDispatcher gPluginJobDispatcher;
