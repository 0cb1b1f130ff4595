#pragma once

#include <string>

#include "Veldrake/Appliance/SSOPacketJobs.h"

// Whether the packet queues' watchers write the datagram dump: verbosity and
// SSOPacket.log both at debug.
bool SSOPacketDumpWanted();

// One handling job per received datagram. The dump is made under the queue's
// lock and written after it, and the job submitted after the dump: queue,
// then configuration (the dump); the host's job queue outside the lock.
class SSOInboundInstanceWatcher : public SSOPacketQueueWatcher {
public:
    void onPacketPushed(SSOPacketRecord* record) override;
    std::string describePushed(const SSOPacketRecord& record) override;
    void afterPacketPushed(const std::string& line) override;
};

// One sending job per datagram to send.
class SSOOutboundInstanceWatcher : public SSOPacketQueueWatcher {
public:
    void onPacketPushed(SSOPacketRecord* record) override;
    std::string describePushed(const SSOPacketRecord& record) override;
    void afterPacketPushed(const std::string& line) override;
};
