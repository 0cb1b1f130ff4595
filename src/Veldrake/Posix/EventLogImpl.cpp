/*
 * Reads logon events from event-log channels, on this machine or on a remote server, in two ways.
 * A monitor subscribes to a channel and hands each event to its handler until stop() or a
 * delivered subscription error wakes it. A poller queries the TSVIP channel for records above a
 * stored read position that is kept per server. Both paths turn events into EventLogEntry values
 * through RenderEvent, then pass them through PassesFilters before any handler sees them.
 * Credentials sit behind a mutex and are read afresh at the start of every run or poll.
 */
#include "Veldrake/Posix/EventLogImpl.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "SSOCore/AgentLog.h"
#include "Utilities/DateTime.h"
#include "Utilities/Log.h"
#include "Utilities/Network.h"
#include "Utilities/System.h"
#include "Utilities/Unicode.h"
#include "Utilities/Validators.h"
#include "Veldrake/AccountSeparator.h"
#include "Veldrake/VeldrakeConfig.h"

using Utilities::DualString;

namespace {

Utilities::Log* AgentLog() {
    return gAgentLog.load();
}

// The event-log API takes UTF-16 text, so every channel, query and login string passes through
// here.
std::u16string Wide(const std::string& text) {
    return Utilities::Unicode::Utf8ToUtf16(text.c_str());
}

// Closes an event-log handle when it goes out of scope.
class EvtHandle {
public:
    // Sole owner of one handle: copying is deleted, so a handle is closed exactly once, by the
    // destructor or by reset.
    explicit EvtHandle(EVT_HANDLE handle = nullptr) : handle_(handle) {}
    ~EvtHandle() {
        if (handle_ != nullptr) EvtClose(handle_);
    }
    EvtHandle(const EvtHandle&) = delete;
    EvtHandle& operator=(const EvtHandle&) = delete;
    EVT_HANDLE get() const { return handle_; }
    void reset(EVT_HANDLE handle) {
        if (handle_ != nullptr) EvtClose(handle_);
        handle_ = handle;
    }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    EVT_HANDLE handle_;
};

// Must run right after the failing call and before any logging, since later calls may replace the
// last error.
void SetLastErrorOutputs(std::uint32_t& errorCode, DualString& errorText) {
    errorCode = Utilities::System::GetLastError();
    errorText = Utilities::System::GetErrorMessage(errorCode);
}

// The query texts keep the blank runs of their lines.
std::string Line(const char* text, int blanks) {
    // For example, Line("</Query>", 11) gives "</Query>" followed by 11 spaces; the blanks are the
    // indent of the next line of the query text.
    return std::string(text) + std::string(static_cast<size_t>(blanks), ' ');
}

// gmtime_r gives UTC with tm_year counted from 1900 and tm_mon from 0, hence the +1900 and +1. The
// pattern must hold exactly six int conversions, in the order year, month, day, hour, minute,
// second.
std::u16string FormatQuery(const std::string& pattern, std::time_t now) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[512];
    std::snprintf(text, sizeof text, pattern.c_str(), utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return Wide(text);
}

// The filters every rendered event passes before its handler: false drops it.
bool PassesFilters(EventLogEntry& entry, const DualString& server) {
    // The UPN suffix is stripped before the exclusion check, so the check sees the bare account
    // name. The IPv4-mapped prefix is removed before the loopback test, so a mapped loopback
    // address is also replaced. A loopback address becomes the server's address, because the logon
    // happened on that server. SourceIp is set to the server on every kept event.
    Utilities::StripUpnSuffix(entry.UserName, entry.UserName);
    if (IsExcludedAccount(entry.UserName) || Utilities::IsDash(entry.Ip)) return false;
    Utilities::StripIPv4MappedPrefix(entry.Ip, entry.Ip);
    if (Utilities::IsLoopbackIp(entry.Ip)) entry.Ip = server;
    entry.SourceIp = server;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Credentials

void ReaderCredentials::set(const DualString& account, const DualString& password) {
    // set and get take the same mutex, so a reader never pairs a new account with an old password.
    std::lock_guard<std::mutex> lock(mutex_);
    account_ = account;
    password_ = password;
}

void ReaderCredentials::get(DualString& account, DualString& password) const {
    std::lock_guard<std::mutex> lock(mutex_);
    account = account_;
    password = password_;
}

// ---------------------------------------------------------------------------
// Subscriptions

EventLogMonitorImpl::EventLogMonitorImpl(const DualString& account, const DualString& password,
                                         const DualString& server)
    : credentials(account, password), server(server) {}

EventLogMonitorImpl::~EventLogMonitorImpl() = default;

// name is the prefix of log lines, channel is the channel subscribed to, and buildQuery turns the
// time of each run into the query text.
EventLogMonitorImpl08::EventLogMonitorImpl08(const DualString& account, const DualString& password,
                                             const DualString& server, const char* name, const char* channel,
                                             QueryBuilder buildQuery)
    : EventLogMonitorImpl(account, password, server), name_(name), channel_(channel), buildQuery_(buildQuery) {}

SecurityEventLogMonitorImpl08::SecurityEventLogMonitorImpl08(const DualString& account, const DualString& password,
                                                             const DualString& server)
    : EventLogMonitorImpl08(account, password, server, "SecurityEventLogMonitorImpl08", kSecurityChannel,
                            [](std::time_t now) { return BuildSecurityQuery(now); }) {}

TSVIPEventLogMonitorImpl08::TSVIPEventLogMonitorImpl08(const DualString& account, const DualString& password,
                                                       const DualString& server)
    : EventLogMonitorImpl08(account, password, server, "TSVIPEventLogMonitorImpl08", kTSVIPChannel,
                            [](std::time_t now) { return BuildTSVIPQuery(now); }) {}

// Blocks until stop() or a subscription error. The handler is stored and the previous error
// cleared before subscribing, because callbacks can arrive as soon as EvtSubscribe returns.
// Credentials are read afresh, so a change made between runs applies to the next run. A failed
// session returns false without setting errorCode or errorText.
bool EventLogMonitorImpl08::run(EventHandler* handler, std::uint32_t& errorCode, DualString& errorText) {
    handler_ = handler;
    deliveredError_ = 0;
    DualString account;
    DualString password;
    credentials.get(account, password);
    EvtHandle session(OpenEventSession(account, password, server));
    if (!session) {
        QLOG_ERROR(AgentLog(), "[%s] Failed to connect to server, _serverIp(%s)", name_, server.c_str());
        return false;
    }
    // The subscription starts at the oldest record, but the query's time filter keeps only events
    // created at or after this moment, so older history is not replayed.
    const std::u16string query = buildQuery_(std::time(nullptr));
    const std::u16string channel = Wide(channel_);
    // The monitor itself is the callback context, so OnSubscriptionEvent can route to it. The
    // subscription is closed before run returns.
    EVT_HANDLE subscription = EvtSubscribe(session.get(), nullptr, channel.c_str(), query.c_str(), nullptr, this,
                                           OnSubscriptionEvent, EvtSubscribeStartAtOldestRecord);
    if (subscription == nullptr) {
        SetLastErrorOutputs(errorCode, errorText);
        QLOG_ERROR(AgentLog(), "[%s] ::EvtSubscribe failed, errCode(%x), errMsg(%s)", name_, unsigned(errorCode),
                   errorText.c_str());
        return false;
    }
    // Woken by stop() or by onError; until then every delivered event is handled on the callback's
    // thread.
    stopEvent_.wait();
    EvtClose(subscription);
    // A broken subscription delivers nothing more: the run ends so that its
    // job marks the server and subscribes again.
    if (const std::uint32_t error = deliveredError_; error != 0) {
        errorCode = error;
        errorText = Utilities::System::GetErrorMessage(error);
        return false;
    }
    return true;
}

// stop() only raises the flag and wakes run, and it always returns true.
bool EventLogMonitorImpl08::stop() {
    stopped_ = true;
    stopEvent_.signal();
    return true;
}

// An event that fails to render or is filtered out is dropped without a log line. A monitor's
// events are always live, never Historical. A null handler drops the event.
void EventLogMonitorImpl08::onEvent(EVT_HANDLE event) {
    EventLogEntry entry;
    if (!RenderEvent(event, entry) || !PassesFilters(entry, server)) return;
    entry.Historical = false;
    if (EventHandler* handler = handler_.load()) handler->handle(entry);
}

// A code of 0 is replaced by kInvalidHandle, so the check after the wait still sees a nonzero
// error and run returns false.
void EventLogMonitorImpl08::onError(std::uint32_t code) {
    deliveredError_ = code != 0 ? code : Utilities::ErrorCode::kInvalidHandle;
    stopEvent_.signal();
}

// On an error action the event argument carries the error code itself, not a handle, hence the
// cast through uintptr_t. Actions other than deliver and error are ignored, and the result is
// always 0.
std::uint32_t OnSubscriptionEvent(EVT_SUBSCRIBE_NOTIFY_ACTION action, void* context, EVT_HANDLE event) {
    auto* monitor = static_cast<EventLogMonitorImpl08*>(context);
    if (monitor == nullptr) return 0;
    if (action == EvtSubscribeActionDeliver) {
        monitor->onEvent(event);
    } else if (action == EvtSubscribeActionError) {
        monitor->onError(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(event)));
    }
    return 0;
}

// An empty account logs in with no user, domain or password. Otherwise the account is split at its
// separator: with the separator at position 4, the domain is the first 4 characters and the user
// is the rest. An account with no separator returns null without any attempt. The UTF-16 strings
// are declared before login and live until return, because login points into them.
EVT_HANDLE OpenEventSession(const DualString& account, const DualString& password, const DualString& server) {
    std::u16string serverText = Wide(server.str());
    std::u16string user;
    std::u16string domain;
    std::u16string secret;
    EVT_RPC_LOGIN login{};
    login.Server = serverText.data();
    login.Flags = EvtRpcLoginAuthNegotiate;
    if (!account.empty()) {
        const size_t separator = findAccountSeparator(account);
        if (separator == std::string::npos) return nullptr;
        domain = Wide(account.str().substr(0, separator));
        user = Wide(account.str().substr(separator + 1));
        secret = Wide(password.str());
        login.User = user.data();
        login.Domain = domain.data();
        login.Password = secret.data();
    }
    EVT_HANDLE session = EvtOpenSession(EvtRpcLogin, &login, 0, 0);
    // When the first open fails with WBEM_E_LOCAL_CREDENTIALS_CODE, the open is tried once more
    // with no user, domain or password.
    if (session == nullptr && Utilities::System::GetLastError() == WBEM_E_LOCAL_CREDENTIALS_CODE) {
        login.User = login.Domain = login.Password = nullptr;
        session = EvtOpenSession(EvtRpcLogin, &login, 0, 0);
    }
    // The login record and the copy of the password are wiped on every path.
    explicit_bzero(&login, sizeof login);
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size() * sizeof(char16_t));
    return session;
}

