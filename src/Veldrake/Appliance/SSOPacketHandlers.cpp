/*
 * Deciphers datagrams from configured appliances and builds the enciphered replies sent back to
 * them. SSOPacketHandlingJob pops one inbound record and passes it to handleSSOPacket, which looks
 * up the sender's entry, deciphers and checks the packet, marks the appliance connected and hands
 * the payload to a notification, request or response data handler by packet kind. A request
 * becomes a user query, a ping or a plain item request, and item operations read or update the
 * appliance's entry in gVeldrakeConfig while producing reply attributes. User queries answer from
 * the lookup table, register pending queries in UserQueryRequestList and submit blocking query
 * jobs.
 */
#include "Veldrake/Appliance/SSOPacketHandlers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>

#include "SSOCore/AgentLog.h"
#include "SSOCore/LogThrottle.h"
#include "Utilities/Log.h"
#include "Veldrake/Appliance/SSONotificationHandlers.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Appliance/UserQueryRequestJob.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Table/SSOStatistics.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakeHost.h"
#include "Veldrake/Appliance/SSOPacketWatchers.h"

using Utilities::DualString;

// The most urgent priority: management callers that keep the job queue full
// (their calls run at 1) never hold an appliance's answer back.
SSOPacketHandlingJob::SSOPacketHandlingJob(std::uint32_t id)
    : PluginJob(gPlugin.load(), id, "SSOPacketHandlingJob", 0) {}

// Each run handles at most one queued record; an empty queue counts as success.
bool SSOPacketHandlingJob::runImpl() {
    std::unique_ptr<SSOPacketRecord> record;
    if (!gInboundPacketQueue.pop(record)) return true;
    std::deque<std::unique_ptr<SSOPacketRecord>> outbound;
    handleSSOPacket(*record, outbound);
    // Replies leave from here: no sending job and no wake-up per reply.
    const bool dumpWanted = !outbound.empty() && SSOPacketDumpWanted();
    for (std::unique_ptr<SSOPacketRecord>& reply : outbound) sendSSOReply(std::move(reply), dumpWanted);
    return true;
}

namespace {

// Statistics counter index counted for each answered ping.
constexpr std::uint32_t kPingReqCounter = 0;

// The bit of an attribute type in a 64-bit presence mask, taken modulo 64; e.g. type 5 gives 0x20.
constexpr std::uint64_t Bit(std::uint16_t type) {
    return std::uint64_t{1} << (type % 64);
}

using ItemOperation = bool (SSODataHandler::*)(const SSOTlvView*, std::unique_ptr<SSOTlv>&);
// Pairs an attribute type with the member operation that handles it and may fill one reply
// attribute.
struct Item {
    std::uint16_t type;
    ItemOperation operation;
};

// Ping items; the server address lists are not among them because handlePing adds those itself.
constexpr Item kPingItems[] = {
    {SSOTlvType::kSerialNumber, &SSODataHandler::handleSerialNumber},
    {SSOTlvType::kProtocolVersion, &SSODataHandler::handleProtocolVersion},
    {SSOTlvType::kAgentIp, &SSODataHandler::handleAgentIp},
    {SSOTlvType::kIdentifyMechanisms, &SSODataHandler::handleIdentifyMechanisms},
    {SSOTlvType::kSourceCount, &SSODataHandler::handleSourceCount},
};

// Items of a plain request; attributes of any type not listed here get no reply attribute.
constexpr Item kRequestItems[] = {
    {SSOTlvType::kSerialNumber, &SSODataHandler::handleSerialNumber},
    {SSOTlvType::kProtocolVersion, &SSODataHandler::handleProtocolVersion},
    {SSOTlvType::kMachineName, &SSODataHandler::handleMachineName},
    {SSOTlvType::kAgentIp, &SSODataHandler::handleAgentIp},
    {SSOTlvType::kVerifyId, &SSODataHandler::handleVerifyId},
    {SSOTlvType::kIdentifyMechanisms, &SSODataHandler::handleIdentifyMechanisms},
    {SSOTlvType::kDomainControllerIps, &SSODataHandler::handleServerIps},
    {SSOTlvType::kSourceCount, &SSODataHandler::handleSourceCount},
};

// Runs the operation of each attribute the table names, in packet order, and
// collects the reply attributes in that order.
void RunItems(SSODataHandler& handler, std::span<const Item> items, SSODataFactory& factory) {
    for (const SSOTlvView& attribute : handler.attributes()) {
        // A linear search, over tables of five and eight entries. A type repeated in the packet
        // runs its operation again and adds another reply attribute.
        const auto item =
            std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.type == attribute.type; });
        if (item == items.end()) continue;
        // The operation's result is ignored: a failing item only loses its reply attribute, and
        // the remaining items still run.
        std::unique_ptr<SSOTlv> reply;
        (handler.*(item->operation))(&attribute, reply);
        if (reply) factory.attributes.push_back(std::move(reply));
    }
}

