#pragma once

// The agent's start-up and statistics-shift jobs, and the jobs of the later
// subsystems that start-up submits. Those keep their names, kinds, priorities
// and delays here; their work comes with their subsystems.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Plugin/PluginJob.h"
#include "Utilities/DateTime.h"
#include "Utilities/DualString.h"
#include "Utilities/Sync.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Sources/EventLog.h"

// Delays of the statistics shifts, in whole seconds from the local time given:
// to the next local midnight and to the next full hour.
std::uint32_t SecondsUntilMidnight(const Utilities::DateTime& now);
std::uint32_t SecondsUntilNextHour(const Utilities::DateTime& now);

// Binds the appliances' UDP port, then submits the configuration-changed,
// cache and statistics-shift jobs. A failed bind is tried again one second
// later by a new job, at most five times.
class VeldrakeInitJob : public SSOInitJob {
public:
    static constexpr std::uint32_t kMaxRetries = 5;

    VeldrakeInitJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& bindIp, std::uint16_t port,
                    std::uint32_t retryCount = 0);
    ~VeldrakeInitJob() override;

    bool runImpl() override;
    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;

    std::uint32_t retryCount;
};

// Makes the management RPC server listen.
class VeldrakeRpcInitJob : public PluginJob {
public:
    explicit VeldrakeRpcInitJob(std::uint32_t id);
    bool runImpl() override;
};

// Daily shift of the per-user and per-IP statistics, at local midnight.
class ShiftUserStatisticsJob : public PluginDelayJob {
public:
    ShiftUserStatisticsJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay);
    bool runImpl() override;
};

// Hourly shift of the per-appliance statistics, at the full hour.
class ShiftUTMStatisticsJob : public PluginDelayJob {
public:
    ShiftUTMStatisticsJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay);
    bool runImpl() override;
};

// ---------------------------------------------------------------------------
// Configuration-changed jobs: bring the running monitors and pollers of a
// server kind into line with its configured servers. While an enabled server
// lacks a reader it asks for (it could not be reached when the reader was to
// be made), one delayed run of its kind tries again every kReaderRetryDelay
// seconds; the retries end when every such server has its readers, is
// disabled or removed, or the plug-in stops.

constexpr std::uint32_t kReaderRetryDelay = 60;

class DCConfigChangedJob : public PluginBlockingJob {
public:
    // retry: the delayed run that tries again after kReaderRetryDelay.
    DCConfigChangedJob(Plugin* plugin, std::uint32_t id, bool retry = false);
    bool doWork() override;

    const bool retry;
};

class TerminalServerConfigChangedJob : public PluginBlockingJob {
public:
    TerminalServerConfigChangedJob(Plugin* plugin, std::uint32_t id, bool retry = false);
    bool doWork() override;

    const bool retry;
};

class ExchangeConfigChangedJob : public PluginBlockingJob {
public:
    ExchangeConfigChangedJob(Plugin* plugin, std::uint32_t id, bool retry = false);
    bool doWork() override;

    const bool retry;
};

// Sends the reset notification to every enabled appliance not seen before.
class ApplianceConfigChangedJob : public PluginJob {
public:
    ApplianceConfigChangedJob(Plugin* plugin, std::uint32_t id);
    bool runImpl() override;
};

// Starts polling of every newly configured, enabled eDirectory server.
class eDirectoryConfigChangedJob : public PluginJob {
public:
    eDirectoryConfigChangedJob(Plugin* plugin, std::uint32_t id);
    bool runImpl() override;
};

// Reconciles the remote agents taken in hand with the configured ones.
class RemoteAgentConfigChangedJob : public PluginJob {
public:
    RemoteAgentConfigChangedJob(Plugin* plugin, std::uint32_t id);
    bool runImpl() override;
};

