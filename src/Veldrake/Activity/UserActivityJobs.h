#pragma once

#include <cstdint>

#include "Plugin/PluginJob.h"
#include "Utilities/DualString.h"
#include "Veldrake/Table/UserInfo.h"

// Removes the entries that CacheDuration ages out.
class UserCacheRefreshJob : public PluginDelayJob {
public:
    UserCacheRefreshJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay);
    bool runImpl() override;
    bool runImplAfter(bool result) override;
};

// Asks the workstations again about the users that were found by asking them.
class UserCacheScanJob : public PluginDelayJob {
public:
    UserCacheScanJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay);
    bool runImpl() override;
    bool runImplAfter(bool result) override;
};

// ---------------------------------------------------------------------------
// User activity, cache expiry and workstation re-scan

// One login or logout reported by a source: written to UserActivity.log, a
// login counted, and passed on to every enabled appliance whose protocol
// version knows the notification.
class UserActivityNotificationJob : public PluginJob {
public:
    enum ActivityType : std::uint32_t {
        kLogin = 1,
        kLogout = 2,
        kLogoutDueToLogin = 3,  // another user logged in at the address
    };

    UserActivityNotificationJob(Plugin* plugin, std::uint32_t id, std::uint32_t activityType,
                                const UserLoginActivity& login, const UserLogoutActivity& logout);
    UserActivityNotificationJob(Plugin* plugin, std::uint32_t id, const UserLoginActivity& login,
                                const UserLogoutActivity& logout);
    UserActivityNotificationJob(Plugin* plugin, std::uint32_t id, const UserLoginActivity& login);
    UserActivityNotificationJob(Plugin* plugin, std::uint32_t id, const UserLogoutActivity& logout);
    ~UserActivityNotificationJob() override;

    bool runImpl() override;
    Utilities::DualString description() override;

    std::uint32_t activityType;
    UserLoginActivity login;
    UserLogoutActivity logout;

private:
    void submitApplianceNotifications();
};

// Local date-time text of an activity: "MM/DD/YYYY hh:mm:ss.000".
Utilities::DualString UserActivityTimeText(std::uint64_t secondsSince1970);

// Asks the workstation at userIp who is logged on and refreshes or removes
// its table entry accordingly. It judges only an entry a workstation query
// made: the one it was made for (same user and session), or, built from an
// address alone, the one it finds there when it runs.
class UserScanJob : public PluginBlockingJob {
public:
    UserScanJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& userIp);
    UserScanJob(Plugin* plugin, std::uint32_t id, const UserInfo& scanned);
    ~UserScanJob() override;

    bool runImpl() override;
    Utilities::DualString description() override;
    bool doWork() override;

    Utilities::DualString userIp;
    Utilities::DualString userName;  // found by the last successful query
    std::uint32_t identifyMechanism = 0;
    // The entry the scan was made for; session 0 when made from an address.
    Utilities::DualString scannedUserName;
    std::uint32_t scannedSessionId = 0;

private:
    bool isScannedEntry(const UserInfo& entry) const;
};