// Selects the listed Security event ids created at or after now. &gt; is the XML escape of >
// inside the XPath, and the %02d fields are filled by FormatQuery.
std::u16string BuildSecurityQuery(std::time_t now) {
    const std::string pattern =
        Line("<QueryList>", 15) + Line("<Query Id=\"0\" Path=\"Security\">", 19) +
        Line("<Select Path=\"Security\">", 23) +
        Line("*[System[(EventID=4768 or EventID=4769 or EventID=4661 or EventID=4634 or", 27) +
        Line("EventID=4624 or EventID=4770) and", 27) +
        Line("TimeCreated[@SystemTime&gt;='%02d-%02d-%02dT%02d:%02d:%02d.000000000Z']]]", 19) +
        Line("</Select>", 15) + Line("</Query>", 11) + "</QueryList>";
    return FormatQuery(pattern, now);
}

// Same layout as the Security query, for event ids 103 to 105 of the TSVIP Admin channel, created
// at or after now.
std::u16string BuildTSVIPQuery(std::time_t now) {
    const std::string pattern =
        Line("<QueryList>", 14) +
        Line("<Query Id=\"0\" Path=\"Microsoft-Windows-TerminalServices-TSAppSrv-TSVIP/Admin\">", 18) +
        Line("<Select Path=\"Microsoft-Windows-TerminalServices-TSAppSrv-TSVIP/Admin\">", 22) +
        Line("*[System[(EventID=103 or EventID=104 or EventID=105) and", 26) +
        Line("TimeCreated[@SystemTime&gt;='%02d-%02d-%02dT%02d:%02d:%02d.000000000Z']]]", 18) +
        Line("</Select>", 14) + Line("</Query>", 10) + "</QueryList>";
    return FormatQuery(pattern, now);
}