// Running sets of the configuration-changed jobs: the readers they started,
// shared with the job chains that run them, by key (the server's Ip; for
// terminal servers Ip, a backslash and the channel). Everything here is
// guarded by the mutex.
struct ServerMonitorRegistry {
    Utilities::SyncMutex mutex;
    std::map<std::string, std::shared_ptr<EventLogMonitor>> monitors;
    std::map<std::string, std::shared_ptr<EventLogPoller>> pollers;
    bool retryPending = false;  // a delayed retry run is queued
    bool stopped = false;       // the plug-in stopped: runs start nothing
};
struct DCMonitorRegistry : ServerMonitorRegistry {
    // The one session-table chain of each controller, by its Ip: the id of
    // the chain's first job.
    std::map<std::string, std::uint32_t> sessionTablePollers;
};

// Whether the session-table chain is still the controller's registered one;
// a chain that is not ends. Chain 0 (a job made outside the
// configuration-changed job) always is.
bool IsCurrentSessionTableChain(const Utilities::DualString& dcIp, std::uint32_t chain);
// A chain that ends by itself gives up its registration, so that the next
// run starts a new one when the controller wants it again.
void EndSessionTableChain(const Utilities::DualString& dcIp, std::uint32_t chain);
// Appliances as "ip:port", eDirectory servers, remote agents as "ip:port".
struct AddressRegistry {
    Utilities::SyncMutex mutex;
    std::set<std::string> addresses;
};

// Stops every running reader so that blocking runs return, and ends the
// retries: later runs of the configuration-changed jobs start nothing. The
// running sets stay. Called by the plug-in's stop.
void StopEventLogReaders();

// ---------------------------------------------------------------------------
// Monitor and polling jobs: each run looks its server up, marks it
// "Connecting", learns missing domain names and runs its reader with the
// handler of its kind; a successor follows until the server is gone,
// disabled, no longer set to the method, or its reader was stopped.

class DCEventMonitorJob : public PluginBlockingJob {
public:
    DCEventMonitorJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& dcIp,
                      std::shared_ptr<EventLogMonitor> monitor);
    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;
    bool doWork() override;
    void interrupt() override;

    Utilities::DualString dcIp;
    std::shared_ptr<EventLogMonitor> monitor;
};

class DCEventPollingJob : public PluginBlockingJob {
public:
    DCEventPollingJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& dcIp,
                      std::shared_ptr<EventLogPoller> poller, std::uint32_t delay);
    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;
    bool doWork() override;
    void interrupt() override;

    Utilities::DualString dcIp;
    std::shared_ptr<EventLogPoller> poller;
};

class TerminalServerEventMonitorJob : public PluginBlockingJob {
public:
    TerminalServerEventMonitorJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& serverIp,
                                  std::shared_ptr<EventLogMonitor> monitor);
    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;
    bool doWork() override;
    void interrupt() override;

    Utilities::DualString serverIp;
    std::shared_ptr<EventLogMonitor> monitor;
};

class TerminalServerEventPollingJob : public PluginBlockingJob {
public:
    TerminalServerEventPollingJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& serverIp,
                                  std::shared_ptr<EventLogPoller> poller, std::uint32_t delay);
    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;
    bool doWork() override;
    void interrupt() override;

    Utilities::DualString serverIp;
    std::shared_ptr<EventLogPoller> poller;
};

class ExchangeEventMonitorJob : public PluginBlockingJob {
public:
    ExchangeEventMonitorJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& exchangeIp,
                            std::shared_ptr<EventLogMonitor> monitor);
    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;
    bool doWork() override;
    void interrupt() override;

    Utilities::DualString exchangeIp;
    std::shared_ptr<EventLogMonitor> monitor;
};

// Re-queued after 60 s whatever the entry's EventPollingInterval.
class ExchangeEventPollingJob : public PluginBlockingJob {
public:
    ExchangeEventPollingJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& exchangeIp,
                            std::shared_ptr<EventLogPoller> poller);
    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;
    bool doWork() override;
    void interrupt() override;

    Utilities::DualString exchangeIp;
    std::shared_ptr<EventLogPoller> poller;
};

// Events the domain-controller handler has seen, by server address; the
// handlers of several servers count at once, under the lock.
extern std::map<std::string, std::uint64_t> gDCEventCounters;
extern Utilities::SyncCriticalSection gDCEventCountersLock;
extern DCMonitorRegistry gDCConfigRegistry;
extern ServerMonitorRegistry gTerminalServerConfigRegistry;
extern ServerMonitorRegistry gExchangeConfigRegistry;
extern AddressRegistry gApplianceConfigRegistry;
extern AddressRegistry geDirectoryConfigRegistry;
extern AddressRegistry gRemoteAgentConfigRegistry;

