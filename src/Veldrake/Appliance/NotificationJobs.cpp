/*
 * This file builds and sends the agent's notifications to appliances. VeldrakeResetNotificationJob
 * sends one reset with no response check. The login, logout and query-failed jobs derive from
 * VerifiedNotificationJob, and each supplies its attributes plus a copy of itself with retryCount
 * + 1. sendVerified encodes the packet with the next verify id, registers that id with
 * gSSOResponseIdCollector, and queues the packet on gOutboundPacketQueue. It then hands the copy
 * to a delayed SSOResponseVerifyJob. Past kMaxResends the appliance is marked not responding
 * instead of being sent to again.
 */
#include "Veldrake/Appliance/NotificationJobs.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "Plugin/PluginJob.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/DualString.h"
#include "Utilities/Log.h"
#include "Utilities/Socket.h"
#include "Utilities/Sync.h"
#include "Veldrake/Appliance/SSONotificationHandlers.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Table/SSOStatistics.h"

using Utilities::DualString;

namespace {

// Codes of the notifications.
constexpr std::uint32_t kSynReq = 1;
constexpr std::uint32_t kLoginNotify = 8;
constexpr std::uint32_t kLogoutNotify = 9;
constexpr std::uint32_t kLoginVerifyFailure = 10;
constexpr std::uint32_t kLogoutVerifyFailure = 11;
constexpr std::uint32_t kQueryFailedVerifyFailure = 12;

// 27 and 24, the parts of a login that only a set value adds.
void AddLoginTimeAndSource(SSODataFactory& factory, const UserLoginActivity& login) {
    // LoginTime is cut to 32 bits for the attribute; zero means unset and adds nothing.
    if (login.LoginTime != 0) factory.attributes.push_back(makeLoginTimeTlv(std::uint32_t(login.LoginTime)));
    // The source address travels as a one-element IP list.
    if (!login.SourceIp.empty()) factory.attributes.push_back(makeIpListTlv({login.SourceIp}));
}

// The enciphered packet addressed to the appliance's Ip at port; null when
// the address does not convert or the packet cannot be enciphered.
std::unique_ptr<SSOPacketRecord> RecordTo(const ApplianceInfo& appliance, std::uint16_t port,
                                         std::span<const std::uint8_t> packet) {
    Utilities::SocketAddress destination;
    // Any nonzero result from IpToSocketAddress counts as failure.
    if (Utilities::Socket::IpToSocketAddress(appliance.Ip, port, destination) != 0) return nullptr;
    return makeOutboundRecord(packet, appliance.SharedKey, destination);
}

}  // namespace

bool IsIPv6(const DualString& ip) {
    return ip.str().find(':') != std::string::npos;
}

// ---------------------------------------------------------------------------
// Notifications to appliances

VeldrakeResetNotificationJob::VeldrakeResetNotificationJob(Plugin* plugin, std::uint32_t id,
                                                           const DualString& applianceIp)
    : PluginJob(plugin, id, "VeldrakeResetNotificationJob", 1), applianceIp(applianceIp) {}

VeldrakeResetNotificationJob::~VeldrakeResetNotificationJob() = default;

// When the appliance or a verify id cannot be had, the job returns true after logging, since the
// appliance may be gone. It returns false when encoding or addressing fails. The reset is sent
// once with no response check and is counted as kSynReq.
bool VeldrakeResetNotificationJob::runImpl() {
    ApplianceInfo appliance;
    std::uint32_t newId = 0;
    std::uint32_t oldId = 0;
    if (!gVeldrakeConfig.getApplianceByIp(applianceIp, appliance) ||
        !gVeldrakeConfig.getNextVerifyId(applianceIp, newId, oldId)) {
        QLOG_INFO(gAgentLog.load(),
                  "Could not get the appliance(%s) info, the appliance may have been removed",
                  applianceIp.c_str());
        return true;
    }
    std::uint32_t current = 0;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        current = gVeldrakeConfig.CurrentProtocolVersion;
    }
    SSONotificationDataFactory factory;
    factory.attributes.push_back(makeEmptyTlv(SSOTlvType::kReset));
    // The reset announces the version in 4 bytes, not the negotiation reply's 8.
    auto version = SSOTlv::Make(SSOTlvType::kProtocolVersion, 4);
    // The bytes are big-endian: version 5 gives 00 00 00 05.
    for (int i = 0; i < 4; ++i) version->value()[i] = std::uint8_t(current >> (24 - 8 * i));
    factory.attributes.push_back(std::move(version));
    factory.attributes.push_back(makeEmptyTlv(SSOTlvType::kSendServiceUserNames));
    factory.attributes.push_back(makeVerifyIdTlv(oldId));
    // The packet is encoded as protocol version 1 whatever the appliance's version. newId is
    // passed to encode, and the previous id oldId travels in an attribute.
    const auto packet = factory.encode(1, appliance.SharedKey, newId);
    if (!packet) return false;
    auto record = RecordTo(appliance, appliance.Port, *packet);
    if (!record) return false;
    // release hands the record to the queue; nothing here frees it afterwards.
    gOutboundPacketQueue.push(record.release());
    gSSOStatistics.addUTMStatistic(applianceIp, kSynReq);
    return true;
}

