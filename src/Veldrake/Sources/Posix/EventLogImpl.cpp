/*
 * Reads the Security and TSVIP logs of servers into EventLogEntry records for an EventHandler,
 * through an event subscription (EventLogMonitorImpl08), a TSVIP channel poll, a classic
 * ReadEventLogW poll of the Security log run under an impersonated account, and a WMI event query
 * (EventLogMonitorImpl03). Each route renders or parses an event, runs PassesFilters, and checks a
 * shared read position before its handler sees it: gClassicReadPositions under a
 * ClassicPositionKey for the Security log, and one TSVIPReadPosition per server for TSVIP, so a
 * poll or catch-up and a subscription of the same reader neither replay nor skip each other's
 * records. The first read of a server that could not be read before resets the appliances as at a
 * start. Each reader stops by its own flag: the subscription wakes from stopEvent_, the pollers
 * check stopRequested_ and wake from wakeEvent_, and the WMI monitor checks stopped_ between
 * one-second waits.
 */
#include "Veldrake/Sources/Posix/EventLogImpl.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <algorithm>
#include <new>
#include <string>
#include <typeinfo>
#include <vector>

#include "SSOCore/AgentLog.h"
#include "Utilities/DateTime.h"
#include "Utilities/Log.h"
#include "Utilities/Network.h"
#include "Utilities/System.h"
#include "Utilities/Unicode.h"
#include "Utilities/Validators.h"
#include "Veldrake/Appliance/ApplianceConfigChangedJob.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Remote/AccountSeparator.h"
#include "Veldrake/Remote/Posix/WMIQueryImpl.h"
#include "Veldrake/Sources/ClassicReadPositions.h"
#include "Veldrake/Sources/Posix/EventLogClassic.h"
#include "Veldrake/VeldrakeHost.h"

using Utilities::DualString;

