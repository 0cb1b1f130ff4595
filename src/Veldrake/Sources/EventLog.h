#pragma once

#include <cstdint>
#include <memory>

#include "Utilities/DualString.h"

// One logon-related event as read from a server's log. Texts start empty,
// numbers at zero; SourceIp is the configured address of the server.
struct EventLogEntry {
    std::uint64_t TimeCreated = 0;  // seconds since 1970, UTC
    std::uint64_t RecordNumber = 0;
    std::uint32_t EventId = 0;
    Utilities::DualString Ip;
    Utilities::DualString UserName;
    Utilities::DualString DomainName;
    Utilities::DualString LogonId;
    Utilities::DualString SourceIp;
    std::uint32_t Status = 0;
    std::uint32_t LogonType = 0;
    std::uint64_t SessionId = 0;
    bool Historical = false;  // already in the log when reading began
};

// Turns one event into a change of the user table; called once per event on
// the reader's thread.
class EventHandler {
public:
    virtual ~EventHandler() = default;
    virtual void handle(const EventLogEntry& entry) = 0;
};

class EventLogMonitorImpl;
class EventLogPollerImpl;

// Log kinds a reader is made for.
inline constexpr std::uint32_t kSecurityLog = 1;
inline constexpr std::uint32_t kTSVIPLog = 2;

// A reader that hands events to its handler as they are written, until it is
// stopped. Made for a server by the version its WMI reports.
class EventLogMonitor {
public:
    // Null when the server's version cannot be read or does not offer the log.
    static std::unique_ptr<EventLogMonitor> create(const Utilities::DualString& user,
                                                   const Utilities::DualString& password,
                                                   const Utilities::DualString& server, std::uint32_t kind);
    EventLogMonitor(std::uint32_t kind, std::unique_ptr<EventLogMonitorImpl> impl);
    ~EventLogMonitor();
    EventLogMonitor(const EventLogMonitor&) = delete;
    EventLogMonitor& operator=(const EventLogMonitor&) = delete;

    // Catches up on what the log holds (result not looked at), then monitors
    // until stopped or failed.
    bool run(EventHandler* handler, std::uint32_t& errorCode, Utilities::DualString& errorText);
    // Only signals; callable from any thread while run blocks. Sticky.
    bool stop();
    bool isStopped() const;
    // Taken by the next connection.
    void setCredentials(const Utilities::DualString& user, const Utilities::DualString& password);
    void getCredentials(Utilities::DualString& user, Utilities::DualString& password) const;
    EventLogMonitorImpl* impl() const { return impl_.get(); }

    const std::uint32_t kind;

private:
    std::unique_ptr<EventLogMonitorImpl> impl_;
};

// A reader that walks the log; one poll reads what it holds (and, for the
// classic Security log with an interval, what is appended until stopped).
class EventLogPoller {
public:
    static std::unique_ptr<EventLogPoller> create(const Utilities::DualString& user,
                                                  const Utilities::DualString& password,
                                                  const Utilities::DualString& server, std::uint32_t kind);
    explicit EventLogPoller(std::unique_ptr<EventLogPollerImpl> impl);
    ~EventLogPoller();
    EventLogPoller(const EventLogPoller&) = delete;
    EventLogPoller& operator=(const EventLogPoller&) = delete;

    bool poll(EventHandler* handler, std::uint32_t& errorCode, Utilities::DualString& errorText);
    // False when the handle holds no reader. Sticky.
    bool stop();
    // Whether a poll follows the log until stopped (the Security log reader)
    // rather than returning at its end.
    bool followsLog() const;
    bool isStopped() const;
    // Taken by the next poll.
    void setCredentials(const Utilities::DualString& user, const Utilities::DualString& password);
    void setPollingInterval(std::uint32_t seconds);
    EventLogPollerImpl* impl() const { return impl_.get(); }

private:
    std::unique_ptr<EventLogPollerImpl> impl_;
};

// Hands every logon record of a buffer of classic event-log records to the
// handler (when there is one). lastRecordNumber follows the records visited;
// records numbered up to startMark are Historical. Loopback addresses become
// the server's address. False for a buffer shorter than one fixed record part
// and for a record whose length is 0, too short, unaligned or runs past the
// buffer: the walk stops there, after the records before it were handled.
bool WalkEventLogRecords(const std::uint8_t* buffer, std::uint32_t length,
                         const Utilities::DualString& serverIp, std::uint32_t startMark,
                         std::uint32_t& lastRecordNumber, std::uint32_t majorVersion,
                         std::uint32_t minorVersion, EventHandler* handler);

// Fills the record's texts, Status and LogonType from count NUL-terminated
// UTF-16LE strings starting at first, by the record's EventId. Strings are
// read only up to end; one without its terminator fails the record.
bool ParseInsertionStrings(std::uint32_t count, const std::uint8_t* first, const std::uint8_t* end,
                           EventLogEntry& record, std::uint32_t majorVersion);

// Leading-digits readers of event data: whitespace skipped, no digits read 0,
// too large saturates.
std::uint32_t ParseDecimal(const std::string& text);
// After an optional "0x" or "0X".
std::uint32_t ParseHexadecimal(const std::string& text);