DualString VeldrakeResetNotificationJob::description() {
    char text[64];
    std::snprintf(text, sizeof text, "applianceIp(%s), retryTimes(%u)", applianceIp.c_str(),
                  unsigned(retryTimes));
    return text;
}

VerifiedNotificationJob::VerifiedNotificationJob(Plugin* plugin, std::uint32_t id, const DualString& name,
                                                 std::uint32_t priority, const DualString& applianceIp,
                                                 std::uint32_t retryCount)
    : PluginJob(plugin, id, name, priority), applianceIp(applianceIp), retryCount(retryCount) {}

VerifiedNotificationJob::~VerifiedNotificationJob() = default;

// The copy gets HealthStatus 2 and a hint chosen by the Disabled flag. Both the entry as read and
// the changed copy go to updateAppliance.
void VerifiedNotificationJob::markNotResponding(const ApplianceInfo& appliance) {
    ApplianceInfo marked = appliance;
    marked.HealthStatus = 2;
    marked.Hint = appliance.Disabled ? "Disabled" : "Disconnected";
    gVeldrakeConfig.updateAppliance(appliance, marked);
}

void VerifiedNotificationJob::logOffline() {
    QLOG_ERROR(gAgentLog.load(), "Could not get response from appliance(%s), the appliance may be offline",
               applianceIp.c_str());
}

void VerifiedNotificationJob::logRetry() {
    QLOG_ERROR(gAgentLog.load(), "Could not get response from appliance(%s), retry(%u)", applianceIp.c_str(),
               unsigned(retryCount));
}

// Every failure before the verify job exists returns false. Once an expected id has been
// registered, such a failure also withdraws it. After that point the result is SubmitJob's.
bool VerifiedNotificationJob::sendVerified(const ApplianceInfo& appliance, std::uint32_t port,
                                           const Kind& kind) {
    // Without a host nothing could verify the send.
    PluginHostInterface* host = HostOf(plugin);
    std::uint32_t newId = 0;
    std::uint32_t oldId = 0;
    // getNextVerifyId gives the id for this packet and the one before it; addAttributes puts the
    // old one into the packet.
    if (host == nullptr || !gVeldrakeConfig.getNextVerifyId(applianceIp, newId, oldId)) return false;

    SSONotificationDataFactory factory;
    addAttributes(factory, oldId);
    // Unlike the reset, this packet is encoded at the appliance's own protocol version.
    const auto packet = factory.encode(std::uint8_t(appliance.ProtocolVersion), appliance.SharedKey, newId);
    if (!packet) {
        if (kind.encodeFailure != nullptr) QLOG_ERROR(gAgentLog.load(), "%s", kind.encodeFailure);
        return false;
    }
    // A port that is no UDP port must not wrap to another one.
    std::unique_ptr<SSOPacketRecord> record;
    // kConfiguredPort selects the appliance's Port. Any other value above 0xFFFF gets no record at
    // all; for example, 70000 would otherwise become port 4464.
    if (port == kConfiguredPort || port <= 0xFFFFu)
        record = RecordTo(appliance, port == kConfiguredPort ? appliance.Port : std::uint16_t(port), *packet);
    if (!record) {
        if (kind.packetFailure != nullptr) QLOG_ERROR(gAgentLog.load(), "%s", kind.packetFailure);
        return false;
    }
    // Awaited before it leaves, so that no response can come first.
    gSSOResponseIdCollector.expect(applianceIp, newId);
    gOutboundPacketQueue.push(record.release());

    // The resend is built after the packet is queued. If building it fails, the expected id is
    // withdrawn, but the packet already queued stays queued.
    VerifiedNotificationJob* resend = makeResend(host->nextJobId());
    if (resend == nullptr) {
        gSSOResponseIdCollector.remove(applianceIp, newId);
        return false;
    }
    // From here the verify job owns the key and the copy.
    auto* verify =
        new (std::nothrow) SSOResponseVerifyJob(plugin, host->nextJobId(), applianceIp, newId, resend);
    if (verify == nullptr) {
        // The verify job was never built, so it never took the resend; the resend is deleted here.
        delete resend;
        gSSOResponseIdCollector.remove(applianceIp, newId);
        return false;
    }
    // Counters are added only once both jobs exist. A resend adds its kind's resend counter as
    // well as the send counter.
    if (retryCount > 0) gSSOStatistics.addUTMStatistic(applianceIp, kind.resendCounter);
    if (kind.sendCounter >= 0) gSSOStatistics.addUTMStatistic(applianceIp, std::uint32_t(kind.sendCounter));
    return SubmitJob(host, &PluginHostInterface::addDelayJob, verify);
}

