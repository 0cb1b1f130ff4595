/*
 * These jobs keep the user lookup table current and report user activity. UserCacheRefreshJob
 * removes entries older than CacheDuration. UserCacheScanJob schedules a UserScanJob for each
 * entry found by asking a workstation, delayed until that entry reaches ScanUsersInterval of age.
 * Both reschedule themselves from runImplAfter. A removal made by the refresh job or a scan
 * submits a logout UserActivityNotificationJob, which writes the activity log, counts logins and
 * queues one login or logout notification job per enabled appliance. Table changes go through the
 * "IfUnchanged" calls, so an entry rewritten since it was read is left alone.
 */
#include "Veldrake/Activity/UserActivityJobs.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <new>
#include <vector>

#include "Plugin/PluginJob.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/DateTime.h"
#include "Utilities/DualString.h"
#include "Utilities/Log.h"
#include "Utilities/Sync.h"
#include "Veldrake/Appliance/NotificationJobs.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Remote/Posix/NetAPIQueryImpl.h"
#include "Veldrake/Remote/Posix/WMIQueryImpl.h"
#include "Veldrake/Table/SSOStatistics.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakeLog.h"

using Utilities::DualString;

// Cache expiry and re-scan helpers, defined with the user-activity jobs below.
namespace {
// Declared ahead because the cache jobs use them; the definitions follow in the second anonymous
// namespace.
bool NeverExpires(std::uint32_t identifyMechanism);
bool IsScanned(const UserInfo& user);
void SubmitLogout(Plugin* plugin, const char* activity, const UserInfo& user, std::uint64_t now);
}  // namespace

UserCacheRefreshJob::UserCacheRefreshJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay)
    : PluginDelayJob(plugin, id, "UserCacheRefreshJob", 2, delay) {}
// CacheDuration is read once under the config lock. Each entry of a copied list is then judged:
// mechanisms that never expire are kept, and any other entry goes when now - RefreshTime reaches
// the duration. Example: duration 3600, RefreshTime 1000 and now 4700 give an age of 3700, so the
// entry is removed.
bool UserCacheRefreshJob::runImpl() {
    std::uint32_t duration = 0;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        duration = gVeldrakeConfig.CacheDuration;
    }
    // Zero turns expiry off entirely. runImplAfter ignores the result it is given either way.
    if (duration == 0) {
        QLOG_DEBUG(gAgentLog.load(), "CacheDuration setting is 0, just skip the cache refreshing");
        return true;
    }
    // The list is a copy, so the table may change while it is walked; removeUserIfUnchanged guards
    // each removal against that.
    std::deque<UserInfo> users;
    UserLookupTable::getInstance().getAllUsers(users);
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    for (const UserInfo& user : users) {
        if (NeverExpires(user.IdentifyMechanism)) continue;
        // A RefreshTime ahead of the clock is skipped before the subtraction, so the unsigned age
        // never wraps.
        if (user.RefreshTime > now || now - user.RefreshTime < duration) continue;
        // This succeeds only if the stored entry still equals this copy. False means the entry
        // changed or was removed since the copy was taken, so no logout is reported.
        if (!UserLookupTable::getInstance().removeUserIfUnchanged(user, true)) continue;
        // Only an entry that had a session is reported as logged out.
        if (user.SessionId != 0) SubmitLogout(plugin, "[Cache Refresh] User logout", user, now);
    }
    return true;
}
// A fresh job with the same delay is queued whether or not this run succeeded.
bool UserCacheRefreshJob::runImplAfter(bool) {
    SubmitNewJob<UserCacheRefreshJob>(plugin, &PluginHostInterface::addDelayJob, delay);
    return true;
}

UserCacheScanJob::UserCacheScanJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay)
    : PluginDelayJob(plugin, id, "UserCacheScanJob", 2, delay) {}
