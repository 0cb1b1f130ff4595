#pragma once

// Codes and packet parts of the notifications, shared by the notification and activity jobs.

#include <cstdint>
#include <memory>
#include <string>

#include "Utilities/DualString.h"
#include "Veldrake/Appliance/SSONotificationHandlers.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sync/VeldrakeSync.h"
#include "Veldrake/Table/UserInfoChangingList.h"
#include "Veldrake/Table/UserLookupTable.h"

using Utilities::DualString;

namespace {

constexpr std::uint32_t kSynReq = 1;
constexpr std::uint32_t kLoginNotify = 8;
constexpr std::uint32_t kLogoutNotify = 9;
constexpr std::uint32_t kLoginVerifyFailure = 10;
constexpr std::uint32_t kLogoutVerifyFailure = 11;
constexpr std::uint32_t kQueryFailedVerifyFailure = 12;

inline bool IsIPv6(const DualString& ip) {
    return ip.str().find(':') != std::string::npos;
}

// 27 and 24, the parts of a login that only a set value adds.
inline void AddLoginTimeAndSource(SSODataFactory& factory, const UserLoginActivity& login) {
    if (login.LoginTime != 0) factory.attributes.push_back(makeLoginTimeTlv(std::uint32_t(login.LoginTime)));
    if (!login.SourceIp.empty()) factory.attributes.push_back(makeIpListTlv({login.SourceIp}));
}

// The enciphered packet addressed to the appliance's Ip at port; null when
// the address does not convert or the packet cannot be enciphered.
inline std::unique_ptr<SSOPacketRecord> RecordTo(const ApplianceInfo& appliance, std::uint16_t port,
                                          std::span<const std::uint8_t> packet) {
    Utilities::SocketAddress destination;
    if (Utilities::Socket::IpToSocketAddress(appliance.Ip, port, destination) != 0) return nullptr;
    return makeOutboundRecord(packet, appliance.SharedKey, destination);
}

}  // namespace