namespace {

// Loads the global agent log at every call, so each message goes to whichever log is installed
// then.
Utilities::Log* AgentLog() {
    return gAgentLog.load();
}

std::u16string Wide(const std::string& text) {
    return Utilities::Unicode::Utf8ToUtf16(text.c_str());
}

// Closes an event-log handle when it goes out of scope.
class EvtHandle {
public:
    // Owns one event handle; it cannot be copied, so the handle is closed exactly once, when the
    // owner leaves scope or is reset.
    explicit EvtHandle(EVT_HANDLE handle = nullptr) : handle_(handle) {}
    ~EvtHandle() {
        if (handle_ != nullptr) EvtClose(handle_);
    }
    EvtHandle(const EvtHandle&) = delete;
    EvtHandle& operator=(const EvtHandle&) = delete;
    EVT_HANDLE get() const { return handle_; }
    // Closes the handle held before taking the new one.
    void reset(EVT_HANDLE handle) {
        if (handle_ != nullptr) EvtClose(handle_);
        handle_ = handle;
    }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    EVT_HANDLE handle_;
};

// Reads the thread's last error, so it has to run straight after the failed call, before anything
// that could overwrite it.
void SetLastErrorOutputs(std::uint32_t& errorCode, DualString& errorText) {
    errorCode = Utilities::System::GetLastError();
    errorText = Utilities::System::GetErrorMessage(errorCode);
}

// The query texts keep the blank runs of their lines.
std::string Line(const char* text, int blanks) {
    return std::string(text) + std::string(static_cast<size_t>(blanks), ' ');
}

// The pattern takes six integers in UTC: year, month, day, hour, minute and second; snprintf
// truncates a result longer than 511 characters.
std::u16string FormatQuery(const std::string& pattern, std::time_t now) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[512];
    std::snprintf(text, sizeof text, pattern.c_str(), utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return Wide(text);
}

// The server's Security-log position of the reader the handler's kind stands
// for: its poller's, or its monitor's (the catch-up and the subscription).
std::string ClassicPositionKey(const DualString& server, const EventHandler* handler, bool monitor) {
    // The key is the server, a newline, the dynamic type name of the handler, and "\nmonitor" for
    // a monitor. Two handlers of the same class share a key, while a poller and a monitor of one
    // server keep separate positions; a null handler gives an empty type part.
    return server.str() + '\n' + (handler != nullptr ? typeid(*handler).name() : "") + (monitor ? "\nmonitor" : "");
}

// What the appliances were told of the server can no longer be relied on:
// they get the reset of a start.
void ResetAppliancesAsAtStart() {
    // Resets every enabled appliance of the current global plugin.
    SendResetToEnabledAppliances(gPlugin.load());
}

// The first read of a server that could not be read before: what it logged
// since the start cannot be told from what it held then.
void ResetIfUnreadSinceStart(const char* reader, const DualString& server, std::uint32_t logKind) {
    // Acts only when gClassicReadPositions.firstRead reports this server and log kind as read for
    // the first time after being unreadable.
    if (!gClassicReadPositions.firstRead(server.str(), logKind)) return;
    QLOG_WARNING(AgentLog(),
                 "[%s] The server is read for the first time after it could not be read, the appliances are reset, "
                 "ip(%s)",
                 reader, server.c_str());
    ResetAppliancesAsAtStart();
}

// A Security-log record delivered as written: false when a read of the key
// already handed it over.
bool TakeDelivered(const char* reader, const std::string& key, const DualString& server, const EventLogEntry& entry) {
    // kAgain drops a record already handed over; kFirst also resets the appliances when the server
    // was unreadable since the start; kNew just passes the record on.
    switch (gClassicReadPositions.deliver(key, static_cast<std::uint32_t>(entry.RecordNumber), entry.TimeCreated)) {
        case ClassicReadPositions::Delivery::kAgain:
            return false;
        case ClassicReadPositions::Delivery::kFirst:
            ResetIfUnreadSinceStart(reader, server, kSecurityLog);
            return true;
        case ClassicReadPositions::Delivery::kNew:
            break;
    }
    return true;
}

// The same for a TSVIP record, by the server's TSVIP position.
bool TakeDeliveredTSVIP(const char* reader, const DualString& server, const EventLogEntry& entry);
// The newest TimeCreated the server's TSVIP reads handed over; 0 when none.
std::uint64_t TSVIPLastTime(const DualString& server);

// The filters every rendered event passes before its handler: false drops it.
bool PassesFilters(EventLogEntry& entry, const DualString& server) {
    // The UPN suffix is stripped before the exclusion check, so a user@suffix name is judged by
    // its plain user name.
    Utilities::StripUpnSuffix(entry.UserName, entry.UserName);
    if (IsExcludedAccount(entry.UserName) || Utilities::IsDash(entry.Ip)) return false;
    Utilities::StripIPv4MappedPrefix(entry.Ip, entry.Ip);
    // A loopback address means the logon came from the server itself, so the server's address
    // stands in for it; SourceIp is always the server read.
    if (Utilities::IsLoopbackIp(entry.Ip)) entry.Ip = server;
    entry.SourceIp = server;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Credentials

void ReaderCredentials::set(const DualString& account, const DualString& password) {
    // Both fields change under one lock, so a reader never sees a new account with an old
    // password.
    std::lock_guard<std::mutex> lock(mutex_);
    account_ = account;
    password_ = password;
}

// Copies the pair under the lock, so a running reader keeps a matching account and password while
// they are replaced.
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

// Blocks until stop() or a subscription error; stores the handler for the callback thread, which
// can deliver while this thread waits.
bool EventLogMonitorImpl08::run(EventHandler* handler, std::uint32_t& errorCode, DualString& errorText) {
    handler_ = handler;
    // Read by the deliveries, which begin after the subscription is made.
    positionKey_ = ClassicPositionKey(server, handler, true);
    // Cleared so an error delivered by an earlier run does not end this one.
    deliveredError_ = 0;
    DualString account;
    DualString password;
    credentials.get(account, password);
    // The session closes when run returns, after the subscription has been closed.
    EvtHandle session(OpenEventSession(account, password, server));
    if (!session) {
        QLOG_ERROR(AgentLog(), "[%s] Failed to connect to server, _serverIp(%s)", name_, server.c_str());
        return false;
    }
    // From the second of the last record handed over, where one is known, so
    // that what the server wrote after the catch-up ended is delivered too;
    // what it delivers again is skipped.
    const std::time_t now = std::time(nullptr);
    // TSVIP resumes from the newest time its shared position saw, and the Security log from the
    // newest time under this monitor's key; both are Unix seconds.
    const std::uint64_t handedOver =
        channel_ == kTSVIPChannel ? TSVIPLastTime(server) : gClassicReadPositions.lastTime(positionKey_);
    // Only a nonzero time before now is used: with a last time of 1000 and now 1060 the query
    // starts at 1000, and TakeDelivered drops what was already handed over; otherwise it starts at
    // now.
    const std::time_t from =
        handedOver != 0 && handedOver < static_cast<std::uint64_t>(now) ? static_cast<std::time_t>(handedOver) : now;
    const std::u16string query = buildQuery_(from);
    const std::u16string channel = Wide(channel_);
    // Starting at the oldest record combined with the time filter of the query delivers everything
    // from that second on; this object is the callback context.
    EVT_HANDLE subscription = EvtSubscribe(session.get(), nullptr, channel.c_str(), query.c_str(), nullptr, this,
                                           OnSubscriptionEvent, EvtSubscribeStartAtOldestRecord);
    if (subscription == nullptr) {
        SetLastErrorOutputs(errorCode, errorText);
        QLOG_ERROR(AgentLog(), "[%s] ::EvtSubscribe failed, errCode(%x), errMsg(%s)", name_, unsigned(errorCode),
                   errorText.c_str());
        return false;
    }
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

// Always returns true; the signal wakes run, which then closes the subscription.
bool EventLogMonitorImpl08::stop() {
    stopped_ = true;
    stopEvent_.signal();
    return true;
}

// Runs on the subscription's callback thread; an event that does not render, including a 4661 that
// fails its checks, or that the filters drop, is skipped without error.
void EventLogMonitorImpl08::onEvent(EVT_HANDLE event) {
    EventLogEntry entry;
    if (!RenderEvent(event, entry) || !PassesFilters(entry, server)) return;
    // The deliveries move the position a catch-up goes on from.
    const bool take = channel_ == kTSVIPChannel ? TakeDeliveredTSVIP(name_, server, entry)
                                                : TakeDelivered(name_, positionKey_, server, entry);
    if (!take) return;
    entry.Historical = false;
    // The handler is loaded once, so a replacement made by a new run is either seen whole or not
    // at all.
    if (EventHandler* handler = handler_.load()) handler->handle(entry);
}

// A zero code becomes an invalid-handle error, so run always sees a nonzero deliveredError_ after
// a subscription error and returns false.
void EventLogMonitorImpl08::onError(std::uint32_t code) {
    deliveredError_ = code != 0 ? code : Utilities::ErrorCode::kInvalidHandle;
    stopEvent_.signal();
}

// The context is the monitor run passed to EvtSubscribe; an error action carries its status in the
// event handle value. Any other action is ignored, and 0 is returned in every case.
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

// An empty account logs on with the caller's own identity; otherwise the account is split at its
// separator into domain and user, and an account without one gives null without a session attempt.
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
    // When the server refuses explicit credentials with that code, the session is tried again
    // without any.
    if (session == nullptr && Utilities::System::GetLastError() == WBEM_E_LOCAL_CREDENTIALS_CODE) {
        login.User = login.Domain = login.Password = nullptr;
        session = EvtOpenSession(EvtRpcLogin, &login, 0, 0);
    }
    // The login record and the copy of the password are wiped on every path.
    explicit_bzero(&login, sizeof login);
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size() * sizeof(char16_t));
    return session;
}

// An XPath query over the Security channel for six event IDs logged at or after the given time;
// &gt; stands for >, since the query is XML.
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

// The same shape for the TSVIP Admin channel and three event IDs.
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

// Selects records numbered strictly above recordNumber, so 0 matches every record of the three
// IDs, as ProbeChannel needs.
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

// Zero gives an empty text; any other value gives lowercase hex, so 255 becomes "0xff".
DualString FormatLogonId(std::uint64_t logonId) {
    if (logonId == 0) return DualString();
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(logonId));
    return DualString(text);
}

