#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Plugin/PluginJob.h"
#include "SSOCore/SSOPacket.h"
#include "Utilities/DualString.h"
#include "Utilities/Sync.h"

// Handles the oldest inbound record, whichever push created the job.
class SSOPacketHandlingJob : public PluginJob {
public:
    explicit SSOPacketHandlingJob(std::uint32_t id);

    bool runImpl() override;
};

// Encoded reply packets, in the order they are to be sent.
using SSOReplyList = std::deque<std::vector<std::uint8_t>>;

// Finds the sending appliance, deciphers and checks the datagram, lets the
// handler of its kind answer, and appends the enciphered replies addressed
// to the appliance. False when the datagram was dropped.
bool handleSSOPacket(const SSOPacketRecord& record, std::deque<std::unique_ptr<SSOPacketRecord>>& outbound);

// One handler per received packet: it reads the packet in place and never
// owns the record or the packet.
class SSODataHandler {
public:
    SSODataHandler(const SSOPacketRecord* record, std::span<const std::uint8_t> data)
        : record(record), data(data) {}
    virtual ~SSODataHandler() = default;

    // Appends zero or more encoded packets; false when it could not do its
    // work (then nothing it appended is sent).
    virtual bool handle(SSOReplyList& replies) = 0;

    // Item operations, shared by requests and notifications: each reads one
    // attribute (or none) and may give one reply attribute. False when the
    // work could not be done; callers only look at the reply.
    bool handleProtocolVersion(const SSOTlvView* attribute, std::unique_ptr<SSOTlv>& reply);
    bool handleSerialNumber(const SSOTlvView* attribute, std::unique_ptr<SSOTlv>& reply);
    bool handleSourceCount(const SSOTlvView* attribute, std::unique_ptr<SSOTlv>& reply);
    bool handleMachineName(const SSOTlvView* attribute, std::unique_ptr<SSOTlv>& reply);
    bool handleAgentIp(const SSOTlvView* attribute, std::unique_ptr<SSOTlv>& reply);
    bool handleVerifyId(const SSOTlvView* attribute, std::unique_ptr<SSOTlv>& reply);
    bool handleIdentifyMechanisms(const SSOTlvView* attribute, std::unique_ptr<SSOTlv>& reply);
    bool handleServerIps(const SSOTlvView* attribute, std::unique_ptr<SSOTlv>& reply);

    // The sender's IP text, without port.
    Utilities::DualString senderIp() const;
    std::uint8_t version() const { return data[0]; }
    std::uint32_t id() const;
    std::vector<SSOTlvView> attributes() const { return ReadSSOAttributes(data); }

    const SSOPacketRecord* record;
    std::span<const std::uint8_t> data;  // deciphered and checked
};

// Kind 1: user queries, pings and item-by-item requests.
class SSORequestDataHandler : public SSODataHandler {
public:
    using SSODataHandler::SSODataHandler;
    bool handle(SSOReplyList& replies) override;

    bool handleUserQuery(SSOReplyList& replies);
    bool handlePing(SSOReplyList& replies);
    bool handleItems(SSOReplyList& replies);
};

// Kind 0: notifications from appliances.
class SSONotificationDataHandler : public SSODataHandler {
public:
    using SSODataHandler::SSODataHandler;
    bool handle(SSOReplyList& replies) override;
};

// Kind 2: responses to the agent's notifications.
class SSOResponseDataHandler : public SSODataHandler {
public:
    using SSODataHandler::SSODataHandler;
    bool handle(SSOReplyList& replies) override;
};

// Acknowledgements awaited for the agent's notifications, keyed by the
// appliance's IP text and the message id, so that one appliance's response
// never acknowledges a notification sent to another. Only awaited keys are
// kept: a stray or late response leaves nothing behind.
class SSOResponseIdCollector : public Utilities::SyncResource {
public:
    using Key = std::pair<std::string, std::uint32_t>;

    // Registers a notification about to be sent.
    void expect(const Utilities::DualString& applianceIp, std::uint32_t id);
    // A response arrived; true when its key was awaited (it is then marked).
    bool add(const Utilities::DualString& applianceIp, std::uint32_t id);
    // True when the awaited key has been acknowledged.
    bool contains(const Utilities::DualString& applianceIp, std::uint32_t id);
    // Stops awaiting the key, acknowledged or not.
    void remove(const Utilities::DualString& applianceIp, std::uint32_t id);
    std::size_t size();

private:
    std::map<Key, bool> ids_;  // awaited key -> acknowledged
};

struct UserInfo;

// The attributes that name a user to an appliance: 1/30, 2, 23, then 17 (a
// session), 24 and 27 (source and login time, when withLoginDetails) and 13
// (a local user), each only when set.
void AddUserAnswer(SSODataFactory& factory, const UserInfo& user, bool withLoginDetails);

// The requests of one appliance about one address while a query job works on
// it. State and Deadline are read and written under the entry's own lock.
class UserQueryRequest : public Utilities::SyncResource {
public:
    explicit UserQueryRequest(const Utilities::DualString& ip);
    ~UserQueryRequest() override;

    void addRequestId(std::uint32_t id);
    // The oldest and the newest id; 0 when there is none.
    std::uint32_t firstRequestId();
    std::uint32_t lastRequestId();

    const Utilities::DualString ip;
    std::uint32_t State = 1;     // 2 once a query job owns the entry
    std::uint32_t Deadline = 0;  // seconds since 1970, low 32 bits

private:
    std::deque<std::uint32_t> requestIds_;
};

// Pending user queries, keyed by the address asked about and the appliance
// that asked, so that two appliances asking at once are each answered under
// their own request ids. Entries are shared: one removed from the list lives
// on with its holders.
//
// A request joins an entry and its owner closes it each under the list's lock
// (the entry's lock taken inside it), so a request either joins before the
// owner reads the ids it answers or finds a fresh entry of its own.
class UserQueryRequestList : public Utilities::SyncResource {
public:
    // What the owner answers with, read as it took the entry out.
    struct Closed {
        std::uint32_t deadline = 0;
        std::uint32_t firstRequestId = 0;
        std::uint32_t lastRequestId = 0;
    };

    void findOrCreate(const Utilities::DualString& ip, const Utilities::DualString& applianceIp,
                      std::shared_ptr<UserQueryRequest>& request);
    // findOrCreate, the deadline set and the id appended in one step.
    void join(const Utilities::DualString& ip, const Utilities::DualString& applianceIp, std::uint32_t deadline,
              std::uint32_t requestId, std::shared_ptr<UserQueryRequest>& request);
    // Takes the entry out when it is still the one listed (a later request may
    // have a fresh one there) and reads its deadline and ids in the same step.
    Closed close(const Utilities::DualString& applianceIp, const std::shared_ptr<UserQueryRequest>& request);
    // False, the output untouched, when there is no entry.
    bool find(const Utilities::DualString& ip, const Utilities::DualString& applianceIp,
              std::shared_ptr<UserQueryRequest>& request);
    bool remove(const Utilities::DualString& ip, const Utilities::DualString& applianceIp);
    std::size_t size();

private:
    using Key = std::pair<std::string, std::string>;  // address asked about, appliance
    std::map<Key, std::shared_ptr<UserQueryRequest>> requests_;
};

extern SSOResponseIdCollector gSSOResponseIdCollector;
extern UserQueryRequestList gUserQueryRequestList;