// One UserScanJob is built per scanned entry. An entry younger than ScanUsersInterval is wrapped
// in a PluginJobStartupJob delayed by the remainder; an older one goes straight to the blocking
// queue. Example: interval 600, now 10000 and RefreshTime 9700 give an age of 300 and a delay of
// 300.
bool UserCacheScanJob::runImpl() {
    std::uint32_t interval = 0;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        interval = gVeldrakeConfig.ScanUsersInterval;
    }
    // Without a host no job ids can be drawn, so this round schedules nothing.
    PluginHostInterface* host = HostOf(plugin);
    if (host == nullptr) return true;
    std::deque<UserInfo> users;
    UserLookupTable::getInstance().getAllUsers(users);
    const std::uint32_t now = static_cast<std::uint32_t>(std::time(nullptr));
    for (const UserInfo& user : users) {
        if (!IsScanned(user)) continue;
        auto* scan = new (std::nothrow) UserScanJob(plugin, host->nextJobId(), user);
        // A failed allocation skips only this entry.
        if (scan == nullptr) continue;
        // A refresh time in the future wraps to a huge age: scanned at once.
        const std::uint64_t age = std::uint64_t{now} - user.RefreshTime;
        if (age < interval) {
            // This fits 32 bits because age is below interval, which is itself 32-bit.
            const auto delay = static_cast<std::uint32_t>(interval - age);
            auto* startup = new (std::nothrow) PluginJobStartupJob(plugin, host->nextJobId(), delay, scan);
            if (startup == nullptr) {
                // The start-up job was never built, so it never owned the scan; the scan is
                // released here.
                scan->release();
                continue;
            }
            // A refused start-up job frees the job it holds.
            SubmitJob(host, &PluginHostInterface::addDelayJob, startup);
        } else {
            // The entry is already at or past the interval, so the scan runs at once.
            SubmitJob(host, &PluginHostInterface::addBlockingJob, scan);
        }
    }
    return true;
}
// ScanUsersInterval is read again here, so a changed setting takes effect from the next round.
bool UserCacheScanJob::runImplAfter(bool) {
    std::uint32_t interval = 0;
    {
        Utilities::SyncLock lock(gVeldrakeConfig);
        interval = gVeldrakeConfig.ScanUsersInterval;
    }
    SubmitNewJob<UserCacheScanJob>(plugin, &PluginHostInterface::addDelayJob, interval);
    return true;
}

// ---------------------------------------------------------------------------
// User activity, cache expiry and workstation re-scan

namespace {

// Domain-controller log monitoring and polling report logoffs themselves;
// static users stay until removed.
bool NeverExpires(std::uint32_t identifyMechanism) {
    return identifyMechanism == 4 || identifyMechanism == 16 || identifyMechanism == kStaticUserMechanism;
}

// Entries found by asking the workstation (NetAPI 1, WMI 2), given a session.
bool IsScanned(const UserInfo& user) {
    return (user.IdentifyMechanism == 1 || user.IdentifyMechanism == 2) && user.SessionId != 0;
}

// Builds a logout from the removed entry with RecordNumber 0 and the caller's time. Because only a
// logout is passed, the job uses the constructor that sets kLogout.
void SubmitLogout(Plugin* plugin, const char* activity, const UserInfo& user, std::uint64_t now) {
    UserLogoutActivity logout;
    logout.Activity = activity;
    logout.RecordNumber = 0;
    logout.Ip = user.Ip;
    logout.UserName = user.UserName;
    logout.SessionId = user.SessionId;
    logout.LogoutTime = now;
    SubmitNewJob<UserActivityNotificationJob>(plugin, &PluginHostInterface::addJob, logout);
}

// One question to the workstation; true, with the answer, when it gave one.
template <typename Query>
bool AskForUser(const char* method, const DualString& account, const DualString& password,
                const DualString& ip, DualString& found) {
    QLOG_DEBUG(gAgentLog.load(), "Querying user by %s, userIp(%s)", method, ip.c_str());
    Query query(account, password, ip, gVeldrakeConfig);
    int errorCode = 0;
    DualString errorText;
    // found is written only on success; on failure the caller's value is untouched.
    if (query.execute(errorCode, errorText)) {
        found = query.getUserName();
        return true;
    }
    QLOG_DEBUG(gAgentLog.load(), "[Scanner] Failed to query user by %s, userIp(%s), errCode(%u), errMsg(%s)",
               method, ip.c_str(), unsigned(errorCode), errorText.c_str());
    return false;
}

std::uint64_t NowSeconds() {
    return static_cast<std::uint64_t>(std::time(nullptr));
}

}  // namespace

// Unix seconds become file-time ticks of 100 ns counted from kFileTimeUnixEpoch, so one second
// adds 10,000,000 ticks. The result is then formatted as date and time.
DualString UserActivityTimeText(std::uint64_t secondsSince1970) {
    // Unsigned arithmetic: an absurd time from a peer wraps instead of overflowing.
    const std::uint64_t fileTime = Utilities::kFileTimeUnixEpoch + secondsSince1970 * 10000000ULL;
    return Utilities::DateTime::FromFileTime(fileTime).format("%02d/%02d/%04d %02d:%02d:%02d.%03d");
}

