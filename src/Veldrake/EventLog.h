#pragma once

#include <cstdint>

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