// Selects the TSVIP events whose record id is above recordNumber; 0 selects every one of them,
// which is how ProbeChannel uses it.
std::u16string BuildTSVIPPollQuery(std::uint32_t recordNumber) {
    const std::string pattern =
        Line("<QueryList>", 15) +
        Line("<Query Id=\"0\" Path=\"Microsoft-Windows-TerminalServices-TSAppSrv-TSVIP/Admin\">", 19) +
        Line("<Select Path=\"Microsoft-Windows-TerminalServices-TSAppSrv-TSVIP/Admin\">", 23) +
        Line("*[System[(EventID=103 or EventID=104 or EventID=105) and (EventRecordID&gt;%d)]]", 20) +
        Line("</Select>", 15) + Line("</Query>", 12) + "</QueryList>";
    char text[512];
    std::snprintf(text, sizeof text, pattern.c_str(), static_cast<int>(recordNumber));
    return Wide(text);
}

// A logon id of 0 gives empty text; any other gives lowercase hex with 0x, for example 999 gives
// "0x3e7".
DualString FormatLogonId(std::uint64_t logonId) {
    if (logonId == 0) return DualString();
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(logonId));
    return DualString(text);
}

// ---------------------------------------------------------------------------
// Rendering

namespace {

// Each index is the position of its path in kRenderPaths. The rendered values come back in path
// order, so the two lists must stay aligned row for row, and kRenderPathCount sizes both.
enum RenderIndex : std::uint32_t {
    kTimeCreated,
    kEventRecordId,
    kEventId,
    kIpAddress,
    kTargetUserName,
    kTargetDomainName,
    kTargetLogonId,
    kProperties,
    kObjectType,
    kObjectName,
    kSubjectUserName,
    kSubjectDomainName,
    kSubjectLogonId,
    kStatus,
    kLogonType,
    kParam1,
    kParam2,
    kParam3,
    kParam4,
    kRenderPathCount,
};

const char16_t* const kRenderPaths[kRenderPathCount] = {
    u"Event/System/TimeCreated/@SystemTime",
    u"Event/System/EventRecordID",
    u"Event/System/EventID",
    u"Event/EventData/Data[@Name=\"IpAddress\"]",
    u"Event/EventData/Data[@Name=\"TargetUserName\"]",
    u"Event/EventData/Data[@Name=\"TargetDomainName\"]",
    u"Event/EventData/Data[@Name=\"TargetLogonID\"]",
    u"Event/EventData/Data[@Name=\"Properties\"]",
    u"Event/EventData/Data[@Name=\"ObjectType\"]",
    u"Event/EventData/Data[@Name=\"ObjectName\"]",
    u"Event/EventData/Data[@Name=\"SubjectUserName\"]",
    u"Event/EventData/Data[@Name=\"SubjectDomainName\"]",
    u"Event/EventData/Data[@Name=\"SubjectLogonID\"]",
    u"Event/EventData/Data[@Name=\"Status\"]",
    u"Event/EventData/Data[@Name=\"LogonType\"]",
    u"Event/UserData/EventXML/Param1",
    u"Event/UserData/EventXML/Param2",
    u"Event/UserData/EventXML/Param3",
    u"Event/UserData/EventXML/Param4",
};

// The rendered values; one of another type than expected counts as empty
// text or 0, and so does an index past the values rendered.
class RenderedValues {
public:
    // Holds no copy: the buffer rendered into must outlive this view.
    RenderedValues(const EVT_VARIANT* values, std::uint32_t count) : values_(values), count_(count) {}