// The other three constructors delegate here and fix activityType by what they are given. Login
// and logout together give kLogoutDueToLogin, a login alone gives kLogin, and a logout alone gives
// kLogout; the missing half is default-built.
UserActivityNotificationJob::UserActivityNotificationJob(Plugin* plugin, std::uint32_t id,
                                                         std::uint32_t activityType,
                                                         const UserLoginActivity& login,
                                                         const UserLogoutActivity& logout)
    : PluginJob(plugin, id, "UserActivityNotificationJob", 1),
      activityType(activityType),
      login(login),
      logout(logout) {}

UserActivityNotificationJob::UserActivityNotificationJob(Plugin* plugin, std::uint32_t id,
                                                         const UserLoginActivity& login,
                                                         const UserLogoutActivity& logout)
    : UserActivityNotificationJob(plugin, id, kLogoutDueToLogin, login, logout) {}

UserActivityNotificationJob::UserActivityNotificationJob(Plugin* plugin, std::uint32_t id,
                                                         const UserLoginActivity& login)
    : UserActivityNotificationJob(plugin, id, kLogin, login, UserLogoutActivity()) {}

UserActivityNotificationJob::UserActivityNotificationJob(Plugin* plugin, std::uint32_t id,
                                                         const UserLogoutActivity& logout)
    : UserActivityNotificationJob(plugin, id, kLogout, UserLoginActivity(), logout) {}

UserActivityNotificationJob::~UserActivityNotificationJob() = default;

// The logout half is logged for kLogout and kLogoutDueToLogin, and the login half is logged and
// counted for kLogin and kLogoutDueToLogin. A logout due to a login therefore writes two lines,
// the logout first. Appliances are notified afterwards, and the result is always true.
bool UserActivityNotificationJob::runImpl() {
    if (activityType == kLogout || activityType == kLogoutDueToLogin) {
        QLOG_INFO(&gUserActivityLog, "%s %s, %llu, %s, %s, %u",
                  UserActivityTimeText(logout.LogoutTime).c_str(), logout.Activity.c_str(),
                  static_cast<unsigned long long>(logout.RecordNumber), logout.Ip.c_str(),
                  logout.UserName.c_str(), unsigned(logout.SessionId));
    }
    if (activityType == kLogin || activityType == kLogoutDueToLogin) {
        gSSOStatistics.addLogin(login.UserName, login.Ip, login.IdentifyMechanism);
        QLOG_INFO(&gUserActivityLog, "%s %s, %llu, %s, %s, %u, %u, %s",
                  UserActivityTimeText(login.LoginTime).c_str(), login.Activity.c_str(),
                  static_cast<unsigned long long>(login.RecordNumber), login.Ip.c_str(),
                  login.UserName.c_str(), unsigned(login.SessionId), unsigned(login.IdentifyMechanism),
                  login.SourceIp.c_str());
    }
    submitApplianceNotifications();
    return true;
}

// 32 bytes suffice: "activityType(" plus at most 10 digits and ")" makes 24 characters.
DualString UserActivityNotificationJob::description() {
    char text[32];
    std::snprintf(text, sizeof text, "activityType(%u)", unsigned(activityType));
    return text;
}

void UserActivityNotificationJob::submitApplianceNotifications() {
    // Positions are read one by one: an appliance added or removed meanwhile
    // may be visited or skipped.
    const std::uint32_t count = gVeldrakeConfig.getApplianceCount();
    for (std::uint32_t position = 0; position < count; ++position) {
        ApplianceInfo appliance;
        // A position that can no longer be read, or a disabled appliance, is skipped.
        if (!gVeldrakeConfig.getApplianceAt(position, appliance) || appliance.Disabled) continue;
        // A logout due to a login travels as one logout carrying the login.
        if (activityType == kLogoutDueToLogin && appliance.ProtocolVersion >= 4) {
            SubmitNewJob<UserLogoutNotificationJob>(plugin, &PluginHostInterface::addJob, appliance.Ip, logout,
                                                    login);
        } else if (activityType == kLogout && appliance.ProtocolVersion >= 4) {
            SubmitNewJob<UserLogoutNotificationJob>(plugin, &PluginHostInterface::addJob, appliance.Ip, logout);
        } else if (activityType == kLogin && appliance.ProtocolVersion >= 5 && !IsIPv6(login.Ip)) {
            // kConfiguredPort makes the notification use the appliance's configured Port.
            SubmitNewJob<UserLoginNotificationJob>(plugin, &PluginHostInterface::addJob, appliance.Ip, login,
                                                   VerifiedNotificationJob::kConfiguredPort);
        }
    }
}

