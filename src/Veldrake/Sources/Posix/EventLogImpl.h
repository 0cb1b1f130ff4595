#pragma once

// The readers of servers' event logs: subscriptions on newer servers, the
// WMI monitor of older ones, and the pollers of the classic Security log and
// of the terminal servers' TSVIP channel. The handles of EventLog.h own them.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "Utilities/DualString.h"
#include "Utilities/Sync.h"
#include "Veldrake/Remote/Posix/Wbem.h"
#include "Veldrake/Sources/EventLog.h"
#include "Veldrake/Sources/Posix/WinEvt.h"

inline constexpr const char* kSecurityChannel = "Security";
inline constexpr const char* kTSVIPChannel = "Microsoft-Windows-TerminalServices-TSAppSrv-TSVIP/Admin";

// The account ("DOMAIN\user", "DOMAIN/user" or empty) and password a reader
// connects with. A configuration change may replace them while the reader
// runs; each connection or poll takes a copy.
class ReaderCredentials {
public:
    ReaderCredentials(const Utilities::DualString& account, const Utilities::DualString& password)
        : account_(account), password_(password) {}
    void set(const Utilities::DualString& account, const Utilities::DualString& password);
    void get(Utilities::DualString& account, Utilities::DualString& password) const;

private:
    mutable std::mutex mutex_;
    Utilities::DualString account_;
    Utilities::DualString password_;
};

class EventLogMonitorImpl {
public:
    EventLogMonitorImpl(const Utilities::DualString& account, const Utilities::DualString& password,
                        const Utilities::DualString& server);
    virtual ~EventLogMonitorImpl();
    EventLogMonitorImpl(const EventLogMonitorImpl&) = delete;
    EventLogMonitorImpl& operator=(const EventLogMonitorImpl&) = delete;

    virtual bool run(EventHandler* handler, std::uint32_t& errorCode, Utilities::DualString& errorText) = 0;
    virtual bool stop() = 0;

    // Once stopped, a monitor stays stopped: its job chain ends.
    bool isStopped() const { return stopped_; }
    ReaderCredentials credentials;
    const Utilities::DualString server;

protected:
    std::atomic<bool> stopped_{false};
};

// What the two subscription monitors share; they differ in channel and query.
class EventLogMonitorImpl08 : public EventLogMonitorImpl {
public:
    // Blocks until stopped (true) or until the subscription cannot be made or
    // reports an error (false, with its code and text).
    bool run(EventHandler* handler, std::uint32_t& errorCode, Utilities::DualString& errorText) override;
    // Signals the auto-reset stop event: a stop while no run waits ends the
    // next run once it has subscribed.
    bool stop() override;

    // Called by the subscription's delivery.
    void onEvent(EVT_HANDLE event);
    void onError(std::uint32_t code);

protected:
    using QueryBuilder = std::u16string (*)(std::time_t now);
    EventLogMonitorImpl08(const Utilities::DualString& account, const Utilities::DualString& password,
                          const Utilities::DualString& server, const char* name, const char* channel,
                          QueryBuilder buildQuery);

private:
    const char* name_;
    const char* channel_;
    QueryBuilder buildQuery_;
    Utilities::Event stopEvent_;
    std::atomic<EventHandler*> handler_{nullptr};
    // The Security position its deliveries move; set by each run before it
    // subscribes.
    std::string positionKey_;
    std::atomic<std::uint32_t> deliveredError_{0};
};

class SecurityEventLogMonitorImpl08 : public EventLogMonitorImpl08 {
public:
    SecurityEventLogMonitorImpl08(const Utilities::DualString& account, const Utilities::DualString& password,
                                  const Utilities::DualString& server);
};

class TSVIPEventLogMonitorImpl08 : public EventLogMonitorImpl08 {
public:
    TSVIPEventLogMonitorImpl08(const Utilities::DualString& account, const Utilities::DualString& password,
                               const Utilities::DualString& server);
};

// The Security log of servers whose major version is 5 or lower, over a WMI
// notification query; fields come from the labelled lines of the Message.
class EventLogMonitorImpl03 : public EventLogMonitorImpl {
public:
    using EventLogMonitorImpl::EventLogMonitorImpl;
    // Waits for events in slices of a second, so a stop ends the run soon
    // even when the server writes nothing.
    bool run(EventHandler* handler, std::uint32_t& errorCode, Utilities::DualString& errorText) override;
    bool stop() override;
    // The event object is the notification's __InstanceCreationEvent.
    bool parseEvent(IWbemClassObject* event, EventLogEntry& entry);
};

