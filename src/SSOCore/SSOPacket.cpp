// The low-level DES interface is deprecated in OpenSSL 3 but, unlike the EVP
// one, needs no legacy provider at run time.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "SSOCore/SSOPacket.h"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>

#include "SSOCore/AgentLog.h"
#include "SSOCore/LogThrottle.h"
#include "Utilities/Hex.h"
#include "Utilities/Network.h"

using Utilities::DualString;

namespace {

// DES works on 8-byte blocks: the padding in encryptSSOPacket and the whole-block test in
// decryptSSOPacket both depend on this size.
constexpr std::size_t kDesBlockSize = 8;
constexpr std::size_t kMaxDatagramSize = 65535;

// Big-endian: 0x1234 is written as 0x12 then 0x34, the order of the packet's length field and of
// every attribute's type and length.
void PutU16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
}

// Big-endian like PutU16: 0x01020304 becomes the bytes 01 02 03 04.
void PutU32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::uint16_t GetU16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

// Little-endian, unlike the other readers here: only the check value at bytes 8-11 and the two key
// words are read this way.
std::uint32_t GetLE32(const std::uint8_t* in) {
    return std::uint32_t{in[0]} | (std::uint32_t{in[1]} << 8) | (std::uint32_t{in[2]} << 16) |
           (std::uint32_t{in[3]} << 24);
}

// Any ':' in the text counts as IPv6. Several builders use this test to choose between a 4-byte
// and a 16-byte address.
bool IsIPv6Text(const DualString& ip) {
    return ip.str().find(':') != std::string::npos;
}

// The 8-byte DES key of a shared-key text, wiped when it goes out of scope.
// The text itself never reaches a log.
class SharedKey {
public:
    SharedKey() = default;
    // Wipes the key bytes on every path out of a caller, including the early returns after a
    // failed decode.
    ~SharedKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
    SharedKey(const SharedKey&) = delete;
    SharedKey& operator=(const SharedKey&) = delete;

    // At most the first 16 digits; missing bytes stay zero.
    bool decode(const DualString& text) {
        std::size_t length = sizeof bytes;
        // ToBytes gets the buffer's size in `length` and may change it. The result is ignored,
        // because bytes that are not filled stay zero.
        if (Utilities::Hex::ToBytes(text.c_str(), text.size(), bytes, length)) return true;
        // Wipes any bytes that a failed decode had already written, so a partly decoded key is
        // never used or left behind.
        OPENSSL_cleanse(bytes, sizeof bytes);
        // Every datagram to or from an appliance with such a key comes here:
        // the first of a minute is written, the rest counted.
        gPacketLogThrottle.write(gAgentLog.load(), Utilities::kLogError, "undecodable shared key",
                                 "Failed to decode shared key");
        // Every caller turns this false into its own failure: nullopt from encode, and false from
        // encryptSSOPacket, decryptSSOPacket and checkSSOPacket.
        return false;
    }

    // DES-CBC over whole blocks; in and out may be the same buffer.
    void cbc(const std::uint8_t* in, std::uint8_t* out, std::size_t length, const std::uint8_t* iv,
             bool encipher) const {
        // Key and IV are copied into local blocks. DES_ncbc_encrypt updates the chain block it is
        // given, so the caller's IV stays unchanged, and the copies can be wiped afterwards.
        DES_cblock key;
        DES_cblock chain;
        DES_key_schedule schedule;
        std::memcpy(key, bytes, sizeof key);
        std::memcpy(chain, iv, sizeof chain);
        // The unchecked form does no parity or weak-key test, so every decoded 8-byte value can
        // serve as a key.
        DES_set_key_unchecked(&key, &schedule);
        // Callers pass a whole number of blocks: encryptSSOPacket pads first, and decryptSSOPacket
        // rejects other lengths.
        DES_ncbc_encrypt(in, out, static_cast<long>(length), &schedule, &chain,
                         encipher ? DES_ENCRYPT : DES_DECRYPT);
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(&schedule, sizeof schedule);
    }