// ---------------------------------------------------------------------------
// Periodic jobs: each run leaves a fresh copy of itself on the delay list.

// Reads static.csv when it has changed; every 60 seconds. A check applies
// the file's "IP,user" pairs as static users and removes the IPs that the
// previous read held and this one does not. False when the file could not be
// opened; the next check is queued whatever the outcome.
class StaticCsvFilePollingJob : public PluginDelayJob {
public:
    StaticCsvFilePollingJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& path);
    bool runImpl() override;
    bool runImplAfter(bool result) override;

    Utilities::DualString path;
};

// What the static-users poller last read, kept for the life of the process.
// The poller and every rewrite of static.csv hold gStaticCsvLock while they
// use it, so a rewrite always follows a read of the file's latest version.
struct StaticCsvPollState {
    std::uint64_t lastWriteTime = 0;  // FILETIME; 0 before the first read
    std::map<std::string, std::string> pairs;  // IP -> user name, byte-wise IP order
};
extern StaticCsvPollState gStaticCsvPollState;
extern std::mutex gStaticCsvLock;

// static.csv beside the host's executable.
Utilities::DualString DefaultStaticCsvPath();

// A rewrite of static.csv by a management method, made before the method
// changes the table. It holds the poller's lock to the end and first takes in
// a version of the file nobody has read yet, as the poller's check does: so a
// rewrite never runs before the file's first read and never drops a line
// added by hand since the last check. write() then writes the table's static
// users and records that version as read, so the poller does not take the
// agent's own write for an edit.
class StaticCsvRewrite {
public:
    explicit StaticCsvRewrite(const Utilities::DualString& path = Utilities::DualString());
    StaticCsvRewrite(const StaticCsvRewrite&) = delete;
    StaticCsvRewrite& operator=(const StaticCsvRewrite&) = delete;

    // False, with a warning, when the file could not be written, or could not
    // be read first (then it is left as it is).
    bool write();

private:
    std::lock_guard<std::mutex> lock_;
    Utilities::DualString path_;
    bool takenIn_ = false;
    Utilities::DualString readError_;
};

// Static users as static.csv and the import file carry them.
//
// Splits an "IP,user" line at its first comma and trims blanks and tabs from
// both halves; false when there is no comma or a half is empty.
bool SplitStaticUserLine(const std::string& line, std::string& ip, std::string& userName);
// A static user record as of now; the session number comes from the counter
// when newSession is set, else it is 0.
UserInfo MakeStaticUser(const Utilities::DualString& ip, const Utilities::DualString& userName, bool newSession);
// Stores the static user with the watchers told, unless the IP already holds
// that user name as a static user; true when stored.
bool PutStaticUser(const Utilities::DualString& ip, const Utilities::DualString& userName, bool newSession);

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
// Posts to the maker's web service

// The web service's host; the ".invalid" domain never resolves, so nothing
// is posted anywhere unintended (tests redirect it with QUILLMARK_CONNECT_TO).
constexpr const char* kFeedbackServer = "feedback.quillmark.invalid";
constexpr const char* kFeedbackResource = "feedback/feedback.aspx";
// Sender and user name of the installation report.
constexpr const char* kRegistrationMailbox = "registration@quillmark.invalid";
// A failed post is tried again this much later.
constexpr std::uint32_t kFeedbackRetryDelay = 900;

// The five fields of the feedback form, in their order, values encoded.
std::string FeedbackFormBody(const std::string& subject, const std::string& comment, const std::string& fromEmail,
                             const std::string& userName);
// config.xml's text with the value of every attribute whose name ends in
// Passwd, or is SharedKey or SharedAPIKey, cut out together with the name;
// blanks around "=" and either quote character are allowed.
std::string RemoveSecretAttributes(std::string text);
// "NetAPI", "WMI", "NetAPI/WMI", "WMI/NetAPI" or "Unknown".
std::string QueryMethodsText(const std::string& order);

