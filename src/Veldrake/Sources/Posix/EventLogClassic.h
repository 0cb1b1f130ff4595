#pragma once

// The classic event-log and logon calls the Security poller makes, with their
// Windows shapes: a new-credentials logon token, impersonation of it by the
// calling thread, and whole EVENTLOGRECORD records (EventLogRecordLayout.h)
// read from a server's log. The servers are played by the host fixtures
// (Utilities/Posix/HostFixtures.h, "eventLogs"."Security" and
// "eventLogRange"): opening a log needs the host's file with port 445 open
// and an identity its "wmi" access lets in (the impersonated account, else
// the agent's service identity). Failures set the thread's last error.

#include <cstdint>

using HANDLE = void*;

inline constexpr std::uint32_t LOGON32_LOGON_NEW_CREDENTIALS = 9;
inline constexpr std::uint32_t LOGON32_PROVIDER_WINNT50 = 3;

inline constexpr std::uint32_t EVENTLOG_SEQUENTIAL_READ = 0x1;
inline constexpr std::uint32_t EVENTLOG_SEEK_READ = 0x2;
inline constexpr std::uint32_t EVENTLOG_FORWARDS_READ = 0x4;
inline constexpr std::uint32_t EVENTLOG_BACKWARDS_READ = 0x8;

inline constexpr std::uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr std::uint32_t ERROR_LOGON_FAILURE = 1326;

// A token for the account; the credentials are checked only when it is used.
bool LogonUserW(const char16_t* user, const char16_t* domain, const char16_t* password, std::uint32_t logonType,
                std::uint32_t provider, HANDLE* token);
bool ImpersonateLoggedOnUser(HANDLE token);
bool RevertToSelf();
bool CloseHandle(HANDLE object);

// Null when the server cannot be reached (53), refuses the identity (5) or
// has no such log (2). An empty server is this machine, played by the host
// file "localhost".
HANDLE OpenEventLogW(const char16_t* server, const char16_t* sourceName);
// Whole records that fit, from the record asked for (seek read; 87 outside
// the log) or after the last one read; 122 with the size of the next record
// when none fits, 38 at the end. Records appended meanwhile are read too.
bool ReadEventLogW(HANDLE log, std::uint32_t flags, std::uint32_t recordOffset, void* buffer,
                   std::uint32_t bytesToRead, std::uint32_t* bytesRead, std::uint32_t* minNumberOfBytesNeeded);
bool GetOldestEventLogRecord(HANDLE log, std::uint32_t* oldestRecord);
bool GetNumberOfEventLogRecords(HANDLE log, std::uint32_t* numberOfRecords);
bool CloseEventLog(HANDLE log);

namespace EventLogClassic {
// Whether the calling thread still runs under an impersonated account.
bool IsImpersonating();
}  // namespace EventLogClassic