    DualString text(std::uint32_t index) const {
        const EVT_VARIANT* value = typed(index, EvtVarTypeString);
        return value != nullptr && value->StringVal != nullptr ? DualString(value->StringVal) : DualString();
    }
    // The type picks the union member read. Int32 is sign-extended, so -1 gives
    // 0xFFFFFFFFFFFFFFFF. FileTime, UInt64 and HexInt64 all read the 64-bit member.
    std::uint64_t number(std::uint32_t index, EVT_VARIANT_TYPE type) const {
        const EVT_VARIANT* value = typed(index, type);
        if (value == nullptr) return 0;
        switch (type) {
            case EvtVarTypeUInt16:
                return value->UInt16Val;
            case EvtVarTypeInt32:
                return static_cast<std::uint64_t>(static_cast<std::int64_t>(value->Int32Val));
            case EvtVarTypeUInt32:
            case EvtVarTypeHexInt32:
                return value->UInt32Val;
            default:
                return value->UInt64Val;
        }
    }

private:
    const EVT_VARIANT* typed(std::uint32_t index, EVT_VARIANT_TYPE type) const {
        if (index >= count_ || values_[index].Type != type) return nullptr;
        return &values_[index];
    }

    const EVT_VARIANT* values_;
    std::uint32_t count_;
};

// A case-sensitive substring test.
bool Contains(const DualString& text, const char* part) {
    return text.str().find(part) != std::string::npos;
}

// FileTime counts 100 ns ticks, so the offset is subtracted and the result divided by 10,000,000
// to get Unix seconds; for example, kFileTimeUnixEpoch + 25,000,000 gives 2. Earlier times, or a
// missing value, give 0.
void FillFromValues(const RenderedValues& values, EventLogEntry& entry) {
    const std::uint64_t fileTime = values.number(kTimeCreated, EvtVarTypeFileTime);
    entry.TimeCreated = fileTime >= Utilities::kFileTimeUnixEpoch
                            ? (fileTime - Utilities::kFileTimeUnixEpoch) / 10000000
                            : 0;
    entry.RecordNumber = values.number(kEventRecordId, EvtVarTypeUInt64);
    entry.EventId = static_cast<std::uint32_t>(values.number(kEventId, EvtVarTypeUInt16));
    entry.Historical = false;
}

}  // namespace

