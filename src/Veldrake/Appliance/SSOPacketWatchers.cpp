#include "Veldrake/Appliance/SSOPacketWatchers.h"

#include <new>

#include "Plugin/PluginJob.h"
#include "Utilities/Log.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/VeldrakeHost.h"
#include "Veldrake/VeldrakeLog.h"

namespace {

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
    if (host == nullptr) return;
    SubmitJob(host, &PluginHostInterface::addJob, new (std::nothrow) Job(host->nextJobId()));
}

}  // namespace

bool SSOPacketDumpWanted() {
    return Utilities::gLogLevel.load() == 8 && gSSOPacketLog.getLevel() == 8;
}

void SSOInboundInstanceWatcher::onPacketPushed(SSOPacketRecord* record) {
    OnPacketPushed<SSOPacketHandlingJob>("Inbound", record);
}

void SSOOutboundInstanceWatcher::onPacketPushed(SSOPacketRecord* record) {
    OnPacketPushed<SSOPacketSendingJob>("Outbound", record);
}
