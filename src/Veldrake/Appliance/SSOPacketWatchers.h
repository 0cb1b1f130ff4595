#pragma once

#include "Veldrake/Appliance/SSOPacketJobs.h"

// Whether the packet queues' watchers write the datagram dump: verbosity and
// SSOPacket.log both at debug.
bool SSOPacketDumpWanted();

// One handling job per received datagram. Runs under the queue's lock:
// queue, then configuration (the dump), then the host's job queue.
class SSOInboundInstanceWatcher : public SSOPacketQueueWatcher {
public:
    void onPacketPushed(SSOPacketRecord* record) override;
};

// One sending job per datagram to send.
class SSOOutboundInstanceWatcher : public SSOPacketQueueWatcher {
public:
    void onPacketPushed(SSOPacketRecord* record) override;
};
