#pragma once

// Submits a new job of the agent to the host's queue of the given kind.

#include <utility>

#include "Plugin/PluginJob.h"

namespace {

template <typename Job, typename... Args>
bool Submit(Plugin* plugin, bool (PluginHostInterface::*add)(PluginJob*), Args&&... args) {
    return SubmitNewJob<Job>(plugin, add, std::forward<Args>(args)...);
}

}  // namespace