// ---------------------------------------------------------------------------
// Rendering

namespace {

// Each index is the position of its path in kRenderPaths; the two lists must keep the same order,
// and kRenderPathCount is their length.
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

// The System paths are common to every event; the EventData names are read for Security events and
// the UserData Param paths for TSVIP events.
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
    // Does not own the values; the buffer they point into has to outlive this object.
    RenderedValues(const EVT_VARIANT* values, std::uint32_t count) : values_(values), count_(count) {}

    DualString text(std::uint32_t index) const {
        const EVT_VARIANT* value = typed(index, EvtVarTypeString);
        return value != nullptr && value->StringVal != nullptr ? DualString(value->StringVal) : DualString();
    }
    // An Int32 is sign-extended, so -1 reads as 0xFFFFFFFFFFFFFFFF; every type not listed, such as
    // FileTime or HexInt64, is read as UInt64Val.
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

// FILETIME counts 100 ns from 1601, so subtracting the Unix epoch and dividing by 10,000,000 gives
// Unix seconds: epoch + 25,000,000 becomes 2. A missing time, or one before the epoch, becomes 0.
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

// A render context is built for each event and closed on return. The first EvtRender, with no
// buffer, only asks for the size; it succeeding, or failing with anything but insufficient buffer,
// counts as failure.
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
        // The byte need is rounded up to whole EVT_VARIANTs, which keeps the buffer aligned: 100
        // bytes with 16-byte variants gives 7 elements, 112 bytes.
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
    // For these two IDs the identity and address come from the UserData params, and the session
    // number from Param2.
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
    // This ID carries only a session number and a status; the user, domain, address and logon ID
    // are cleared.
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
    // A 4661 is kept only for a Builtin SAM_DOMAIN object whose properties hold the given GUID,
    // and it reports the subject account rather than the target; returning false makes callers
    // treat the event as unrendered.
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

// Nothing to release: the poll methods close their own handles before they return.
EventLogPollerImpl::~EventLogPollerImpl() = default;

// Both pollers check stopRequested_ before each record or read; the signal also ends the Security
// poller's wait at the end of the log.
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
    // Guards every field below.
    std::mutex mutex;
    // The number of the newest TSVIP record read or delivered.
    std::uint32_t lastRead = 0;
    // The record number the poll's query starts above.
    std::uint32_t start = 0;
    // Records up to this number were already in the channel when it was fixed, and the poll marks
    // them Historical.
    std::uint32_t seenMark = 0;
    // Whether a read fixed where the channel stood at the start (an empty
    // channel too, so what it gets later is announced).
    bool fixed = false;
    std::uint64_t lastTime = 0;  // newest TimeCreated read
};

// Guards only the map; each position's own mutex guards its fields.
std::mutex gPositionsMutex;
std::map<std::string, std::shared_ptr<TSVIPReadPosition>> gPositions;

// Creates the position on first use. The returned pointer keeps it alive even if
// ResetTSVIPReadPositions clears the map meanwhile; a later call then gets a new, unfixed one.
std::shared_ptr<TSVIPReadPosition> PositionOf(const DualString& server) {
    std::lock_guard<std::mutex> lock(gPositionsMutex);
    std::shared_ptr<TSVIPReadPosition>& slot = gPositions[server.str()];
    if (!slot) slot = std::make_shared<TSVIPReadPosition>();
    return slot;
}

// The name logged for the TSVIP poller, and passed as the reader to ResetIfUnreadSinceStart.
constexpr const char* kTSVIPPoller = "TerminalServiceEventLogPollerImpl";

// kEmpty: the query ended without a renderable record; kFailed: errorCode and errorText are set.
enum class Probe { kFound, kEmpty, kFailed };

