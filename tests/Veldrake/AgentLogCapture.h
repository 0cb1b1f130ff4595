/*
 * Sends the global agent log to a CapturedLog while the object lives, then restores the prior
 * channel; copying is deleted so the restore happens once.
 */
#pragma once

#include <string>
#include <vector>

#include "../Utilities/CapturedLog.h"
#include "SSOCore/AgentLog.h"

// The agent log captured for one test, at debug.
class AgentLogCapture {
public:
    AgentLogCapture() : previous_(gAgentLog.exchange(log_.channel())) {}
    ~AgentLogCapture() { gAgentLog = previous_; }
    AgentLogCapture(const AgentLogCapture&) = delete;
    AgentLogCapture& operator=(const AgentLogCapture&) = delete;

    Utilities::Log* channel() { return log_.channel(); }
    std::vector<std::string> messages() { return log_.messages(); }
    std::vector<Utilities::LogRecord> records() { return log_.records(); }

private:
    // Declared before previous_, so it already exists when the constructor exchanges its channel
    // in.
    CapturedLog log_;
    Utilities::Log* previous_;
};
