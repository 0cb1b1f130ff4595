/*
 * Plays the classic event-log and logon calls of EventLogClassic.h against the host fixture files,
 * so the Security poller can run off Windows. A logon only records its account in a heap Token,
 * and impersonation only points the calling thread's tImpersonated at it; the identity is checked
 * when OpenEventLogW asks the host file whether it may open the log. Each call rebuilds a LogView
 * of the host's Security log from the fixtures, so records added or removed between calls show at
 * the next call. ReadEventLogW serialises whole records with EventLogRecordLayout. Every call can
 * be made to fail through the fixtures' fault tables, and the reads are written to the fixtures'
 * journal.
 */
#include "Veldrake/Sources/Posix/EventLogClassic.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Utilities/DateTime.h"
#include "Utilities/JsonValue.h"
#include "Utilities/Log.h"
#include "Utilities/Posix/HostFixtures.h"
#include "Utilities/System.h"
#include "Utilities/Unicode.h"
#include "Veldrake/Sources/Posix/EventLogRecordLayout.h"

using Utilities::DualString;
using Utilities::JsonValue;
namespace Fixtures = Utilities::HostFixtures;
namespace Layout = EventLogRecordLayout;

namespace {

// Only a server other than localhost must answer on this port before its log opens.
constexpr std::uint16_t kEventLogPort = 445;
// Both the name an empty or null server stands for and the host file that plays this machine.
constexpr const char* kLocalHost = "localhost";
constexpr const char* kSecurity = "Security";

// A null pointer gives an empty string, so a null domain, server or source name can be passed.
std::string Narrow(const char16_t* text) {
    return text != nullptr ? Utilities::Unicode::Utf16ToUtf8(text) : std::string();
}

// Returns false so that a caller can fail in one statement, as in return Fail(code).
bool Fail(std::uint32_t code) {
    Utilities::System::SetLastError(code);
    return false;
}

// What LogonUserW hands out as a HANDLE; it lives until CloseHandle deletes it.
struct Token {
    Fixtures::Account account;
};

// The token the thread impersonates; plain, so the thread-local needs no
// destructor. A token is closed only after the thread reverted.
thread_local const Token* tImpersonated = nullptr;

// What an OpenEventLogW handle points to, deleted by CloseEventLog. next is the record a
// sequential read starts at; each read that succeeds moves it past the last record it copied.
struct ClassicLog {
    std::string address;
    std::uint32_t next = 0;  // 0: not read yet
};

// A status the fixtures ask of a call: _faults.json first, then the host.
bool FindFault(JsonValue* host, const char* call, std::uint32_t& code) {
    // Read again on every call, so a fault added to the shared file takes effect at once.
    JsonValue shared = Fixtures::GetSharedFile("_faults.json");
    // The shared file wins over the host; a null host, as LogonUserW passes, consults only the
    // shared file.
    for (JsonValue* document : {&shared, host}) {
        if (document == nullptr || document->kind() != JsonValue::kObject) continue;
        JsonValue& faults = (*document)["eventLog"]["faults"];
        if (faults.kind() != JsonValue::kObject) continue;
        JsonValue& fault = faults[call];
        if (fault.kind() == JsonValue::kNull) continue;
        // A string goes through strtoul with base 0, so "0x10" and "16" give the same code; any
        // other kind is read as an integer.
        code = fault.kind() == JsonValue::kString
                   ? static_cast<std::uint32_t>(std::strtoul(fault.asCString(), nullptr, 0))
                   : static_cast<std::uint32_t>(fault.asInt());
        return true;
    }
    return false;
}

// The Security log of a host as it is now: the listed records by number and
// the filler range; records outside both do not exist.
struct LogView {
    std::map<std::uint32_t, JsonValue> listed;
    std::uint32_t oldest = 0;
    std::uint32_t newest = 0;  // oldest > newest: empty
    std::uint32_t corrupt = 0;
    std::string computer;