// The record number of the first event of the whole channel in a direction.
Probe ProbeChannel(EVT_HANDLE session, std::uint32_t direction, std::uint64_t& recordNumber,
                   std::uint32_t& errorCode, DualString& errorText) {
    const std::u16string channel = Utilities::Unicode::Utf8ToUtf16(kTSVIPChannel);
    const std::u16string query = BuildTSVIPPollQuery(0);
    // Record number 0 in the query matches the whole channel, and the direction makes the first
    // event the oldest (forward) or the newest (reverse).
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
        // An event that does not render is closed and passed over, so the number found is that of
        // the first renderable record.
        if (!RenderEvent(event, entry)) continue;
        recordNumber = entry.RecordNumber;
        return Probe::kFound;
    }
}

// Takes the position's turn, so it waits while a poll of the same server runs.
bool TakeDeliveredTSVIP(const char* reader, const DualString& server, const EventLogEntry& entry) {
    const std::shared_ptr<TSVIPReadPosition> position = PositionOf(server);
    const auto number = static_cast<std::uint32_t>(entry.RecordNumber);
    bool first = false;
    {
        std::lock_guard<std::mutex> turn(position->mutex);
        // A subscription starts at a whole second, so it delivers again what
        // a catch-up read in that second.
        if (position->fixed && number <= position->lastRead && entry.TimeCreated <= position->lastTime)
            return false;
        // The first take on an unfixed position fixes it, and the server then counts as read for
        // TSVIP.
        first = !position->fixed;
        position->fixed = true;
        // The numbers only rise: after record 50 is taken, a redelivered 50 from the same second
        // is dropped and 51 passes.
        position->lastRead = std::max(position->lastRead, number);
        position->lastTime = std::max(position->lastTime, entry.TimeCreated);
    }
    // Runs outside the position's lock, so the appliance reset does not hold up the poll of this
    // server.
    if (first) ResetIfUnreadSinceStart(reader, server, kTSVIPLog);
    return true;
}

// 0 until anything is read, which makes a TSVIP subscription start at now.
std::uint64_t TSVIPLastTime(const DualString& server) {
    const std::shared_ptr<TSVIPReadPosition> position = PositionOf(server);
    std::lock_guard<std::mutex> turn(position->mutex);
    return position->lastTime;
}

}  // namespace

// Readers that already hold a position keep using it; the next lookup of each server starts
// unfixed.
void ResetTSVIPReadPositions() {
    std::lock_guard<std::mutex> lock(gPositionsMutex);
    gPositions.clear();
}

// Holds the server's position lock for the whole poll, so subscription deliveries for the server
// wait until it ends; each poll reads what follows the last record read.
bool TSVIPEventLogPollerImpl::poll(EventHandler* handler, std::uint32_t& errorCode, DualString& errorText) {
    const std::shared_ptr<TSVIPReadPosition> position = PositionOf(server);
    std::lock_guard<std::mutex> turn(position->mutex);
    position->start = position->lastRead;

    // Only an empty server text means this machine's channel; an empty
    // account opens the server's session without credentials.
    EvtHandle session;
    // No session, a null handle, makes the calls below address the local channel.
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
    // Opened only to check that the channel exists; the handle is closed on return.
    EvtHandle log(EvtOpenLog(session.get(), channel.c_str(), EvtOpenChannelPath));
    if (!log) {
        SetLastErrorOutputs(errorCode, errorText);
        QLOG_ERROR(AgentLog(), "[%s] ::GetEventLogInformation(OldestRecordNumber)             failed, errMsg(%s)",
                   kTSVIPPoller, errorText.c_str());
        return false;
    }

    // The first poll of a server finds the channel's oldest and newest records; the reverse probe
    // runs only if the forward one found a record.
    if (!position->fixed) {
        std::uint64_t oldest = 0;
        std::uint64_t newest = 0;
        Probe found = ProbeChannel(session.get(), EvtQueryForwardDirection, oldest, errorCode, errorText);
        if (found == Probe::kFound)
            found = ProbeChannel(session.get(), EvtQueryReverseDirection, newest, errorCode, errorText);
        if (found == Probe::kFailed) return false;
        if (found == Probe::kFound) {
            // The query asks for records above start, so the oldest is read too.
            position->start =
                static_cast<std::uint32_t>(newest - oldest + 1 > seekBack ? newest - seekBack : oldest - 1);
            // Every record that existed when the channel was fixed is delivered as Historical.
            position->seenMark = static_cast<std::uint32_t>(newest);
        }
        // An empty channel is fixed as well: what it gets later is new.
        position->fixed = true;
        ResetIfUnreadSinceStart(kTSVIPPoller, server, kTSVIPLog);
        // An empty channel leaves seenMark at 0, so everything it gets later is delivered as new.
        if (found == Probe::kEmpty) return true;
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
        // A stop ends the poll as a success between records.
        if (stopRequested_) return true;
        EVT_HANDLE event = nullptr;
        std::uint32_t returned = 0;
        if (!EvtNext(results.get(), 1, &event, INFINITE, 0, &returned)) break;
        EvtHandle owned(event);
        EventLogEntry entry;
        if (!RenderEvent(event, entry)) continue;
        // Set for every rendered record, even one the filters drop, so it is not read again next
        // time.
        position->lastRead = static_cast<std::uint32_t>(entry.RecordNumber);
        position->lastTime = std::max(position->lastTime, entry.TimeCreated);
        if (!PassesFilters(entry, server)) continue;
        entry.Historical = entry.RecordNumber <= position->seenMark;
        if (handler != nullptr) handler->handle(entry);
    }
    // Running out of records is the normal end; any other EvtNext failure fails the poll.
    if (Utilities::System::GetLastError() == ERROR_NO_MORE_ITEMS) return true;
    SetLastErrorOutputs(errorCode, errorText);
    QLOG_ERROR(AgentLog(), "[%s] ::EvtNext failed, errMsg(%s)", kTSVIPPoller, errorText.c_str());
    return false;
}