// Encodes the response for the appliance and appends it; a response that
// cannot be encoded is left out.
void AppendResponse(const SSODataFactory& factory, const ApplianceInfo& appliance, std::uint32_t id,
                    SSOReplyList& replies) {
    auto packet =
        factory.encode(static_cast<std::uint8_t>(appliance.ProtocolVersion), appliance.SharedKey, id);
    if (packet) replies.push_back(std::move(*packet));
}

// The sender's appliance entry; logs the failure text (with the address)
// when there is none.
bool FindSender(const DualString& ip, ApplianceInfo& appliance, const char* failure) {
    if (gVeldrakeConfig.getApplianceByIp(ip, appliance)) return true;
    // failure is a printf format with one %s, which receives the address.
    QLOG_ERROR(gAgentLog.load(), failure, ip.c_str());
    return false;
}

}  // namespace

bool handleSSOPacket(const SSOPacketRecord& record, std::deque<std::unique_ptr<SSOPacketRecord>>& outbound) {
    gPacketLogThrottle.flush(gAgentLog.load());
    DualString ip;
    Utilities::SocketAddress peer = record.peer;
    Utilities::Socket::SocketAddressToIp(peer, ip);
    ApplianceInfo appliance;
    // Unknown senders are logged through the throttle under a key of reason and address, like the
    // other rejections below.
    if (!gVeldrakeConfig.getApplianceByIp(ip, appliance)) {
        const std::string text = "Could not get appliance info, ip(" + ip.str() + ")";
        gPacketLogThrottle.write(gAgentLog.load(), Utilities::kLogError, "unknown:" + ip.str(), text);
        return false;
    }

    // Its key is not known to this installation, so nothing it sends can be
    // read; the load named the entry once, and each datagram is only counted.
    if (!appliance.UnreadSecret.empty()) {
        gPacketLogThrottle.write(gAgentLog.load(), Utilities::kLogError, "unread key:" + ip.str(),
                                 "Dropped a datagram of an appliance whose shared key cannot be deciphered, ip(" +
                                     ip.str() + ")");
        return false;
    }

    // Only a packet that passed the check value came from the appliance: a
    // spoofed source address alone must change nothing.
    std::vector<std::uint8_t> packet;
    // The length check comes before deciphering, which needs at least the IV; a failed decipher or
    // check value leaves authentic false.
    const bool authentic = record.length >= kSSOIvSize && record.data &&
                           decryptSSOPacket(record.data.get(), record.length, appliance.SharedKey, packet) &&
                           checkSSOPacket(packet, appliance.SharedKey);
    // A disabled appliance gets no reply and no handling. Only an authentic datagram rewrites its
    // Hint, and its HealthStatus is left as it was.
    if (appliance.Disabled) {
        if (authentic) {
            ApplianceInfo updated = appliance;
            updated.Hint = "Disabled";
            gVeldrakeConfig.updateAppliance(appliance, updated);
        }
        return false;
    }
    if (!authentic) {
        gPacketLogThrottle.write(gAgentLog.load(), Utilities::kLogError, "undecodable:" + ip.str(),
                                 "Failed to decrypt SSO packet data, ip(" + ip.str() + ")");
        return false;
    }
    // Each authentic datagram marks the entry connected (HealthStatus 1), even before its kind is
    // known or handled.
    ApplianceInfo connected = appliance;
    connected.HealthStatus = 1;
    connected.Hint = "Connected";
    gVeldrakeConfig.updateAppliance(appliance, connected);

    // Appliances of version 2 and below listen only on their configured port.
    Utilities::SocketAddress replyAddress = record.peer;
    // Versions 3 and up are answered at the address and port the datagram came from.
    if (appliance.ProtocolVersion <= 2)
        Utilities::Socket::IpToSocketAddress(ip, appliance.Port, replyAddress);

    // The payload length is the big-endian 16-bit field at bytes 2..3 of the deciphered packet,
    // e.g. 00 40 gives 64; byte 1 holds the packet kind.
    const std::size_t length = (std::size_t{packet[2]} << 8) | packet[3];
    const std::span<const std::uint8_t> data(packet.data(), length);
    std::unique_ptr<SSODataHandler> handler;
    // A packet of any other kind is dropped with no reply and no log line.
    switch (packet[1]) {
        case kSSONotification:
            handler = std::make_unique<SSONotificationDataHandler>(&record, data);
            break;
        case kSSORequest:
            handler = std::make_unique<SSORequestDataHandler>(&record, data);
            break;
        case kSSOResponse:
            handler = std::make_unique<SSOResponseDataHandler>(&record, data);
            break;
        default:
            return false;
    }
    SSOReplyList replies;
    // A handler failure discards every reply it had already collected.
    if (!handler->handle(replies)) {
        QLOG_ERROR(gAgentLog.load(), "Failed to handle sso data");
        return false;
    }
    // Each reply is enciphered with the appliance's key for replyAddress; one that cannot be
    // enciphered is skipped while the others still go out.
    for (const std::vector<std::uint8_t>& reply : replies) {
        if (auto out = makeOutboundRecord(reply, appliance.SharedKey, replyAddress))
            outbound.push_back(std::move(out));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Common item operations

DualString SSODataHandler::senderIp() const {
    // Derived from the record's source address on every call, not stored.
    DualString ip;
    Utilities::SocketAddress peer = record->peer;
    Utilities::Socket::SocketAddressToIp(peer, ip);
    return ip;
}

std::uint32_t SSODataHandler::id() const {
    // The message id from payload bytes 4..7, read the same way as ReadSSOPacketId.
    return ReadBE32(&data[4]);
}

bool SSODataHandler::handleProtocolVersion(const SSOTlvView* attribute, std::unique_ptr<SSOTlv>& reply) {
    // A missing attribute, or one shorter than four bytes, requests version 1.
    const std::uint32_t requested =
        attribute != nullptr && attribute->value.size() >= 4 ? attribute->readU32() : 1;
    std::uint32_t current = 0;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        current = gVeldrakeConfig.CurrentProtocolVersion;
    }
    const DualString ip = senderIp();
    ApplianceInfo appliance;
    if (!FindSender(ip, appliance, "Failed to get appliance info, ip(%s)")) return false;
    ApplianceInfo updated = appliance;
    // The stored version is the lower of the two, e.g. requested 6 with current 5 stores 5, while
    // the reply attribute carries both the requested and the current value.
    updated.ProtocolVersion = std::min(requested, current);
    if (!gVeldrakeConfig.updateAppliance(appliance, updated)) {
        QLOG_ERROR(gAgentLog.load(), "Failed to update negotiated protocol version, ip(%s)", ip.c_str());
        return false;
    }
    reply = makeProtocolVersionTlv(requested, current);
    return reply != nullptr;
}

bool SSODataHandler::handleSerialNumber(const SSOTlvView* attribute, std::unique_ptr<SSOTlv>&) {
    const DualString ip = senderIp();
    ApplianceInfo appliance;
    if (!FindSender(ip, appliance, "Failed to get appliance info, ip(%s)")) return false;
    // A missing attribute stores an empty serial. The text is cut at its first NUL; with no NUL,
    // find returns npos and min keeps the whole string.
    std::string serial = attribute != nullptr ? attribute->readText() : std::string();
    serial.resize(std::min(serial.size(), serial.find('\0')));
    ApplianceInfo updated = appliance;
    updated.SerialNumber = serial;
    gVeldrakeConfig.updateAppliance(appliance, updated);
    return true;
}

bool SSODataHandler::handleSourceCount(const SSOTlvView* attribute, std::unique_ptr<SSOTlv>&) {
    // A missing attribute, or one shorter than four bytes, counts as 1 source.
    const std::uint32_t count =
        attribute != nullptr && attribute->value.size() >= 4 ? attribute->readU32() : 1;
    const DualString ip = senderIp();
    ApplianceInfo appliance;
    if (!FindSender(ip, appliance, "Failed to get appliance info, applianceIp(%s)")) return false;
    ApplianceInfo updated = appliance;
    updated.SourceCount = count;
    if (!gVeldrakeConfig.updateAppliance(appliance, updated)) {
        QLOG_ERROR(gAgentLog.load(), "Failed to update source count info, applianceIp(%s)", ip.c_str());
        return false;
    }
    return true;
}

bool SSODataHandler::handleMachineName(const SSOTlvView*, std::unique_ptr<SSOTlv>& reply) {
    char name[256] = {};
    // gethostname gets one byte less than the buffer, so the last byte is free for the terminator
    // written below.
    if (::gethostname(name, sizeof name - 1) != 0) {
        QLOG_ERROR(gAgentLog.load(), "::gethostname failed");
        return false;
    }
    // A name that filled the buffer comes without its terminator.
    name[sizeof name - 1] = '\0';
    reply = makeStringTlv(SSOTlvType::kMachineName, name);
    return reply != nullptr;
}

bool SSODataHandler::handleAgentIp(const SSOTlvView*, std::unique_ptr<SSOTlv>& reply) {
    // Answers with the address the agent is bound to, whatever the attribute carried.
    reply = makeIpTlv(SSOTlvType::kAgentIp, gVeldrakeConfig.getBindIp());
    return reply != nullptr;
}

bool SSODataHandler::handleVerifyId(const SSOTlvView*, std::unique_ptr<SSOTlv>& reply) {
    const DualString ip = senderIp();
    ApplianceInfo appliance;
    if (!FindSender(ip, appliance, "Failed to get appliance info, ip(%s)")) return false;
    // Reports the verify id stored in the appliance's entry.
    reply = makeVerifyIdTlv(appliance.VerifyId);
    return reply != nullptr;
}

bool SSODataHandler::handleIdentifyMechanisms(const SSOTlvView*, std::unique_ptr<SSOTlv>& reply) {
    // The mask takes 1 and 2 from the configured query methods, 4, 8, 128 and 256 from each server
    // kind with a nonzero count, and 1024 from a loaded static CSV; e.g. method 1 plus one domain
    // controller gives 5.
    std::uint32_t mechanisms = 0;
    std::vector<std::uint32_t> methods;
    gVeldrakeConfig.getUserQueryMethods(methods);
    for (const std::uint32_t method : methods) {
        if (method == 1) mechanisms |= 1;  // NetAPI
        if (method == 2) mechanisms |= 2;  // WMI
    }
    if (gVeldrakeConfig.getDCCount(true) != 0) mechanisms |= 4;
    if (gVeldrakeConfig.getExchangeServerCount(true) != 0) mechanisms |= 8;
    if (gVeldrakeConfig.geteDirectoryCount(true) != 0) mechanisms |= 128;
    if (gVeldrakeConfig.getTerminalServerCount(true) != 0) mechanisms |= 256;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        if (gVeldrakeConfig.StaticCsvLoaded) mechanisms |= 1024;
    }
    reply = makeIdentifyMechanismsTlv(mechanisms);
    return reply != nullptr;
}

