/*
 * Answers one appliance's question of who is logged on at a workstation address. runImpl finds the
 * appliance and the pending entry in gUserQueryRequestList and claims the entry by setting its
 * State to 2. It then runs the base blocking job, closes the entry and answers from what the query
 * left on the job. doWork tries the configured methods, NetAPI and WMI, in order, and leaves
 * userName, errorCode, errorMessage and identifyMechanism on the job for runImpl to read. An
 * answer is either a response pushed on gOutboundPacketQueue or, in notify mode, a notification
 * job submitted to the plugin.
 */
#include "Veldrake/Appliance/UserQueryRequestJob.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "Plugin/PluginJob.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/DualString.h"
#include "Utilities/Log.h"
#include "Utilities/Sync.h"
#include "Utilities/System.h"
#include "Veldrake/Appliance/NotificationJobs.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Remote/Posix/NetAPIQueryImpl.h"
#include "Veldrake/Remote/Posix/WMIQueryImpl.h"
#include "Veldrake/Table/SSOStatistics.h"
#include "Veldrake/Table/UserLookupTable.h"

using Utilities::DualString;

// ---------------------------------------------------------------------------
// UserQueryRequestJob

namespace {

// Statistic codes passed to addUTMStatistic, one for each method and outcome.
constexpr std::uint32_t kUserQueryByWMISuccess = 3;
constexpr std::uint32_t kUserQueryByNetAPISuccess = 4;
constexpr std::uint32_t kUserQueryByWMIFailure = 6;
constexpr std::uint32_t kUserQueryByNetAPIFailure = 7;

// Method numbers as listed by getUserQueryMethods; identifyMechanism takes the same values, which
// runImpl tests as 1 and 2 when it treats a repeat as a refresh.
constexpr std::uint32_t kMethodNetAPI = 1;
constexpr std::uint32_t kMethodWMI = 2;

// Seconds since the epoch cut to 32 bits, the unit of the entry's deadline and of LoginTime.
std::uint32_t Now32() {
    return std::uint32_t(std::time(nullptr));
}

// "\" and "/" are what a workstation reports for nobody.
bool IsUserName(const DualString& name) {
    // An empty name, as left when no query found anyone, also counts as nobody.
    return !name.empty() && name != "\\" && name != "/";
}

// Runs one query; true when it named a user.
template <typename Query>
bool RunUserQuery(Query& query, std::uint32_t& errorCode, DualString& errorMessage, DualString& userName) {
    int code = 0;
    DualString message;
    const bool found = query.execute(code, message);
    // errorCode and errorMessage are overwritten on every run, found or not, so after a retry or a
    // later method they tell only of the last query; userName is left untouched when nothing is
    // found.
    errorCode = std::uint32_t(code);
    errorMessage = message;
    if (found) userName = query.getUserName();
    return found;
}

}  // namespace

// Only the sender's address is taken from the request record.
UserQueryRequestJob::UserQueryRequestJob(Plugin* plugin, std::uint32_t id, const SSOPacketRecord& request,
                                         std::uint32_t requestId, bool notifyMode, const DualString& userIp)
    : PluginBlockingJob(plugin, id, "UserQueryRequestJob", 1, 0),
      peer(request.peer),
      requestId(requestId),
      notifyMode(notifyMode),
      userIp(userIp) {}

UserQueryRequestJob::~UserQueryRequestJob() = default;

DualString UserQueryRequestJob::applianceIp() const {
    DualString ip;
    // The appliance is identified by the IP alone of the request's sender.
    Utilities::Socket::SocketAddressToIp(peer, ip);
    return ip;
}

DualString UserQueryRequestJob::description() {
    // 64 bytes hold the fixed text; snprintf cuts a long userIp short instead of writing past the
    // buffer.
    char text[64];
    std::snprintf(text, sizeof text, "requestId(%u), notifyMode(%u), userIp(%s)", unsigned(requestId),
                  unsigned(notifyMode), userIp.c_str());
    return text;
}