// ---------------------------------------------------------------------------
// Classic Security log

namespace {

// Runs the poll as the account and reverts on every return.
class Impersonation {
public:
    Impersonation() = default;
    // Reverts first, so the thread no longer acts as the token when it is closed; each step runs
    // only if it happened.
    ~Impersonation() {
        if (impersonating_) RevertToSelf();
        if (token_ != nullptr) CloseHandle(token_);
    }
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;

    bool logon(const DualString& account, const DualString& password) {
        const size_t separator = findAccountSeparator(account);
        // An account without a separator is used as both domain and user: "svc" gives domain "svc"
        // and user "svc".
        const std::string domain = separator == std::string::npos ? account.str() : account.str().substr(0, separator);
        const std::string user = separator == std::string::npos ? account.str() : account.str().substr(separator + 1);
        return LogonUserW(Wide(user).c_str(), Wide(domain).c_str(), Wide(password.str()).c_str(),
                          LOGON32_LOGON_NEW_CREDENTIALS, LOGON32_PROVIDER_WINNT50, &token_);
    }
    // Records the outcome, so the destructor reverts only after a successful impersonation.
    bool impersonate() { return impersonating_ = ImpersonateLoggedOnUser(token_); }

private:
    HANDLE token_ = nullptr;
    bool impersonating_ = false;
};

// Closes the classic log handle on every return of the poll.
class ClassicLogHandle {
public:
    explicit ClassicLogHandle(HANDLE log) : log_(log) {}
    ~ClassicLogHandle() {
        if (log_ != nullptr) CloseEventLog(log_);
    }
    ClassicLogHandle(const ClassicLogHandle&) = delete;
    ClassicLogHandle& operator=(const ClassicLogHandle&) = delete;
    HANDLE get() const { return log_; }

private:
    HANDLE log_;
};

constexpr const char* kClassicPoller = "SecurityEventLogPollerImpl";
// The starting read buffer; it grows to the size a read reports as needed and stays that size.
constexpr std::uint32_t kClassicBufferSize = 65536;

// Returns false so that a step can fail the poll in one statement.
bool LogFailure(const char* call, std::uint32_t& errorCode, DualString& errorText) {
    SetLastErrorOutputs(errorCode, errorText);
    QLOG_ERROR(AgentLog(), "[%s] ::%s failed, errMsg(%s)", kClassicPoller, call, errorText.c_str());
    return false;
}

// Records the server logged were never handed over, or a cleared log may
// have held some: the appliances are told to start afresh, as at a start.
// Only the first is a loss worth a warning.
void ReportDroppedRecords(const DualString& server, const ClassicReadPositions::Plan& plan, std::uint32_t oldest,
                          std::uint32_t count) {
    // plan.lost means records were gone before they were read, and gets a warning; otherwise the
    // log was cleared after it had been read fully.
    if (plan.lost) {
        QLOG_WARNING(AgentLog(),
                     "[%s] Records of the log were lost before they were read, ip(%s), fromRecord(%u), "
                     "oldestRecord(%u), recordCount(%u)",
                     kClassicPoller, server.c_str(), plan.lostFrom, oldest, count);
    } else {
        QLOG_INFO(AgentLog(), "[%s] The log was cleared after every record was read, ip(%s), oldestRecord(%u), "
                              "recordCount(%u)",
                  kClassicPoller, server.c_str(), oldest, count);
    }
    ResetAppliancesAsAtStart();
}

// Hands on the records from a number on, keeping the newest time handed over.
class HandlerFrom : public EventHandler {
public:
    // Drops records numbered below first, which filters out a record read again only to place the
    // read, and keeps the newest TimeCreated it handed on.
    HandlerFrom(EventHandler* handler, std::uint32_t first) : handler_(handler), first_(first) {}
    void handle(const EventLogEntry& entry) override {
        if (handler_ == nullptr || entry.RecordNumber < first_) return;
        newest_ = std::max(newest_, entry.TimeCreated);
        handler_->handle(entry);
    }
    std::uint64_t newest() const { return newest_; }

private:
    EventHandler* handler_;
    std::uint32_t first_;
    std::uint64_t newest_ = 0;
};

}  // namespace