// Creates a render context for every call, closed on return. EvtRender runs twice: first with no
// buffer, to learn the byte size. Any outcome of that first call other than
// ERROR_INSUFFICIENT_BUFFER counts as failure, including a success. False means the caller skips
// the event.
bool RenderEvent(EVT_HANDLE event, EventLogEntry& entry) {
    EvtHandle context(EvtCreateRenderContext(kRenderPathCount, const_cast<const char16_t**>(kRenderPaths),
                                             EvtRenderContextValues));
    if (!context) {
        QLOG_ERROR(AgentLog(), "[EventLogMonitorImpl08] ::EvtCreateRenderContext failed, errMsg(%s)",
                   Utilities::System::GetLastErrorMessage().c_str());
        return false;
    }
    std::uint32_t used = 0;
    std::uint32_t count = 0;
    if (EvtRender(context.get(), event, EvtRenderEventValues, 0, nullptr, &used, &count) ||
        Utilities::System::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        QLOG_ERROR(AgentLog(), "[EventLogMonitorImpl08] ::EvtRender failed, errMsg(%s)",
                   Utilities::System::GetLastErrorMessage().c_str());
        return false;
    }
    std::vector<EVT_VARIANT> buffer;
    try {
        // Rounds the byte size up to whole variants: with a 16-byte variant, 100 bytes gives 7
        // variants, or 112 bytes.
        buffer.resize((used + sizeof(EVT_VARIANT) - 1) / sizeof(EVT_VARIANT));
    } catch (const std::bad_alloc&) {
        QLOG_ERROR(AgentLog(), "[EventLogMonitorImpl08] ::malloc failed");
        return false;
    }
    const auto size = static_cast<std::uint32_t>(buffer.size() * sizeof(EVT_VARIANT));
    if (!EvtRender(context.get(), event, EvtRenderEventValues, size, buffer.data(), &used, &count)) {
        QLOG_ERROR(AgentLog(), "[EventLogMonitorImpl08] ::EvtRender failed, errMsg(%s)",
                   Utilities::System::GetLastErrorMessage().c_str());
        return false;
    }
    // Never more values than fit in what was rendered.
    const auto fitting = static_cast<std::uint32_t>(std::min<size_t>(count, buffer.size()));
    const RenderedValues values(buffer.data(), fitting);

    FillFromValues(values, entry);
    // Events 103 and 104 carry their fields as Param1 to Param4: address, session, domain and
    // user. Security-only fields are cleared, so nothing from an earlier use of the entry remains.
    if (entry.EventId == 103 || entry.EventId == 104) {
        entry.Ip = values.text(kParam1);
        entry.DomainName = values.text(kParam3);
        entry.UserName = values.text(kParam4);
        entry.LogonId = DualString();
        entry.Status = 0;
        entry.LogonType = 0;
        entry.SessionId = values.number(kParam2, EvtVarTypeInt32);
        return true;
    }
    // Event 105 carries no user or address, only the session (Param1) and a status (Param2).
    if (entry.EventId == 105) {
        entry.Ip = entry.UserName = entry.DomainName = entry.LogonId = DualString();
        entry.SessionId = values.number(kParam1, EvtVarTypeInt32);
        entry.Status = static_cast<std::uint32_t>(values.number(kParam2, EvtVarTypeHexInt32));
        entry.LogonType = 0;
        return true;
    }
    entry.Ip = values.text(kIpAddress);
    entry.UserName = values.text(kTargetUserName);
    entry.DomainName = values.text(kTargetDomainName);
    entry.LogonId = FormatLogonId(values.number(kTargetLogonId, EvtVarTypeHexInt64));
    entry.Status = static_cast<std::uint32_t>(values.number(kStatus, EvtVarTypeHexInt32));
    entry.LogonType = static_cast<std::uint32_t>(values.number(kLogonType, EvtVarTypeUInt32));
    entry.SessionId = 0;
    // Event 4661 is kept only when the object type equals SAM_DOMAIN in any case, the object name
    // contains CN=Builtin, and the properties contain the given GUID text. Its user then comes
    // from the subject fields, not the target fields.
    if (entry.EventId == 4661) {
        if (values.text(kObjectType).compareNoCase("SAM_DOMAIN") != 0 ||
            !Contains(values.text(kObjectName), "CN=Builtin") ||
            !Contains(values.text(kProperties), "{bf967977-0de6-11d0-a285-00aa003049e2}"))
            return false;
        entry.UserName = values.text(kSubjectUserName);
        entry.DomainName = values.text(kSubjectDomainName);
        entry.LogonId = FormatLogonId(values.number(kSubjectLogonId, EvtVarTypeHexInt64));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Pollers

EventLogPollerImpl::EventLogPollerImpl(const DualString& account, const DualString& password,
                                       const DualString& server, std::uint32_t majorVersion,
                                       std::uint32_t minorVersion, std::uint32_t seekBack)
    : credentials(account, password),
      server(server),
      seekBack(seekBack),
      majorVersion(majorVersion),
      minorVersion(minorVersion) {}

EventLogPollerImpl::~EventLogPollerImpl() = default;

// poll checks the flag between records, so a stop takes effect after the current record.
bool EventLogPollerImpl::stop() {
    stopRequested_ = true;
    wakeEvent_.signal();
    return true;
}

namespace {

// Where the TSVIP reading of one server stands. Its poller and the catch-up
// passes of its monitor share it and take turns under its lock; each server
// has its own, so two servers never skip or replay each other's records.
struct TSVIPReadPosition {
    // Taken for a whole poll, so a catch-up pass of the same server waits until the poll finishes.
    std::mutex mutex;
    // The record number of the last event rendered, whether or not it passed the filters.
    std::uint32_t lastRead = 0;
    // A poll reads only records above this value; 0 means the position is not set yet.
    std::uint32_t start = 0;
    // The newest record number seen on the first poll; records up to it are marked Historical.
    std::uint32_t seenMark = 0;
};

// Keyed by the server text, with "" for this machine. Entries stay until ResetTSVIPReadPositions
// clears them all.
std::mutex gPositionsMutex;
std::map<std::string, std::shared_ptr<TSVIPReadPosition>> gPositions;

// Creates the position on first use. Callers keep their shared_ptr, so a reset during a poll
// leaves that poll's position alive.
std::shared_ptr<TSVIPReadPosition> PositionOf(const DualString& server) {
    std::lock_guard<std::mutex> lock(gPositionsMutex);
    std::shared_ptr<TSVIPReadPosition>& slot = gPositions[server.str()];
    if (!slot) slot = std::make_shared<TSVIPReadPosition>();
    return slot;
}

constexpr const char* kTSVIPPoller = "TerminalServiceEventLogPollerImpl";

enum class Probe { kFound, kEmpty, kFailed };

// The record number of the first event of the whole channel in a direction.
Probe ProbeChannel(EVT_HANDLE session, std::uint32_t direction, std::uint64_t& recordNumber,
                   std::uint32_t& errorCode, DualString& errorText) {
    // Queries every TSVIP event (record id above 0) in the given direction and reports the record
    // number of the first one that renders; events that fail to render are skipped. kEmpty means
    // the channel holds none, and only kFailed sets errorCode and errorText.
    const std::u16string channel = Utilities::Unicode::Utf8ToUtf16(kTSVIPChannel);
    const std::u16string query = BuildTSVIPPollQuery(0);
    EvtHandle results(EvtQuery(session, channel.c_str(), query.c_str(), EvtQueryChannelPath | direction));
    if (!results) {
        SetLastErrorOutputs(errorCode, errorText);
        QLOG_ERROR(AgentLog(), "[%s] ::EvtQuery failed, errMsg(%s)", kTSVIPPoller, errorText.c_str());
        return Probe::kFailed;
    }
    for (;;) {
        EVT_HANDLE event = nullptr;
        std::uint32_t returned = 0;
        if (!EvtNext(results.get(), 1, &event, INFINITE, 0, &returned)) {
            if (Utilities::System::GetLastError() == ERROR_NO_MORE_ITEMS) return Probe::kEmpty;
            SetLastErrorOutputs(errorCode, errorText);
            QLOG_ERROR(AgentLog(), "[%s] ::EvtNext failed, errMsg(%s)", kTSVIPPoller, errorText.c_str());
            return Probe::kFailed;
        }
        EvtHandle owned(event);
        EventLogEntry entry;
        if (!RenderEvent(event, entry)) continue;
        recordNumber = entry.RecordNumber;
        return Probe::kFound;
    }
}

}  // namespace

// After a reset, each server's next poll probes its channel again and applies seekBack again.
void ResetTSVIPReadPositions() {
    std::lock_guard<std::mutex> lock(gPositionsMutex);
    gPositions.clear();
}

// Resumes just after the last record rendered; record numbers are kept in 32 bits.
bool TSVIPEventLogPollerImpl::poll(EventHandler* handler, std::uint32_t& errorCode, DualString& errorText) {
    const std::shared_ptr<TSVIPReadPosition> position = PositionOf(server);
    std::lock_guard<std::mutex> turn(position->mutex);
    position->start = position->lastRead;

    // Only an empty server text means this machine's channel; an empty
    // account opens the server's session without credentials.
    EvtHandle session;
    if (!server.empty()) {
        DualString account;
        DualString password;
        credentials.get(account, password);
        session.reset(OpenEventSession(account, password, server));
        if (!session) {
            QLOG_ERROR(AgentLog(), "[%s] Failed to connect to server, _serverIp(%s)", kTSVIPPoller, server.c_str());
            return false;
        }
    }
    const std::u16string channel = Utilities::Unicode::Utf8ToUtf16(kTSVIPChannel);
    // The opened log serves only as a check that the channel can be opened; if it cannot, the poll
    // ends with the error.
    EvtHandle log(EvtOpenLog(session.get(), channel.c_str(), EvtOpenChannelPath));
    if (!log) {
        SetLastErrorOutputs(errorCode, errorText);
        QLOG_ERROR(AgentLog(), "[%s] ::GetEventLogInformation(OldestRecordNumber)             failed, errMsg(%s)",
                   kTSVIPPoller, errorText.c_str());
        return false;
    }

    // First poll of a server: the oldest and newest record numbers set the start. An empty channel
    // returns true and leaves start at 0, so the next poll probes again; a failed probe returns
    // false.
    if (position->start == 0) {
        std::uint64_t oldest = 0;
        std::uint64_t newest = 0;
        const Probe first = ProbeChannel(session.get(), EvtQueryForwardDirection, oldest, errorCode, errorText);
        if (first != Probe::kFound) return first == Probe::kEmpty;
        const Probe last = ProbeChannel(session.get(), EvtQueryReverseDirection, newest, errorCode, errorText);
        if (last != Probe::kFound) return last == Probe::kEmpty;
        // The query asks for records above start, so the oldest is read too.
        position->start = static_cast<std::uint32_t>(newest - oldest + 1 > seekBack ? newest - seekBack : oldest - 1);
        position->seenMark = static_cast<std::uint32_t>(newest);
    }

    const std::u16string query = BuildTSVIPPollQuery(position->start);
    EvtHandle results(EvtQuery(session.get(), channel.c_str(), query.c_str(),
                               EvtQueryChannelPath | EvtQueryForwardDirection));
    if (!results) {
        SetLastErrorOutputs(errorCode, errorText);
        QLOG_ERROR(AgentLog(), "[%s] ::EvtQuery failed, errMsg(%s)", kTSVIPPoller, errorText.c_str());
        return false;
    }
    for (;;) {
        // A stop returns true at once; lastRead keeps the last record rendered, so the next poll
        // resumes after it.
        if (stopRequested_) return true;
        EVT_HANDLE event = nullptr;
        std::uint32_t returned = 0;
        // EvtNext fails both at the end of the results and on a real error; the last-error check
        // after the loop tells the two apart.
        if (!EvtNext(results.get(), 1, &event, INFINITE, 0, &returned)) break;
        EvtHandle owned(event);
        EventLogEntry entry;
        if (!RenderEvent(event, entry)) continue;
        // Advanced before filtering, so records that are filtered out are not read again on the
        // next poll.
        position->lastRead = static_cast<std::uint32_t>(entry.RecordNumber);
        if (!PassesFilters(entry, server)) continue;
        entry.Historical = entry.RecordNumber <= position->seenMark;
        if (handler != nullptr) handler->handle(entry);
    }
    // ERROR_NO_MORE_ITEMS is the normal end of the results, so the poll succeeds.
    if (Utilities::System::GetLastError() == ERROR_NO_MORE_ITEMS) return true;
    SetLastErrorOutputs(errorCode, errorText);
    QLOG_ERROR(AgentLog(), "[%s] ::EvtNext failed, errMsg(%s)", kTSVIPPoller, errorText.c_str());
    return false;
}
