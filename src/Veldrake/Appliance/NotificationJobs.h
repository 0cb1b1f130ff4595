#pragma once

#include <cstdint>

#include "Plugin/PluginJob.h"
#include "Utilities/DualString.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Table/UserInfo.h"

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

// Whether the address is an IPv6 one: its text holds a colon.
bool IsIPv6(const Utilities::DualString& ip);