    // The complement of the folded 64-bit sum of the packet's little-endian
    // words (bytes 8-11 counted as zero, a short last word zero-filled) and
    // the two key words.
    std::uint32_t checkValue(const std::uint8_t* packet, std::size_t length) const {
        // The sum is 64 bits wide so that adding many 32-bit words keeps their carries, which the
        // final fold adds back in.
        std::uint64_t sum = 0;
        for (std::size_t offset = 0; offset < length; offset += 4) {
            // Bytes 8-11 hold the check value itself. Skipping them gives the same result when a
            // packet is signed (they are still zero then) and when it is checked (they hold the
            // value).
            if (offset == 8) continue;
            std::uint32_t word = 0;
            for (std::size_t i = 0; i < 4 && offset + i < length; ++i)
                word |= std::uint32_t{packet[offset + i]} << (8 * i);
            sum += word;
        }
        const std::uint64_t total = sum + GetLE32(bytes) + GetLE32(bytes + 4);
        // The fold adds the high half to the low half, then complements. For example, a total of
        // 0x1_00000005 gives 1 + 5 = 6, and the check value is 0xFFFFFFF9.
        return ~(static_cast<std::uint32_t>(total >> 32) + static_cast<std::uint32_t>(total));
    }

private:
    // Zero-filled, so a short hex text leaves its missing trailing bytes at zero.
    std::uint8_t bytes[8] = {};
};

// Seeded by the current second, so ids drawn within one second repeat, as
// appliances have always seen them; a generator of its own keeps callers on
// other threads out of each other's way.
std::uint32_t TimeSeededId() {
    // A fresh generator is made on each call, so the result depends only on std::time. Two calls
    // in the same second return the same id.
    std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
    // The modulus keeps ids in 0..32767, and 0 is possible too.
    return static_cast<std::uint32_t>(generator() % 32768);
}

// A 4-byte value is always within kSSOMaxTlvLength, so Make does not return null here.
std::unique_ptr<SSOTlv> MakeU32Tlv(std::uint16_t type, std::uint32_t value) {
    auto tlv = SSOTlv::Make(type, 4);
    PutU32(tlv->value(), value);
    return tlv;
}

// Writes the raw address of the text; an unparsable text leaves the zero
// bytes, so a list keeps one entry per text.
void WriteAddress(const DualString& ip, std::uint8_t* out, std::uint16_t size) {
    std::uint16_t length = size;
    // The address size goes in and out through `length`, and the result is ignored. What has been
    // written to `out` is what the entry holds.
    Utilities::Network::IpToBytes(ip, out, length);
}

