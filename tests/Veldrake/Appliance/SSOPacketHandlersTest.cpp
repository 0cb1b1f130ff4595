/*
 * Tests how a datagram from an appliance is deciphered, checked and answered, and what it changes
 * in the agent's configuration, statistics and logs. The HandlerTest fixture swaps the agent log
 * for a captured one, saves the settings the tests touch, and adds one appliance with a known key,
 * port and protocol version; it puts both back when each test ends. Helpers build a plain packet
 * with SSODataFactory, encipher it, wrap it in an SSOPacketRecord and pass it to handleSSOPacket;
 * each reply the handler leaves in the outbound deque is then deciphered, checked and split into
 * attributes. Tests that expect a throttled log line flush gPacketLogThrottle first, so that line
 * is its sender's first in the current window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "../../Utilities/CapturedLog.h"
#include "../RecordingHost.h"
#include "SSOCore/AgentLog.h"
#include "SSOCore/LogThrottle.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Table/SSOStatistics.h"

using Utilities::DualString;

namespace {

// The configured appliance's shared key, also the default for Packet and Encipher, so the
// datagrams built here decipher on the agent's side; the wrong-key cases use a different string of
// the same length.
constexpr const char* kKey = "0123456789ABCDEF";
constexpr const char* kApplianceIp = "127.0.0.5";
// Replies go back either to the datagram's source port or to this configured port, depending on
// the appliance's negotiated version; the two values must differ for the negotiation test to tell
// them apart.
constexpr std::uint16_t kConfiguredPort = 2258;
constexpr std::uint16_t kSourcePort = 40000;

// Reads four bytes as a big-endian number, for example 0,0,0,77 gives 77; used for the packet id
// at offset 4 and for version words.
std::uint32_t Be32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// An attribute of the given type whose value is a copy of `value`; an empty vector gives an
// attribute with no value bytes.
std::unique_ptr<SSOTlv> Tlv(std::uint16_t type, std::vector<std::uint8_t> value = {}) {
    auto tlv = SSOTlv::Make(type, value.size());
    std::copy(value.begin(), value.end(), tlv->value());
    return tlv;
}

// A four-byte big-endian value, so 5 becomes 0,0,0,5.
std::unique_ptr<SSOTlv> U32Tlv(std::uint16_t type, std::uint32_t number) {
    return Tlv(type, {std::uint8_t(number >> 24), std::uint8_t(number >> 16), std::uint8_t(number >> 8),
                      std::uint8_t(number)});
}

// The buffer gets at least one byte so that even an empty datagram has an allocated buffer, while
// `length` still states the real size.
std::unique_ptr<SSOPacketRecord> RecordOf(const std::vector<std::uint8_t>& datagram,
                                          const char* ip = kApplianceIp, std::uint16_t port = kSourcePort) {
    auto record = std::make_unique<SSOPacketRecord>();
    Utilities::Socket::IpToSocketAddress(ip, port, record->peer);
    record->length = static_cast<std::uint16_t>(datagram.size());
    record->data = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(datagram.size(), 1));
    std::copy(datagram.begin(), datagram.end(), record->data.get());
    return record;
}

// A failed encipher is reported as a test failure, and whatever was written to the output is
// returned anyway.
std::vector<std::uint8_t> Encipher(const std::vector<std::uint8_t>& packet, const char* key = kKey) {
    std::vector<std::uint8_t> datagram;
    EXPECT_TRUE(encryptSSOPacket(packet, key, datagram));
    return datagram;
}

// An appliance's packet: the attributes of the given types with plausible
// values, in that order.
std::vector<std::uint8_t> Packet(std::uint8_t kind, const std::vector<std::uint16_t>& types,
                                 std::uint8_t version = 5, std::uint32_t id = 77,
                                 std::uint32_t requested = 5) {
    // The packet kind goes to the factory; the version, key and id are applied only when encode
    // runs.
    SSODataFactory factory(kind);
    for (const std::uint16_t type : types) {
        // The serial number carries a zero byte before a trailing character, so a test can see it
        // cut at the zero; the version attribute carries `requested`, the source count 3, and
        // every other type an empty value.
        if (type == SSOTlvType::kSerialNumber)
            factory.attributes.push_back(Tlv(type, {'S', 'N', '1', 0, 'x'}));
        else if (type == SSOTlvType::kProtocolVersion)
            factory.attributes.push_back(U32Tlv(type, requested));
        else if (type == SSOTlvType::kSourceCount)
            factory.attributes.push_back(U32Tlv(type, 3));
        else
            factory.attributes.push_back(Tlv(type));
    }
    // The result is the plain packet with its header and check value, still to be enciphered by
    // Encipher or by handleOne.
    return *factory.encode(version, kKey, id);
}

// Deciphers and checks a reply; its attributes by type, in order.
struct Reply {
    // The deciphered reply, header included.
    std::vector<std::uint8_t> packet;
    // The destination port taken from the record's peer address.
    std::uint16_t port = 0;
    // The packet is parsed again on each call, so types and find each walk it afresh.
    std::vector<SSOTlvView> attributes() const { return ReadSSOAttributes(packet); }
    std::vector<std::uint16_t> types() const {
        std::vector<std::uint16_t> out;
        for (const auto& a : attributes()) out.push_back(a.type);
        return out;
    }
    // Gives the first attribute of the type, or nullopt when the reply has none.
    std::optional<SSOTlvView> find(std::uint16_t type) const {
        for (const auto& a : attributes())
            if (a.type == type) return a;
        return std::nullopt;
    }
};

// Deciphers with the appliance's key, verifies the check value and requires that the reply is
// addressed to the appliance; only the port is kept. A failing step is reported, and the partly
// filled reply is still returned.
Reply Open(const SSOPacketRecord& record) {
    Reply reply;
    EXPECT_TRUE(decryptSSOPacket(record.data.get(), record.length, kKey, reply.packet));
    EXPECT_TRUE(checkSSOPacket(reply.packet, kKey));
    DualString ip;
    std::uint32_t port = 0;
    Utilities::Socket::SocketAddressToIpPort(record.peer, ip, port);
    EXPECT_EQ(ip, kApplianceIp);
    reply.port = static_cast<std::uint16_t>(port);
    return reply;
}

// One appliance (and whatever a test adds) in the agent's configuration, the
// agent log captured; the configuration is put back afterwards.
class HandlerTest : public testing::Test {
protected:
    // log_ is declared before previousLog_, so it is already constructed when its channel is
    // swapped into gAgentLog here.
    HandlerTest() : previousLog_(gAgentLog.exchange(log_.channel())) {
        Utilities::SyncLock lock(gVeldrakeConfig);
        // Only the settings listed in CopyTouched are saved, before BindIp and the appliance are
        // changed; ping replies echo this BindIp as the agent's address.
        CopyTouched(saved_, gVeldrakeConfig);
        gVeldrakeConfig.BindIp = "127.0.0.1";
        ApplianceInfo appliance;
        appliance.Ip = kApplianceIp;
        appliance.Port = kConfiguredPort;
        appliance.SharedKey = kKey;
        appliance.ProtocolVersion = 5;
        // Version 5 is the stored version that the negotiation tests start from and reset to.
        gVeldrakeConfig.addAppliance(appliance);
    }
    ~HandlerTest() override {
        // The log is restored first, then the saved settings are copied back under the
        // configuration's lock.
        gAgentLog = previousLog_;
        Utilities::SyncLock lock(gVeldrakeConfig);
        CopyTouched(gVeldrakeConfig, saved_);
    }

    // The settings and lists the tests change.
    static void CopyTouched(VeldrakeConfig& to, const VeldrakeConfig& from) {
        // Whole lists are copied, so any appliance, domain controller, Exchange server or remote
        // agent a test adds is gone once the settings are put back.
        to.CurrentProtocolVersion = from.CurrentProtocolVersion;
        to.UserQueryMethodsOrder = from.UserQueryMethodsOrder;
        to.StaticCsvLoaded = from.StaticCsvLoaded;
        to.BindIp = from.BindIp;
        to.Appliances = from.Appliances;
        to.DomainControllers = from.DomainControllers;
        to.ExchangeServers = from.ExchangeServers;
        to.RemoteAgents = from.RemoteAgents;
    }

    // A fresh copy looked up by address on each call, so a read after handling sees what the
    // handler stored; a missing entry fails the test.
    ApplianceInfo appliance() {
        ApplianceInfo info;
        EXPECT_TRUE(gVeldrakeConfig.getApplianceByIp(kApplianceIp, info));
        return info;
    }
    // A plain function pointer, so only lambdas without captures fit; the change is applied under
    // the lock to every entry with the appliance's address.
    void setAppliance(void (*change)(ApplianceInfo&)) {
        Utilities::SyncLock lock(gVeldrakeConfig);
        for (ApplianceInfo& a : gVeldrakeConfig.Appliances)
            if (a.Ip == kApplianceIp) change(a);
    }

    // Handles one datagram; its replies opened.
    bool handle(const std::vector<std::uint8_t>& datagram, std::vector<Reply>& replies,
                const char* ip = kApplianceIp) {
        // Collects the replies that handleSSOPacket produces directly; each is opened and checked,
        // and the handler's own result is returned.
        std::deque<std::unique_ptr<SSOPacketRecord>> outbound;
        const bool handled = handleSSOPacket(*RecordOf(datagram, ip), outbound);
        for (const auto& record : outbound) replies.push_back(Open(*record));
        return handled;
    }
    // Enciphers with the default key and expects exactly one reply; when none came it returns an
    // empty Reply instead of indexing an empty vector.
    Reply handleOne(const std::vector<std::uint8_t>& packet) {
        std::vector<Reply> replies;
        EXPECT_TRUE(handle(Encipher(packet), replies));
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Reply{} : replies[0];
    }
    std::vector<std::string> messages() { return log_.messages(); }

    CapturedLog log_;
    Utilities::Log* previousLog_;
    // Built from built-in values only; it serves just to hold the copied settings until the
    // destructor.
    VeldrakeConfig saved_{VeldrakeConfig::BuiltInOnly{}};
};

using namespace SSOTlvType;

TEST_F(HandlerTest, TheKindAndTheAttributesPresentChooseTheAnswer) {
    struct Case {
        const char* what;
        std::uint8_t kind;
        std::vector<std::uint16_t> types;
        bool answered;
        std::vector<std::uint16_t> replyTypes;
    };
    // A user name makes the request a user query, which gets no direct reply here; a ping is
    // answered with its attributes other than the serial number; unknown types get a reply with no
    // attributes.
    const Case cases[] = {
        {"user query beats ping",
         kSSORequest,
         {kUserName, kSerialNumber, kProtocolVersion, kAgentIp, kIdentifyMechanisms},
         false,
         {}},
        {"ping",
         kSSORequest,
         {kSerialNumber, kProtocolVersion, kAgentIp, kIdentifyMechanisms},
         true,
         {kProtocolVersion, kAgentIp, kIdentifyMechanisms}},
        {"no 23: items",
         kSSORequest,
         {kSerialNumber, kProtocolVersion, kAgentIp, kMachineName},
         true,
         {kProtocolVersion, kAgentIp, kMachineName}},
        {"nothing known: empty response", kSSORequest, {kReset, 99}, true, {}},
        {"notification: acknowledged with its id", kSSONotification, {kSerialNumber}, true, {}},
        {"response: recorded, never answered", kSSOResponse, {kVerifyId}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Reply> replies;
        EXPECT_TRUE(handle(Encipher(Packet(c.kind, c.types)), replies));
        ASSERT_EQ(replies.size(), c.answered ? 1u : 0u);
        if (!c.answered) continue;
        const Reply& reply = replies[0];
        // Byte 1 holds the kind and bytes 4 to 7 the id, which a reply copies from its request.
        EXPECT_EQ(reply.packet[1], kSSOResponse);
        EXPECT_EQ(Be32(&reply.packet[4]), 77u) << "the request's id";
        EXPECT_EQ(reply.types(), c.replyTypes);
        if (c.replyTypes.empty()) {
            // The length field in bytes 2 and 3 counts the header too, so a reply with no
            // attributes is 12 bytes long.
            EXPECT_EQ((reply.packet[2] << 8) | reply.packet[3], 12);
        }
    }
    // The streamed message is evaluated only when the expectation fails, and then the list is not
    // empty, so front is valid.
    EXPECT_TRUE(messages().empty()) << messages().front();
    EXPECT_EQ(appliance().SerialNumber, "SN1") << "cut at the first zero byte";
}

TEST_F(HandlerTest, BadDatagramsAreDroppedWithTheirLineAndChangeNothing) {
    const std::vector<std::uint8_t> good = Packet(kSSORequest, {kVerifyId});
    std::vector<std::uint8_t> badCheck = good;
    // A bit changed after the check value was computed; the datagram still enciphers, but its
    // check no longer holds.
    badCheck[13] ^= 1;
    // CBC deciphers a prefix of the ciphertext alone: the first block pair
    // of a 28-byte packet, whose length field then lies past the data.
    std::vector<std::uint8_t> longLength = Encipher(Packet(kSSORequest, {kVerifyId, kAgentIp, kVerifyId}));
    // The 8 leading bytes and the next 16 of a 28-byte packet's ciphertext are kept.
    longLength.resize(8 + 16);
    std::vector<std::uint8_t> kind3 = Packet(3, {kVerifyId});
    // Three sizes: shorter than the 8-byte lead, exactly the lead with nothing after it, and the
    // lead plus 12 bytes, which are not whole blocks.
    const std::vector<std::uint8_t> sevenBytes(7, 0);
    const std::vector<std::uint8_t> oddBlocks(8 + 12, 0);
    const std::vector<std::uint8_t> ivOnly(8, 0);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> datagram;
        const char* ip;
        std::string line;  // empty: none
    };
    // The line names the sender's address, as every drop line does.
    const std::string decrypt = std::string("Failed to decrypt SSO packet data, ip(") + kApplianceIp + ")";
    const Case cases[] = {
        {"unknown sender", Encipher(good), "127.0.0.6", "Could not get appliance info, ip(127.0.0.6)"},
        {"7 bytes", sevenBytes, kApplianceIp, decrypt},
        {"IV only", ivOnly, kApplianceIp, decrypt},
        {"not whole blocks", oddBlocks, kApplianceIp, decrypt},
        {"wrong key", Encipher(good, "FEDCBA9876543210"), kApplianceIp, decrypt},
        {"wrong check value", Encipher(badCheck), kApplianceIp, decrypt},
        {"length past the data", longLength, kApplianceIp, decrypt},
        {"kind 3", Encipher(kind3), kApplianceIp, ""},
    };
    const std::size_t appliances = gVeldrakeConfig.getApplianceCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gPacketLogThrottle.flushAll(nullptr);  // each case's line is a sender's first this minute
        const std::size_t before = messages().size();
        std::vector<Reply> replies;
        EXPECT_FALSE(handle(c.datagram, replies, c.ip));
        EXPECT_TRUE(replies.empty());
        const auto after = messages();
        if (c.line.empty()) {
            EXPECT_EQ(after.size(), before);
        } else {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), c.line);
        }
        // Skipped for kind 3, the one case that deciphers with the appliance's own key.
        if (std::string(c.what) != "kind 3") {
            EXPECT_EQ(appliance().HealthStatus, 0u) << "garbage or a spoofed address marks nothing";
            EXPECT_EQ(appliance().Hint, "Connecting");
        }
    }
    // An unknown sender adds no appliance.
    EXPECT_EQ(gVeldrakeConfig.getApplianceCount(), appliances);

    // A valid request afterwards is answered and marks the appliance.
    Reply reply = handleOne(good);
    ASSERT_NE(reply.find(kVerifyId), std::nullopt);
    // Only a valid packet sets these, so the 0 and "Connecting" seen in the loop show that the bad
    // datagrams left the appliance untouched.
    EXPECT_EQ(appliance().HealthStatus, 1u);
    EXPECT_EQ(appliance().Hint, "Connected");
}

TEST_F(HandlerTest, ADisabledApplianceIsDroppedSilentlyAndOnlyItsOwnPacketsSetItsHint) {
    // One expression statement with a comma operator sets both fields.
    setAppliance([](ApplianceInfo& a) { a.Disabled = true, a.Hint = "Disabling"; });
    std::vector<Reply> replies;
    // A datagram the disabled entry's key cannot decipher leaves its hint alone.
    EXPECT_FALSE(handle(Encipher(Packet(kSSORequest, {kVerifyId}), "FEDCBA9876543210"), replies));
    EXPECT_EQ(appliance().Hint, "Disabling") << "not its key";
    EXPECT_FALSE(handle(Encipher(Packet(kSSORequest, {kVerifyId})), replies));
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(appliance().Hint, "Disabled");
    EXPECT_EQ(appliance().HealthStatus, 0u);
    EXPECT_TRUE(messages().empty());
}

// A key stored under another installation's key is unknown here: the entry's
// datagrams are dropped before any deciphering, and counted per sender.
TEST_F(HandlerTest, AnApplianceWhoseKeyDidNotDecipherIsCountedAndNeverDeciphered) {
    // With no usable key and only unread stored text, the entry is dropped before any deciphering;
    // the stored text is never decoded here.
    setAppliance([](ApplianceInfo& a) { a.SharedKey = "", a.UnreadSecret = "c3RvcmVk"; });
    gPacketLogThrottle.flushAll(nullptr);
    std::vector<Reply> replies;
    // Twenty datagrams in one window: the throttle writes the first in full and counts the other
    // 19.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(handle(Encipher(Packet(kSSORequest, {kVerifyId})), replies));
    EXPECT_TRUE(replies.empty());
    const std::string dropped =
        std::string("Dropped a datagram of an appliance whose shared key cannot be deciphered, ip(") +
        kApplianceIp + ")";
    EXPECT_EQ(messages(), std::vector<std::string>{dropped});
    // Flushing writes the pending summary with its count.
    gPacketLogThrottle.flushAll(gAgentLog.load());
    EXPECT_EQ(messages(), (std::vector<std::string>{dropped, dropped + ", repeated(19)"}));
    EXPECT_EQ(appliance().Hint, "Connecting") << "nothing it sends is taken as its own";
}

TEST_F(HandlerTest, NegotiatingVersion2MovesTheFollowingRepliesToTheConfiguredPort) {
    // The header says version 5, the id is 1 and the requested version is 2.
    const Reply first = handleOne(Packet(kSSORequest, {kProtocolVersion}, 5, 1, 2));
    EXPECT_EQ(first.port, kSourcePort) << "chosen by the version stored before this packet";
    EXPECT_EQ(first.packet[0], 2) << "but encoded with the negotiated one";
    const std::optional<SSOTlvView> version = first.find(kProtocolVersion);
    ASSERT_TRUE(version);
    // Eight bytes: first word 2, the requested version echoed, and second word 5.
    ASSERT_EQ(version->value.size(), 8u);
    EXPECT_EQ(Be32(version->value.data()), 2u);
    EXPECT_EQ(Be32(version->value.data() + 4), 5u);

    // Encoded at version 2 with id 2; this reply now goes to the configured port.
    const Reply second = handleOne(Packet(kSSORequest, {kVerifyId}, 2, 2));
    EXPECT_EQ(second.port, kConfiguredPort);
}

TEST_F(HandlerTest, NegotiationStoresTheSmallerVersion) {
    struct Case {
        std::vector<std::uint8_t> value;
        std::uint32_t stored;
        std::uint32_t echoed;
    };
    // With the fixture's appliance at version 5: a request of 7 is stored as 5 and echoed as 7, 3
    // is stored as 3, 0 as 0, and a value shorter than four bytes counts as 1.
    const Case cases[] = {
        {{0, 0, 0, 7}, 5, 7},
        {{0, 0, 0, 3}, 3, 3},
        {{0, 0, 0, 0}, 0, 0},
        {{0, 9}, 1, 1},  // under 4 bytes: version 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        SSODataFactory factory(kSSORequest);
        factory.attributes.push_back(Tlv(kProtocolVersion, c.value));
        const Reply reply = handleOne(*factory.encode(5, kKey, 9));
        EXPECT_EQ(appliance().ProtocolVersion, c.stored);
        ASSERT_NE(reply.find(kProtocolVersion), std::nullopt);
        EXPECT_EQ(reply.find(kProtocolVersion)->readU32(), c.echoed);
        // Restores version 5 so each case starts from the same stored version.
        setAppliance([](ApplianceInfo& a) { a.ProtocolVersion = 5; });
    }
}

TEST_F(HandlerTest, APingResetsTheVerifyIdCountsAndListsServersAndRemoteAgents) {
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        // The agent's own version is 6, which this test's ping requests.
        gVeldrakeConfig.CurrentProtocolVersion = 6;
        gVeldrakeConfig.StaticCsvLoaded = true;
        DCInfo dc;
        dc.Ip = "10.0.0.1";
        gVeldrakeConfig.addDC(dc);
        ExchangeServerInfo exchange;
        exchange.Ip = "10.0.0.2";
        exchange.Disabled = true;
        gVeldrakeConfig.addExchangeServer(exchange);
        RemoteAgentInfo agent;
        agent.Ip = "10.0.0.5";
        agent.Port = 2260;
        gVeldrakeConfig.addRemoteAgent(agent);
        agent.Ip = "10.0.0.6";
        agent.Disabled = true;
        gVeldrakeConfig.addRemoteAgent(agent);
    }
    setAppliance([](ApplianceInfo& a) { a.VerifyId = 9; });
    // Counter 0 of the appliance's latest statistics entry, or 0 when it has none; operator[]
    // creates the entry for a new address.
    const std::uint32_t pingsBefore = [] {
        Utilities::SyncLock lock(gSSOStatistics);
        const auto& history = gSSOStatistics.utmStatistics[kApplianceIp];
        return history.empty() ? 0u : history.back().counters[0];
    }();

    const Reply reply = handleOne(
        Packet(kSSORequest, {kSerialNumber, kProtocolVersion, kAgentIp, kIdentifyMechanisms, kSourceCount}, 1,
               5, 6));
    EXPECT_EQ(appliance().VerifyId, 0u) << "version 1: the appliance has restarted";
    EXPECT_EQ(appliance().ProtocolVersion, 6u);
    EXPECT_EQ(appliance().SourceCount, 3u);
    EXPECT_EQ(reply.packet[0], 6);
    EXPECT_EQ(reply.types(), (std::vector<std::uint16_t>{kProtocolVersion, kAgentIp, kIdentifyMechanisms,
                                                         kDomainControllerIps, kServerTypes, kRemoteAgents}));
    EXPECT_EQ(reply.find(kAgentIp)->readIp(), "127.0.0.1");
    EXPECT_EQ(reply.find(kIdentifyMechanisms)->readU32(), 1u + 2 + 4 + 64) << "disabled Exchange left out";
    EXPECT_EQ(reply.find(kDomainControllerIps)->readIp(), "10.0.0.1");
    std::vector<std::uint32_t> codes;
    readServerTypesTlv(*reply.find(kServerTypes), codes);
    EXPECT_EQ(codes, std::vector<std::uint32_t>{4});
    std::vector<DualString> agents;
    readRemoteAgentsTlv(*reply.find(kRemoteAgents), agents);
    EXPECT_EQ(agents, (std::vector<DualString>{"10.0.0.5:2260", "10.0.0.6:2260"})) << "disabled ones too";
    {
        Utilities::SyncLock lock(gSSOStatistics);
        // One more ping counted for this appliance.
        EXPECT_EQ(gSSOStatistics.utmStatistics[kApplianceIp].back().counters[0], pingsBefore + 1);
    }

    // Version 5 gets no remote agents.
    const Reply older = handleOne(
        Packet(kSSORequest, {kSerialNumber, kProtocolVersion, kAgentIp, kIdentifyMechanisms}, 5, 6, 5));
    // The second ping requests version 5, and its reply has no remote-agents attribute.
    EXPECT_EQ(older.find(kRemoteAgents), std::nullopt);
}

TEST_F(HandlerTest, ItemsAnswerVerifyIdAndCapabilitiesAndTheWalkStopsAtAnOverlongAttribute) {
    setAppliance([](ApplianceInfo& a) { a.VerifyId = 42; });
    struct Case {
        const char* order;
        std::uint32_t bits;
    };
    // Each order string gives the capability bits the reply reports: "2" gives 2, "1,2" gives 3
    // and "0,0" gives 0.
    for (const Case& c : {Case{"2", 2}, Case{"1,2", 3}, Case{"0,0", 0}}) {
        SCOPED_TRACE(c.order);
        gVeldrakeConfig.setUserQueryMethodsOrder(c.order);
        const Reply reply = handleOne(Packet(kSSORequest, {kVerifyId, kIdentifyMechanisms}));
        // The stored verify id is echoed, not increased.
        EXPECT_EQ(reply.find(kVerifyId)->readU32(), 42u) << "not advanced";
        EXPECT_EQ(reply.find(kIdentifyMechanisms)->readU32(), c.bits);
    }

    // Attribute 18, then an agent-IP attribute whose stated length runs past
    // the packet; inside the bytes it claims sits what looks like a second
    // attribute 18. Both edits change the same bit of the word sum in
    // opposite directions, so the check value still holds.
    SSODataFactory factory(kSSORequest);
    factory.attributes.push_back(Tlv(kVerifyId));
    factory.attributes.push_back(Tlv(kAgentIp, {0, kVerifyId, 1, 0}));
    std::vector<std::uint8_t> packet = *factory.encode(5, kKey, 3);
    // 24 bytes: a 12-byte header, an empty attribute of 4 bytes and a 4-byte-value attribute of 8
    // bytes.
    ASSERT_EQ(packet.size(), 24u);
    // Byte 18 is the high byte of the second attribute's length, which starts at offset 16; the
    // stated length now runs past the 4 value bytes that are left.
    packet[18] = 1;  // length 256
    // Byte 22 is the high byte of the fake inner attribute's length, which falls from 256 to 0, so
    // a walker that stepped into the claimed bytes would find a well-formed empty attribute.
    packet[22] = 0;
    ASSERT_TRUE(checkSSOPacket(packet, kKey));
    const Reply reply = handleOne(packet);
    EXPECT_EQ(reply.types(), std::vector<std::uint16_t>{kVerifyId})
        << "nothing read from the overlong one on";
}

// With the dump wanted (the fixture's verbosity is debug) the replies go
// through the outbound queue, whose watcher writes them to SSOPacket.log.
TEST_F(HandlerTest, TheHandlingJobQueuesTheRepliesAndTheDumpShowsThem) {
    AgentOnRecordingHost agent;
    // Drains replies left by earlier tests, at most 1000, so the pops below see only this test's
    // reply.
    std::unique_ptr<SSOPacketRecord> left;
    for (int i = 0; i < 1000 && gOutboundPacketQueue.pop(left); ++i) {
    }
    gInboundPacketQueue.push(RecordOf(Encipher(Packet(kSSORequest, {kVerifyId, kAgentIp}))).release());
    SSOPacketHandlingJob job(1);
    EXPECT_EQ(job.priority, 0u);
    // The first run handles the queued datagram; its reply goes to the outbound queue rather than
    // being sent.
    EXPECT_TRUE(job.runImpl());
    EXPECT_TRUE(job.runImpl()) << "an empty queue is no failure";
    std::unique_ptr<SSOPacketRecord> reply;
    // Exactly one reply is queued.
    ASSERT_TRUE(gOutboundPacketQueue.pop(reply));
    EXPECT_FALSE(gOutboundPacketQueue.pop(left));

    DualString dump;
    ASSERT_TRUE(dumpSSOPacket(*reply, dump));
    const std::string text = dump.str();
    // Length 28 is the 12-byte header plus two attributes of 8 bytes.
    const std::string header =
        "SSO Packet, ip(127.0.0.5), version(5), type(2), length(28), id(77), signature(";
    // rfind from position 0 is a starts-with check.
    EXPECT_EQ(text.rfind(header, 0), 0u) << text;
    EXPECT_NE(text.find(")\r\nLogin/Logout Verify Id TLV, length(4), value(0)\r\n"
                        "Agent Ip TLV, length(4), value(127.0.0.1)\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST_F(HandlerTest, ASendingJobWithoutASocketDropsTheRecordWithALine) {
    AgentOnRecordingHost agent;
    // Another test may have left the socket bound: a bind that fails drops it.
    const std::size_t before = messages().size();
    // An unparsable bind address makes the job fail and leaves no socket, whatever an earlier test
    // had bound.
    EXPECT_FALSE(SSOInitJob(nullptr, 1, "256.0.0.1", 0).runImpl());
    ASSERT_EQ(GetPacketSocket(), nullptr);
    ASSERT_EQ(messages().size(), before + 2) << "the failure and its cause";
    log_.clear();
    gOutboundPacketQueue.push(RecordOf({1, 2, 3}).release());
    SSOPacketSendingJob job(1);
    // With no socket the record is dropped, and a single line says why.
    EXPECT_FALSE(job.runImpl());
    EXPECT_EQ(messages(), std::vector<std::string>{"Failed to send SSO packet, no bound socket"});

    // A reply the handling job sends itself (no dump below debug) meets the
    // same end.
    Utilities::gLogLevel = 7;
    gInboundPacketQueue.push(RecordOf(Encipher(Packet(kSSORequest, {kVerifyId}))).release());
    SSOPacketHandlingJob handling(2);
    EXPECT_TRUE(handling.runImpl());
    EXPECT_EQ(gOutboundPacketQueue.size(), 0u);
    EXPECT_EQ(messages(), std::vector<std::string>(2, "Failed to send SSO packet, no bound socket"));
}

}  // namespace

namespace {

// A response through dispatch acknowledges only the notification awaited
// from its own appliance.
TEST_F(HandlerTest, AResponseAcknowledgesOnlyItsOwnAppliancesNotification) {
    // Both addresses await id 77, so only the response's sender address can tell them apart.
    gSSOResponseIdCollector.expect(kApplianceIp, 77);
    gSSOResponseIdCollector.expect("127.0.0.9", 77);
    std::vector<Reply> replies;
    EXPECT_TRUE(handle(Encipher(Packet(kSSOResponse, {kVerifyId})), replies));
    EXPECT_TRUE(replies.empty());
    // contains is true only for the address the response came from.
    EXPECT_TRUE(gSSOResponseIdCollector.contains(kApplianceIp, 77));
    EXPECT_FALSE(gSSOResponseIdCollector.contains("127.0.0.9", 77));
    // Both entries are removed so later tests start without them.
    gSSOResponseIdCollector.remove(kApplianceIp, 77);
    gSSOResponseIdCollector.remove("127.0.0.9", 77);
}

}  // namespace
