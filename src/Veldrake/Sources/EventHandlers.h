#pragma once

#include <cstdint>

#include "Veldrake/Sources/EventLog.h"

// The handlers of the three server kinds. Each writes its identify mechanism
// into the logins it records; the job that builds one sets it (monitor or
// polling). They keep no state between events.

class DCEventHandler : public EventHandler {
public:
    void handle(const EventLogEntry& entry) override;
    std::uint32_t identifyMechanism = 4;  // 16 when polling
};

// How many events of the server the domain-controller handler has seen.
std::uint64_t DCEventCount(const Utilities::DualString& serverIp);

class ExchangeEventHandler : public EventHandler {
public:
    void handle(const EventLogEntry& entry) override;
    std::uint32_t identifyMechanism = 8;  // 32 when polling
};

class TerminalServerEventHandler : public EventHandler {
public:
    void handle(const EventLogEntry& entry) override;
    std::uint32_t identifyMechanism = 256;  // 512 when polling
};