// A decimal port of 0..65535; anything else is 0.
std::uint16_t ParsePort(const std::string& text) {
    // More than five characters is rejected before the loop, so `value` never goes above 99999 and
    // cannot overflow.
    if (text.empty() || text.size() > 5) return 0;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // The text "65536" parses to 65536, which is out of range, so it gives 0. So do the empty text
    // and any text with a non-digit.
    return value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

// Looked up by a linear scan. kNoImmediateResponse has no row, so DescribeSSOTlv prints it as an
// unknown TLV.
constexpr SSOTlvInfo kTlvTable[] = {
    {SSOTlvType::kUserIp, "User Ip", SSOTlvValueKind::kAddress},
    {SSOTlvType::kUserName, "User Name", SSOTlvValueKind::kText},
    {SSOTlvType::kSerialNumber, "Serial Number", SSOTlvValueKind::kText},
    {SSOTlvType::kProtocolVersion, "Protocol Version", SSOTlvValueKind::kVersionPair},
    {SSOTlvType::kMachineName, "Machine Name", SSOTlvValueKind::kText},
    {SSOTlvType::kReset, "Reset", SSOTlvValueKind::kNone},
    {SSOTlvType::kAgentIp, "Agent Ip", SSOTlvValueKind::kAddress},
    {SSOTlvType::kLocalUser, "Local User", SSOTlvValueKind::kNone},
    {SSOTlvType::kErrorIndication, "Error Indication", SSOTlvValueKind::kErrorIndication},
    {SSOTlvType::kServiceUserName, "Service User Name", SSOTlvValueKind::kText},
    {SSOTlvType::kSendServiceUserNames, "Send Service User Names", SSOTlvValueKind::kNone},
    {SSOTlvType::kLoginSessionId, "Login Session Id", SSOTlvValueKind::kU32},
    {SSOTlvType::kVerifyId, "Login/Logout Verify Id", SSOTlvValueKind::kU32},
    {SSOTlvType::kUserLogout, "User Logout", SSOTlvValueKind::kAddress},
    {SSOTlvType::kLogoutUserName, "Logout User Name", SSOTlvValueKind::kText},
    {SSOTlvType::kLogoutSessionId, "Logout Session Id", SSOTlvValueKind::kU32},
    {SSOTlvType::kOperationTimeout, "Operation Timeout", SSOTlvValueKind::kU32},
    {SSOTlvType::kIdentifyMechanisms, "User Identify Mechanisms", SSOTlvValueKind::kU32},
    {SSOTlvType::kDomainControllerIps, "Domain Controller Ips", SSOTlvValueKind::kAddressList},
    {SSOTlvType::kSourceCount, "Source Count", SSOTlvValueKind::kU32},
    {SSOTlvType::kInProgress, "In Progress", SSOTlvValueKind::kNone},
    {SSOTlvType::kLoginTime, "Login Time", SSOTlvValueKind::kLoginTime},
    {SSOTlvType::kRemoteAgents, nullptr, SSOTlvValueKind::kRemoteAgents},
    {SSOTlvType::kUserIpV6, "User Ip", SSOTlvValueKind::kAddress},
    {SSOTlvType::kUserLogoutV6, "User Logout", SSOTlvValueKind::kAddress},
    {SSOTlvType::kServerTypes, "Authentication Server Types", SSOTlvValueKind::kServerTypes},
};

}  // namespace

const SSOTlvInfo* FindSSOTlvInfo(std::uint16_t type) {
    for (const auto& info : kTlvTable) {
        // The first row with a matching type wins; each type appears in only one row.
        if (info.type == type) return &info;
    }
    return nullptr;
}

std::uint32_t SSOTlvView::readU32() const {
    // An attribute shorter than 4 bytes reads as 0 instead of reading past its value.
    return value.size() >= 4 ? ReadBE32(value.data()) : 0;
}

DualString SSOTlvView::readIp() const {
    DualString ip;
    // The whole value is passed in, so BytesToIp can tell from the length whether the address is
    // 16 bytes or 4.
    if (value.size() >= 4) Utilities::Network::BytesToIp(value.data(), value.size(), ip);
    return ip;
}

std::string SSOTlvView::readText() const {
    // All value bytes are copied, zero bytes included. DescribeSSOTlv cuts the text at the first
    // zero itself.
    return std::string(reinterpret_cast<const char*>(value.data()), value.size());
}

std::unique_ptr<SSOTlv> SSOTlv::Make(std::uint16_t type, std::size_t valueLength) {
    // With this limit, the cast of the length to 16 bits below cannot truncate.
    if (valueLength > kSSOMaxTlvLength) return nullptr;
    // The private constructor zero-fills head and value. Builders that write fewer bytes than they
    // reserve leave zeros behind.
    std::unique_ptr<SSOTlv> tlv(new SSOTlv(kSSOTlvHeadSize + valueLength));
    PutU16(tlv->bytes_.data(), type);
    PutU16(tlv->bytes_.data() + 2, static_cast<std::uint16_t>(valueLength));
    return tlv;
}

std::uint16_t SSOTlv::type() const {
    return GetU16(bytes_.data());
}

std::uint16_t SSOTlv::length() const {
    return GetU16(bytes_.data() + 2);
}

SSOTlvView SSOTlv::view() const {
    // The length field was set by Make to the value's size, so the span covers exactly the value
    // bytes.
    return SSOTlvView{type(), std::span<const std::uint8_t>(value(), length())};
}