bool UserQueryRequestJob::runImpl() {
    const DualString appliance = applianceIp();
    ApplianceInfo info;
    // Without the appliance's entry there is no protocol version or shared key to encode an answer
    // with, so the job ends without replying.
    if (!gVeldrakeConfig.getApplianceByIp(appliance, info)) {
        QLOG_ERROR(gAgentLog.load(), "Could not get appliance info, ip(%s)", appliance.c_str());
        return false;
    }
    if (!gUserQueryRequestList.find(userIp, appliance, request_)) {
        QLOG_ERROR(gAgentLog.load(), "Could not find the request, userIp(%s)", userIp.c_str());
        return false;
    }
    std::uint32_t state = 0;
    {
        Utilities::SyncLock lock(*request_);
        // Reading and setting State in one step under the entry's lock means that, of several jobs
        // for one entry, only the first to get here sees a value other than 2 and becomes the
        // owner.
        state = std::exchange(request_->State, 2u);
    }
    if (state == 2) {
        // The owner answers for this request too; with several sources the
        // appliance is told at once which request that answer will carry.
        if (info.SourceCount > 1) {
            char text[32];
            // With first request id 17, for example, the appliance gets error code 4 with the text
            // "ID:17".
            std::snprintf(text, sizeof text, "ID:%u", unsigned(request_->firstRequestId()));
            return sendFailedResponse({4, text});
        }
        QLOG_INFO(gAgentLog.load(), "The user query request is already in progress, userIp(%s)", userIp.c_str());
        return true;
    }

    // The owner gives the entry up on every way out, a query that throws
    // included, or the address would stay "in progress" until restart.
    struct Release {
        UserQueryRequestJob& job;
        const DualString& appliance;
        bool done = false;
        // take closes the entry, keeps the first and last request ids it held for sendUserResponse
        // and returns its deadline; done stops the destructor from closing it a second time.
        UserQueryRequestList::Closed take() {
            done = true;
            const auto closed = gUserQueryRequestList.close(appliance, job.request_);
            job.answerFirstId_ = closed.firstRequestId;
            job.answerLastId_ = closed.lastRequestId;
            return closed;
        }
        ~Release() {
            // A destructor must not let an exception escape, so any failure of close is swallowed
            // here.
            try {
                if (!done) take();
            } catch (...) {
                // Out of memory here leaves the entry; nothing else can be done.
            }
        }
    } release{*this, appliance};

    std::vector<std::uint32_t> methods;
    gVeldrakeConfig.getUserQueryMethods(methods);
    // The entry is closed before the failure answer (code 5), so a later request for the address
    // is not taken as in progress.
    if (methods.empty()) {
        QLOG_DEBUG(gAgentLog.load(), "NetAPI/WMI disabled");
        release.take();
        return sendFailedResponse({5, "NetAPI/WMI disabled"});
    }

    const bool ok = PluginBlockingJob::runImpl();

    // From here on a new request for the address gets an entry and an answer
    // of its own; those that joined before are answered by this job.
    const std::uint32_t deadline = release.take().deadline;
    // A query that outran the entry's deadline is answered with code 3, and what it found is not
    // stored in the table.
    if (Now32() > deadline) {
        QLOG_INFO(gAgentLog.load(), "Discard timeout user query request, userIp(%s)", userIp.c_str());
        const ErrorIndication timedOut{3, "Request timed out"};
        return notifyMode ? queueQueryFailedNotification(timedOut) : sendFailedResponse(timedOut);
    }

    if (ok) {
        UserInfo found;
        found.Ip = userIp;
        found.UserName = userName;
        // A new session id is drawn only when ScanUsers is set; otherwise it is 0.
        found.SessionId = gVeldrakeConfig.getScanUsers() ? Utilities::NextActivityId() : 0;
        found.IdentifyMechanism = identifyMechanism;
        found.LoginTime = found.RefreshTime = Now32();
        UserLookupTable& table = UserLookupTable::getInstance();
        UserInfo stored;
        table.getUser(userIp, stored);
        // A name that differs from the one stored for the address counts as a new login: it is
        // stored and counted in the statistics.
        if (stored.UserName.str() != userName.str()) {
            table.addOrUpdateUser(userIp, found, true);
            gSSOStatistics.addLogin(userName, userIp, identifyMechanism);
        } else if (stored.IdentifyMechanism == 1 || stored.IdentifyMechanism == 2) {
            // The same user asked again: a refresh, not a new session.
            found.SessionId = stored.SessionId;
            found.LoginTime = stored.LoginTime;
            table.addOrUpdateUser(userIp, found, true);
        }
        // When the stored entry has the same name but came by another mechanism, the table is left
        // as it is; the answer still carries what was found.
        if (notifyMode) queueLoginNotification(found);
        else sendUserResponse(found);
    } else if (errorCode != 0) {
        char text[256];
        std::snprintf(text, sizeof text, "[%u]%s", unsigned(errorCode), errorMessage.c_str());
        // Error codes below 50 give indication code 1 and the rest code 2; errorCode 53 with
        // message "x" gives code 2 and the text "[53]x".
        const ErrorIndication failed{std::uint8_t(errorCode < 50 ? 1 : 2), text};
        if (notifyMode) queueQueryFailedNotification(failed);
        else sendFailedResponse(failed);
    } else {
        // No error and no name: the answer carries the address with no user name set.
        UserInfo nobody;
        nobody.Ip = userIp;
        nobody.IdentifyMechanism = identifyMechanism;
        if (notifyMode) queueLoginNotification(nobody);
        else sendUserResponse(nobody);
    }
    // The results of the answering calls in the three branches above are not returned; only the
    // earlier exits can report false.
    return true;
}

