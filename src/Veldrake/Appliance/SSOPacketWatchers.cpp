#include "Veldrake/Appliance/SSOPacketWatchers.h"

#include <new>
#include <string>

#include "Plugin/PluginJob.h"
#include "Utilities/Log.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/VeldrakeHost.h"
#include "Veldrake/VeldrakeLog.h"

namespace {

// The dump goes to SSOPacket.log only when the verbosity and the channel are
// both at debug: made under the queue's lock, while the record is surely
// there, and written after it, before the job that may take the record.
std::string Describe(const char* direction, const SSOPacketRecord& record) {
    if (!SSOPacketDumpWanted()) return {};
    Utilities::DualString text;
    dumpSSOPacket(record, text);
    return std::string(direction) + " " + text.str();
}

// The job is submitted either way.
template <typename Job>
void WriteAndSubmit(const std::string& line) {
    if (!line.empty()) QLOG_DEBUG(&gSSOPacketLog, "%s", line.c_str());
    PluginHostInterface* host = GetAgentHost();
    if (host == nullptr) return;
    SubmitJob(host, &PluginHostInterface::addJob, new (std::nothrow) Job(host->nextJobId()));
}

}  // namespace

bool SSOPacketDumpWanted() {
    return Utilities::gLogLevel.load() == 8 && gSSOPacketLog.getLevel() == 8;
}

void SSOInboundInstanceWatcher::onPacketPushed(SSOPacketRecord*) {}

std::string SSOInboundInstanceWatcher::describePushed(const SSOPacketRecord& record) {
    return Describe("Inbound", record);
}

void SSOInboundInstanceWatcher::afterPacketPushed(const std::string& line) {
    WriteAndSubmit<SSOPacketHandlingJob>(line);
}

void SSOOutboundInstanceWatcher::onPacketPushed(SSOPacketRecord*) {}

std::string SSOOutboundInstanceWatcher::describePushed(const SSOPacketRecord& record) {
    return Describe("Outbound", record);
}

void SSOOutboundInstanceWatcher::afterPacketPushed(const std::string& line) {
    WriteAndSubmit<SSOPacketSendingJob>(line);
}