    // For example oldest 10 and newest 14 give 5; the 0/0 of an empty view gives 0 because oldest
    // must not be 0.
    std::uint32_t count() const { return oldest <= newest && oldest != 0 ? newest - oldest + 1 : 0; }
};

// Fails with the host's fault for the given call name before anything else is read.
bool ReadView(const std::string& address, const char* call, LogView& view) {
    JsonValue host;
    if (!Fixtures::GetHost(DualString(address), host)) return Fail(Utilities::ErrorCode::kBadNetPath);
    try {
        if (std::uint32_t code; FindFault(&host, call, code)) return Fail(code);
        JsonValue& logs = host["eventLogs"];
        JsonValue& range = host["eventLogRange"][kSecurity];
        bool hasLog = false;
        for (const std::string& name : logs.keys()) hasLog = hasLog || name == kSecurity;
        // The log exists when eventLogs has a Security key or eventLogRange has a Security entry;
        // an empty record list is still a log.
        if (!hasLog && range.kind() == JsonValue::kNull) return Fail(Utilities::ErrorCode::kFileNotFound);
        view = LogView();
        // A sentinel above any record number, so std::min below can lower it; newest starts at 0
        // for std::max.
        view.oldest = 0xFFFFFFFFu;
        if (range.kind() == JsonValue::kObject) {
            const auto first = static_cast<std::uint32_t>(Fixtures::NumberOf(range["oldest"], 1));
            const auto count = static_cast<std::uint32_t>(Fixtures::NumberOf(range["count"], 0));
            // A range with oldest 10 and count 5 covers 10 to 14; a count of 0 adds nothing.
            if (count > 0) {
                view.oldest = first;
                view.newest = first + count - 1;
            }
        }
        JsonValue& records = logs[kSecurity];
        // Listed records widen the range: with range 10 to 14 and a listed record 20, the view
        // runs 10 to 20 and 15 to 19 become filler.
        for (size_t i = 0; i < records.size(); ++i) {
            const auto number = static_cast<std::uint32_t>(Fixtures::NumberOf(records[i]["recordNumber"], 0));
            if (number == 0) continue;
            view.oldest = std::min(view.oldest, number);
            view.newest = std::max(view.newest, number);
            view.listed[number] = records[i];
        }
        // No range and no numbered record leaves the sentinel, which becomes the empty 0/0 view.
        if (view.oldest == 0xFFFFFFFFu) view.oldest = view.newest = 0;
        view.corrupt = static_cast<std::uint32_t>(Fixtures::NumberOf(host["corruptRecord"], 0));
        view.computer = Fixtures::TextOf(host["computerName"]).str();
    } catch (const Utilities::JsonTypeMismatch&) {
        ULOG_ERROR("Malformed fixture file, host(%s)", address.c_str());
        return Fail(Utilities::ErrorCode::kBadNetPath);
    }
    return true;
}

// A number that is not listed becomes a filler record with time 0, event code 0, source Security
// and no strings.
std::vector<std::uint8_t> RecordBytes(LogView& view, std::uint32_t number) {
    std::vector<std::uint8_t> bytes;
    auto found = view.listed.find(number);
    if (found == view.listed.end()) {
        bytes = Layout::BuildRecord(number, 0, 0, kSecurity, view.computer, {});
    } else {
        JsonValue& record = found->second;
        std::vector<std::string> strings;
        JsonValue& list = record["insertionStrings"];
        for (size_t i = 0; i < list.size(); ++i) strings.push_back(Fixtures::TextOf(list[i]).str());
        std::uint64_t fileTime = 0;
        std::uint32_t written = 0;
        // TimeWritten is in Unix seconds: a time at or after the Unix epoch is divided down from
        // 100 ns units, and an unparsable or earlier one stays 0.
        if (Fixtures::ParseRecordTime(Fixtures::TextOf(record["timeGenerated"]).str(), fileTime) &&
            fileTime >= Utilities::kFileTimeUnixEpoch)
            written = static_cast<std::uint32_t>((fileTime - Utilities::kFileTimeUnixEpoch) / 10000000);
        const DualString source = Fixtures::TextOf(record["sourceName"]);
        bytes = Layout::BuildRecord(number, written,
                                    static_cast<std::uint32_t>(Fixtures::NumberOf(record["eventCode"], 0)),
                                    source.empty() ? std::string(kSecurity) : source.str(), view.computer, strings);
    }
    // The host's corruptRecord gets a zero length field, so a reader can be tested on a broken
    // record.
    if (number == view.corrupt) Layout::WriteU32(&bytes[Layout::kLength], 0);
    return bytes;
}

// One journal line per ReadEventLogW call, with the status text that call ends with.
void JournalRead(const std::string& host, std::uint32_t flags, std::uint32_t record, const char* result) {
    JsonValue line;
    line["call"] = "ReadEventLog";
    line["host"] = host;
    line["flags"] = static_cast<int>(flags);
    line["record"] = static_cast<long long>(record);
    line["result"] = result;
    Fixtures::Journal(line);
}

}  // namespace

