#pragma once

#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Table/UserLookupTable.h"

// Puts every notified table change on the change list, but only while a
// remote agent (enabled or not) is configured. Runs under the table's lock:
// table, then configuration, then change list.
class UserLookupTableWatcherImpl : public UserLookupTableWatcher {
public:
    void onUserAdded(const UserInfo& info) override;
    void onUserRemoved(const UserInfo& info) override;
    void onUserUpdated(const UserInfo& info) override;
};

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
