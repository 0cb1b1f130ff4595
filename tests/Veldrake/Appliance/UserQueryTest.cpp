/*
 * Tests how the agent answers user queries from appliances. A query is built and encrypted the way
 * an appliance would send it, then passed to handleSSOPacket. That call either answers addresses
 * straight from the user table or queues one blocking UserQueryRequestJob per address, each
 * registered as a pending entry in gUserQueryRequestList under address and appliance. The tests
 * run those jobs by hand through runImpl, then drain gOutboundPacketQueue and decrypt each
 * datagram to check attribute order, names, ids and error indications. The last test checks the
 * request list's sharing, removal, join and close directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>

#include "../../support/FakeHost.h"
#include "../AgentLogCapture.h"
#include "../ConfigFixture.h"
#include "../RecordingHost.h"
#include "../UserRecords.h"
#include "Veldrake/Appliance/NotificationJobs.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Appliance/UserQueryRequestJob.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Table/SSOStatistics.h"
#include "Veldrake/Table/UserLookupTable.h"

namespace {

using Utilities::DualString;
using namespace SSOTlvType;

// Both appliances share this key, so Open can decrypt and check any reply without knowing which
// appliance it was meant for.
constexpr const char* kKey = "0123456789ABCDEF";
constexpr const char* kApplianceA = "127.0.0.5";
constexpr const char* kApplianceB = "127.0.0.6";
// Port the fake appliance sends from; responses and notifications are expected to come back to
// this same port.
constexpr std::uint16_t kSourcePort = 40000;
// Workstation most tests query; the fixture destructor removes its table record.
constexpr const char* kWorkstation = "10.1.2.3";

// Writes the number big-endian into a 4-byte attribute: i=0 shifts by 24 and i=3 by 0, so 4
// becomes bytes 00 00 00 04.
std::unique_ptr<SSOTlv> U32Tlv(std::uint16_t type, std::uint32_t number) {
    auto tlv = SSOTlv::Make(type, 4);
    for (int i = 0; i < 4; ++i) tlv->value()[i] = std::uint8_t(number >> (24 - 8 * i));
    return tlv;
}

// Copies the value bytes so an attribute built with a make...Tlv helper can be compared with the
// bytes read back from a sent packet.
std::vector<std::uint8_t> Value(const std::unique_ptr<SSOTlv>& tlv) {
    return {tlv->value(), tlv->value() + tlv->length()};
}

// What an appliance would read of a datagram the agent sent.
struct Sent {
    // Appliance address the datagram was sent to, as Open reads it from the record's peer.
    DualString ip;
    std::uint32_t port = 0;
    // Header byte 1 of the decrypted packet, compared with kSSOResponse or kSSONotification.
    std::uint8_t kind = 0;
    std::uint32_t id = 0;
    // Decrypted packet, cut by Open to the length its header declares.
    std::vector<std::uint8_t> packet;

    // Lists attribute types in packet order, so a check covers both which attributes were sent and
    // their order.
    std::vector<std::uint16_t> types() const {
        std::vector<std::uint16_t> out;
        for (const SSOTlvView& a : ReadSSOAttributes(packet)) out.push_back(a.type);
        return out;
    }
    // Returns the first attribute of the type; later duplicates are ignored.
    std::optional<SSOTlvView> find(std::uint16_t type) const {
        for (const SSOTlvView& a : ReadSSOAttributes(packet))
            if (a.type == type) return a;
        return std::nullopt;
    }
    std::string name() const { return find(kUserName) ? find(kUserName)->readText() : "<none>"; }
    // Gives an empty vector when the attribute is absent.
    std::vector<std::uint8_t> value(std::uint16_t type) const {
        const auto a = find(type);
        return a ? std::vector<std::uint8_t>(a->value.begin(), a->value.end()) : std::vector<std::uint8_t>{};
    }
};

// Decrypts and verifies with kKey, then reads the header: byte 1 is the kind and bytes 4 to 7 the
// big-endian request id, so 00 00 00 1F gives id 31.
Sent Open(const SSOPacketRecord& record) {
    Sent sent;
    Utilities::Socket::SocketAddressToIpPort(record.peer, sent.ip, sent.port);
    EXPECT_TRUE(decryptSSOPacket(record.data.get(), record.length, kKey, sent.packet));
    EXPECT_TRUE(checkSSOPacket(sent.packet, kKey));
    sent.kind = sent.packet[1];
    sent.id = (std::uint32_t{sent.packet[4]} << 24) | (std::uint32_t{sent.packet[5]} << 16) |
              (std::uint32_t{sent.packet[6]} << 8) | sent.packet[7];
    // Bytes 2 and 3 hold the big-endian length: 0x01 0x20 gives 288. Shifting binds tighter than
    // the bitwise or, so no extra parentheses are needed.
    sent.packet.resize(std::size_t(sent.packet[2]) << 8 | sent.packet[3]);
    return sent;
}

// Runs a test's step once, the next time the agent queues a datagram to send,
// that is while a job answers. The queue keeps its watchers for good.
struct OutboundHook : SSOPacketQueueWatcher {
    // Step still to run; empty means the next push passes unnoticed.
    std::function<void()> once;
    void onPacketPushed(SSOPacketRecord*) override {
        if (!once) return;
        // The step is moved out and cleared before it runs, so a push made during the step cannot
        // start it a second time.
        const auto step = std::move(once);
        once = nullptr;
        step();
    }
    // The function-local static creates and registers the hook only once per process, however many
    // tests call get.
    static OutboundHook& get() {
        static OutboundHook* hook = [] {
            auto* h = new OutboundHook;
            gOutboundPacketQueue.addWatcher(h);
            return h;
        }();
        return *hook;
    }
};

// A query job whose workstation query breaks.
class ThrowingQueryJob : public UserQueryRequestJob {
public:
    using UserQueryRequestJob::UserQueryRequestJob;
    // Throws instead of querying, so a test can watch what run does when the owning job fails.
    bool doWork() override { throw std::runtime_error("query broke"); }
};

// A user query as an appliance sends it.
struct Query {
    // An unset mechanisms or timeout leaves that attribute out of the request, so the agent falls
    // back to its own default. noImmediateReply adds the kNoImmediateResponse attribute.
    Query(std::vector<std::string> ips, std::optional<std::uint32_t> mechanisms = {},
          std::optional<std::uint32_t> timeout = {}, bool noImmediateReply = false)
        : ips(std::move(ips)), mechanisms(mechanisms), timeout(timeout), noImmediateReply(noImmediateReply) {}

    std::vector<std::string> ips;
    std::optional<std::uint32_t> mechanisms;
    std::optional<std::uint32_t> timeout;
    bool noImmediateReply = false;
};

// Two appliances of version 5 (same key), a fixture folder, the user table's
// test addresses and the settings the tests change; all put back afterwards.
class UserQueryTest : public ConfigTest {
protected:
    // Drains first so datagrams left by earlier tests are not counted. Then adds both appliances
    // with port 2258, version 5 and the shared key, keeping the index each one receives.
    UserQueryTest() {
        Drain();
        for (const char* ip : {kApplianceA, kApplianceB}) {
            ApplianceInfo info;
            info.Ip = ip;
            info.Port = 2258;
            info.SharedKey = kKey;
            info.ProtocolVersion = 5;
            EXPECT_TRUE(gVeldrakeConfig.addAppliance(info));
            added_.push_back(info.Index);
        }
        Utilities::SyncLock lock(gVeldrakeConfig);
        // The current order is saved before it is overwritten, so the destructor can put it back.
        order_ = gVeldrakeConfig.UserQueryMethodsOrder;
        gVeldrakeConfig.UserQueryMethodsOrder = "1,0";
        gVeldrakeConfig.NetAPIRetry = true;
        gVeldrakeConfig.ScanUsers = true;
    }
    // Removes the appliances in reverse order of addition and deletes every address any test
    // stores. It restores the method order and clears the statistics, so Counter starts from zero
    // in the next test.
    ~UserQueryTest() override {
        for (auto index = added_.rbegin(); index != added_.rend(); ++index)
            gVeldrakeConfig.removeAppliance(*index);
        for (const char* ip : {kWorkstation, "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.9.9.9"})
            UserLookupTable::getInstance().removeUser(ip);
        Drain();
        Utilities::SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.UserQueryMethodsOrder = order_;
        Utilities::SyncLock statisticsLock(gSSOStatistics);
        gSSOStatistics.utmStatistics.clear();
    }

    // Takes a plain function pointer, so callers pass lambdas without captures. The change is
    // applied under the config lock to every appliance with that address.
    static void setAppliance(const char* ip, void (*change)(ApplianceInfo&)) {
        Utilities::SyncLock lock(gVeldrakeConfig);
        for (ApplianceInfo& a : gVeldrakeConfig.Appliances)
            if (a.Ip == ip) change(a);
    }

    // Pops and decrypts every queued datagram. The pops are capped at 1000, so a queue that keeps
    // refilling cannot hold the loop.
    static std::vector<Sent> Drain() {
        std::vector<Sent> out;
        std::unique_ptr<SSOPacketRecord> record;
        for (int i = 0; i < 1000 && gOutboundPacketQueue.pop(record); ++i) out.push_back(Open(*record));
        return out;
    }

    // Handles the query from the appliance; its immediate replies.
    std::vector<Sent> ask(const Query& query, std::uint32_t id, const char* from = kApplianceA) {
        // Builds the request with an empty user name and one user-ip attribute per address, in the
        // query's order. Immediate replies come back through the outbound deque handleSSOPacket
        // fills, not through gOutboundPacketQueue.
        SSODataFactory factory(kSSORequest);
        factory.attributes.push_back(makeStringTlv(kUserName, ""));
        for (const std::string& ip : query.ips) factory.attributes.push_back(makeUserIpTlv(ip));
        if (query.mechanisms) factory.attributes.push_back(U32Tlv(kIdentifyMechanisms, *query.mechanisms));
        if (query.timeout) factory.attributes.push_back(U32Tlv(kOperationTimeout, *query.timeout));
        if (query.noImmediateReply) factory.attributes.push_back(makeEmptyTlv(kNoImmediateResponse));
        return askRaw(factory, id, from);
    }
    std::vector<Sent> askRaw(const SSODataFactory& factory, std::uint32_t id,
                             const char* from = kApplianceA) {
        std::vector<std::uint8_t> datagram;
        // Encodes as protocol version 5 with the given id, then encrypts. The record claims to
        // come from the appliance address at kSourcePort.
        EXPECT_TRUE(encryptSSOPacket(*factory.encode(5, kKey, id), kKey, datagram));
        SSOPacketRecord record;
        Utilities::Socket::IpToSocketAddress(from, kSourcePort, record.peer);
        // The length is stored as 16 bits, so the encrypted datagram must stay within 65535 bytes.
        record.length = std::uint16_t(datagram.size());
        record.data = std::make_unique<std::uint8_t[]>(datagram.size());
        std::copy(datagram.begin(), datagram.end(), record.data.get());
        std::deque<std::unique_ptr<SSOPacketRecord>> outbound;
        EXPECT_TRUE(handleSSOPacket(record, outbound));
        std::vector<Sent> replies;
        for (const auto& reply : outbound) replies.push_back(Open(*reply));
        return replies;
    }

    // The user-query jobs submitted so far, in order (owned by the host).
    std::vector<UserQueryRequestJob*> takeQueryJobs() {
        // Each take hands over the submissions recorded since the previous one, so a later call
        // sees only newer jobs. Every submission is expected on the blocking queue, and only query
        // jobs are kept.
        std::vector<UserQueryRequestJob*> jobs;
        for (const auto& s : agent.host.take()) {
            EXPECT_EQ(s.queue, "addBlockingJob");
            if (auto* job = dynamic_cast<UserQueryRequestJob*>(s.job)) jobs.push_back(job);
        }
        return jobs;
    }
    // Asks and runs the one job the query started; what it sent.
    std::vector<Sent> askAndRun(const Query& query, std::uint32_t id) {
        // Immediate replies are discarded; only what the job pushes to the global queue is
        // returned.
        ask(query, id);
        const auto jobs = takeQueryJobs();
        EXPECT_EQ(jobs.size(), 1u);
        for (UserQueryRequestJob* job : jobs) EXPECT_TRUE(job->runImpl());
        return Drain();
    }

    // Adds one counter across all of the appliance's buckets. The map's operator[] creates an
    // empty entry for an unknown address, which yields 0.
    static std::uint32_t Counter(const char* ip, std::uint32_t number) {
        Utilities::SyncLock lock(gSSOStatistics);
        std::uint32_t sum = 0;
        for (const auto& bucket : gSSOStatistics.utmStatistics[ip]) sum += bucket.counters[number];
        return sum;
    }
    // Marks the test failed when the address and appliance have no pending entry, and then returns
    // null.
    static std::shared_ptr<UserQueryRequest> Pending(const char* ip, const char* appliance = kApplianceA) {
        std::shared_ptr<UserQueryRequest> request;
        EXPECT_TRUE(gUserQueryRequestList.find(ip, appliance, request));
        return request;
    }
    // The tests read an empty UserName from this as meaning nothing is stored for the address.
    static UserInfo Stored(const char* ip) {
        UserInfo user;
        UserLookupTable::getInstance().getUser(ip, user);
        return user;
    }
    // Counts exact matches only, so a test can assert that a message was logged exactly once.
    std::size_t count(const std::string& message) {
        const auto all = log.messages();
        return std::size_t(std::count(all.begin(), all.end(), message));
    }

    // Folder FakeHost writes workstation data into; the query jobs in these tests find their
    // logons there.
    FixtureFolder fixtures;
    // Records submitted jobs and the queue they were meant for, instead of running them.
    AgentOnRecordingHost agent;
    AgentLogCapture log;

private:
    // Indexes addAppliance assigned, used by the destructor to remove exactly these appliances.
    std::vector<std::uint32_t> added_;
    DualString order_;
};

// Four table records differ by source and name. Asked with mechanisms 4, only the first two are
// answered. Bob, whose record has mechanism 1, and the "\\" record each get a reply carrying just
// the two leading attributes with an empty name. No job is submitted and no entry stays pending.
TEST_F(UserQueryTest, TheTableAnswersOnlyUsersFromOtherSourcesThanAskingTheWorkstation) {
    UserLookupTable& table = UserLookupTable::getInstance();
    table.addOrUpdateUser("10.0.0.1", MakeUser("10.0.0.1", "CORP\\alice", 4), false);
    UserInfo kiosk;
    kiosk.Ip = "10.0.0.2";
    kiosk.UserName = "Local:kiosk1";
    kiosk.IdentifyMechanism = 16;
    table.addOrUpdateUser("10.0.0.2", kiosk, false);
    table.addOrUpdateUser("10.0.0.3", MakeUser("10.0.0.3", "CORP\\bob", 1), false);
    table.addOrUpdateUser("10.0.0.4", MakeUser("10.0.0.4", "\\", 4), false);

    // Replies come back in the order the addresses were asked, which the index checks below rely
    // on.
    const auto replies = ask({{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}, 4}, 31);
    ASSERT_EQ(replies.size(), 4u);
    for (const Sent& r : replies) {
        EXPECT_EQ(r.kind, kSSOResponse);
        EXPECT_EQ(r.id, 31u);
        EXPECT_EQ(r.port, kSourcePort);
    }
    EXPECT_EQ(replies[0].types(), (std::vector<std::uint16_t>{1, 2, 23, 17, 24, 27}));
    EXPECT_EQ(replies[0].name(), "CORP\\alice");
    EXPECT_EQ(replies[0].value(kIdentifyMechanisms), Value(makeIdentifyMechanismsTlv(4)));
    // 12 is the session MakeUser gives a record, sent back unchanged from the table.
    EXPECT_EQ(replies[0].find(kLoginSessionId)->readU32(), 12u);
    EXPECT_EQ(replies[0].find(kDomainControllerIps)->readIp(), "10.1.1.1");
    EXPECT_EQ(replies[1].types(), (std::vector<std::uint16_t>{1, 2, 23, 13})) << "no session, time or source";
    EXPECT_EQ(replies[1].name(), "Local:kiosk1");
    for (const Sent* unanswered : {&replies[2], &replies[3]}) {
        EXPECT_EQ(unanswered->types(), (std::vector<std::uint16_t>{1, 2}));
        EXPECT_EQ(unanswered->name(), "");
    }
    EXPECT_EQ(replies[2].find(kUserIp)->readIp(), "10.0.0.3");
    // Counter 5 rises once for the whole request, while counter 2 rises once for each of the two
    // answered addresses.
    EXPECT_EQ(Counter(kApplianceA, 2), 2u);
    EXPECT_EQ(Counter(kApplianceA, 5), 1u) << "once per request";
    EXPECT_TRUE(agent.host.submissions().empty());
    EXPECT_EQ(gUserQueryRequestList.size(), 0u);
}

// Each case sets the appliance version, asks with id 7 and checks the in-progress reply, the jobs'
// fields and each pending deadline. With two addresses the 60-second time-out is split, giving 30
// each. Mechanisms 3 submit a job for alice even though the table holds her.
TEST_F(UserQueryTest, RequestsRegisterPendingQueriesAndOnlyASingleAddressFromVersion5IsToldInProgress) {
    UserLookupTable::getInstance().addOrUpdateUser("10.0.0.1", MakeUser("10.0.0.1", "CORP\\alice", 4), false);
    struct Case {
        const char* what;
        Query query;
        std::uint32_t version;
        std::size_t jobs;
        bool inProgress;
        std::uint32_t timeoutPerIp;
    };
    const Case cases[] = {
        {"one address, version 5", {{kWorkstation}}, 5, 1, true, 60},
        {"attribute 33", {{kWorkstation}, {}, 10, true}, 5, 1, false, 10},
        {"version 4", {{kWorkstation}}, 4, 1, false, 60},
        {"two addresses share the time-out", {{kWorkstation, "10.0.0.2"}, {}, 60}, 5, 2, false, 30},
        {"mechanisms 3 skip the table", {{"10.0.0.1"}, 3}, 5, 1, true, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The unary plus turns each lambda into the same function-pointer type, so the conditional
        // operator can choose between them.
        setAppliance(
            kApplianceA, c.version == 5 ? +[](ApplianceInfo& a) { a.ProtocolVersion = 5; }
                                        : +[](ApplianceInfo& a) { a.ProtocolVersion = 4; });
        // Read before asking, so each deadline must lie within a second of now plus the
        // per-address time-out.
        const auto now = std::uint32_t(std::time(nullptr));
        const auto replies = ask(c.query, 7);
        const auto jobs = takeQueryJobs();
        ASSERT_EQ(jobs.size(), c.jobs);
        ASSERT_EQ(replies.size(), c.inProgress ? 1u : 0u);
        if (c.inProgress) {
            EXPECT_EQ(replies[0].types(), (std::vector<std::uint16_t>{1, 2, 26}));
        }
        for (std::size_t i = 0; i < c.jobs; ++i) {
            EXPECT_EQ(jobs[i]->notifyMode, c.inProgress);
            EXPECT_EQ(jobs[i]->userIp, c.query.ips[i]);
            EXPECT_EQ(jobs[i]->requestId, 7u);
            const auto pending = Pending(c.query.ips[i].c_str());
            ASSERT_TRUE(pending);
            EXPECT_NEAR(double(pending->Deadline), double(now + c.timeoutPerIp), 1.0);
            EXPECT_EQ(pending->lastRequestId(), 7u);
            // Removing the entry lets the next case start without a pending query for the same
            // address.
            gUserQueryRequestList.remove(c.query.ips[i], kApplianceA);
        }
    }
}

// With no user-ip attribute there is neither a reply nor a job. Then every attribute is 2 bytes
// long: the address reads as "", and the entry is registered under "" with the 60-second default.
TEST_F(UserQueryTest, MalformedAttributesFallBackToDefaults) {
    // No User Ip: nothing at all.
    EXPECT_TRUE(ask({{}}, 1).empty());
    // An address of 2 bytes is no address; a 2-byte attribute 23 keeps 7.
    SSODataFactory factory(kSSORequest);
    factory.attributes.push_back(makeStringTlv(kUserName, ""));
    factory.attributes.push_back(makeStringTlv(kUserIp, "ab"));
    factory.attributes.push_back(makeStringTlv(kIdentifyMechanisms, "ab"));
    factory.attributes.push_back(makeStringTlv(kOperationTimeout, "ab"));
    askRaw(factory, 2);
    const auto jobs = takeQueryJobs();
    ASSERT_EQ(jobs.size(), 1u) << "mechanisms 7 query what the table lacks";
    EXPECT_EQ(jobs[0]->userIp, "");
    const auto pending = Pending("");
    EXPECT_NEAR(double(pending->Deadline), double(std::time(nullptr) + 60), 1.0);
    gUserQueryRequestList.remove("", kApplianceA);

    // Drops the bad time-out and mechanisms; mechanisms 4 then answer from the table alone, with
    // the bad address given back as 0.0.0.0.
    factory.attributes.pop_back();
    factory.attributes.pop_back();
    factory.attributes.push_back(U32Tlv(kIdentifyMechanisms, 4));
    const auto replies = askRaw(factory, 3);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].find(kUserIp)->readIp(), "0.0.0.0");
}

// The workstation reports alice, and the query uses mechanisms 3 without an immediate reply. A
// record from the same source is only refreshed, and one from a log with the same name is kept. A
// name differing only in case is replaced, and only a replacement counts a login. Each case gets
// exactly one answer.
TEST_F(UserQueryTest, AFoundUserIsStoredByTheTableRulesAndAnsweredWithTheNewRecord) {
    FakeHost(kWorkstation).logon("alice", "CORP", "DC1").writeTo(fixtures);
    struct Case {
        const char* what;
        std::optional<UserInfo> before;
        bool replaced;  // a new record and a counted login
        bool refreshed;
    };
    UserInfo fromNetApi = MakeUser(kWorkstation, "CORP\\alice", 1, 1000);
    const Case cases[] = {
        {"unknown address", std::nullopt, true, false},
        {"asked again", fromNetApi, false, true},
        {"same name from a log", MakeUser(kWorkstation, "CORP\\alice", 4, 1000), false, false},
        {"name differs in case only", MakeUser(kWorkstation, "CORP\\ALICE", 4, 1000), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UserLookupTable::getInstance().removeUser(kWorkstation);
        if (c.before) UserLookupTable::getInstance().addOrUpdateUser(kWorkstation, *c.before, false);
        // Login count read before asking, so the check after the query sees only this case's
        // increase.
        const std::uint32_t logins = gSSOStatistics.getUserIps("CORP\\alice")[kWorkstation];
        const auto now = std::uint64_t(std::time(nullptr));

        const auto sent = askAndRun({{kWorkstation}, 3, {}, true}, 41);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].id, 41u);
        EXPECT_EQ(sent[0].port, kSourcePort);
        EXPECT_EQ(sent[0].types(), (std::vector<std::uint16_t>{1, 2, 23, 17})) << "no time or source";
        EXPECT_EQ(sent[0].name(), "CORP\\alice");
        EXPECT_EQ(sent[0].value(kIdentifyMechanisms), Value(makeIdentifyMechanismsTlv(1)));

        const UserInfo after = Stored(kWorkstation);
        if (c.replaced) {
            EXPECT_EQ(after.UserName, "CORP\\alice");
            EXPECT_EQ(after.IdentifyMechanism, 1u);
            EXPECT_NEAR(double(after.LoginTime), double(now), 1.0);
            EXPECT_EQ(after.RefreshTime, after.LoginTime);
            EXPECT_EQ(after.SessionId, sent[0].find(kLoginSessionId)->readU32());
        } else if (c.refreshed) {
            // The refreshed record keeps its old session 12 and login time 1000; only RefreshTime
            // moves to now.
            EXPECT_EQ(after.SessionId, 12u);
            EXPECT_EQ(after.LoginTime, 1000u);
            EXPECT_NEAR(double(after.RefreshTime), double(now), 1.0);
        } else {
            EXPECT_EQ(Fields(after), Fields(*c.before));
            // The stored log record is unchanged, yet the reply carries the session of the record
            // the query just built.
            EXPECT_NE(sent[0].find(kLoginSessionId)->readU32(), 12u) << "answered with the new record";
        }
        EXPECT_EQ(gSSOStatistics.getUserIps("CORP\\alice")[kWorkstation], logins + (c.replaced ? 1 : 0));
        EXPECT_EQ(gUserQueryRequestList.size(), 0u);
    }
    // Counter 4 rises once per query, four cases in all.
    EXPECT_EQ(Counter(kApplianceA, 4), 4u);
}

TEST_F(UserQueryTest, FailuresAreAnsweredWithTheirErrorIndication) {
    FakeHost(kWorkstation).writeTo(fixtures);  // nobody logged on
    FakeHost("10.0.0.4").logon("alice", "CORP", "DC1").writeTo(fixtures);
    struct Case {
        const char* what;
        const char* order;
        const char* ip;
        bool late;
        std::uint8_t code;  // 0: an empty name, no indication
        std::string text;
    };
    const Case cases[] = {
        {"no method", "0,0", kWorkstation, false, 5, "NetAPI/WMI disabled"},
        {"unreachable", "1,0", "10.9.9.9", false, 2, "[53]The network path was not found"},
        {"nobody logged on", "1,0", kWorkstation, false, 0, ""},
        {"too late", "1,0", kWorkstation, true, 3, "Request timed out"},
        {"too late, though the workstation names a user", "1,0", "10.0.0.4", true, 3, "Request timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gVeldrakeConfig.setUserQueryMethodsOrder(c.order);
        ask({{c.ip}, 3, {}, true}, 50);
        const auto jobs = takeQueryJobs();
        ASSERT_EQ(jobs.size(), 1u);
        if (c.late) {
            const auto pending = Pending(c.ip);
            // The deadline is changed under the entry's lock, the same lock the job would hold.
            Utilities::SyncLock lock(*pending);
            pending->Deadline = std::uint32_t(std::time(nullptr)) - 5;
        }
        EXPECT_TRUE(jobs[0]->runImpl());
        const auto sent = Drain();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].id, 50u);
        EXPECT_EQ(sent[0].name(), "");
        if (c.code != 0) {
            EXPECT_EQ(sent[0].types(), (std::vector<std::uint16_t>{1, 2, 14}));
            EXPECT_EQ(sent[0].value(kErrorIndication), Value(makeErrorIndicationTlv(c.code, c.text)));
        } else {
            EXPECT_EQ(sent[0].types(), (std::vector<std::uint16_t>{1, 2, 23}));
            EXPECT_EQ(sent[0].value(kIdentifyMechanisms), Value(makeIdentifyMechanismsTlv(0)));
        }
        EXPECT_EQ(Stored(c.ip).UserName, "") << "nothing stored";
        EXPECT_EQ(gUserQueryRequestList.size(), 0u);
    }
    // The unreachable workstation: both attempts logged, one retry, one failure counted.
    EXPECT_EQ(count("Failed to query user by NetAPI, userIp(10.9.9.9), _errCode(53), "
                    "_errMsg(The network path was not found)"),
              1u);
    // NetAPIRetry, set by the fixture, causes the second attempt; its message differs from the
    // first only by the underscores.
    EXPECT_EQ(count("Failed to query user by NetAPI, userIp(10.9.9.9), errCode(53), "
                    "errMsg(The network path was not found)"),
              1u);
    EXPECT_EQ(count("Retry NetAPI query, userIp(10.9.9.9)"), 1u);
    EXPECT_EQ(count("Discard timeout user query request, userIp(10.1.2.3)"), 1u);
    EXPECT_EQ(Counter(kApplianceA, 7), 3u) << "unreachable, nobody, too late";
}

// A single address from version 5 runs in notify mode. The job sends no response and submits a
// UserLoginNotificationJob on the non-blocking queue, aimed at the request's port. Running that
// job sends the notification.
TEST_F(UserQueryTest, InNotifyModeTheOutcomeGoesAsANotificationToTheRequestsPort) {
    FakeHost(kWorkstation).logon("alice", "CORP", "DC1").writeTo(fixtures);
    ask({{kWorkstation}}, 60);
    auto jobs = takeQueryJobs();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_TRUE(jobs[0]->notifyMode);
    EXPECT_TRUE(jobs[0]->runImpl());
    EXPECT_TRUE(Drain().empty()) << "no response";
    auto submitted = agent.host.take();
    ASSERT_EQ(submitted.size(), 1u);
    auto* login = dynamic_cast<UserLoginNotificationJob*>(submitted[0].job);
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(submitted[0].queue, "addJob");
    EXPECT_EQ(login->port, kSourcePort);
    EXPECT_TRUE(login->runImpl());
    auto sent = Drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, kSSONotification);
    EXPECT_EQ(sent[0].port, kSourcePort);
    EXPECT_EQ(sent[0].name(), "CORP\\alice");
    // Clears the host's record of the submissions made while the login notification ran.
    agent.host.take();

    // A failure becomes a query-failed notification.
    UserLookupTable::getInstance().removeUser(kWorkstation);
    // The unreachable address makes the job submit a failure notification with code 2, instead of
    // sending a response.
    ask({{"10.9.9.9"}}, 61);
    jobs = takeQueryJobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0]->runImpl());
    submitted = agent.host.take();
    ASSERT_EQ(submitted.size(), 1u);
    auto* failed = dynamic_cast<UserQueryFailedNotificationJob*>(submitted[0].job);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->port, kSourcePort);
    EXPECT_EQ(failed->applianceIp, kApplianceA);
    EXPECT_EQ(failed->error.code, 2u);
    EXPECT_EQ(failed->error.text, "[53]The network path was not found");
}

// Both requests share one pending entry. State 2 mimics an owner still querying when the second
// job runs. With SourceCount 1 the later job only logs and the owner answers the last id. With
// SourceCount 2 the later job answers at once with indication 4 naming id 1, and the owner answers
// the first id.
TEST_F(UserQueryTest, RepeatsShareTheQueryAndEachApplianceGetsItsOwnAnswer) {
    FakeHost(kWorkstation).logon("alice", "CORP", "DC1").writeTo(fixtures);
    const Query query{{kWorkstation}, 3, {}, true};

    // Two requests from one appliance while its first job is still querying
    // (the entry marked as owned, as the running owner leaves it).
    struct Case {
        std::uint32_t sourceCount;
        std::size_t laterJobSends;  // the later job's answer
        std::uint32_t answeredId;   // the owner's answer
    };
    for (const Case& c : {Case{1, 0, 2}, Case{2, 1, 1}}) {
        SCOPED_TRACE(c.sourceCount);
        UserLookupTable::getInstance().removeUser(kWorkstation);
        if (c.sourceCount == 1)
            setAppliance(kApplianceA, [](ApplianceInfo& a) { a.SourceCount = 1; });
        else
            setAppliance(kApplianceA, [](ApplianceInfo& a) { a.SourceCount = 2; });
        ask(query, 1);
        ask(query, 2);
        const auto jobs = takeQueryJobs();
        ASSERT_EQ(jobs.size(), 2u);
        const auto pending = Pending(kWorkstation);
        // Returned to 1 before the owner runs, so jobs[0] takes the query over as its owner.
        pending->State = 2;
        EXPECT_TRUE(jobs[1]->runImpl());
        const auto later = Drain();
        ASSERT_EQ(later.size(), c.laterJobSends);
        if (!later.empty()) {
            EXPECT_EQ(later[0].id, 2u);
            EXPECT_EQ(later[0].value(kErrorIndication), Value(makeErrorIndicationTlv(4, "ID:1")));
        } else {
            EXPECT_EQ(count("The user query request is already in progress, userIp(10.1.2.3)"), 1u);
        }
        pending->State = 1;
        EXPECT_TRUE(jobs[0]->runImpl());
        const auto answer = Drain();
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].id, c.answeredId);
        EXPECT_EQ(answer[0].name(), "CORP\\alice");
    }

    // Two appliances at once: two pending queries, each answered under its
    // own id at its own address.
    UserLookupTable::getInstance().removeUser(kWorkstation);
    // Separate appliances get separate entries, so both jobs query and answer under their own ids.
    ask(query, 5, kApplianceA);
    ask(query, 9, kApplianceB);
    EXPECT_EQ(gUserQueryRequestList.size(), 2u);
    const auto jobs = takeQueryJobs();
    ASSERT_EQ(jobs.size(), 2u);
    for (UserQueryRequestJob* job : jobs) EXPECT_TRUE(job->runImpl());
    const auto sent = Drain();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].ip, kApplianceA);
    EXPECT_EQ(sent[0].id, 5u);
    EXPECT_EQ(sent[1].ip, kApplianceB);
    EXPECT_EQ(sent[1].id, 9u);
    for (const Sent& s : sent) EXPECT_EQ(s.name(), "CORP\\alice");
    EXPECT_EQ(gUserQueryRequestList.size(), 0u);
}

// The request's own job is dropped, and a throwing job built for the same address runs instead.
// run gives false and leaves no pending entry, so the next request starts a fresh query and is
// answered under id 2.
TEST_F(UserQueryTest, AnOwnerWhoseQueryThrowsGivesTheAddressUp) {
    FakeHost(kWorkstation).logon("alice", "CORP", "DC1").writeTo(fixtures);
    const Query query{{kWorkstation}, 3, {}, true};
    ask(query, 1);
    takeQueryJobs();  // this request's owner is the throwing job below
    SSOPacketRecord record;
    Utilities::Socket::IpToSocketAddress(kApplianceA, kSourcePort, record.peer);
    ThrowingQueryJob owner(&agent.plugin, 90, record, 1, false, kWorkstation);
    EXPECT_FALSE(owner.run());
    EXPECT_EQ(gUserQueryRequestList.size(), 0u);

    const auto sent = askAndRun(query, 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 2u);
    EXPECT_EQ(sent[0].name(), "CORP\\alice");
}

// While the owner pushes its answer, the hook asks again with id 2. That late request registers
// its own entry and job instead of waiting on the closing one, so it is answered on its own under
// id 2.
TEST_F(UserQueryTest, ARequestThatComesWhileTheOwnerAnswersGetsItsOwnAnswer) {
    FakeHost(kWorkstation).logon("alice", "CORP", "DC1").writeTo(fixtures);
    const Query query{{kWorkstation}, 3, {}, true};
    ask(query, 1);
    auto jobs = takeQueryJobs();
    ASSERT_EQ(jobs.size(), 1u);
    // The step runs during the owner's push, inside runImpl.
    OutboundHook::get().once = [&] { ask(query, 2); };
    EXPECT_TRUE(jobs[0]->runImpl());
    auto sent = Drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 1u);

    jobs = takeQueryJobs();
    ASSERT_EQ(jobs.size(), 1u) << "the late request was registered";
    EXPECT_TRUE(jobs[0]->runImpl());
    sent = Drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 2u);
    EXPECT_EQ(sent[0].name(), "CORP\\alice");
    EXPECT_EQ(gUserQueryRequestList.size(), 0u);
}

TEST(UserQueryRequestListTest, EntriesAreSharedAndOutliveTheirRemoval) {
    UserQueryRequestList list;
    std::shared_ptr<UserQueryRequest> first, again, other;
    list.findOrCreate("10.0.0.1", kApplianceA, first);
    EXPECT_EQ(first->firstRequestId(), 0u);
    EXPECT_EQ(first->lastRequestId(), 0u);
    first->addRequestId(5);
    first->addRequestId(9);
    list.findOrCreate("10.0.0.1", kApplianceA, again);
    EXPECT_EQ(again, first);
    list.findOrCreate("10.0.0.1", kApplianceB, other);
    EXPECT_NE(other, first) << "another appliance's question is its own";
    list.findOrCreate("10.0.0.01", kApplianceA, other);
    EXPECT_NE(other, first) << "texts are compared as written";

    // Marked 2, as the repeats test marks an entry whose owner is running; remove still takes it
    // out.
    first->State = 2;
    EXPECT_TRUE(list.remove("10.0.0.1", kApplianceA));
    EXPECT_FALSE(list.remove("10.0.0.1", kApplianceA));
    std::shared_ptr<UserQueryRequest> gone;
    EXPECT_FALSE(list.find("10.0.0.1", kApplianceA, gone));
    EXPECT_EQ(gone, nullptr);
    EXPECT_EQ(first->firstRequestId(), 5u);
    EXPECT_EQ(first->lastRequestId(), 9u);
    list.findOrCreate("10.0.0.1", kApplianceA, again);
    EXPECT_NE(again, first);
    EXPECT_EQ(again->State, 1u);
    // Closing reads deadline and ids as it takes the entry out; it never
    // takes out a fresh entry that a later request made.
    std::shared_ptr<UserQueryRequest> joined, fresh;
    // A second join on the same key moves the deadline to 88 and the last id to 4, while the first
    // id stays 3.
    list.join("10.0.0.2", kApplianceA, 77, 3, joined);
    list.join("10.0.0.2", kApplianceA, 88, 4, joined);
    const auto closed = list.close(kApplianceA, joined);
    EXPECT_EQ(closed.deadline, 88u);
    EXPECT_EQ(closed.firstRequestId, 3u);
    EXPECT_EQ(closed.lastRequestId, 4u);
    list.join("10.0.0.2", kApplianceA, 99, 5, fresh);
    EXPECT_NE(fresh, joined);
    // joined is no longer in the list, so closing it again leaves the fresh entry in place.
    list.close(kApplianceA, joined);
    EXPECT_TRUE(list.find("10.0.0.2", kApplianceA, gone));
    EXPECT_EQ(gone, fresh);
}

}  // namespace