// Reads the Security log over ReadEventLogW, as the configured account when one is set; an empty
// account runs as the agent's own identity and an empty server reads this machine.
bool SecurityEventLogPollerImpl::poll(EventHandler* handler, std::uint32_t& errorCode, DualString& errorText) {
    DualString account;
    DualString password;
    credentials.get(account, password);

    Impersonation impersonation;
    if (!account.empty()) {
        if (!impersonation.logon(account, password)) return LogFailure("LogonUser", errorCode, errorText);
        if (!impersonation.impersonate()) return LogFailure("ImpersonateLoggedOnUser", errorCode, errorText);
        QLOG_DEBUG(AgentLog(), "[%s] Impersonate user(%s)", kClassicPoller, account.c_str());
    }
    const std::u16string serverText = Wide(server.str());
    ClassicLogHandle log(OpenEventLogW(server.empty() ? nullptr : serverText.c_str(), u"Security"));
    if (log.get() == nullptr) return LogFailure("OpenEventLog", errorCode, errorText);
    std::uint32_t oldest = 0;
    std::uint32_t count = 0;
    if (!GetOldestEventLogRecord(log.get(), &oldest))
        return LogFailure("GetOldestEventLogRecord", errorCode, errorText);
    if (!GetNumberOfEventLogRecords(log.get(), &count))
        return LogFailure("GetNumberOfEventLogRecords", errorCode, errorText);

    // What the log holds now is Historical at the first read of the process
    // (a poll, or a monitor's first catch-up pass); a later one goes on after
    // the last record handed over (by a poll, or by the monitor's catch-up
    // and subscription), so what the server logged while it could not be
    // read is announced.
    const std::uint32_t startMark = oldest + count;
    // A catch-up pass uses the monitor's key, so it continues from what the subscription
    // delivered, and the subscription from what it read.
    const std::string key = ClassicPositionKey(server, handler, catchUp_);
    // The plan gives where reading starts (first), the last record counted as Historical, and
    // whether the reader resumed, lost records or saw the log cleared.
    const ClassicReadPositions::Plan plan = gClassicReadPositions.begin(key, oldest, count, seekBack);
    if (!plan.resumed) ResetIfUnreadSinceStart(kClassicPoller, server, kSecurityLog);
    if (plan.lost || plan.cleared) ReportDroppedRecords(server, plan, oldest, count);
    // Nothing follows the last record handed over yet: the seek goes to that
    // record, which is not handed over again.
    const bool seekLastHandedOver = plan.resumed && plan.first == startMark && count > 0;
    HandlerFrom walkHandler(handler, plan.first);
    std::vector<std::uint8_t> buffer(kClassicBufferSize);
    bool seek = true;
    for (;;) {
        if (stopRequested_) return true;
        std::uint32_t read = 0;
        std::uint32_t needed = 0;
        const std::uint32_t flags =
            seek ? EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ : EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
        const std::uint32_t seekTo = seekLastHandedOver ? plan.first - 1 : plan.first;
        // Only the first read seeks; later reads go on sequentially from where the handle stands.
        if (ReadEventLogW(log.get(), flags, seek ? seekTo : 0, buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                          &read, &needed)) {
            seek = false;
            std::uint32_t last = 0;
            WalkEventLogRecords(buffer.data(), read, server, plan.historicalUpTo, last, majorVersion, minorVersion,
                                &walkHandler);
            // The position moves past the last record of each buffer together with the newest time
            // handed on, so a reader that fails later resumes after it.
            if (last != 0) gClassicReadPositions.advance(key, last + 1, walkHandler.newest());
            // A catch-up pass ends at the first buffer reaching a record written after it started.
            if (catchUp_ && last >= startMark) return true;
            continue;
        }
        const std::uint32_t error = Utilities::System::GetLastError();
        if (error == ERROR_INSUFFICIENT_BUFFER) {
            // A read without a reported size cannot be retried and fails the poll.
            if (needed == 0) {
                errorCode = error;
                errorText = Utilities::System::GetErrorMessage(error);
                return false;
            }
            try {
                // The same read is retried with the larger buffer, still as a seek if the first
                // read failed.
                buffer.resize(needed);
            } catch (const std::bad_alloc&) {
                errorCode = Utilities::ErrorCode::kNotEnoughMemory;
                errorText = Utilities::System::GetErrorMessage(errorCode);
                return false;
            }
            continue;
        }
        if (error == ERROR_HANDLE_EOF) {
            // Records that the log has been read to its end for this key.
            gClassicReadPositions.reachedEnd(key);
            // Read at every end of the log: a changed interval reaches a poll
            // that runs for as long as its job.
            const std::uint32_t interval = interval_;
            if (interval == 0) return true;
            // Woken by a stop (seen at the top of the loop) or a new interval.
            wakeEvent_.wait(interval * 1000);
            continue;
        }
        errorCode = error;
        errorText = Utilities::System::GetErrorMessage(error);
        return false;
    }
}

// ---------------------------------------------------------------------------
// WMI monitor of older servers