bool SSODataHandler::handleServerIps(const SSOTlvView*, std::unique_ptr<SSOTlv>& reply) {
    std::vector<DualString> ips;
    std::vector<std::uint32_t> types;
    gVeldrakeConfig.getAuthenticationServers(ips, types);
    // No configured servers means no reply attribute, which still counts as success.
    if (ips.empty()) return true;
    reply = makeIpListTlv(ips);
    return reply != nullptr;
}

// ---------------------------------------------------------------------------
// Requests

bool SSORequestDataHandler::handle(SSOReplyList& replies) {
    // Any user name attribute makes this a user query whatever else is present; failing that, all
    // four ping attributes make it a ping, and anything else is a plain item request.
    std::uint64_t present = 0;
    for (const SSOTlvView& attribute : attributes()) present |= Bit(attribute.type);
    if ((present & Bit(SSOTlvType::kUserName)) != 0) return handleUserQuery(replies);
    constexpr std::uint64_t kPing = Bit(SSOTlvType::kSerialNumber) | Bit(SSOTlvType::kProtocolVersion) |
                                    Bit(SSOTlvType::kAgentIp) | Bit(SSOTlvType::kIdentifyMechanisms);
    if ((present & kPing) == kPing) return handlePing(replies);
    return handleItems(replies);
}

