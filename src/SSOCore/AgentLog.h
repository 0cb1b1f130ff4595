#pragma once

#include <atomic>

#include "Utilities/Log.h"

// The agent's main channel (Veldrake.log). Defined with the packet code, the
// lowest library that writes to it; the agent points it at its channel when
// that is open. Null drops the records.
extern std::atomic<Utilities::Log*> gAgentLog;