namespace {

constexpr const char* kWmiMonitor = "EventLogMonitorImpl03";
// Each Next waits at most this long, so stopped_ is checked about once a second even without
// events.
constexpr std::int32_t kNextSliceMs = 1000;

// An owned VARIANT.
struct Variant {
    // Initialised on construction and cleared on destruction, so whatever a Get stored is freed on
    // every return path.
    Variant() { VariantInit(&value); }
    ~Variant() { VariantClear(&value); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    VARIANT value;
};

// A null BSTR counts as empty, like VT_EMPTY and VT_NULL.
bool IsEmpty(const VARIANT& value) {
    return value.vt == VT_EMPTY || value.vt == VT_NULL || (value.vt == VT_BSTR && value.bstrVal == nullptr);
}

// A property that must hold a value; logs the failure by the property's name.
bool ReadProperty(IWbemClassObject* object, const char16_t* name, const char* label, Variant& out) {
    // A property that is present but empty fails as well, logged with the HRESULT.
    const HRESULT status = object->Get(name, 0, &out.value, nullptr, nullptr);
    if (FAILED(status) || IsEmpty(out.value)) {
        QLOG_ERROR(AgentLog(), "[%s] Failed to get '%s' property, hr(0x%x)", kWmiMonitor, label, unsigned(status));
        return false;
    }
    return true;
}

// A text that is not a number reads as 0, and so does any type but VT_I4 and VT_BSTR.
std::uint32_t NumberOf(const VARIANT& value) {
    if (value.vt == VT_I4) return static_cast<std::uint32_t>(value.lVal);
    if (value.vt == VT_BSTR) return static_cast<std::uint32_t>(std::strtoul(DualString(value.bstrVal).c_str(), nullptr, 10));
    return 0;
}

DualString TextOf(const VARIANT& value) {
    return value.vt == VT_BSTR && value.bstrVal != nullptr ? DualString(value.bstrVal) : DualString();
}

// kUserAtDomain strips a UPN suffix; kDomainOfUserId keeps the text before the first backslash, or
// all of it when there is none.
enum class Target { kIp, kUser, kDomain, kLogonId, kUserAtDomain, kDomainOfUserId, kObjectType, kObjectName, kProps };

struct Field {
    const char* label;
    Target target;
    const char* missing;  // logged when the label is missing; null: optional
};

struct EventFields {
    std::uint32_t eventId;
    std::vector<Field> fields;
};

// Per event ID, the message labels to read and where each value goes; built once on first use.
const std::vector<EventFields>& FieldTable() {
    static const Field kUserName{"User Name", Target::kUser, "User Name"};
    static const Field kDomainField{"Domain", Target::kDomain, "Domain"};
    static const Field kLogonIdField{"Logon ID", Target::kLogonId, "Logon ID"};
    static const Field kClientAddress{"Client Address", Target::kIp, "Client Address"};
    static const std::vector<EventFields> table = {
        {538, {kUserName, kDomainField, kLogonIdField}},
        {540, {kUserName, kDomainField, kLogonIdField, {"Source Network Address", Target::kIp, "Source Network Address"}}},
        {565,
         {{"Object Type", Target::kObjectType, nullptr},
          {"Object Name", Target::kObjectName, nullptr},
          {"Client User Name", Target::kUser, "Client User Name"},
          {"Client Domain", Target::kDomain, "Client Domain"},
          {"Client Logon ID", Target::kLogonId, "Client Logon ID"},
          {"Properties", Target::kProps, "Properties"}}},
        {672, {kClientAddress, kUserName, {"User ID", Target::kDomainOfUserId, "User Id"}}},
        {673, {kClientAddress, {"User Name", Target::kUserAtDomain, "User Name"}, {"User Domain", Target::kDomain, "User Domain"}}},
        {674, {kClientAddress, {"User Name", Target::kUserAtDomain, "User Name"}, {"User Domain", Target::kDomain, "User Domain"}}},
    };
    return table;
}

// An event ID missing from the table passes unchanged. The fields are gathered in a copy, so a
// rejected event leaves entry as it was.
bool MessageFields(const DualString& message, EventLogEntry& entry) {
    const std::vector<EventFields>& table = FieldTable();
    const auto row = std::find_if(table.begin(), table.end(),
                                  [&](const EventFields& r) { return r.eventId == entry.EventId; });
    if (row == table.end()) return true;
    EventLogEntry found = entry;
    DualString objectType;
    DualString objectName;
    DualString properties;
    bool hasType = false;
    bool hasName = false;
    for (const Field& field : row->fields) {
        DualString value;
        if (!GetMessageField(message, field.label, value)) {
            if (field.missing == nullptr) continue;
            QLOG_ERROR(AgentLog(), "[%s] Failed to get '%s' property", kWmiMonitor, field.missing);
            return false;
        }
        switch (field.target) {
            case Target::kIp:
                found.Ip = value;
                break;
            case Target::kUser:
                found.UserName = value;
                break;
            case Target::kUserAtDomain:
                Utilities::StripUpnSuffix(value, found.UserName);
                break;
            case Target::kDomain:
                found.DomainName = value;
                break;
            case Target::kDomainOfUserId:
                found.DomainName = value.str().substr(0, value.str().find('\\'));
                break;
            case Target::kLogonId:
                found.LogonId = value;
                break;
            case Target::kObjectType:
                objectType = value;
                hasType = true;
                break;
            case Target::kObjectName:
                objectName = value;
                hasName = true;
                break;
            case Target::kProps:
                properties = value;
                break;
        }
    }
    // For 565 the object must be a SAM_DOMAIN object named under CN=Builtin whose properties hold
    // either text; missing optional type or name fields reject it too.
    if (entry.EventId == 565) {
        if (!hasType || objectType.compareNoCase("SAM_DOMAIN") != 0) {
            QLOG_DEBUG(AgentLog(), "[%s] Could not find 'SAM_DOMAIN' property", kWmiMonitor);
            return false;
        }
        if (!hasName || !Contains(objectName, "CN=Builtin")) {
            QLOG_DEBUG(AgentLog(), "[%s] Could not find 'CN=Builtin' property", kWmiMonitor);
            return false;
        }
        if (!Contains(properties, "forceLogoff") && !Contains(properties, "bf967977-0de6-11d0-a285-00aa003049e2")) {
            QLOG_DEBUG(AgentLog(), "[%s] Could not find 'forceLogoff' or 'bf967977-0de6-11d0-a285-00aa003049e2'",
                       kWmiMonitor);
            return false;
        }
    }
    entry = found;
    return true;
}

}  // namespace

// The value runs from after "label:" to the next blank line, or to the end, with spaces and tabs
// trimmed: "Domain:\t X\r\n\r\n..." gives "X". A label followed only by blanks gives an empty
// value but still returns true.
bool GetMessageField(const DualString& message, const char* label, DualString& value) {
    const std::string key = std::string(label) + ":";
    const std::string& text = message.str();
    const size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const size_t begin = at + key.size();
    const size_t end = text.find("\r\n\r\n", begin);
    std::string found = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const size_t first = found.find_first_not_of(" \t");
    const size_t last = found.find_last_not_of(" \t");
    value = first == std::string::npos ? std::string() : found.substr(first, last - first + 1);
    return true;
}

// The parsed fields are local time, and the offset is in minutes east of UTC: with an offset of 60
// the result is the local seconds minus 3600.
bool ParseWmiDateTime(const DualString& text, std::uint32_t& seconds) {
    Utilities::DateTime fields;
    long offsetMinutes = 0;
    if (!Utilities::ParseWmiDateTimeFields(text.str(), fields, offsetMinutes)) return false;
    const auto local = static_cast<std::int64_t>((fields.toFileTime() - Utilities::kFileTimeUnixEpoch) / 10000000);
    seconds = static_cast<std::uint32_t>(local - offsetMinutes * 60);
    return true;
}

// Sets the flag only; run notices it within one Next slice.
bool EventLogMonitorImpl03::stop() {
    stopped_ = true;
    return true;
}

// Instance events carry the log record as the embedded TargetInstance object.
bool EventLogMonitorImpl03::parseEvent(IWbemClassObject* event, EventLogEntry& entry) {
    Variant target;
    if (FAILED(event->Get(u"TargetInstance", 0, &target.value, nullptr, nullptr)) || target.value.vt != VT_UNKNOWN ||
        target.value.punkVal == nullptr)
        return false;
    IWbemClassObject* record = nullptr;
    if (FAILED(target.value.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&record))))
        return false;
    Variant recordNumber;
    Variant eventCode;
    Variant timeGenerated;
    Variant message;
    const bool read = ReadProperty(record, u"RecordNumber", "RecordNumber", recordNumber) &&
                      ReadProperty(record, u"EventCode", "EventCode", eventCode) &&
                      ReadProperty(record, u"TimeGenerated", "TimeGenerated", timeGenerated) &&
                      ReadProperty(record, u"Message", "Message", message);
    // Released once all four properties are read or the first one fails, before any result is
    // used.
    record->Release();
    if (!read) return false;
    std::uint32_t seconds = 0;
    if (!ParseWmiDateTime(TextOf(timeGenerated.value), seconds)) {
        // A time that does not parse is logged with hr 0, since no COM call failed.
        QLOG_ERROR(AgentLog(), "[%s] Failed to get 'TimeGenerated' property, hr(0x%x)", kWmiMonitor, 0u);
        return false;
    }
    entry.TimeCreated = seconds;
    entry.RecordNumber = NumberOf(recordNumber.value);
    // The event code is cut to 16 bits.
    entry.EventId = static_cast<std::uint16_t>(NumberOf(eventCode.value));
    return MessageFields(TextOf(message.value), entry);
}