std::unique_ptr<SSOTlv> makeIpTlv(std::uint16_t type, const DualString& ip) {
    // The type is always 4 or 16 bytes long, so Make cannot fail here.
    const std::uint16_t size = IsIPv6Text(ip) ? 16 : 4;
    auto tlv = SSOTlv::Make(type, size);
    WriteAddress(ip, tlv->value(), size);
    return tlv;
}

std::unique_ptr<SSOTlv> makeUserIpTlv(const DualString& ip) {
    // The IPv6 form of an address takes its own type, 30 instead of 1.
    return makeIpTlv(IsIPv6Text(ip) ? SSOTlvType::kUserIpV6 : SSOTlvType::kUserIp, ip);
}

std::unique_ptr<SSOTlv> makeStringTlv(std::uint16_t type, const DualString& text) {
    auto tlv = SSOTlv::Make(type, text.size());
    // Null when the text is longer than 65,535 bytes. The copy is skipped for an empty text, which
    // gives a value of length 0.
    if (tlv && !text.empty()) std::memcpy(tlv->value(), text.c_str(), text.size());
    return tlv;
}

std::unique_ptr<SSOTlv> makeEmptyTlv(std::uint16_t type) {
    return SSOTlv::Make(type, 0);
}

std::unique_ptr<SSOTlv> makeLocalUserTlv() {
    return makeEmptyTlv(SSOTlvType::kLocalUser);
}

std::unique_ptr<SSOTlv> makeProtocolVersionTlv(std::uint32_t requested, std::uint32_t current) {
    auto tlv = SSOTlv::Make(SSOTlvType::kProtocolVersion, 8);
    PutU32(tlv->value(), requested);
    PutU32(tlv->value() + 4, current);
    return tlv;
}

std::unique_ptr<SSOTlv> makeErrorIndicationTlv(std::uint8_t code, const DualString& text) {
    // The code byte takes one byte of the limit, so a text of 65,535 bytes or more gives null.
    auto tlv = SSOTlv::Make(SSOTlvType::kErrorIndication, 1 + text.size());
    if (!tlv) return nullptr;
    tlv->value()[0] = code;
    if (!text.empty()) std::memcpy(tlv->value() + 1, text.c_str(), text.size());
    return tlv;
}

std::unique_ptr<SSOTlv> makeLoginSessionIdTlv(std::uint32_t sessionId) {
    return MakeU32Tlv(SSOTlvType::kLoginSessionId, sessionId);
}

std::unique_ptr<SSOTlv> makeVerifyIdTlv(std::uint32_t verifyId) {
    return MakeU32Tlv(SSOTlvType::kVerifyId, verifyId);
}

std::unique_ptr<SSOTlv> makeLogoutSessionIdTlv(std::uint32_t sessionId) {
    return MakeU32Tlv(SSOTlvType::kLogoutSessionId, sessionId);
}

std::unique_ptr<SSOTlv> makeIdentifyMechanismsTlv(std::uint32_t identifyMechanisms) {
    struct Mapping {
        std::uint32_t mechanisms;
        std::uint32_t capability;
    };
    // Several mechanism bits can fold into one capability bit, and bits that no row names are
    // dropped. For example, 0x21 (1 | 32) matches NetAPI and Exchange, giving 1 | 16 = 17.
    static constexpr Mapping kMappings[] = {
        {1, 1},            // NetAPI
        {2, 2},            // WMI
        {4 | 16 | 64, 4},  // domain-controller log, log polling, session table
        {128, 8},          // eDirectory
        {8 | 32, 16},      // Exchange log, log polling
        {256 | 512, 32},   // terminal-server log, log polling
        {1024, 64},        // static users
    };
    std::uint32_t capabilities = 0;
    for (const auto& mapping : kMappings) {
        if (identifyMechanisms & mapping.mechanisms) capabilities |= mapping.capability;
    }
    return MakeU32Tlv(SSOTlvType::kIdentifyMechanisms, capabilities);
}