bool UserQueryRequestJob::doWork() {
    DualString user;
    DualString password;
    // Every method in the list runs with the same service logon credentials.
    gVeldrakeConfig.getServiceLogonCredential(user, password);
    const DualString appliance = applianceIp();
    std::vector<std::uint32_t> methods;
    gVeldrakeConfig.getUserQueryMethods(methods);

    // Methods other than 1 and 2 are skipped. The loop stops at the first method that reports a
    // user, and each method that does not adds its failure statistic.
    for (const std::uint32_t method : methods) {
        if (method == kMethodNetAPI) {
            NetAPIUserQuery query(user, password, userIp, gVeldrakeConfig);
            bool found = RunUserQuery(query, errorCode, errorMessage, userName);
            if (!found) {
                if (errorCode != 0)
                    QLOG_ERROR(gAgentLog.load(),
                               "Failed to query user by NetAPI, userIp(%s), _errCode(%u), _errMsg(%s)",
                               userIp.c_str(), unsigned(errorCode), errorMessage.c_str());
                else
                    QLOG_DEBUG(gAgentLog.load(), "NetAPI query returns 'no user found'");
                // NetAPIRetry is read under the configuration's lock; the retry runs the same
                // query object once more, and its outcome replaces the first.
                bool retry = false;
                {
                    Utilities::SyncLock lock(gVeldrakeConfig);
                    retry = gVeldrakeConfig.NetAPIRetry;
                }
                if (retry) {
                    QLOG_INFO(gAgentLog.load(), "Retry NetAPI query, userIp(%s)", userIp.c_str());
                    found = RunUserQuery(query, errorCode, errorMessage, userName);
                    if (!found) {
                        if (errorCode != 0)
                            QLOG_ERROR(gAgentLog.load(),
                                       "Failed to query user by NetAPI, userIp(%s), errCode(%u), errMsg(%s)",
                                       userIp.c_str(), unsigned(errorCode), errorMessage.c_str());
                        else
                            QLOG_DEBUG(gAgentLog.load(), "NetAPI query returns 'no user found'");
                    }
                }
            }
            if (found) {
                gSSOStatistics.addUTMStatistic(appliance, kUserQueryByNetAPISuccess);
                identifyMechanism = kMethodNetAPI;
                break;
            }
            gSSOStatistics.addUTMStatistic(appliance, kUserQueryByNetAPIFailure);
        } else if (method == kMethodWMI) {
            WMIUserQuery query(user, password, userIp, gVeldrakeConfig);
            if (RunUserQuery(query, errorCode, errorMessage, userName)) {
                gSSOStatistics.addUTMStatistic(appliance, kUserQueryByWMISuccess);
                identifyMechanism = kMethodWMI;
                break;
            }
            if (errorCode != 0)
                QLOG_ERROR(gAgentLog.load(), "Failed to query user by WMI, userIp(%s), errCode(%u), errMsg(%s)",
                           userIp.c_str(), unsigned(errorCode), errorMessage.c_str());
            else
                QLOG_DEBUG(gAgentLog.load(), "WMI query returns 'no user found'");
            gSSOStatistics.addUTMStatistic(appliance, kUserQueryByWMIFailure);
        }
    }
    // A query that reports "\" or "/" as found still ends as no user here, though its mechanism
    // and success statistic stay recorded.
    return IsUserName(userName);
}