bool EventLogMonitorImpl03::run(EventHandler* handler, std::uint32_t& errorCode, DualString& errorText) {
    DualString account;
    DualString password;
    credentials.get(account, password);
    // Runs with the reader's credentials at the time of the call.
    WMIEventLogQueryImpl query(account, password, server);
    int code = 0;
    DualString text;
    if (!query.execute(code, text)) {
        errorCode = static_cast<std::uint32_t>(code);
        errorText = text;
        return false;
    }
    // The query owns its enumerator and releases it.
    IEnumWbemClassObject* events = query.getEnumerator();
    if (events == nullptr) return false;
    // A stop requested before the first Next ends the run as a success.
    if (stopped_) return true;
    // The same key a monitor's Security catch-up uses, so this monitor skips records the catch-up
    // already handed over.
    const std::string key = ClassicPositionKey(server, handler, true);
    for (;;) {
        IWbemClassObject* event = nullptr;
        ULONG returned = 0;
        // A slice that times out returns no object, and the loop only checks stopped_; a failed
        // status ends the run with false.
        const HRESULT status = events->Next(kNextSliceMs, 1, &event, &returned);
        if (FAILED(status)) return false;
        if (returned == 1 && event != nullptr) {
            EventLogEntry entry;
            const bool parsed = parseEvent(event, entry);
            event->Release();
            // Events that fail to parse or filter, or that were already delivered, are dropped and
            // the loop goes on.
            if (parsed && PassesFilters(entry, server) && TakeDelivered(kWmiMonitor, key, server, entry)) {
                entry.Historical = false;
                if (handler != nullptr) handler->handle(entry);
            }
        }
        if (stopped_) return true;
    }
}