namespace {

// The standard bias in minutes (UTC = local + bias), without daylight saving.
// Read again when TZ changes and at most once a second otherwise, so a
// changed zone is followed without a look at the zone file for every answer.
std::int16_t StandardBias() {
    // The function-local statics are shared by every thread and are read and written only under
    // this mutex.
    static std::mutex mutex;
    static std::int16_t bias = 0;
    static std::string zone;
    static std::chrono::steady_clock::time_point nextRead;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    // TZ is read under the lock, so the text that was compared is the one stored as `zone`.
    const char* current = std::getenv("TZ");
    if (now >= nextRead || zone != (current != nullptr ? current : "")) {
        tzset();
        // `timezone` is the offset, in seconds west of UTC without daylight saving, that tzset
        // sets. Dividing by 60 gives minutes: a zone at UTC+1 gives -60.
        bias = static_cast<std::int16_t>(static_cast<std::uint16_t>(timezone / 60));
        zone = current != nullptr ? current : "";
        // Without a change of TZ, the zone is looked at again only once this second has passed.
        nextRead = now + std::chrono::seconds(1);
    }
    return bias;
}

}  // namespace

std::unique_ptr<SSOTlv> makeLoginTimeTlv(std::uint32_t time) {
    // The offset is the negated bias, in minutes east of UTC. At UTC+1 it is 60; at UTC-5 it is
    // -300, which is written as 0xFED4.
    const auto offset = static_cast<std::int16_t>(-StandardBias());
    auto tlv = SSOTlv::Make(SSOTlvType::kLoginTime, 6);
    // Shifts the time to local standard time. At UTC+1, 3,600 seconds are added. A negative offset
    // subtracts through unsigned wraparound.
    PutU32(tlv->value(), time + static_cast<std::uint32_t>(offset * 60));
    PutU16(tlv->value() + 4, static_cast<std::uint16_t>(offset));
    return tlv;
}

std::unique_ptr<SSOTlv> makeIpListTlv(const std::vector<DualString>& ips) {
    std::size_t total = 0;
    // The list is sized first, so a list longer than the 16-bit length allows gets null before
    // anything is written.
    for (const auto& ip : ips) total += IsIPv6Text(ip) ? 16 : 4;
    auto tlv = SSOTlv::Make(SSOTlvType::kDomainControllerIps, total);
    if (!tlv) return nullptr;
    std::uint8_t* out = tlv->value();
    for (const auto& ip : ips) {
        const std::uint16_t size = IsIPv6Text(ip) ? 16 : 4;
        // Each address takes 4 or 16 bytes by the same ':' test used for sizing, so the writes end
        // exactly at the value's end.
        WriteAddress(ip, out, size);
        out += size;
    }
    return tlv;
}

std::unique_ptr<SSOTlv> makeRemoteAgentsTlv(const std::vector<DualString>& agents) {
    constexpr std::size_t kEntrySize = 8;
    // Each entry is 8 bytes: 4 address bytes, a 2-byte big-endian port, then 2 bytes left at zero.
    // More than 8,191 agents would exceed the length field, so the result is null.
    auto tlv = SSOTlv::Make(SSOTlvType::kRemoteAgents, agents.size() * kEntrySize);
    if (!tlv) return nullptr;
    std::uint8_t* out = tlv->value();
    for (const auto& agent : agents) {
        const std::string& text = agent.str();
        const std::size_t colon = text.find(':');
        // With no ':', substr with npos keeps the whole text, and the port below becomes 0.
        const DualString address(text.substr(0, colon));
        // Only IPv4 fits the entry; the text before the first ':' never holds one.
        WriteAddress(address, out, 4);
        PutU16(out + 4, colon == std::string::npos ? 0 : ParsePort(text.substr(colon + 1)));
        out += kEntrySize;
    }
    return tlv;
}