// Once retryCount exceeds kMaxResends, an appliance that still exists is marked not responding and
// logged offline; true then ends the chain. Below the limit, a missing appliance returns false,
// and otherwise the packet is sent. Example: with a kMaxResends of N, sends with retryCount 0 to N
// go out, and a copy with retryCount N+1 only marks the appliance.
bool VerifiedNotificationJob::runActivityNotification(std::uint32_t port, const Kind& kind) {
    ApplianceInfo appliance;
    if (retryCount > kMaxResends) {
        if (gVeldrakeConfig.getApplianceByIp(applianceIp, appliance)) {
            markNotResponding(appliance);
            logOffline();
        }
        return true;
    }
    if (retryCount > 0) logRetry();
    if (!gVeldrakeConfig.getApplianceByIp(applianceIp, appliance)) {
        QLOG_ERROR(gAgentLog.load(), "Could not find the appliance info, applianeIp(%s)",
                   applianceIp.c_str());
        return false;
    }
    return sendVerified(appliance, port, kind);
}

// ---------------------------------------------------------------------------
// UserLoginNotificationJob

UserLoginNotificationJob::UserLoginNotificationJob(Plugin* plugin, std::uint32_t id,
                                                   const DualString& applianceIp,
                                                   const UserLoginActivity& login, std::uint32_t port,
                                                   std::uint32_t retryCount)
    : VerifiedNotificationJob(plugin, id, "UserLoginNotificationJob", 1, applianceIp, retryCount),
      port(port),
      login(login) {}

UserLoginNotificationJob::~UserLoginNotificationJob() = default;

bool UserLoginNotificationJob::runImpl() {
    // Each send counts kLoginNotify, and each resend also counts kLoginVerifyFailure. The two
    // texts are logged when encoding or addressing fails.
    static const Kind kind{kLoginVerifyFailure, kLoginNotify, "Failed to create login notification data",
                           "Failed to create login notification packet"};
    return runActivityNotification(port, kind);
}

DualString UserLoginNotificationJob::description() {
    char text[64];
    std::snprintf(text, sizeof text, "applianceIp(%s)", applianceIp.c_str());
    return text;
}

// The session id is added only when nonzero. A user name that starts with "Local:" exactly, case
// included, adds the local-user marker.
void UserLoginNotificationJob::addAttributes(SSODataFactory& factory, std::uint32_t oldVerifyId) {
    auto& attributes = factory.attributes;
    attributes.push_back(makeUserIpTlv(login.Ip));
    attributes.push_back(makeStringTlv(SSOTlvType::kUserName, login.UserName));
    attributes.push_back(makeVerifyIdTlv(oldVerifyId));
    attributes.push_back(makeIdentifyMechanismsTlv(login.IdentifyMechanism));
    if (login.SessionId != 0) attributes.push_back(makeLoginSessionIdTlv(login.SessionId));
    AddLoginTimeAndSource(factory, login);
    if (login.UserName.str().rfind("Local:", 0) == 0) attributes.push_back(makeLocalUserTlv());
}

// The copy keeps every field but the id and bumps retryCount, so each resend in the chain counts
// toward kMaxResends.
VerifiedNotificationJob* UserLoginNotificationJob::makeResend(std::uint32_t id) {
    return new (std::nothrow) UserLoginNotificationJob(plugin, id, applianceIp, login, port, retryCount + 1);
}

// ---------------------------------------------------------------------------
// UserLogoutNotificationJob

UserLogoutNotificationJob::UserLogoutNotificationJob(Plugin* plugin, std::uint32_t id,
                                                     const DualString& applianceIp,
                                                     const UserLogoutActivity& logout)
    : UserLogoutNotificationJob(plugin, id, applianceIp, logout, UserLoginActivity{}) {}

// login defaults to empty, and addAttributes adds the login half only when its four checked fields
// are all set.
UserLogoutNotificationJob::UserLogoutNotificationJob(Plugin* plugin, std::uint32_t id,
                                                     const DualString& applianceIp,
                                                     const UserLogoutActivity& logout,
                                                     const UserLoginActivity& login, std::uint32_t retryCount)
    : VerifiedNotificationJob(plugin, id, "UserLogoutNotificationJob", 1, applianceIp, retryCount),
      logout(logout),
      login(login) {}

