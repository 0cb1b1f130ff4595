/*
 * Connects the user table and the packet queues to the agent. Each table change is queued for
 * remote-agent sync only while at least one remote agent is configured; otherwise it is dropped.
 * Each pushed packet may first be dumped to the packet log. Then, when a host exists, a new job is
 * submitted to the host with the next job id.
 */
#include "Veldrake/VeldrakeWatchers.h"

#include <new>

#include "Utilities/Log.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/Table/UserInfoChangingList.h"
#include "Veldrake/VeldrakeLog.h"
#include "Veldrake/VeldrakePlugin.h"

namespace {

void QueueChange(std::uint32_t type, const UserInfo& info) {
    std::size_t remoteAgents = 0;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        remoteAgents = gVeldrakeConfig.RemoteAgents.size();
    }
    // The count is read under the configuration lock, which is released before the change list is
    // touched.
    if (remoteAgents == 0) return;
    gUserInfoChangingList.push(UserInfoChanging{type, info});
    // The signal follows the push, so a woken consumer finds the entry.
    gUserInfoChangingList.event.signal();
}

// The dump goes to SSOPacket.log only when the verbosity and the channel are
// both at debug; the job is submitted either way.
template <typename Job>
void OnPacketPushed(const char* direction, const SSOPacketRecord* record) {
    if (record != nullptr && SSOPacketDumpWanted()) {
        Utilities::DualString text;
        dumpSSOPacket(*record, text);
        QLOG_DEBUG(&gSSOPacketLog, "%s %s", direction, text.c_str());
    }
    PluginHostInterface* host = GetAgentHost();
    // Without a host no job is made, although the packet may already have been dumped.
    if (host == nullptr) return;
    SubmitJob(host, &PluginHostInterface::addJob, new (std::nothrow) Job(host->nextJobId()));
}

}  // namespace

bool SSOPacketDumpWanted() {
    return Utilities::gLogLevel.load() == 8 && gSSOPacketLog.getLevel() == 8;
}

void UserLookupTableWatcherImpl::onUserAdded(const UserInfo& info) {
    QueueChange(UserInfoChanging::kAdded, info);
}

void UserLookupTableWatcherImpl::onUserRemoved(const UserInfo& info) {
    QueueChange(UserInfoChanging::kRemoved, info);
}

void UserLookupTableWatcherImpl::onUserUpdated(const UserInfo& info) {
    QueueChange(UserInfoChanging::kUpdated, info);
}

void SSOInboundInstanceWatcher::onPacketPushed(SSOPacketRecord* record) {
    OnPacketPushed<SSOPacketHandlingJob>("Inbound", record);
}

void SSOOutboundInstanceWatcher::onPacketPushed(SSOPacketRecord* record) {
    OnPacketPushed<SSOPacketSendingJob>("Outbound", record);
}
