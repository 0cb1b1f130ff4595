#pragma once

// The appliance's side of notifications: responses that acknowledge the
// agent's notifications, the appliance's own notifications, and the job that
// resends an unacknowledged notification.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "Plugin/PluginJob.h"
#include "SSOCore/SSOPacket.h"
#include "Utilities/DualString.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"

// The message id of a packet's header; 0 for a buffer shorter than the header.
std::uint32_t ReadSSOPacketId(std::span<const std::uint8_t> packet);

// A response (kind 2) from the appliance at applianceIp: acknowledges the
// notification to that appliance with the response's id. Nothing is sent
// back. Always true.
bool HandleApplianceResponse(const Utilities::DualString& applianceIp, std::span<const std::uint8_t> packet);

// The item operations a notification shares with the appliance's requests.
struct SSONotificationItems {
    // Attribute 5: negotiates and gives the reply attribute (or null).
    std::function<std::unique_ptr<SSOTlv>(const SSOTlvView&)> protocolVersion;
    // Attribute 4: stores the serial number.
    std::function<void(const SSOTlvView&)> serialNumber;
};

// A notification (kind 0) from the appliance at applianceIp: takes its
// service user names (replacing the list whole) and appends the encoded
// acknowledgement, a response with the notification's id, to replies. False,
// nothing appended, when the sender is no configured appliance.
bool HandleApplianceNotification(const Utilities::DualString& applianceIp,
                                 std::span<const std::uint8_t> packet, const SSONotificationItems& items,
                                 std::deque<std::vector<std::uint8_t>>& replies);

// Waits 10 ticks after a notification was queued, then forgets its key in
// gSSOResponseIdCollector and, when it went unacknowledged, hands the retry
// job to the host. Never re-arms itself.
class SSOResponseVerifyJob : public PluginDelayJob {
public:
    static constexpr std::uint32_t kDelay = 10;

    // Owns retryJob (may be null) until it hands it over.
    SSOResponseVerifyJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& applianceIp,
                         std::uint32_t responseId, PluginJob* retryJob);
    ~SSOResponseVerifyJob() override;

    bool runImpl() override;
    Utilities::DualString description() override;

    Utilities::DualString applianceIp;
    std::uint32_t responseId;
    std::unique_ptr<PluginJob> retryJob;

private:
    bool keyReleased_ = false;
};