namespace {

// Statistics counter indexes for a query answered from the table and for a query left unanswered.
constexpr std::uint32_t kUserQueryByLogSuccess = 2;
constexpr std::uint32_t kUserQueryByLogFailure = 5;

// rfind at position 0 is a prefix test: e.g. "Local:admin" matches and "xLocal:" does not.
bool IsLocalUser(const DualString& name) {
    return name.str().rfind("Local:", 0) == 0;
}

// A table record answers only when it names a user and did not come from
// asking the workstation, which the appliance can ask for itself.
bool AnswersFromTable(const UserInfo& user) {
    // A name of only "\\" or only "/" counts as no user.
    const std::string& name = user.UserName.str();
    return !name.empty() && name != "\\" && name != "/" && user.IdentifyMechanism != 1 &&
           user.IdentifyMechanism != 2;
}

void AppendTableAnswer(const UserInfo& user, const ApplianceInfo& appliance, std::uint32_t id,
                       SSOReplyList& replies) {
    SSOResponseDataFactory factory;
    // Table answers carry the source address and login time when those are set.
    AddUserAnswer(factory, user, true);
    AppendResponse(factory, appliance, id, replies);
}

// The address with an empty name, and attribute 26 when the query goes on.
void AppendEmptyAnswer(const DualString& ip, bool inProgress, const ApplianceInfo& appliance,
                       std::uint32_t id, SSOReplyList& replies) {
    SSOResponseDataFactory factory;
    factory.attributes.push_back(makeUserIpTlv(ip));
    factory.attributes.push_back(makeStringTlv(SSOTlvType::kUserName, ""));
    if (inProgress) factory.attributes.push_back(makeEmptyTlv(SSOTlvType::kInProgress));
    AppendResponse(factory, appliance, id, replies);
}

}  // namespace

