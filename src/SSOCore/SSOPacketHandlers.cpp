#include "SSOCore/SSOPacketHandlers.h"

#include "SSOCore/SSOPacketJobs.h"
#include "Veldrake/VeldrakePlugin.h"

SSOPacketHandlingJob::SSOPacketHandlingJob(std::uint32_t id)
    : PluginJob(gPlugin.load(), id, "SSOPacketHandlingJob", 2) {}

bool SSOPacketHandlingJob::runImpl() {
    std::unique_ptr<SSOPacketRecord> record;
    if (!gInboundPacketQueue.pop(record)) return true;
    // Packet dispatch comes with the appliance protocol's handlers; until then
    // a received datagram is consumed unanswered.
    return true;
}
