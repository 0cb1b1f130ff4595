#pragma once

// The datagram format spoken with the firewall appliances: packet header,
// attributes, keyed check value and DES encipherment under the appliance's
// shared key. Stateless: safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Utilities/DualString.h"
#include "Utilities/Socket.h"

// The big-endian 32-bit number at the bytes: ids, check values, attribute
// values.
inline std::uint32_t ReadBE32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           bytes[3];
}

// Data kinds of header byte 1.
constexpr std::uint8_t kSSONotification = 0;
constexpr std::uint8_t kSSORequest = 1;
constexpr std::uint8_t kSSOResponse = 2;

constexpr std::size_t kSSOHeaderSize = 12;
constexpr std::size_t kSSOTlvHeadSize = 4;
// The enciphered datagram (8 + length + 1..8 padding) must fit 65,535 bytes.
constexpr std::size_t kSSOMaxPacketLength = 65516;
constexpr std::size_t kSSOMaxTlvLength = 65535;
// The IV block in front of the ciphertext.
constexpr std::size_t kSSOIvSize = 8;

namespace SSOTlvType {
constexpr std::uint16_t kUserIp = 1;
constexpr std::uint16_t kUserName = 2;
constexpr std::uint16_t kSerialNumber = 4;
constexpr std::uint16_t kProtocolVersion = 5;
constexpr std::uint16_t kMachineName = 7;
constexpr std::uint16_t kReset = 8;
constexpr std::uint16_t kAgentIp = 9;
constexpr std::uint16_t kLocalUser = 13;
constexpr std::uint16_t kErrorIndication = 14;
constexpr std::uint16_t kServiceUserName = 15;
constexpr std::uint16_t kSendServiceUserNames = 16;
constexpr std::uint16_t kLoginSessionId = 17;
constexpr std::uint16_t kVerifyId = 18;
constexpr std::uint16_t kUserLogout = 19;
constexpr std::uint16_t kLogoutUserName = 20;
constexpr std::uint16_t kLogoutSessionId = 21;
constexpr std::uint16_t kOperationTimeout = 22;
constexpr std::uint16_t kIdentifyMechanisms = 23;
constexpr std::uint16_t kDomainControllerIps = 24;
constexpr std::uint16_t kSourceCount = 25;
constexpr std::uint16_t kInProgress = 26;
constexpr std::uint16_t kLoginTime = 27;
constexpr std::uint16_t kRemoteAgents = 28;
constexpr std::uint16_t kUserIpV6 = 30;
constexpr std::uint16_t kUserLogoutV6 = 31;
constexpr std::uint16_t kServerTypes = 32;
constexpr std::uint16_t kNoImmediateResponse = 33;
}  // namespace SSOTlvType

// How an attribute's value is laid out.
enum class SSOTlvValueKind {
    kNone,         // empty, or not interpreted
    kAddress,      // 4 or 16 raw address bytes
    kAddressList,  // addresses back to back
    kText,         // narrow text without terminator
    kU32,          // big-endian number
    kVersionPair,  // requested, then current version
    kErrorIndication,
    kLoginTime,     // u32 time shifted to local, then i16 zone offset
    kRemoteAgents,  // 8-byte entries
    kServerTypes,   // codes, then 4 zero bytes
};

// One row of the attribute table; the label is what the packet dump prints.
struct SSOTlvInfo {
    std::uint16_t type;
    const char* label;  // null: printed without a label
    SSOTlvValueKind kind;
};
// The row of a type, or null for a type the table does not know.
const SSOTlvInfo* FindSSOTlvInfo(std::uint16_t type);

// An attribute read in place: its type and exactly its value bytes, which lie
// inside the buffer they were read from.
struct SSOTlvView {
    std::uint16_t type = 0;
    std::span<const std::uint8_t> value;

    // The first 4 value bytes big-endian; 0 when there are fewer.
    std::uint32_t readU32() const;
    // The address text: 16 bytes are IPv6, any other length of 4 or more is
    // IPv4 from the first 4; empty below 4 bytes.
    Utilities::DualString readIp() const;
    std::string readText() const;
};

// One attribute block as it sits in a packet: the big-endian type and value
// length, then the value.
class SSOTlv {
public:
    // A zeroed value of that many bytes; null when it exceeds the length field.
    static std::unique_ptr<SSOTlv> Make(std::uint16_t type, std::size_t valueLength);

    std::uint16_t type() const;
    std::uint16_t length() const;
    std::uint8_t* value() { return bytes_.data() + kSSOTlvHeadSize; }
    const std::uint8_t* value() const { return bytes_.data() + kSSOTlvHeadSize; }
    // Head and value, as copied into a packet.
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    SSOTlvView view() const;

private:
    explicit SSOTlv(std::size_t size) : bytes_(size, 0) {}
    std::vector<std::uint8_t> bytes_;
};

// The attributes of a deciphered packet in packet order, read in place within
// the smaller of its length field and its size. The walk stops before an
// attribute whose head or stated value would run past that end, so no view
// reaches outside the packet.
std::vector<SSOTlvView> ReadSSOAttributes(std::span<const std::uint8_t> packet);