// Built from an address alone, scannedSessionId stays 0, so isScannedEntry accepts whatever
// scanned entry it finds there.
UserScanJob::UserScanJob(Plugin* plugin, std::uint32_t id, const DualString& userIp)
    : PluginBlockingJob(plugin, id, "UserScanJob", 2, 0), userIp(userIp) {}

// The user and session are recorded so the scan judges only that exact entry.
UserScanJob::UserScanJob(Plugin* plugin, std::uint32_t id, const UserInfo& scanned)
    : UserScanJob(plugin, id, scanned.Ip) {
    scannedUserName = scanned.UserName;
    scannedSessionId = scanned.SessionId;
}

UserScanJob::~UserScanJob() = default;

// A static user, a controller's user or a newer query's session stored at
// the address since the scan was made is not the scan's to judge.
bool UserScanJob::isScannedEntry(const UserInfo& entry) const {
    if (!IsScanned(entry)) return false;
    // Example: a scan made for user A, session 7, proceeds when it finds A with session 7. Finding
    // session 9 means a newer query replaced the entry, so the scan stops.
    return scannedSessionId == 0 || (entry.SessionId == scannedSessionId && entry.UserName == scannedUserName);
}

// ok is the base class's runImpl result. If ok and the found name equals the stored one ignoring
// case, the entry is refreshed. Otherwise the entry is removed and a logout is reported. Both
// changes happen only if the entry still matches the copy read by findUser.
bool UserScanJob::runImpl() {
    UserLookupTable& table = UserLookupTable::getInstance();
    UserInfo record;
    // The conditional refresh and removal below act only while the address
    // still holds this copy, so the check and the change are one locked step.
    if (!table.findUser(userIp, record) || !isScannedEntry(record)) return true;
    const bool ok = PluginBlockingJob::runImpl();
    const std::uint64_t now = NowSeconds();
    if (ok && userName.compareNoCase(record.UserName) == 0) {
        // The stored spelling of the name stays. With no query tried the
        // entry keeps its mechanism, so it is still scanned next time.
        const std::uint32_t mechanism = identifyMechanism != 0 ? identifyMechanism : record.IdentifyMechanism;
        // The result is ignored: if the entry changed since findUser, the newer entry stands
        // unrefreshed.
        table.refreshUserIfUnchanged(record, mechanism, now);
        return true;
    }
    // Nobody, somebody else, or no answer: the stored user is gone. Another
    // user found here is not stored; a query or an event will bring it.
    if (table.removeUserIfUnchanged(record, false))
        SubmitLogout(plugin, "[Scanner] User logout", record, now);
    return true;
}

DualString UserScanJob::description() {
    char text[32];
    // An address longer than 25 characters is cut short by snprintf to fit the 32 bytes.
    std::snprintf(text, sizeof text, "userIp(%s)", userIp.c_str());
    return text;
}

// The configured methods are tried in order until one answers; 1 asks NetAPI, 2 asks WMI, and any
// other value is only recorded. identifyMechanism holds the last method tried, so on success it is
// the one that answered.
bool UserScanJob::doWork() {
    // Cleared first so a name found by an earlier run cannot count as an answer now.
    userName = DualString();
    std::vector<std::uint32_t> methods;
    gVeldrakeConfig.getUserQueryMethods(methods);
    // Logged as an error; no workstation is asked and userName stays empty.
    if (methods.empty()) {
        QLOG_ERROR(gAgentLog.load(), "Scanner couldn't work when NetAPI/WMI is disabled");
        return true;
    }
    DualString account, password;
    gVeldrakeConfig.getServiceLogonCredential(account, password);
    for (const std::uint32_t method : methods) {
        identifyMechanism = method;
        if (method == 1 && AskForUser<NetAPIUserQuery>("NetAPI", account, password, userIp, userName)) break;
        if (method == 2 && AskForUser<WMIUserQuery>("WMI", account, password, userIp, userName)) break;
    }
    // A lone separator counts as no user: "\" or "/" fails just like an empty name.
    return !userName.empty() && userName != "\\" && userName != "/";
}