// Only a new-credentials logon is accepted and the provider is ignored; the password is not
// checked here but kept in the token for OpenEventLogW.
bool LogonUserW(const char16_t* user, const char16_t* domain, const char16_t* password, std::uint32_t logonType,
                std::uint32_t, HANDLE* token) {
    if (token == nullptr || user == nullptr || logonType != LOGON32_LOGON_NEW_CREDENTIALS)
        return Fail(Utilities::ErrorCode::kInvalidParameter);
    *token = nullptr;
    JsonValue line;
    line["call"] = "LogonUser";
    line["user"] = Narrow(user);
    line["domain"] = Narrow(domain);
    Fixtures::Journal(line);
    try {
        // Only the shared file can fail a logon, since no host is known yet.
        if (std::uint32_t code; FindFault(nullptr, "LogonUser", code)) return Fail(code);
    } catch (const Utilities::JsonTypeMismatch&) {
        return Fail(ERROR_LOGON_FAILURE);
    }
    *token = new Token{Fixtures::Account{Narrow(domain), Narrow(user), Narrow(password)}};
    return true;
}

// Does not check that the handle came from LogonUserW; the thread just starts acting as its
// account.
bool ImpersonateLoggedOnUser(HANDLE token) {
    if (token == nullptr) return Fail(Utilities::ErrorCode::kInvalidHandle);
    tImpersonated = static_cast<const Token*>(token);
    return true;
}

bool RevertToSelf() {
    tImpersonated = nullptr;
    return true;
}

// Clears the calling thread's impersonation first when it still points at this token, so the
// thread-local never refers to freed memory; every handle is deleted as a Token.
bool CloseHandle(HANDLE object) {
    if (object == nullptr) return Fail(Utilities::ErrorCode::kInvalidHandle);
    if (tImpersonated == object) tImpersonated = nullptr;
    delete static_cast<Token*>(object);
    return true;
}

// The checks run in a fixed order, so the first failing one sets the error: source name (2), port
// probe (53), host file (53), identity (5), then the host's OpenEventLog fault or missing log.
HANDLE OpenEventLogW(const char16_t* server, const char16_t* sourceName) {
    std::string address = Narrow(server);
    if (address.empty()) address = kLocalHost;
    JsonValue line;
    line["call"] = "OpenEventLog";
    line["host"] = address;
    line["identity"] = tImpersonated ? tImpersonated->account.domain + "\\" + tImpersonated->account.user : std::string();
    Fixtures::Journal(line);
    // The source name is compared case-insensitively; only Security exists.
    if (DualString(Narrow(sourceName)).compareNoCase(kSecurity) != 0) {
        Fail(Utilities::ErrorCode::kFileNotFound);
        return nullptr;
    }
    if (address != kLocalHost &&
        Fixtures::ProbeTcpPort(DualString(address), kEventLogPort) != Fixtures::ProbeResult::kOpen) {
        Fail(Utilities::ErrorCode::kBadNetPath);
        return nullptr;
    }
    JsonValue host;
    LogView view;
    if (!Fixtures::GetHost(DualString(address), host)) {
        Fail(Utilities::ErrorCode::kBadNetPath);
        return nullptr;
    }
    try {
        // A null account stands for the agent's own identity when no thread impersonation is
        // active.
        if (!Fixtures::IsAccountAllowed(host, tImpersonated ? &tImpersonated->account : nullptr)) {
            Fail(Utilities::ErrorCode::kAccessDenied);
            return nullptr;
        }
    } catch (const Utilities::JsonTypeMismatch&) {
        Fail(Utilities::ErrorCode::kBadNetPath);
        return nullptr;
    }
    // The view is read only to surface its faults and a missing log; the handle keeps just the
    // address.
    if (!ReadView(address, "OpenEventLog", view)) return nullptr;
    return new ClassicLog{address, 0};
}

