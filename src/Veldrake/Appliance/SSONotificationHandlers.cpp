/*
 * Tracks acknowledgements of the agent's notifications and answers the appliance's own
 * notifications and responses. Keys are pairs of appliance address and message id: expect
 * registers a key as unacknowledged, HandleApplianceResponse marks it acknowledged through add,
 * and an SSOResponseVerifyJob later reads the flag, removes the key and, when no acknowledgement
 * came, submits the retry job it owns. HandleApplianceNotification runs the caller's item
 * operations over a notification's attributes, replaces the configured service user names and
 * appends an encoded response that reuses the notification's id. All collector access goes through
 * the collector's lock.
 */
#include "Veldrake/Appliance/SSONotificationHandlers.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "SSOCore/AgentLog.h"
#include "Utilities/Log.h"
#include "Veldrake/Config/VeldrakeConfig.h"

using Utilities::DualString;
using Utilities::SyncLock;

// ---------------------------------------------------------------------------
// Acknowledgement tracking

void SSOResponseIdCollector::expect(const DualString& applianceIp, std::uint32_t id) {
    SyncLock lock(this);
    // Expecting a key that already exists resets it to unacknowledged.
    ids_[{applianceIp.str(), id}] = false;
}

bool SSOResponseIdCollector::add(const DualString& applianceIp, std::uint32_t id) {
    SyncLock lock(this);
    // A response whose id was never expected, or whose key its verify job already removed, changes
    // nothing and yields false, so stray or late responses leave no entries behind.
    const auto found = ids_.find({applianceIp.str(), id});
    if (found == ids_.end()) return false;
    found->second = true;
    return true;
}

bool SSOResponseIdCollector::contains(const DualString& applianceIp, std::uint32_t id) {
    SyncLock lock(this);
    const auto found = ids_.find({applianceIp.str(), id});
    // True only for a key that exists and was acknowledged; a key that is expected but unanswered
    // yields false.
    return found != ids_.end() && found->second;
}

void SSOResponseIdCollector::remove(const DualString& applianceIp, std::uint32_t id) {
    SyncLock lock(this);
    ids_.erase({applianceIp.str(), id});
}

std::size_t SSOResponseIdCollector::size() {
    SyncLock lock(this);
    return ids_.size();
}

// ---------------------------------------------------------------------------
// Reading packets

std::uint32_t ReadSSOPacketId(std::span<const std::uint8_t> packet) {
    // The id is the big-endian 32-bit word at header bytes 4..7; e.g. bytes 00 00 00 2A there give
    // 42.
    return packet.size() < kSSOHeaderSize ? 0 : ReadBE32(packet.data() + 4);
}

// ---------------------------------------------------------------------------
// Handlers

bool HandleApplianceResponse(const DualString& applianceIp, std::span<const std::uint8_t> packet) {
    // The result of add is dropped, so an unexpected id does not count as a failure for the
    // caller.
    gSSOResponseIdCollector.add(applianceIp, ReadSSOPacketId(packet));
    return true;
}

bool HandleApplianceNotification(const DualString& applianceIp, std::span<const std::uint8_t> packet,
                                 const SSONotificationItems& items,
                                 std::deque<std::vector<std::uint8_t>>& replies) {
    SSOResponseDataFactory response;
    std::vector<DualString> names;
    // Attributes other than these three are skipped, and empty service user names are not kept.
    for (const SSOTlvView& attribute : ReadSSOAttributes(packet)) {
        switch (attribute.type) {
            case SSOTlvType::kProtocolVersion:
                if (items.protocolVersion) {
                    if (auto reply = items.protocolVersion(attribute))
                        response.attributes.push_back(std::move(reply));
                }
                break;
            case SSOTlvType::kSerialNumber:
                if (items.serialNumber) items.serialNumber(attribute);
                break;
            case SSOTlvType::kServiceUserName: {
                std::string name = attribute.readText();
                if (!name.empty()) names.emplace_back(name);
                break;
            }
            default:
                break;
        }
    }
    {
        // The list is replaced even when the notification carried no names, which leaves it empty.
        SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.ServiceUserNames = std::move(names);
    }

    // Read after the items: a negotiation above already changed the version.
    ApplianceInfo appliance;
    if (!gVeldrakeConfig.getApplianceByIp(applianceIp, appliance)) {
        QLOG_ERROR(gAgentLog.load(), "Could not get appliance info, ip(%s)", applianceIp.c_str());
        return false;
    }
    // Encoded with the appliance's current version and shared key and carrying the notification's
    // id; an encoding failure appends nothing but still returns true.
    if (auto encoded = response.encode(std::uint8_t(appliance.ProtocolVersion), appliance.SharedKey,
                                       ReadSSOPacketId(packet))) {
        replies.push_back(std::move(*encoded));
    }
    return true;
}

// ---------------------------------------------------------------------------
// SSOResponseVerifyJob

SSOResponseVerifyJob::SSOResponseVerifyJob(Plugin* plugin, std::uint32_t id, const DualString& applianceIp,
                                           std::uint32_t responseId, PluginJob* retryJob)
    : PluginDelayJob(plugin, id, "SSOResponseVerifyJob", 2, kDelay),
      applianceIp(applianceIp),
      responseId(responseId),
      retryJob(retryJob) {}

SSOResponseVerifyJob::~SSOResponseVerifyJob() {
    // A job dropped unrun (refused by the host, or at shutdown) leaves no key.
    if (!keyReleased_) gSSOResponseIdCollector.remove(applianceIp, responseId);
}

bool SSOResponseVerifyJob::runImpl() {
    // The key is removed whether or not it was acknowledged, and keyReleased_ stops the destructor
    // from removing it a second time.
    const bool acknowledged = gSSOResponseIdCollector.contains(applianceIp, responseId);
    gSSOResponseIdCollector.remove(applianceIp, responseId);
    keyReleased_ = true;
    if (acknowledged || !retryJob) return true;
    PluginHostInterface* host = HostOf(plugin);
    // The retry job goes to the queue that matches its type: a PluginBlockingJob to
    // addBlockingJob, any other job to addJob. release gives up this job's ownership of it.
    const bool blocking = dynamic_cast<PluginBlockingJob*>(retryJob.get()) != nullptr;
    SubmitJob(host, blocking ? &PluginHostInterface::addBlockingJob : &PluginHostInterface::addJob,
              retryJob.release());
    return true;
}

DualString SSOResponseVerifyJob::description() {
    char text[64];
    // Only the response id is shown, and 64 bytes hold it.
    std::snprintf(text, sizeof text, "responseId(%u)", unsigned(responseId));
    return text;
}
