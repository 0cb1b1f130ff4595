/*
 * Defines the shared atomic pointer to the agent's log channel, initially null.
 */
#include "SSOCore/AgentLog.h"

std::atomic<Utilities::Log*> gAgentLog{nullptr};