std::unique_ptr<SSOTlv> makeServerTypesTlv(const std::vector<std::uint32_t>& codes) {
    // The codes, then 4 zero bytes the length field counts too.
    auto tlv = SSOTlv::Make(SSOTlvType::kServerTypes, 4 * (codes.size() + 1));
    if (!tlv) return nullptr;
    for (std::size_t i = 0; i < codes.size(); ++i) PutU32(tlv->value() + 4 * i, codes[i]);
    return tlv;
}

bool readRemoteAgentsTlv(const SSOTlvView& attribute, std::vector<DualString>& agents) {
    // Only whole 8-byte entries are read; a short tail is ignored. Entries are appended to
    // `agents` without clearing it first.
    for (std::size_t offset = 0; offset + 8 <= attribute.value.size(); offset += 8) {
        const std::uint8_t* entry = attribute.value.data() + offset;
        DualString address;
        Utilities::Network::BytesToIp(entry, 4, address);
        char text[64];
        // The 64-byte buffer holds any IPv4 text plus ':' and a 5-digit port. Bytes 6-7 of each
        // entry are not read.
        std::snprintf(text, sizeof text, "%s:%u", address.c_str(), unsigned{GetU16(entry + 4)});
        agents.emplace_back(text);
    }
    return true;
}

bool readServerTypesTlv(const SSOTlvView& attribute, std::vector<std::uint32_t>& codes) {
    if (attribute.value.size() < 4) return false;
    // The last word is not returned as a code. A 12-byte value gives 2 codes, and a 14-byte value
    // also gives 2, because the partial word is dropped.
    const std::size_t count = (attribute.value.size() - 4) / 4;
    for (std::size_t i = 0; i < count; ++i) codes.push_back(ReadBE32(attribute.value.data() + 4 * i));
    return true;
}

std::vector<SSOTlvView> ReadSSOAttributes(std::span<const std::uint8_t> packet) {
    std::vector<SSOTlvView> attributes;
    if (packet.size() < kSSOHeaderSize) return attributes;
    // The walk stops at whichever comes first, the length field or the buffer. A field of 32 in a
    // 40-byte buffer stops the walk at 32.
    const std::size_t end = std::min<std::size_t>(GetU16(packet.data() + 2), packet.size());
    std::size_t offset = kSSOHeaderSize;
    // When this condition holds, `offset + 4 <= end`, so `end - offset - kSSOTlvHeadSize` below
    // cannot wrap around.
    while (offset + kSSOTlvHeadSize <= end) {
        const std::size_t length = GetU16(packet.data() + offset + 2);
        // A stated length past the end would take bytes that are not this
        // packet's: the rest is not read.
        if (length > end - offset - kSSOTlvHeadSize) break;
        // The view points into the caller's buffer, which must outlive the returned vector.
        attributes.push_back({GetU16(packet.data() + offset), packet.subspan(offset + kSSOTlvHeadSize, length)});
        offset += kSSOTlvHeadSize + length;
    }
    return attributes;
}