bool UserQueryRequestJob::sendFailedResponse(const ErrorIndication& error) {
    const DualString appliance = applianceIp();
    ApplianceInfo info;
    if (!gVeldrakeConfig.getApplianceByIp(appliance, info)) {
        QLOG_ERROR(gAgentLog.load(), "Could not get appliance info, ip(%s)", appliance.c_str());
        return false;
    }
    SSOResponseDataFactory factory;
    factory.attributes.push_back(makeUserIpTlv(userIp));
    // The failure answer carries the user IP, an empty user name and the error indication, encoded
    // under the appliance's version and shared key with this job's own requestId.
    factory.attributes.push_back(makeStringTlv(SSOTlvType::kUserName, ""));
    factory.attributes.push_back(makeErrorIndicationTlv(error.code, error.text));
    const auto packet = factory.encode(std::uint8_t(info.ProtocolVersion), info.SharedKey, requestId);
    if (!packet) {
        QLOG_ERROR(gAgentLog.load(), "%s", "");
        return false;
    }
    auto record = makeOutboundRecord(*packet, info.SharedKey, peer);
    // release hands ownership to push, which owns the record from then on, even when it refuses
    // it.
    return record != nullptr && gOutboundPacketQueue.push(record.release());
}

bool UserQueryRequestJob::sendUserResponse(const UserInfo& user) {
    // Unlike a table answer, without login time and source.
    SSOResponseDataFactory factory;
    AddUserAnswer(factory, user, false);

    const DualString appliance = applianceIp();
    ApplianceInfo info;
    if (!gVeldrakeConfig.getApplianceByIp(appliance, info)) {
        QLOG_ERROR(gAgentLog.load(), "Could not get appliance info, ip(%s)", appliance.c_str());
        return false;
    }
    // Repeats while the query ran share this answer: one source wants the
    // newest request answered, several the oldest.
    const std::uint32_t answered = info.SourceCount <= 1 ? answerLastId_ : answerFirstId_;
    const std::uint32_t id = answered != 0 ? answered : requestId;
    const auto packet = factory.encode(std::uint8_t(info.ProtocolVersion), info.SharedKey, id);
    if (!packet) return false;
    auto record = makeOutboundRecord(*packet, info.SharedKey, peer);
    return record != nullptr && gOutboundPacketQueue.push(record.release());
}

bool UserQueryRequestJob::queueQueryFailedNotification(const ErrorIndication& error) {
    DualString appliance;
    std::uint32_t port = VerifiedNotificationJob::kConfiguredPort;
    // A peer address that cannot be split into IP and port falls back to the configured
    // notification port.
    if (Utilities::Socket::SocketAddressToIpPort(peer, appliance, port) != 0)
        port = VerifiedNotificationJob::kConfiguredPort;
    SubmitNewJob<UserQueryFailedNotificationJob>(plugin, &PluginHostInterface::addJob, userIp, appliance, error, port);
    return true;
}

bool UserQueryRequestJob::queueLoginNotification(const UserInfo& user) {
    UserLoginActivity login;
    login.Ip = user.Ip;
    login.UserName = user.UserName;
    login.SessionId = user.SessionId;
    login.LoginTime = user.LoginTime;
    login.IdentifyMechanism = user.IdentifyMechanism;
    DualString appliance;
    std::uint32_t port = VerifiedNotificationJob::kConfiguredPort;
    if (Utilities::Socket::SocketAddressToIpPort(peer, appliance, port) != 0)
        port = VerifiedNotificationJob::kConfiguredPort;
    ApplianceInfo info;
    // Unlike the query-failed notification, a login notification is submitted only for a
    // configured appliance.
    if (!gVeldrakeConfig.getApplianceByIp(appliance, info)) {
        QLOG_ERROR(gAgentLog.load(), "Could not get appliance info, ip(%s)", appliance.c_str());
        return false;
    }
    return SubmitNewJob<UserLoginNotificationJob>(plugin, &PluginHostInterface::addJob, appliance, login, port);
}