// The packet dump's line for one attribute, without the line end; at most
// 1,023 characters.
std::string DescribeSSOTlv(const SSOTlvView& attribute);

// Attribute builders. Each returns null when the value would not fit the
// 16-bit length field; a factory skips null attributes.
std::unique_ptr<SSOTlv> makeIpTlv(std::uint16_t type, const Utilities::DualString& ip);
std::unique_ptr<SSOTlv> makeUserIpTlv(const Utilities::DualString& ip);
std::unique_ptr<SSOTlv> makeStringTlv(std::uint16_t type, const Utilities::DualString& text);
std::unique_ptr<SSOTlv> makeEmptyTlv(std::uint16_t type);
std::unique_ptr<SSOTlv> makeLocalUserTlv();
std::unique_ptr<SSOTlv> makeProtocolVersionTlv(std::uint32_t requested, std::uint32_t current);
std::unique_ptr<SSOTlv> makeErrorIndicationTlv(std::uint8_t code, const Utilities::DualString& text);
std::unique_ptr<SSOTlv> makeLoginSessionIdTlv(std::uint32_t sessionId);
std::unique_ptr<SSOTlv> makeVerifyIdTlv(std::uint32_t verifyId);
std::unique_ptr<SSOTlv> makeLogoutSessionIdTlv(std::uint32_t sessionId);
// Maps IdentifyMechanism bits onto the capability bits appliances know.
std::unique_ptr<SSOTlv> makeIdentifyMechanismsTlv(std::uint32_t identifyMechanisms);
// Seconds since 1970 in UTC; written shifted by the standard time-zone bias.
std::unique_ptr<SSOTlv> makeLoginTimeTlv(std::uint32_t time);
std::unique_ptr<SSOTlv> makeIpListTlv(const std::vector<Utilities::DualString>& ips);
// Each text "IPv4:port".
std::unique_ptr<SSOTlv> makeRemoteAgentsTlv(const std::vector<Utilities::DualString>& agents);
std::unique_ptr<SSOTlv> makeServerTypesTlv(const std::vector<std::uint32_t>& codes);

// Appends "ip:port" per whole 8-byte entry; always true.
bool readRemoteAgentsTlv(const SSOTlvView& attribute, std::vector<Utilities::DualString>& agents);
// Appends the codes before the 4 closing bytes; false below 4 bytes.
bool readServerTypesTlv(const SSOTlvView& attribute, std::vector<std::uint32_t>& codes);

// Builds one packet from attributes added in packet order.
class SSODataFactory {
public:
    explicit SSODataFactory(std::uint8_t kind) : kind(kind) {}
    virtual ~SSODataFactory() = default;
    SSODataFactory(const SSODataFactory&) = delete;
    SSODataFactory& operator=(const SSODataFactory&) = delete;

    // The signed packet, zero-padded to a multiple of 4. Id 0 takes a value
    // 0..32767 seeded by the current second. Nothing when the packet would be
    // longer than kSSOMaxPacketLength or the key does not decode.
    std::optional<std::vector<std::uint8_t>> encode(std::uint8_t version,
                                                    const Utilities::DualString& sharedKey,
                                                    std::uint32_t id) const;

    const std::uint8_t kind;
    // Null entries (failed builders) are skipped.
    std::deque<std::unique_ptr<SSOTlv>> attributes;
};

class SSONotificationDataFactory : public SSODataFactory {
public:
    SSONotificationDataFactory() : SSODataFactory(kSSONotification) {}
};

class SSOResponseDataFactory : public SSODataFactory {
public:
    SSOResponseDataFactory() : SSODataFactory(kSSOResponse) {}
};

// One datagram on its way through a packet queue.
struct SSOPacketRecord {
    Utilities::SocketAddress peer;  // sender, or destination, port included
    std::uint16_t length = 0;       // bytes at data
    std::unique_ptr<std::uint8_t[]> data;
};

// Pads the packet (its header's length) with 1..8 zero bytes and enciphers it
// with DES-CBC under a zero IV; the datagram is that IV followed by the
// ciphertext. False when the key does not decode or the header's length is
// outside the buffer.
bool encryptSSOPacket(std::span<const std::uint8_t> packet, const Utilities::DualString& sharedKey,
                      std::vector<std::uint8_t>& datagram);
// Deciphers everything after the 8-byte IV; the padding stays. False when
// the key does not decode or the ciphertext is not whole, non-empty blocks.
bool decryptSSOPacket(const std::uint8_t* datagram, std::uint16_t length,
                      const Utilities::DualString& sharedKey, std::vector<std::uint8_t>& packet);
// True when the deciphered packet holds its header, its length field lies in
// 12..size and its check value matches under the key.
bool checkSSOPacket(std::span<const std::uint8_t> packet, const Utilities::DualString& sharedKey);
// The enciphered packet addressed to the destination; null on failure.
std::unique_ptr<SSOPacketRecord> makeOutboundRecord(std::span<const std::uint8_t> packet,
                                                    const Utilities::DualString& sharedKey,
                                                    const Utilities::SocketAddress& destination);