std::string DescribeSSOTlv(const SSOTlvView& attribute) {
    const std::uint16_t type = attribute.type;
    const unsigned length = static_cast<unsigned>(attribute.value.size());
    const std::uint8_t* value = attribute.value.data();
    const SSOTlvInfo* info = FindSSOTlvInfo(type);
    // snprintf cuts every formatted line at 1,023 characters.
    char line[1024];
    // An unknown type is shown by its number only; its value bytes are not printed.
    if (info == nullptr) {
        std::snprintf(line, sizeof line, "Unknown TLV, type(%u)", unsigned{type});
        return line;
    }
    // Texts end at their first zero byte, as the C strings they were; their
    // control bytes are shown as \xNN so that a text never breaks the dump's lines.
    const auto shown = [](std::string_view raw) { return Utilities::LogSafeText(raw.substr(0, raw.find('\0'))); };
    const std::string raw = attribute.readText();
    const std::string text = shown(raw);
    // An error indication's text follows its code byte.
    const std::string indication = raw.empty() ? std::string() : shown(std::string_view(raw).substr(1));
    switch (info->kind) {
        case SSOTlvValueKind::kNone:
            std::snprintf(line, sizeof line, "%s TLV", info->label);
            break;
        case SSOTlvValueKind::kAddress:
        case SSOTlvValueKind::kAddressList:
            std::snprintf(line, sizeof line, "%s TLV, length(%u), value(%s)", info->label, length,
                          attribute.readIp().c_str());
            break;
        case SSOTlvValueKind::kText:
            std::snprintf(line, sizeof line, "%s TLV, length(%u), value(%s)", info->label, length, text.c_str());
            break;
        case SSOTlvValueKind::kU32:
            std::snprintf(line, sizeof line, "%s TLV, length(%u), value(%u)", info->label, length,
                          unsigned{attribute.readU32()});
            break;
        case SSOTlvValueKind::kVersionPair:
            std::snprintf(line, sizeof line, "%s TLV, length(%u), value(%u:%u)", info->label, length,
                          unsigned{attribute.readU32()}, length == 8 ? unsigned{ReadBE32(value + 4)} : 0u);
            break;
        case SSOTlvValueKind::kErrorIndication:
            std::snprintf(line, sizeof line, "%s TLV, length(%u), value(%u:%s)", info->label, length,
                          length > 0 ? unsigned{value[0]} : 0u, indication.c_str());
            break;
        case SSOTlvValueKind::kLoginTime: {
            std::uint32_t time = 0;
            if (length == 6) {
                const auto offset = static_cast<std::int16_t>(GetU16(value + 4));
                // This reverses makeLoginTimeTlv: at offset 60, 3,600 seconds are taken off, which
                // gives back UTC. A value of another length prints as 0.
                time = ReadBE32(value) - static_cast<std::uint32_t>(60 * offset);
            } else if (length == 4) {
                time = ReadBE32(value);
            }
            std::snprintf(line, sizeof line, "%s TLV, length(%u), value(%u)", info->label, length, unsigned{time});
            break;
        }
        case SSOTlvValueKind::kRemoteAgents: {
            std::vector<DualString> agents;
            readRemoteAgentsTlv(attribute, agents);
            std::string entries;
            for (const DualString& agent : agents) entries += agent.str() + " ";
            // The entries print without a label (the table's label is null), each followed by a
            // space, and are cut to 1,023 characters like the other lines.
            return entries.substr(0, sizeof line - 1);
        }
        case SSOTlvValueKind::kServerTypes: {
            std::vector<std::uint32_t> codes;
            readServerTypesTlv(attribute, codes);
            std::string list;
            for (const std::uint32_t code : codes) {
                if (!list.empty()) list += ' ';
                list += std::to_string(code);
            }
            std::snprintf(line, sizeof line, "%s TLV, Length(%u), value(%s)", info->label, length, list.c_str());
            break;
        }
    }
    return line;
}

std::optional<std::vector<std::uint8_t>> SSODataFactory::encode(std::uint8_t version,
                                                                const DualString& sharedKey,
                                                                std::uint32_t id) const {
    std::size_t length = kSSOHeaderSize;
    for (const auto& attribute : attributes) {
        if (attribute) length += attribute->bytes().size();
    }
    // Rounds up to a multiple of 4. A 12-byte header plus a 9-byte attribute gives 21, which
    // becomes 24.
    length = (length + 3) / 4 * 4;
    // With this cap, the 16-bit length field and the enciphered datagram both still fit.
    if (length > kSSOMaxPacketLength) return std::nullopt;

    // The buffer is zero-filled, so the padding and the check-value bytes 8-11 are zero when
    // checkValue runs.
    std::vector<std::uint8_t> packet(length, 0);
    if (id == 0) id = TimeSeededId();
    packet[0] = version;
    packet[1] = kind;
    PutU16(packet.data() + 2, static_cast<std::uint16_t>(length));
    // Bytes 4-7 hold the id big-endian; the check value at bytes 8-11 is written little-endian.
    PutU32(packet.data() + 4, id);
    std::size_t offset = kSSOHeaderSize;
    for (const auto& attribute : attributes) {
        if (!attribute) continue;
        const auto& bytes = attribute->bytes();
        std::memcpy(packet.data() + offset, bytes.data(), bytes.size());
        offset += bytes.size();
    }

    SharedKey key;
    // The key is decoded only after the packet is built, so a bad key wastes that work and returns
    // nullopt.
    if (!key.decode(sharedKey)) return std::nullopt;
    const std::uint32_t check = key.checkValue(packet.data(), length);
    // The value is stored little-endian, matching GetLE32 in checkSSOPacket.
    for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<std::uint8_t>(check >> (8 * i));
    return packet;
}