// Attribute order is fixed: address, name, mechanism, then the session id, source address and
// login time when set, and the local-user mark last.
void AddUserAnswer(SSODataFactory& factory, const UserInfo& user, bool withLoginDetails) {
    auto& attributes = factory.attributes;
    attributes.push_back(makeUserIpTlv(user.Ip));
    attributes.push_back(makeStringTlv(SSOTlvType::kUserName, user.UserName));
    attributes.push_back(makeIdentifyMechanismsTlv(user.IdentifyMechanism));
    if (user.SessionId != 0) attributes.push_back(makeLoginSessionIdTlv(user.SessionId));
    if (withLoginDetails) {
        if (!user.SourceIp.empty()) attributes.push_back(makeIpListTlv({user.SourceIp}));
        if (user.LoginTime != 0) attributes.push_back(makeLoginTimeTlv(std::uint32_t(user.LoginTime)));
    }
    if (IsLocalUser(user.UserName)) attributes.push_back(makeLocalUserTlv());
}

bool SSORequestDataHandler::handleUserQuery(SSOReplyList& replies) {
    const DualString applianceIp = senderIp();
    ApplianceInfo appliance;
    if (!FindSender(applianceIp, appliance, "Could not get appliance info, ip(%s)")) return false;

    const std::uint32_t requestId = id();
    std::deque<DualString> ips;
    // Defaults for a request that leaves these out: a 60 overall timeout and mechanisms 7, the
    // bits 1, 2 and 4.
    std::uint32_t timeout = 60;
    std::uint32_t mechanisms = 7;
    bool noImmediateReply = false;
    for (const SSOTlvView& attribute : attributes()) {
        switch (attribute.type) {
            case SSOTlvType::kUserIp:
            case SSOTlvType::kUserIpV6:
                // Both address families collect into one list, in packet order.
                ips.push_back(attribute.readIp());
                break;
            case SSOTlvType::kOperationTimeout:
                if (attribute.value.size() >= 4) timeout = attribute.readU32();
                break;
            case SSOTlvType::kIdentifyMechanisms:
                if (attribute.value.size() >= 4) mechanisms = attribute.readU32();
                break;
            case SSOTlvType::kNoImmediateResponse:
                noImmediateReply = true;
                break;
            default:
                break;
        }
    }
    const std::size_t count = ips.size();
    // A query naming no address gets no reply at all.
    if (count == 0) return true;
    // The timeout is split evenly across the addresses, rounding down: 60 over 7 addresses gives 8
    // each.
    const std::uint32_t timeoutPerIp = std::uint32_t(timeout / count);
    // Bits 4 and 128 allow answers from the lookup table; bits 1 and 2 allow asking the
    // workstation.
    const bool tableWanted = (mechanisms & (4u | 128u)) != 0;
    const bool queryWanted = (mechanisms & (1u | 2u)) != 0;

    // Addresses the table answers leave ips here; the rest go on to a query or to empty answers.
    if (tableWanted) {
        std::deque<DualString> left;
        for (const DualString& ip : ips) {
            UserInfo user;
            if (!UserLookupTable::getInstance().getUser(ip, user) || !AnswersFromTable(user)) {
                left.push_back(ip);
                continue;
            }
            AppendTableAnswer(user, appliance, requestId, replies);
            gSSOStatistics.addUTMStatistic(applianceIp, kUserQueryByLogSuccess);
        }
        ips.swap(left);
    }

    // Every remaining address is handed to a query, so none reaches the empty-answer step when
    // querying is allowed.
    if (queryWanted) {
        AgentPlugin* plugin = gPlugin.load();
        PluginHostInterface* host = HostOf(plugin);
        for (const DualString& ip : ips) {
            const auto now = std::uint32_t(std::time(nullptr));
            std::shared_ptr<UserQueryRequest> request;
            // join adds this request id under the pair of user address and appliance and moves the
            // deadline to now plus the per-address timeout; a query already pending for the pair
            // is shared.
            gUserQueryRequestList.join(ip, applianceIp, now + timeoutPerIp, requestId, request);
            // The in-progress empty answer goes only to version 5 or later, for a single-address
            // query that did not ask to suppress an immediate reply, and the job is told which
            // mode applies.
            const bool notifyMode = appliance.ProtocolVersion >= 5 && count == 1 && !noImmediateReply;
            if (notifyMode) AppendEmptyAnswer(ip, true, appliance, requestId, replies);
            if (host != nullptr)
                SubmitJob(host, &PluginHostInterface::addBlockingJob,
                          new (std::nothrow) UserQueryRequestJob(plugin, host->nextJobId(), *record,
                                                                 requestId, notifyMode, ip));
        }
        ips.clear();
    }

    // Reached only when querying is not allowed. The failure counter is counted once per request,
    // not per address, and each address gets an empty answer without the in-progress mark.
    if (!ips.empty()) {
        gSSOStatistics.addUTMStatistic(applianceIp, kUserQueryByLogFailure);
        for (const DualString& ip : ips) AppendEmptyAnswer(ip, false, appliance, requestId, replies);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Pending user queries

UserQueryRequest::UserQueryRequest(const DualString& ip) : ip(ip) {}

UserQueryRequest::~UserQueryRequest() = default;

// Ids are kept in arrival order; firstRequestId and lastRequestId give 0 when there are none.
void UserQueryRequest::addRequestId(std::uint32_t id) {
    Utilities::SyncLock lock(this);
    requestIds_.push_back(id);
}

std::uint32_t UserQueryRequest::firstRequestId() {
    Utilities::SyncLock lock(this);
    return requestIds_.empty() ? 0 : requestIds_.front();
}

std::uint32_t UserQueryRequest::lastRequestId() {
    Utilities::SyncLock lock(this);
    return requestIds_.empty() ? 0 : requestIds_.back();
}

void UserQueryRequestList::findOrCreate(const DualString& ip, const DualString& applianceIp,
                                        std::shared_ptr<UserQueryRequest>& request) {
    Utilities::SyncLock lock(this);
    // operator[] creates an empty slot for a new pair, which is filled at once with a fresh
    // request, so an entry is never left null.
    std::shared_ptr<UserQueryRequest>& entry = requests_[Key(ip.str(), applianceIp.str())];
    if (!entry) entry = std::make_shared<UserQueryRequest>(ip);
    request = entry;
}

void UserQueryRequestList::join(const DualString& ip, const DualString& applianceIp, std::uint32_t deadline,
                                std::uint32_t requestId, std::shared_ptr<UserQueryRequest>& request) {
    // The list lock is held across lookup and update, so close cannot remove the entry between the
    // two.
    Utilities::SyncLock lock(this);
    findOrCreate(ip, applianceIp, request);
    Utilities::SyncLock entryLock(*request);
    request->Deadline = deadline;
    request->addRequestId(requestId);
}

UserQueryRequestList::Closed UserQueryRequestList::close(const DualString& applianceIp,
                                                         const std::shared_ptr<UserQueryRequest>& request) {
    Utilities::SyncLock lock(this);
    // The entry is erased only while the list still holds this same request object, so a newer
    // request for the pair is kept; the deadline and ids are read from the given request in either
    // case.
    const auto found = requests_.find(Key(request->ip.str(), applianceIp.str()));
    if (found != requests_.end() && found->second == request) requests_.erase(found);
    Utilities::SyncLock entryLock(*request);
    return Closed{request->Deadline, request->firstRequestId(), request->lastRequestId()};
}

bool UserQueryRequestList::find(const DualString& ip, const DualString& applianceIp,
                                std::shared_ptr<UserQueryRequest>& request) {
    Utilities::SyncLock lock(this);
    const auto found = requests_.find(Key(ip.str(), applianceIp.str()));
    if (found == requests_.end()) return false;
    request = found->second;
    return true;
}

bool UserQueryRequestList::remove(const DualString& ip, const DualString& applianceIp) {
    Utilities::SyncLock lock(this);
    // True when the pair had an entry.
    return requests_.erase(Key(ip.str(), applianceIp.str())) != 0;
}

std::size_t UserQueryRequestList::size() {
    Utilities::SyncLock lock(this);
    return requests_.size();
}

bool SSORequestDataHandler::handlePing(SSOReplyList& replies) {
    const DualString ip = senderIp();
    // Version 1 in a ping: the appliance has restarted and counts from 0.
    if (version() == 1) gVeldrakeConfig.resetVerifyId(ip);
    SSOResponseDataFactory factory;
    RunItems(*this, kPingItems, factory);
    std::vector<DualString> servers;
    std::vector<std::uint32_t> types;
    // Server addresses and their types go out as two attributes, each added only when not empty.
    gVeldrakeConfig.getAuthenticationServers(servers, types);
    if (!servers.empty()) factory.attributes.push_back(makeIpListTlv(servers));
    if (!types.empty()) factory.attributes.push_back(makeServerTypesTlv(types));

    // Read again: the ping may just have negotiated another version.
    ApplianceInfo appliance;
    if (!FindSender(ip, appliance, "Could not get appliance info, ip(%s)")) return false;
    // Above version 5 the ping reply also lists the remote agents as "address:port" text.
    if (appliance.ProtocolVersion > 5) {
        // The count is taken under the config lock and the entries are read one by one afterwards;
        // the loop stops at the first index getRemoteAgentAt cannot read, so a list that shrank
        // meanwhile ends early.
        std::size_t count = 0;
        {
            Utilities::SyncLock lock(gVeldrakeConfig);
            count = gVeldrakeConfig.RemoteAgents.size();
        }
        std::vector<DualString> agents;
        RemoteAgentInfo agent;
        for (std::size_t i = 0;
             i < count && gVeldrakeConfig.getRemoteAgentAt(static_cast<std::uint32_t>(i), agent); ++i) {
            char text[32];
            std::snprintf(text, sizeof text, "%s:%u", agent.Ip.c_str(), unsigned{agent.Port});
            agents.emplace_back(text);
        }
        if (!agents.empty()) factory.attributes.push_back(makeRemoteAgentsTlv(agents));
    }
    AppendResponse(factory, appliance, id(), replies);
    // Counted only once the sender's entry was found and the response was built.
    gSSOStatistics.addUTMStatistic(ip, kPingReqCounter);
    return true;
}

bool SSORequestDataHandler::handleItems(SSOReplyList& replies) {
    SSOResponseDataFactory factory;
    RunItems(*this, kRequestItems, factory);
    const DualString ip = senderIp();
    ApplianceInfo appliance;
    if (!FindSender(ip, appliance, "Could not get appliance info, ip(%s)")) return false;
    // Even an empty, 12-byte response acknowledges the request.
    AppendResponse(factory, appliance, id(), replies);
    return true;
}

// ---------------------------------------------------------------------------
// Notifications from appliances (kind 0): acknowledged, with the items they
// share with requests handled by the request operations.

bool SSONotificationDataHandler::handle(SSOReplyList& replies) {
    SSONotificationItems items;
    // These lambdas reuse the request item operations; their results are dropped, and the serial
    // number operation's reply is discarded.
    items.protocolVersion = [this](const SSOTlvView& attribute) {
        std::unique_ptr<SSOTlv> reply;
        handleProtocolVersion(&attribute, reply);
        return reply;
    };
    items.serialNumber = [this](const SSOTlvView& attribute) {
        std::unique_ptr<SSOTlv> reply;
        handleSerialNumber(&attribute, reply);
    };
    return HandleApplianceNotification(senderIp(), data, items, replies);
}

// ---------------------------------------------------------------------------
// Responses from appliances (kind 2): acknowledgements of the agent's
// notifications.

bool SSOResponseDataHandler::handle(SSOReplyList&) {
    // data is the deciphered payload cut to its length field, whose bytes 4..7 hold the id being
    // acknowledged.
    return HandleApplianceResponse(senderIp(), data);
}