// Posts the installation information once per installation, retrying every
// 900 s until it went out.
class InstallationInfoSendingJob : public PluginBlockingJob {
public:
    InstallationInfoSendingJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay);
    bool doWork() override;
    bool runImplAfter(bool result) override;
};

// Posts one user's feedback with the service's logon user and the secret-free
// configuration, retrying every 900 s with the same texts until it went out.
class FeedbackSendingJob : public PluginBlockingJob {
public:
    FeedbackSendingJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay, const Utilities::DualString& subject,
                       const Utilities::DualString& email, const Utilities::DualString& userName,
                       const Utilities::DualString& comment);
    bool doWork() override;
    bool runImplAfter(bool result) override;

    const Utilities::DualString Subject;
    const Utilities::DualString Email;
    const Utilities::DualString Name;
    const Utilities::DualString Comment;
};

// ---------------------------------------------------------------------------
// Agent synchronisation

// Makes the sync RPC server listen and starts the incremental sync.
class VeldrakeSyncInitJob : public PluginJob {
public:
    explicit VeldrakeSyncInitJob(std::uint32_t id);
    bool runImpl() override;
};

// Sends the change list's items to the remote agents.
class VeldrakeIncrSyncJob : public PluginBlockingJob {
public:
    VeldrakeIncrSyncJob(Plugin* plugin, std::uint32_t id);
    bool doWork() override;
    bool runImplAfter(bool result) override;
};

// ---------------------------------------------------------------------------
// Notifications to appliances

// Why a user query failed: a code byte and a text for attribute 14.
struct ErrorIndication {
    std::uint8_t code = 0;
    Utilities::DualString text;
};

// Tells the appliance that the agent (re)started talking to it; sent once.
class VeldrakeResetNotificationJob : public PluginJob {
public:
    VeldrakeResetNotificationJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& applianceIp);
    ~VeldrakeResetNotificationJob() override;

    bool runImpl() override;
    Utilities::DualString description() override;

    Utilities::DualString applianceIp;
    std::uint32_t retryTimes = 0;
};

// A notification the appliance must acknowledge. Each send takes a fresh id
// from the appliance's verify-id counter and leaves a verify job holding a
// copy of this job for the resend; the copy after the third resend marks the
// appliance as not responding instead of sending.
class VerifiedNotificationJob : public PluginJob {
public:
    static constexpr std::uint32_t kMaxResends = 3;
    // The port field's "none": the appliance's configured Port is used.
    static constexpr std::uint32_t kConfiguredPort = 0xFFFFFFFFu;

    ~VerifiedNotificationJob() override;

    Utilities::DualString applianceIp;
    std::uint32_t retryCount = 0;

protected:
    // What differs between the notification kinds.
    struct Kind {
        std::uint32_t resendCounter;      // statistics counter of a resend
        std::int32_t sendCounter;         // counted at every send; -1 none
        const char* encodeFailure;        // log lines; null logs nothing
        const char* packetFailure;
    };

    VerifiedNotificationJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& name,
                            std::uint32_t priority, const Utilities::DualString& applianceIp,
                            std::uint32_t retryCount);

    // Appends the attributes in packet order; 18 carries oldVerifyId.
    virtual void addAttributes(SSODataFactory& factory, std::uint32_t oldVerifyId) = 0;
    // This job again with the next retry count; null when it cannot be built.
    virtual VerifiedNotificationJob* makeResend(std::uint32_t id) = 0;

    // HealthStatus 2 with Hint "Disconnected" ("Disabled" for a disabled entry).
    void markNotResponding(const ApplianceInfo& appliance);
    void logRetry();
    void logOffline();
    // The login and logout steps: marking after the last resend, the retry
    // line, the appliance's entry, then the send.
    bool runActivityNotification(std::uint32_t port, const Kind& kind);
    // Sends to the appliance at port (kConfiguredPort: its configured Port)
    // and leaves the verify job; false when the chain ends here.
    bool sendVerified(const ApplianceInfo& appliance, std::uint32_t port, const Kind& kind);
};