bool encryptSSOPacket(std::span<const std::uint8_t> packet, const DualString& sharedKey,
                      std::vector<std::uint8_t>& datagram) {
    if (packet.size() < kSSOHeaderSize) return false;
    const std::size_t length = GetU16(packet.data() + 2);
    // Bytes of the buffer beyond the header's length are neither enciphered nor sent.
    if (length < kSSOHeaderSize || length > packet.size()) return false;
    // Always 1..8 zero bytes, a whole block when already aligned.
    const std::size_t padded = length + kDesBlockSize - length % kDesBlockSize;
    if (kSSOIvSize + padded > kMaxDatagramSize) return false;

    SharedKey key;
    if (!key.decode(sharedKey)) return false;
    // assign zero-fills the buffer, which gives the zero IV in front and the zero padding after
    // the packet.
    datagram.assign(kSSOIvSize + padded, 0);
    std::uint8_t* body = datagram.data() + kSSOIvSize;
    std::memcpy(body, packet.data(), length);
    // The body is enciphered in place. The IV is read from the datagram's first block, and since
    // cbc works on a copy of it, those bytes stay zero.
    key.cbc(body, body, padded, datagram.data(), true);
    return true;
}

bool decryptSSOPacket(const std::uint8_t* datagram, std::uint16_t length, const DualString& sharedKey,
                      std::vector<std::uint8_t>& packet) {
    // The packet is cleared first, so on every failure the caller is left with an empty packet.
    packet.clear();
    SharedKey key;
    if (!key.decode(sharedKey)) return false;
    // CBC works on whole blocks only; anything else would run past the buffer.
    if (datagram == nullptr || length <= kSSOIvSize || (length - kSSOIvSize) % kDesBlockSize != 0)
        return false;
    // The padding is kept, so the packet's own length field, not this size, tells where its
    // content ends.
    const std::size_t size = length - kSSOIvSize;
    packet.assign(size, 0);
    key.cbc(datagram + kSSOIvSize, packet.data(), size, datagram, false);
    return true;
}

bool checkSSOPacket(std::span<const std::uint8_t> packet, const DualString& sharedKey) {
    if (packet.size() < kSSOHeaderSize) return false;
    const std::size_t length = GetU16(packet.data() + 2);
    if (length < kSSOHeaderSize || length > packet.size()) return false;
    SharedKey key;
    if (!key.decode(sharedKey)) return false;
    // The sum covers only the header's length, skipping the stored value at bytes 8-11, the same
    // way encode computed it.
    return key.checkValue(packet.data(), length) == GetLE32(packet.data() + 8);
}

std::unique_ptr<SSOPacketRecord> makeOutboundRecord(std::span<const std::uint8_t> packet,
                                                    const DualString& sharedKey,
                                                    const Utilities::SocketAddress& destination) {
    std::vector<std::uint8_t> datagram;
    if (!encryptSSOPacket(packet, sharedKey, datagram)) return nullptr;
    auto record = std::make_unique<SSOPacketRecord>();
    record->peer = destination;
    // encryptSSOPacket caps the datagram at 65,535 bytes, so this 16-bit length cannot truncate.
    record->length = static_cast<std::uint16_t>(datagram.size());
    record->data = std::make_unique<std::uint8_t[]>(datagram.size());
    // The record holds its own copy of the bytes, which lives as long as the record does,
    // independent of the local vector.
    std::memcpy(record->data.get(), datagram.data(), datagram.size());
    return record;
}