UserLogoutNotificationJob::~UserLogoutNotificationJob() = default;

bool UserLogoutNotificationJob::runImpl() {
    // Logouts always go to the configured Port.
    static const Kind kind{kLogoutVerifyFailure, kLogoutNotify, "Failed to create logout notification data",
                           "Failed to create logout notification packet"};
    return runActivityNotification(kConfiguredPort, kind);
}

DualString UserLogoutNotificationJob::description() {
    char text[64];
    std::snprintf(text, sizeof text, "applianceIp(%s)", applianceIp.c_str());
    return text;
}

// IsIPv6 picks the v6 or v4 logout attribute. The login half is appended only for a complete
// login, with address, name, session and mechanism all set; a logout due to a login carries its
// login this way.
void UserLogoutNotificationJob::addAttributes(SSODataFactory& factory, std::uint32_t oldVerifyId) {
    auto& attributes = factory.attributes;
    attributes.push_back(
        makeIpTlv(IsIPv6(logout.Ip) ? SSOTlvType::kUserLogoutV6 : SSOTlvType::kUserLogout, logout.Ip));
    attributes.push_back(makeStringTlv(SSOTlvType::kLogoutUserName, logout.UserName));
    attributes.push_back(makeLogoutSessionIdTlv(logout.SessionId));
    attributes.push_back(makeVerifyIdTlv(oldVerifyId));
    if (login.Ip.empty() || login.UserName.empty() || login.SessionId == 0 || login.IdentifyMechanism == 0)
        return;
    attributes.push_back(makeUserIpTlv(login.Ip));
    attributes.push_back(makeStringTlv(SSOTlvType::kUserName, login.UserName));
    attributes.push_back(makeLoginSessionIdTlv(login.SessionId));
    attributes.push_back(makeIdentifyMechanismsTlv(login.IdentifyMechanism));
    AddLoginTimeAndSource(factory, login);
}

VerifiedNotificationJob* UserLogoutNotificationJob::makeResend(std::uint32_t id) {
    return new (std::nothrow)
        UserLogoutNotificationJob(plugin, id, applianceIp, logout, login, retryCount + 1);
}

// ---------------------------------------------------------------------------
// UserQueryFailedNotificationJob

UserQueryFailedNotificationJob::UserQueryFailedNotificationJob(Plugin* plugin, std::uint32_t id,
                                                               const DualString& userIp,
                                                               const DualString& applianceIp,
                                                               const ErrorIndication& error,
                                                               std::uint32_t port, std::uint32_t retryCount)
    : VerifiedNotificationJob(plugin, id, "UserQueryFailedNotificationJob", 2, applianceIp, retryCount),
      userIp(userIp),
      error(error),
      port(port) {}

UserQueryFailedNotificationJob::~UserQueryFailedNotificationJob() = default;

// Unlike the activity jobs, this job looks up the appliance before checking the retry limit. A
// removed appliance therefore returns false even past the limit, and offline is logged before the
// appliance is marked.
bool UserQueryFailedNotificationJob::runImpl() {
    ApplianceInfo appliance;
    if (!gVeldrakeConfig.getApplianceByIp(applianceIp, appliance)) {
        QLOG_ERROR(gAgentLog.load(), "Could not get appliance info, ip(%s)", applianceIp.c_str());
        return false;
    }
    if (retryCount > kMaxResends) {
        logOffline();
        markNotResponding(appliance);
        return true;
    }
    if (retryCount > 0) logRetry();
    // The codec logs its own failures; this kind adds none.
    static const Kind kind{kQueryFailedVerifyFailure, -1, nullptr, nullptr};
    return sendVerified(appliance, port, kind);
}

DualString UserQueryFailedNotificationJob::description() {
    char text[128];
    std::snprintf(text, sizeof text, "userIp(%s), applianceIp(%s)", userIp.c_str(), applianceIp.c_str());
    return text;
}

void UserQueryFailedNotificationJob::addAttributes(SSODataFactory& factory, std::uint32_t oldVerifyId) {
    auto& attributes = factory.attributes;
    attributes.push_back(makeUserIpTlv(userIp));
    attributes.push_back(makeStringTlv(SSOTlvType::kUserName, ""));
    attributes.push_back(makeErrorIndicationTlv(error.code, error.text));
    attributes.push_back(makeVerifyIdTlv(oldVerifyId));
}

// The copy keeps the address, error and port and bumps retryCount toward kMaxResends.
VerifiedNotificationJob* UserQueryFailedNotificationJob::makeResend(std::uint32_t id) {
    return new (std::nothrow)
        UserQueryFailedNotificationJob(plugin, id, userIp, applianceIp, error, port, retryCount + 1);
}
