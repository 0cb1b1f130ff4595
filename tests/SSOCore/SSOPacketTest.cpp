/*
 * Exercises the SSO packet layer end to end: attribute builders and readers, the factory encode
 * that lays out a 12-byte header plus attributes keyed by a shared key, the enciphering and
 * deciphering of datagrams, the check of a packet against its key, the attribute walk and the dump
 * lines. Data flows from builders into a factory's attributes, through encode to a packet, through
 * encryptSSOPacket to a datagram and back through decryptSSOPacket and checkSSOPacket. Two globals
 * are shared across tests, gAgentLog (swapped by AgentLogCapture) and gPacketLogThrottle (flushed
 * by the key test), so log assertions depend on restoring and flushing them in order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../Utilities/CapturedLog.h"
#include "../Utilities/TimeZone.h"
#include "SSOCore/AgentLog.h"
#include "SSOCore/LogThrottle.h"
#include "SSOCore/SSOPacket.h"

using Utilities::DualString;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Sixteen hex digits; SharedKeyTakesAtMostSixteenDigits shows digits are read case-insensitively,
// extra characters past sixteen are ignored and a shorter even-length key is zero-filled on the
// right.
constexpr const char* kKey = "0123456789abcdef";

// Turns spaced hex text into bytes for readable expectations; spaces are stripped first so groups
// can be split anywhere.
Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    std::string digits;
    for (const char c : hex) {
        if (c != ' ') digits += c;
    }
    // Reads whole digit pairs only, so an odd trailing digit is dropped ("0a0" gives one byte
    // 0x0a) and empty text gives no bytes; std::stoul throws on a non-hex pair.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Points gAgentLog at a capturing channel for one test.
class AgentLogCapture {
public:
    // log_ is declared before previous_, so it is constructed before its channel is handed to
    // exchange; the old pointer is kept and restored in the destructor, which lets captures nest
    // in last-in, first-out order.
    AgentLogCapture() : previous_(gAgentLog.exchange(log_.channel())) {}
    ~AgentLogCapture() { gAgentLog.store(previous_); }
    std::vector<std::string> messages() { return log_.messages(); }

private:
    CapturedLog log_{false};
    Utilities::Log* previous_;
};

// Big-endian 16-bit read of header bytes 2 and 3, e.g. 00 0c gives 12; the packet must hold at
// least four bytes.
std::uint16_t LengthField(const Bytes& packet) {
    return static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
}

// Big-endian 32-bit read of header bytes 4 to 7, e.g. 01 02 03 04 gives 0x01020304.
std::uint32_t IdField(const Bytes& packet) {
    return (std::uint32_t{packet[4]} << 24) | (std::uint32_t{packet[5]} << 16) |
           (std::uint32_t{packet[6]} << 8) | packet[7];
}

// The answer to a user query as the agent sends it.
void AddUserQueryAnswer(SSODataFactory& factory) {
    // Three attributes of 8, 9 and 8 bytes, 25 in all, which several tests rely on for exact
    // packet sizes.
    factory.attributes.push_back(makeUserIpTlv("10.0.0.5"));
    factory.attributes.push_back(makeStringTlv(SSOTlvType::kUserName, "alice"));
    factory.attributes.push_back(makeLoginSessionIdTlv(7));
}

// The user-query answer signed and enciphered under kKey.
struct EncodedAnswer {
    Bytes packet;
    Bytes datagram;
};

// value() throws if encode refuses, and EXPECT rather than ASSERT is used because the helper
// returns a value.
EncodedAnswer EncodeAnswer() {
    SSOResponseDataFactory factory;
    AddUserQueryAnswer(factory);
    EncodedAnswer answer;
    answer.packet = factory.encode(5, kKey, 9).value();
    EXPECT_TRUE(encryptSSOPacket(answer.packet, kKey, answer.datagram));
    return answer;
}

// Each expected layout is a 2-byte type, a 2-byte value length, then the value, all big-endian.
TEST(SSOPacketTest, BuildersWriteTheAttributeLayouts) {
    struct Case {
        const char* name;
        std::unique_ptr<SSOTlv> tlv;
        const char* bytes;
    };
    // Text that does not parse as an address yields zeros of the family's width, IPv6 when the
    // text contains ':'. The mechanisms builder translates bits rather than copying them:
    // 0xffffffff becomes 0x7f and 2048 alone becomes 0. A remote agent entry is 4 address bytes, a
    // 2-byte port (2260 is 0x08d4) and 2 zero bytes, zeroed for a bad or IPv6 entry. Server types
    // end with a zero word, so {4, 32} takes 12 bytes and an empty list 4.
    Case cases[] = {
        {"IPv4 user", makeUserIpTlv("10.1.2.3"), "0001 0004 0a010203"},
        {"IPv6 user", makeUserIpTlv("::1"), "001e 0010 00000000000000000000000000000001"},
        {"agent ip", makeIpTlv(SSOTlvType::kAgentIp, "192.168.0.1"), "0009 0004 c0a80001"},
        {"unparsable IPv4 text", makeIpTlv(SSOTlvType::kAgentIp, "host.example"), "0009 0004 00000000"},
        {"unparsable text with ':'", makeIpTlv(SSOTlvType::kUserLogoutV6, "zz::q"),
         "001f 0010 00000000000000000000000000000000"},
        {"text", makeStringTlv(SSOTlvType::kUserName, "bob"), "0002 0003 626f62"},
        {"empty text", makeStringTlv(SSOTlvType::kUserName, ""), "0002 0000"},
        {"in progress", makeEmptyTlv(SSOTlvType::kInProgress), "001a 0000"},
        {"local user", makeLocalUserTlv(), "000d 0000"},
        {"protocol version", makeProtocolVersionTlv(3, 5), "0005 0008 00000003 00000005"},
        {"error indication", makeErrorIndicationTlv(3, "no"), "000e 0003 03 6e6f"},
        {"login session id", makeLoginSessionIdTlv(0x01020304), "0011 0004 01020304"},
        {"verify id", makeVerifyIdTlv(9), "0012 0004 00000009"},
        {"logout session id", makeLogoutSessionIdTlv(10), "0015 0004 0000000a"},
        {"static, Exchange polling, WMI", makeIdentifyMechanismsTlv(1024 + 16 + 2), "0017 0004 00000046"},
        {"every domain-controller source", makeIdentifyMechanismsTlv(4 | 16 | 64), "0017 0004 00000004"},
        {"Exchange, terminal server, eDirectory", makeIdentifyMechanismsTlv(8 | 512 | 128),
         "0017 0004 00000038"},
        {"all bits", makeIdentifyMechanismsTlv(0xffffffff), "0017 0004 0000007f"},
        {"unknown bits only", makeIdentifyMechanismsTlv(2048), "0017 0004 00000000"},
        // A bad entry keeps its place, so the list stays parallel to the server types.
        {"address list", makeIpListTlv({"10.0.0.1", "nonsense", "::2", "bad::x"}),
         "0018 0028 0a000001 00000000 00000000000000000000000000000002 00000000000000000000000000000000"},
        {"remote agents", makeRemoteAgentsTlv({"10.0.0.5:2260", "10.0.0.6:x", "::1:2260", "10.0.0.7"}),
         "001c 0020 0a000005 08d4 0000 0a000006 0000 0000 00000000 0000 0000 0a000007 0000 0000"},
        {"server types", makeServerTypesTlv({4, 32}), "0020 000c 00000004 00000020 00000000"},
        {"no server types", makeServerTypesTlv({}), "0020 0004 00000000"},
    };
    // Entries are iterated by reference because each holds a unique_ptr and cannot be copied.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.tlv, nullptr);
        EXPECT_EQ(c.tlv->bytes(), FromHex(c.bytes));
    }
}

TEST(SSOPacketTest, ListReadersGiveBackWhatTheBuildersWrote) {
    auto agents = makeRemoteAgentsTlv({"10.0.0.5:2260", "10.0.0.6:65535"});
    std::vector<DualString> texts;
    EXPECT_TRUE(readRemoteAgentsTlv(agents->view(), texts));
    EXPECT_EQ(texts, (std::vector<DualString>{"10.0.0.5:2260", "10.0.0.6:65535"}));

    // Only whole 8-byte entries are read.
    const Bytes ragged = FromHex("0a000005 08d4 0000 0a000006 08d4 00");
    texts.clear();
    EXPECT_TRUE(readRemoteAgentsTlv({SSOTlvType::kRemoteAgents, ragged}, texts));
    EXPECT_EQ(texts, std::vector<DualString>{"10.0.0.5:2260"});

    auto types = makeServerTypesTlv({4, 32});
    std::vector<std::uint32_t> codes;
    EXPECT_TRUE(readServerTypesTlv(types->view(), codes));
    EXPECT_EQ(codes, (std::vector<std::uint32_t>{4, 32}));

    // Three bytes are not one whole 4-byte code, so the read fails and leaves codes untouched.
    const Bytes three = FromHex("000000");
    codes.clear();
    EXPECT_FALSE(readServerTypesTlv({SSOTlvType::kServerTypes, three}, codes));
    EXPECT_TRUE(codes.empty());
}

// A value shorter than four bytes reads as 0 and an empty address; extra bytes past what is needed
// are ignored, and a 16-byte value is printed as IPv6 while readU32 takes its first four bytes.
TEST(SSOPacketTest, ValueReadersNeedEnoughBytes) {
    struct Case {
        const char* value;
        std::uint32_t number;
        const char* ip;
    } const cases[] = {
        {"", 0, ""},
        {"0a0000", 0, ""},
        {"0a000005", 0x0a000005, "10.0.0.5"},
        {"0a000005 ffff", 0x0a000005, "10.0.0.5"},
        {"20010db8 00000000 00000000 00000001", 0x20010db8, "2001:db8::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Bytes value = FromHex(c.value);
        const SSOTlvView view{SSOTlvType::kVerifyId, value};
        EXPECT_EQ(view.readU32(), c.number);
        EXPECT_EQ(view.readIp(), DualString(c.ip));
    }
}

// The 16-bit length field caps a value at 65535 bytes. Error indication adds a code byte, so 65535
// characters make 65536. Remote agents use 8 bytes each, 8191 × 8 = 65528 but 8192 × 8 = 65536.
// Server types add a terminating word: (16382 + 1) × 4 = 65532, (16383 + 1) × 4 = 65536. Address
// lists use 4 bytes each: 16383 × 4 = 65532, 16384 × 4 = 65536.
TEST(SSOPacketTest, BuildersRefuseValuesBeyondTheLengthField) {
    EXPECT_NE(makeStringTlv(SSOTlvType::kUserName, std::string(65535, 'a')), nullptr);
    EXPECT_EQ(makeStringTlv(SSOTlvType::kUserName, std::string(65536, 'a')), nullptr);
    EXPECT_EQ(makeErrorIndicationTlv(1, std::string(65535, 'a')), nullptr);

    auto agents = makeRemoteAgentsTlv(std::vector<DualString>(8191, "10.0.0.1:1"));
    ASSERT_NE(agents, nullptr);
    EXPECT_EQ(agents->length(), 65528);
    EXPECT_EQ(makeRemoteAgentsTlv(std::vector<DualString>(8192, "10.0.0.1:1")), nullptr);

    auto types = makeServerTypesTlv(std::vector<std::uint32_t>(16382, 4));
    ASSERT_NE(types, nullptr);
    EXPECT_EQ(types->length(), 65532);
    EXPECT_EQ(makeServerTypesTlv(std::vector<std::uint32_t>(16383, 4)), nullptr);

    EXPECT_NE(makeIpListTlv(std::vector<DualString>(16383, "10.0.0.1")), nullptr);
    EXPECT_EQ(makeIpListTlv(std::vector<DualString>(16384, "10.0.0.1")), nullptr);
}

// The value is the time shifted by the standard zone offset, then the offset in minutes as a
// signed 16-bit number. For "UTC+5": 0x60000000 − 18000 = 0x5fffb9b0 and −300 = 0xfed4.
TEST(SSOPacketTest, LoginTimeCarriesTheStandardZoneOffset) {
    struct Case {
        const char* zone;
        const char* bytes;  // for the time 0x60000000
    } const cases[] = {
        {"UTC-1", "001b 0006 60000e10 003c"},                       // one hour east: +3600, 60
        {"UTC+5", "001b 0006 5fffb9b0 fed4"},                       // five hours west: -18000, -300
        {"CET-1CEST,M3.5.0,M10.5.0/3", "001b 0006 60000e10 003c"},  // daylight saving ignored
        {"UTC0", "001b 0006 60000000 0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        // The zone object is kept for the whole iteration so makeLoginTimeTlv runs while it is in
        // effect.
        TimeZone zone(c.zone);
        EXPECT_EQ(makeLoginTimeTlv(0x60000000)->bytes(), FromHex(c.bytes));
    }
}

TEST(SSOPacketTest, EncodeLaysOutHeaderAttributesAndPadding) {
    // No attributes gives a bare 12-byte header whose length field is 12; enciphering pads 12 to
    // 16 and prefixes 8 zero bytes, giving 24.
    SSOResponseDataFactory empty;
    auto packet = empty.encode(5, kKey, 0x01020304);
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), 12u);
    EXPECT_EQ(Bytes(packet->begin(), packet->begin() + 8), FromHex("05 02 000c 01020304"));
    Bytes datagram;
    ASSERT_TRUE(encryptSSOPacket(*packet, kKey, datagram));
    ASSERT_EQ(datagram.size(), 24u);
    EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + 8), Bytes(8, 0));

    // A length that is already a multiple of 8 gets a whole block of padding.
    SSONotificationDataFactory sixteen;
    sixteen.attributes.push_back(makeEmptyTlv(SSOTlvType::kInProgress));
    packet = sixteen.encode(1, kKey, 1);
    ASSERT_TRUE(packet);
    EXPECT_EQ(LengthField(*packet), 16);
    EXPECT_EQ((*packet)[1], kSSONotification);
    ASSERT_TRUE(encryptSSOPacket(*packet, kKey, datagram));
    EXPECT_EQ(datagram.size(), 8u + 24u);

    // Attributes sit back to back; only the packet is padded, and a null
    // attribute is left out.
    SSOResponseDataFactory unaligned;
    unaligned.attributes.push_back(makeStringTlv(SSOTlvType::kUserName, "alice"));
    unaligned.attributes.push_back(nullptr);
    unaligned.attributes.push_back(makeVerifyIdTlv(0x0a0b0c0d));
    packet = unaligned.encode(5, kKey, 1);
    ASSERT_TRUE(packet);
    EXPECT_EQ(LengthField(*packet), 32);
    EXPECT_EQ(Bytes(packet->begin() + 12, packet->end()),
              FromHex("0002 0005 616c696365 0012 0004 0a0b0c0d 000000"));
}

// Passing id 0 makes encode choose an id no larger than 32767, the same for every call within one
// second.
TEST(SSOPacketTest, IdZeroTakesOneTimeSeededValuePerSecond) {
    SSOResponseDataFactory factory;
    // Bounded: two encodes straddle a second boundary at most once in a row.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::time_t before = std::time(nullptr);
        const auto first = factory.encode(5, kKey, 0);
        const auto second = factory.encode(5, kKey, 0);
        // A second boundary between the two encodes could legitimately change the id, so that
        // attempt is discarded and retried.
        if (std::time(nullptr) != before) continue;
        ASSERT_TRUE(first && second);
        EXPECT_LE(IdField(*first), 32767u);
        EXPECT_EQ(IdField(*first), IdField(*second));
        return;
    }
    FAIL() << "no two encodes within one second";
}

TEST(SSOPacketTest, EncodeRefusesPacketsTooLongForADatagramWithoutALogLine) {
    AgentLogCapture log;
    SSOResponseDataFactory largest;
    // A 65504-byte attribute plus the header is 65516, already a multiple of four; enciphering
    // pads to 65520 and the prefix brings it to 65528.
    largest.attributes.push_back(makeStringTlv(SSOTlvType::kUserName, std::string(65500, 'a')));
    const auto packet = largest.encode(5, kKey, 1);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->size(), 65516u);
    Bytes datagram;
    ASSERT_TRUE(encryptSSOPacket(*packet, kKey, datagram));
    EXPECT_EQ(datagram.size(), 65528u);

    SSOResponseDataFactory tooLong;
    // One more byte pads the packet to 65520, a multiple of 8, so a whole block is added: 65528 +
    // 8 = 65536, past a 16-bit datagram length; encode refuses without writing to the agent log.
    tooLong.attributes.push_back(makeStringTlv(SSOTlvType::kUserName, std::string(65501, 'a')));
    EXPECT_FALSE(tooLong.encode(5, kKey, 1));
    EXPECT_TRUE(log.messages().empty());
}

TEST(SSOPacketTest, CheckValueCatchesEveryChangedByte) {
    SSOResponseDataFactory factory;
    AddUserQueryAnswer(factory);
    // 25 + 10 bytes of attributes plus the header is 47, padded to 48, so the length byte 0x30
    // becomes 0x20 when bit 0x10 is flipped.
    factory.attributes.push_back(makeLoginTimeTlv(0x60000000));
    const auto packet = factory.encode(5, kKey, 77);
    ASSERT_TRUE(packet);
    EXPECT_TRUE(checkSSOPacket(*packet, kKey));
    // A key differing only in its last digit must already fail the check.
    EXPECT_FALSE(checkSSOPacket(*packet, "0123456789abcdee"));

    for (std::size_t i = 0; i < packet->size(); ++i) {
        Bytes changed = *packet;
        // In the length field's low byte a change that keeps it in range
        // (48 to 32), so the check value itself is what refuses it.
        changed[i] ^= i == 3 ? 0x10 : 0x01;
        EXPECT_FALSE(checkSSOPacket(changed, kKey)) << "byte " << i;
    }
    // Bytes past the length field (the cipher padding) are not covered.
    Bytes padded = *packet;
    padded.insert(padded.end(), {0xff, 0xff, 0xff, 0xff});
    EXPECT_TRUE(checkSSOPacket(padded, kKey));
}

TEST(SSOPacketTest, CheckRefusesHeadersOutsideThePacket) {
    // The 40-byte answer packet: 12 header bytes, 25 attribute bytes and 3 bytes of padding.
    const Bytes packet = EncodeAnswer().packet;
    struct Case {
        const char* name;
        Bytes packet;
    } cases[] = {
        {"shorter than a header", Bytes(packet.begin(), packet.begin() + 11)},
        {"length field below 12",
         [&] {
             Bytes b = packet;
             // A length field of 8 is shorter than the header itself.
             b[2] = 0, b[3] = 8;
             return b;
         }()},
        {"length field past the bytes", Bytes(packet.begin(), packet.end() - 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(checkSSOPacket(c.packet, kKey));
    }
}

// Computed outside this code base: the check value by hand, the ciphertext
// with the openssl command line (des-cbc, zero IV, no padding).
TEST(SSOPacketTest, MatchesAKnownAnswerDatagram) {
    // The expected bytes are kept verbatim from an external computation; the assertions below
    // compare them whole rather than field by field.
    const Bytes expectedPacket =
        FromHex("05020028 00001234 93bf60db 00010004 0a000005 00020005 616c6963 65001100 04000000 07000000");
    const Bytes expectedDatagram = FromHex(
        "0000000000000000"
        "bbacd8d339396b0006dc0370b46b80e6a47a28485f318b3dde6c36cfccb7e32d4b9be7c6677489702635"
        "4d4c46e96ad3");

    SSOResponseDataFactory factory;
    AddUserQueryAnswer(factory);
    const auto packet = factory.encode(5, kKey, 0x1234);
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet, expectedPacket);
    Bytes datagram;
    ASSERT_TRUE(encryptSSOPacket(*packet, kKey, datagram));
    EXPECT_EQ(datagram, expectedDatagram);

    Bytes deciphered;
    // Deciphering takes the key in upper case and returns all 48 enciphered bytes: the 40-byte
    // packet and 8 bytes of cipher padding, which the check then ignores.
    ASSERT_TRUE(decryptSSOPacket(expectedDatagram.data(), static_cast<std::uint16_t>(expectedDatagram.size()),
                                 "0123456789ABCDEF", deciphered));
    ASSERT_EQ(deciphered.size(), 48u);
    EXPECT_EQ(Bytes(deciphered.begin(), deciphered.begin() + 40), expectedPacket);
    EXPECT_EQ(Bytes(deciphered.begin() + 40, deciphered.end()), Bytes(8, 0));
    EXPECT_TRUE(checkSSOPacket(deciphered, kKey));
}

TEST(SSOPacketTest, SharedKeyTakesAtMostSixteenDigits) {
    struct Case {
        const char* key;
        const char* same;
    } const cases[] = {
        {"0123456789ABCDEF", "0123456789abcdef"},
        {"0123456789abcdef0", "0123456789abcdef"},
        {"0123456789abcdefZZ", "0123456789abcdef"},
        {"0A", "0a00000000000000"},
        {"0a1b", "0a1b000000000000"},
    };
    // Packet and datagram must match byte for byte, so the key spellings are used identically both
    // to compute the check value and to encipher.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        SSOResponseDataFactory factory;
        AddUserQueryAnswer(factory);
        const auto packet = factory.encode(5, c.key, 9);
        const auto reference = factory.encode(5, c.same, 9);
        ASSERT_TRUE(packet && reference);
        EXPECT_EQ(*packet, *reference);
        Bytes datagram, referenceDatagram;
        ASSERT_TRUE(encryptSSOPacket(*packet, c.key, datagram));
        ASSERT_TRUE(encryptSSOPacket(*reference, c.same, referenceDatagram));
        EXPECT_EQ(datagram, referenceDatagram);
    }
}

// Each datagram to or from an appliance with such a key fails here, so the
// line is the first of a minute; the ones after it are only counted.
TEST(SSOPacketTest, UndecodableKeysFailWithOneThrottledLineThatHidesTheKey) {
    // The same answer is encoded, enciphered, deciphered and wrapped into a record; each operation
    // must refuse the bad key on its own.
    SSOResponseDataFactory factory;
    AddUserQueryAnswer(factory);
    const auto [packet, datagram] = EncodeAnswer();
    const std::function<bool(const char*)> operations[] = {
        [&](const char* key) { return factory.encode(5, key, 9).has_value(); },
        [&](const char* key) {
            Bytes out;
            return encryptSSOPacket(packet, key, out);
        },
        [&](const char* key) {
            Bytes out;
            return decryptSSOPacket(datagram.data(), static_cast<std::uint16_t>(datagram.size()), key, out);
        },
        [&](const char* key) { return makeOutboundRecord(packet, key, Utilities::SocketAddress{}) != nullptr; },
    };
    // The keys are too short, contain a non-hex digit or have an odd digit count.
    for (const char* key : {"", "abc", "0123456789abcdeX", "x1", "0123456789abcde"}) {
        SCOPED_TRACE(key);
        for (const auto& operation : operations) {
            // Flushing without a log drops counts left from earlier iterations, so the first
            // failure here is the first of its window and is logged at once.
            gPacketLogThrottle.flushAll(nullptr);
            AgentLogCapture log;
            EXPECT_FALSE(operation(key));
            EXPECT_FALSE(operation(key));
            // Only one line appears for two failures and it does not contain the key text.
            EXPECT_EQ(log.messages(), std::vector<std::string>{"Failed to decode shared key"});
            // Flushing into the captured log, which gAgentLog still points at, emits the held-back
            // count of the second failure.
            gPacketLogThrottle.flushAll(gAgentLog.load());
            EXPECT_EQ(log.messages(), (std::vector<std::string>{"Failed to decode shared key",
                                                                "Failed to decode shared key, repeated(1)"}));
        }
    }
}

TEST(SSOPacketTest, TruncatedAndRaggedDatagramsAreRefusedWithoutStrayReads) {
    const auto [packet, datagram] = EncodeAnswer();

    // Every prefix of the 56-byte datagram is tried, from empty to whole.
    for (std::size_t length = 0; length <= datagram.size(); ++length) {
        SCOPED_TRACE(length);
        // Exactly sized, so the sanitizer sees any read past it.
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[length == 0 ? 1 : length]);
        std::copy(datagram.begin(), datagram.begin() + length, copy.get());
        Bytes out;
        // Deciphering needs the 8-byte prefix plus at least one whole 8-byte block, so it succeeds
        // only at 16, 24, … 56 bytes and returns length − 8 bytes, otherwise none.
        const bool whole = length > 8 && (length - 8) % 8 == 0;
        EXPECT_EQ(decryptSSOPacket(copy.get(), static_cast<std::uint16_t>(length), kKey, out), whole);
        EXPECT_EQ(out.size(), whole ? length - 8 : 0);
        // Leading blocks decipher as they were: the check passes once the
        // packet is whole, the cipher padding aside.
        if (whole) {
            // Only the full 56 bytes give 48 deciphered bytes, at least the packet's 40, so only
            // then does the check pass.
            EXPECT_EQ(checkSSOPacket(out, kKey), length - 8 >= packet.size());
        }
    }
    Bytes out;
    // A null buffer is refused even with a nonzero length.
    EXPECT_FALSE(decryptSSOPacket(nullptr, 16, kKey, out));
}

TEST(SSOPacketTest, OutboundRecordHoldsTheDatagramAndDestination) {
    const auto [packet, datagram] = EncodeAnswer();
    Utilities::SocketAddress destination;
    // Port 2258 on the loopback address fills a destination whose bytes the record must copy
    // exactly.
    ASSERT_EQ(Utilities::Socket::IpToSocketAddress("127.0.0.1", 2258, destination), 0);

    // The record's bytes must equal what encryptSSOPacket produces for the same packet and key.
    const auto record = makeOutboundRecord(packet, kKey, destination);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->length, datagram.size());
    EXPECT_EQ(Bytes(record->data.get(), record->data.get() + record->length), datagram);
    EXPECT_EQ(Bytes(std::begin(record->peer.bytes), std::end(record->peer.bytes)),
              Bytes(std::begin(destination.bytes), std::end(destination.bytes)));
}

TEST(SSOPacketTest, AttributeTableNamesTheTypesTheDumpPrints) {
    // The IPv6 user type carries the same label as the IPv4 one, so both dump as "User Ip".
    ASSERT_NE(FindSSOTlvInfo(SSOTlvType::kUserIpV6), nullptr);
    EXPECT_STREQ(FindSSOTlvInfo(SSOTlvType::kUserIpV6)->label, "User Ip");
    EXPECT_EQ(FindSSOTlvInfo(SSOTlvType::kServerTypes)->kind, SSOTlvValueKind::kServerTypes);
    // Remote agents have a table entry without a label, which is why their dump line is only the
    // entries; types 3 and kNoImmediateResponse have no entry at all.
    EXPECT_EQ(FindSSOTlvInfo(SSOTlvType::kRemoteAgents)->label, nullptr);
    EXPECT_EQ(FindSSOTlvInfo(SSOTlvType::kNoImmediateResponse), nullptr);
    EXPECT_EQ(FindSSOTlvInfo(3), nullptr);
}

// A packet of header (length field as given) and raw attribute bytes.
Bytes RawPacket(std::uint16_t lengthField, const std::string& attributesHex) {
    Bytes packet = FromHex("01 01 0000 00000000 00000000" + attributesHex);
    packet[2] = static_cast<std::uint8_t>(lengthField >> 8);
    packet[3] = static_cast<std::uint8_t>(lengthField);
    return packet;
}

// The walk stops at the smaller of the length field and the byte count, needs a whole 4-byte head,
// and stops without yielding an attribute whose value would run past that limit.
TEST(SSOPacketTest, AttributeWalkStaysInsideTheLengthFieldAndThePacket) {
    struct Case {
        const char* what;
        Bytes packet;
        std::vector<std::uint16_t> types;
    } const cases[] = {
        {"two attributes", RawPacket(24, "0012 0000 0009 0004 7f000001"), {18, 9}},
        {"length field ends the walk", RawPacket(16, "0012 0000 0009 0004 7f000001"), {18}},
        {"overlong attribute stops it", RawPacket(28, "0012 0000 0009 0100 0012 0000 0012 0000"), {18}},
        {"three bytes left are no head", RawPacket(19, "0012 0000 000900"), {18}},
        {"length field past the bytes", RawPacket(400, "0012 0000 0009 0004 7f000001"), {18, 9}},
        {"header only", RawPacket(12, ""), {}},
        {"shorter than a header", FromHex("01 01 00"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint16_t> types;
        for (const SSOTlvView& view : ReadSSOAttributes(c.packet)) {
            // Every value must lie after the 12-byte header and inside the buffer, whatever the
            // length field claims.
            EXPECT_GE(view.value.data(), c.packet.data() + 12);
            EXPECT_LE(view.value.data() + view.value.size(), c.packet.data() + c.packet.size());
            types.push_back(view.type);
        }
        EXPECT_EQ(types, c.types);
    }
}

// The fixed zone keeps the login-time line stable.
TEST(SSOPacketTest, DumpLinesFollowTheAttributeTable) {
    TimeZone zone("UTC-1");
    struct Case {
        Bytes bytes;  // head and value
        std::string line;
    };
    // Text values stop at a NUL ("AB"), short numeric values read as zeros, only the first address
    // of a list is printed, server types omit the terminating zero, types without an entry print
    // as unknown, and control bytes appear as \xHH so a sender cannot start a new line.
    const Case cases[] = {
        {makeUserIpTlv("10.0.0.5")->bytes(), "User Ip TLV, length(4), value(10.0.0.5)"},
        {makeUserIpTlv("::1")->bytes(), "User Ip TLV, length(16), value(::1)"},
        {makeStringTlv(2, "alice")->bytes(), "User Name TLV, length(5), value(alice)"},
        {FromHex("0004 0004 41420043"), "Serial Number TLV, length(4), value(AB)"},
        {makeProtocolVersionTlv(7, 5)->bytes(), "Protocol Version TLV, length(8), value(7:5)"},
        {FromHex("0005 0004 00000007"), "Protocol Version TLV, length(4), value(7:0)"},
        {FromHex("0005 0002 0007"), "Protocol Version TLV, length(2), value(0:0)"},
        {FromHex("0008 0000"), "Reset TLV"},
        {makeIpTlv(9, "0.0.0.0")->bytes(), "Agent Ip TLV, length(4), value(0.0.0.0)"},
        {FromHex("0009 0002 0a00"), "Agent Ip TLV, length(2), value()"},
        {makeLocalUserTlv()->bytes(), "Local User TLV"},
        {makeErrorIndicationTlv(3, "bad")->bytes(), "Error Indication TLV, length(4), value(3:bad)"},
        {FromHex("000e 0000"), "Error Indication TLV, length(0), value(0:)"},
        {makeVerifyIdTlv(42)->bytes(), "Login/Logout Verify Id TLV, length(4), value(42)"},
        {makeIpTlv(19, "10.0.0.7")->bytes(), "User Logout TLV, length(4), value(10.0.0.7)"},
        {makeIdentifyMechanismsTlv(3)->bytes(), "User Identify Mechanisms TLV, length(4), value(3)"},
        {makeIpListTlv({"10.0.0.1", "10.0.0.2"})->bytes(), "Domain Controller Ips TLV, length(8), value(10.0.0.1)"},
        {makeEmptyTlv(26)->bytes(), "In Progress TLV"},
        {makeLoginTimeTlv(1700000000)->bytes(), "Login Time TLV, length(6), value(1700000000)"},
        {makeRemoteAgentsTlv({"10.0.0.5:2260", "10.0.0.6:2260"})->bytes(), "10.0.0.5:2260 10.0.0.6:2260 "},
        {makeServerTypesTlv({4, 8})->bytes(), "Authentication Server Types TLV, Length(12), value(4 8)"},
        {makeEmptyTlv(33)->bytes(), "Unknown TLV, type(33)"},
        // Control bytes of a sender's texts never break the dump's lines.
        {makeStringTlv(2, "ann\r\nforged")->bytes(), "User Name TLV, length(11), value(ann\\x0d\\x0aforged)"},
        {makeErrorIndicationTlv(1, "x\ny")->bytes(), "Error Indication TLV, length(4), value(1:x\\x0ay)"},
    };
    for (const Case& c : cases) {
        const Bytes& b = c.bytes;
        // The type comes from the first two bytes and the value is everything after the 4-byte
        // head, so the length in the line is the span's size, not the length field.
        const SSOTlvView view{static_cast<std::uint16_t>((b[0] << 8) | b[1]),
                              std::span<const std::uint8_t>(b).subspan(4)};
        EXPECT_EQ(DescribeSSOTlv(view), c.line);
    }
    const auto longName = makeStringTlv(2, std::string(2000, 'n'));
    // A 2000-character name yields a line cut to 1023 characters.
    EXPECT_EQ(DescribeSSOTlv(longName->view()).size(), 1023u);
}

}  // namespace