// The value after "label:" up to the next blank line, trimmed of blanks and tabs.
bool GetMessageField(const Utilities::DualString& message, const char* label, Utilities::DualString& value);
// A WMI date-time "yyyymmddHHMMSS.ffffff+UUU" in seconds since 1970, UTC (the
// offset in minutes applied); false without 14 leading digits.
bool ParseWmiDateTime(const Utilities::DualString& text, std::uint32_t& seconds);

// A remote event-log session; none for an account without a separator or a
// server that cannot be reached. A server that takes no credentials (this
// machine) is asked again without them.
EVT_HANDLE OpenEventSession(const Utilities::DualString& account, const Utilities::DualString& password,
                            const Utilities::DualString& server);
// Subscription queries for events written from now (UTC) on.
std::u16string BuildSecurityQuery(std::time_t now = std::time(nullptr));
std::u16string BuildTSVIPQuery(std::time_t now = std::time(nullptr));
// The TSVIP channel's records after the given record number.
std::u16string BuildTSVIPPollQuery(std::uint32_t recordNumber);
std::uint32_t OnSubscriptionEvent(EVT_SUBSCRIBE_NOTIFY_ACTION action, void* context, EVT_HANDLE event);
// True when the event holds a record worth handling.
bool RenderEvent(EVT_HANDLE event, EventLogEntry& entry);
// "0x3e7"; empty for 0.
Utilities::DualString FormatLogonId(std::uint64_t logonId);

class EventLogPollerImpl {
public:
    static constexpr std::uint32_t kDefaultInterval = 3;

    EventLogPollerImpl(const Utilities::DualString& account, const Utilities::DualString& password,
                       const Utilities::DualString& server, std::uint32_t majorVersion,
                       std::uint32_t minorVersion, std::uint32_t seekBack);
    virtual ~EventLogPollerImpl();
    EventLogPollerImpl(const EventLogPollerImpl&) = delete;
    EventLogPollerImpl& operator=(const EventLogPollerImpl&) = delete;

    virtual bool poll(EventHandler* handler, std::uint32_t& errorCode, Utilities::DualString& errorText) = 0;
    // Sets the sticky stop flag and wakes a poll that waits at the end of the log.
    virtual bool stop();
    bool isStopped() const { return stopRequested_; }

    // A change wakes a poll waiting at the end of the log, so that the new
    // interval counts from now rather than after the old one.
    void setPollingInterval(std::uint32_t seconds) {
        if (interval_.exchange(seconds) != seconds) wakeEvent_.signal();
    }
    std::uint32_t pollingInterval() const { return interval_; }
    void setCatchUp(bool on) { catchUp_ = on; }
    bool isCatchUp() const { return catchUp_; }

    ReaderCredentials credentials;
    const Utilities::DualString server;  // empty: this machine
    const std::uint32_t seekBack;
    const std::uint32_t majorVersion;
    const std::uint32_t minorVersion;

protected:
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> catchUp_{false};
    std::atomic<std::uint32_t> interval_{kDefaultInterval};
    Utilities::Event wakeEvent_;
};

// Reads the classic Security log as the configured account from seekBack
// records before its end, then what is appended, waiting interval seconds at
// the end of the log, until stopped (interval 0: until the end).
class SecurityEventLogPollerImpl : public EventLogPollerImpl {
public:
    using EventLogPollerImpl::EventLogPollerImpl;
    bool poll(EventHandler* handler, std::uint32_t& errorCode, Utilities::DualString& errorText) override;
};

// Reads the TSVIP channel after where the last poll of this server stopped;
// the first poll of a server starts seekBack records before the newest, or
// at the oldest, and counts everything up to the newest as Historical.
class TSVIPEventLogPollerImpl : public EventLogPollerImpl {
public:
    using EventLogPollerImpl::EventLogPollerImpl;
    bool poll(EventHandler* handler, std::uint32_t& errorCode, Utilities::DualString& errorText) override;
};

// Forgets every server's TSVIP read position, as a fresh process has them.
void ResetTSVIPReadPositions();