// Rebuilds the view each call, so a sequential read also picks up records written since the last
// one.
bool ReadEventLogW(HANDLE log, std::uint32_t flags, std::uint32_t recordOffset, void* buffer,
                   std::uint32_t bytesToRead, std::uint32_t* bytesRead, std::uint32_t* minNumberOfBytesNeeded) {
    auto* opened = static_cast<ClassicLog*>(log);
    if (opened == nullptr || bytesRead == nullptr || minNumberOfBytesNeeded == nullptr ||
        (buffer == nullptr && bytesToRead > 0))
        return Fail(Utilities::ErrorCode::kInvalidParameter);
    *bytesRead = 0;
    *minNumberOfBytesNeeded = 0;
    const bool seek = (flags & EVENTLOG_SEEK_READ) != 0;
    LogView view;
    if (!ReadView(opened->address, "ReadEventLog", view)) {
        JournalRead(opened->address, flags, recordOffset, "error");
        return false;
    }
    // A sequential read resumes at next, or at the oldest record on a fresh handle; a seek uses
    // recordOffset as is.
    std::uint32_t number = seek ? recordOffset : (opened->next != 0 ? opened->next : view.oldest);
    // A seek outside the current range is journaled with "87" and fails with an invalid parameter.
    if (seek && (view.count() == 0 || number < view.oldest || number > view.newest)) {
        JournalRead(opened->address, flags, number, "87");
        return Fail(Utilities::ErrorCode::kInvalidParameter);
    }
    if (view.count() == 0 || number > view.newest) {
        JournalRead(opened->address, flags, number, "38");
        return Fail(ERROR_HANDLE_EOF);
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t used = 0;
    const std::uint32_t first = number;
    // Packs whole records until one does not fit: with records 10 to 14 and room for two, 10 and
    // 11 are copied and next becomes 12.
    for (; number <= view.newest; ++number) {
        const std::vector<std::uint8_t> bytes = RecordBytes(view, number);
        if (bytes.size() > bytesToRead - used) {
            // When not even the first record fits, minNumberOfBytesNeeded gets its size and next
            // stays put, so a retry with a buffer of that size reads the same record.
            if (used == 0) {
                *minNumberOfBytesNeeded = static_cast<std::uint32_t>(bytes.size());
                JournalRead(opened->address, flags, first, "122");
                return Fail(122);
            }
            break;
        }
        std::memcpy(out + used, bytes.data(), bytes.size());
        used += static_cast<std::uint32_t>(bytes.size());
    }
    // next is the first record not copied, or newest + 1 when all were copied, so the next
    // sequential read ends with end-of-file until more records appear.
    opened->next = number;
    *bytesRead = used;
    JournalRead(opened->address, flags, first, "ok");
    return true;
}

// Answers from the fixtures as they are now, not as they were when the log was opened.
bool GetOldestEventLogRecord(HANDLE log, std::uint32_t* oldestRecord) {
    auto* opened = static_cast<ClassicLog*>(log);
    LogView view;
    if (opened == nullptr || oldestRecord == nullptr) return Fail(Utilities::ErrorCode::kInvalidParameter);
    if (!ReadView(opened->address, "GetOldestEventLogRecord", view)) return false;
    *oldestRecord = view.oldest;
    return true;
}

bool GetNumberOfEventLogRecords(HANDLE log, std::uint32_t* numberOfRecords) {
    auto* opened = static_cast<ClassicLog*>(log);
    LogView view;
    if (opened == nullptr || numberOfRecords == nullptr) return Fail(Utilities::ErrorCode::kInvalidParameter);
    if (!ReadView(opened->address, "GetNumberOfEventLogRecords", view)) return false;
    *numberOfRecords = view.count();
    return true;
}

// Deletes the handle as a ClassicLog; a token passed here would be deleted as the wrong type.
bool CloseEventLog(HANDLE log) {
    if (log == nullptr) return Fail(Utilities::ErrorCode::kInvalidHandle);
    delete static_cast<ClassicLog*>(log);
    return true;
}

namespace EventLogClassic {
// Per thread: another thread's impersonation does not count.
bool IsImpersonating() {
    return tImpersonated != nullptr;
}
}  // namespace EventLogClassic