// Tells the appliance of a login.
class UserLoginNotificationJob : public VerifiedNotificationJob {
public:
    UserLoginNotificationJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& applianceIp,
                             const UserLoginActivity& login, std::uint32_t port, std::uint32_t retryCount = 0);
    ~UserLoginNotificationJob() override;

    bool runImpl() override;
    Utilities::DualString description() override;

    std::uint32_t port;
    UserLoginActivity login;

protected:
    void addAttributes(SSODataFactory& factory, std::uint32_t oldVerifyId) override;
    VerifiedNotificationJob* makeResend(std::uint32_t id) override;
};

// Tells the appliance of a logout, with the login that caused it when one did.
class UserLogoutNotificationJob : public VerifiedNotificationJob {
public:
    UserLogoutNotificationJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& applianceIp,
                              const UserLogoutActivity& logout);
    UserLogoutNotificationJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& applianceIp,
                              const UserLogoutActivity& logout, const UserLoginActivity& login,
                              std::uint32_t retryCount = 0);
    ~UserLogoutNotificationJob() override;

    bool runImpl() override;
    Utilities::DualString description() override;

    UserLogoutActivity logout;
    UserLoginActivity login;

protected:
    void addAttributes(SSODataFactory& factory, std::uint32_t oldVerifyId) override;
    VerifiedNotificationJob* makeResend(std::uint32_t id) override;
};

// Tells the appliance that a user query it was told is in progress failed.
class UserQueryFailedNotificationJob : public VerifiedNotificationJob {
public:
    UserQueryFailedNotificationJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& userIp,
                                   const Utilities::DualString& applianceIp, const ErrorIndication& error,
                                   std::uint32_t port, std::uint32_t retryCount = 0);
    ~UserQueryFailedNotificationJob() override;

    bool runImpl() override;
    Utilities::DualString description() override;

    Utilities::DualString userIp;
    ErrorIndication error;
    std::uint32_t port;

protected:
    void addAttributes(SSODataFactory& factory, std::uint32_t oldVerifyId) override;
    VerifiedNotificationJob* makeResend(std::uint32_t id) override;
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
// its table entry accordingly.
class UserScanJob : public PluginBlockingJob {
public:
    UserScanJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& userIp);
    ~UserScanJob() override;

    bool runImpl() override;
    Utilities::DualString description() override;
    bool doWork() override;

    Utilities::DualString userIp;
    Utilities::DualString userName;  // found by the last successful query
    std::uint32_t identifyMechanism = 0;
};

// ---------------------------------------------------------------------------
// User queries to workstations

class UserQueryRequest;

// Asks the workstation at userIp who is logged on (NetAPI and WMI in the
// configured order), stores what it finds in the user table and answers the
// appliance that asked: with a response, or in notify mode (the appliance was
// told the query is in progress) with a login or query-failed notification.
// The first job of a pending entry owns it; later ones for the same entry
// stop at once.
class UserQueryRequestJob : public PluginBlockingJob {
public:
    UserQueryRequestJob(Plugin* plugin, std::uint32_t id, const SSOPacketRecord& request, std::uint32_t requestId,
                        bool notifyMode, const Utilities::DualString& userIp);
    ~UserQueryRequestJob() override;

    bool runImpl() override;
    Utilities::DualString description() override;
    bool doWork() override;

    bool sendFailedResponse(const ErrorIndication& error);
    bool sendUserResponse(const UserInfo& user);
    bool queueQueryFailedNotification(const ErrorIndication& error);
    bool queueLoginNotification(const UserInfo& user);

    Utilities::SocketAddress peer;  // the request's sender; every answer goes there
    std::uint32_t requestId;
    bool notifyMode;
    Utilities::DualString userIp;
    Utilities::DualString userName;  // found by a query
    std::uint32_t identifyMechanism = 0;
    std::uint32_t errorCode = 0;  // of the last query run
    Utilities::DualString errorMessage;

private:
    Utilities::DualString applianceIp() const;

    std::shared_ptr<UserQueryRequest> request_;  // the pending entry, once found
    // The ids the entry held when this job took it out of the list.
    std::uint32_t answerFirstId_ = 0;
    std::uint32_t answerLastId_ = 0;
};
