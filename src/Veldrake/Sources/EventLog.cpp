/*
 * Turns buffers of classic event-log records into EventLogEntry values and hands the logon-related
 * ones to an EventHandler. It also builds and forwards calls for the EventLogMonitor and
 * EventLogPoller handles, picking an implementation from the server's WMI-reported version. In the
 * walk, WalkEventLogRecords checks each record's length, then filters by source and event id.
 * ParseInsertionStrings then reads the record's UTF-16 strings one by one through ReadString and
 * lets Apply map each position to a field by event id. The entry is normalised and filtered before
 * the handler sees it. A failed monitor run or poll is reported to gClassicReadPositions.
 */
#include "Veldrake/Sources/EventLog.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "SSOCore/AgentLog.h"
#include "Utilities/Log.h"
#include "Utilities/Network.h"
#include "Utilities/Unicode.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Remote/Posix/WMIQueryImpl.h"
#include "Veldrake/Sources/ClassicReadPositions.h"
#include "Veldrake/Sources/Posix/EventLogImpl.h"
#include "Veldrake/Sources/Posix/EventLogRecordLayout.h"

using Utilities::DualString;
namespace Layout = EventLogRecordLayout;

namespace {

// Apply compares the object class to this case-insensitively and looks for the container and
// force-logoff texts as substrings; finding the force-logoff property is what ends a 565 record
// successfully.
constexpr const char* kDomainObjectClass = "SAM_DOMAIN";
constexpr const char* kBuiltinContainer = "CN=Builtin";
constexpr const char* kForceLogoffProperty = "forceLogoff";
// The property set that a domain's logoff policy check reads.
constexpr const char* kDomainPasswordProperties = "bf967977-0de6-11d0-a285-00aa003049e2";

// Only these ids reach ParseInsertionStrings, and each of them has a case in Apply; an id added
// here without a case there would pass with only time, number and id filled.
bool IsLogonEvent(std::uint32_t id) {
    switch (id) {
        case 538:
        case 540:
        case 565:
        case 672:
        case 673:
        case 674:
        case 4624:
        case 4634:
        case 4661:
        case 4768:
        case 4769:
        case 4770:
            return true;
        default:
            return false;
    }
}

// The NUL-terminated UTF-16LE text at *at, read no further than end; *at moves
// past its terminator. False when the terminator is missing.
bool ReadString(const std::uint8_t*& at, const std::uint8_t* end, std::string& out) {
    // Code units are collected and converted to UTF-8 only once the terminator is found, so a
    // failed read leaves both out and at untouched.
    std::u16string wide;
    // Each step needs two whole bytes; an odd trailing byte, or reaching end without a zero unit,
    // returns false.
    for (const std::uint8_t* p = at; end - p >= 2; p += 2) {
        char16_t c = Layout::ReadU16(p);
        if (c == 0) {
            out = Utilities::Unicode::Utf16ToUtf8(wide.c_str(), static_cast<int>(wide.size()));
            at = p + 2;
            return true;
        }
        wide.push_back(c);
    }
    return false;
}

bool EqualsNoCase(const std::string& text, const char* other) {
    return DualString(text).compareNoCase(other) == 0;
}

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Example: "user@dom" gives "user"; text with no '@' comes back whole because find returns npos
// and substr then takes the rest.
std::string BeforeAt(const std::string& text) {
    return text.substr(0, text.find('@'));
}

// What one insertion string does to the parse.
enum class Step { kNext, kDone, kFail };

// index is the string's position among the record's insertion strings, and the event id decides
// which positions fill which fields. kDone keeps the record and stops reading, kFail drops it, and
// kNext asks for the next string. Fields set before a kFail stay in record, but the caller
// discards it.
Step Apply(std::uint32_t index, const std::string& text, EventLogEntry& record, std::uint32_t majorVersion) {
    switch (record.EventId) {
        case 538:
            if (index == 2) {
                record.LogonId = text;
                return Step::kDone;
            }
            break;
        case 540:
            if (index == 2) record.LogonId = text;
            if (index == 13) {
                record.Ip = text;
                return Step::kDone;
            }
            break;
        case 565:
            // A 565 record is rejected at once unless string 1 is the domain object class and
            // string 2 names the builtin container, so its later fields are only kept for that
            // object.
            if (index == 1 && (text.empty() || !EqualsNoCase(text, kDomainObjectClass))) return Step::kFail;
            if (index == 2 && (text.empty() || !Contains(text, kBuiltinContainer))) return Step::kFail;
            if (index == 11) record.UserName = text;
            if (index == 12) record.DomainName = text;
            if (index == 13) record.LogonId = text;
            if (index == 16) return Contains(text, kForceLogoffProperty) ? Step::kDone : Step::kFail;
            break;
        case 672:
            if (index == 0) {
                if (text.empty()) return Step::kFail;
                record.UserName = text;
            }
            if (index == 1) record.DomainName = text;
            if (index == 9) {
                record.Ip = text;
                return Step::kDone;
            }
            break;
        case 673:
        case 674:  // a renewal carries the account as the grant does
            if (index == 0) {
                // The first string must hold an '@' and is split at the first one: "user@dom"
                // gives UserName "user" and DomainName "dom"; no '@' fails the record.
                size_t at = text.find('@');
                if (at == std::string::npos) return Step::kFail;
                record.UserName = text.substr(0, at);
                record.DomainName = text.substr(at + 1);
            }
            if (index == 6) {
                record.Ip = text;
                return Step::kDone;
            }
            break;
        case 4624:
            if (index == 5) record.UserName = text;
            if (index == 6) record.DomainName = text;
            if (index == 7) record.LogonId = text;
            // Only leading digits count, so text without digits gives LogonType 0.
            if (index == 8) record.LogonType = ParseDecimal(text);
            if (index == 18) {
                record.Ip = text;
                return Step::kDone;
            }
            break;
        // No index returns kDone here, so a 4634 record is kept only after all of its count
        // strings read cleanly.
        case 4634:
            if (index == 1) record.UserName = text;
            if (index == 2) record.DomainName = text;
            if (index == 3) record.LogonId = text;
            if (index == 4) record.LogonType = ParseDecimal(text);
            break;
        case 4661:
            if (index == 1) record.UserName = text;
            if (index == 2) record.DomainName = text;
            if (index == 3) record.LogonId = text;
            if (index == 5 && !EqualsNoCase(text, kDomainObjectClass)) return Step::kFail;
            if (index == 6 && (text.empty() || !Contains(text, kBuiltinContainer))) return Step::kFail;
            // The finishing string moves with the server version: string 12 below major version
            // 10, string 13 from 10 on (major 6 checks 12).
            if (index == (majorVersion < 10 ? 12u : 13u))
                return Contains(text, kDomainPasswordProperties) ? Step::kDone : Step::kFail;
            break;
        case 4768:
            if (index == 0) {
                if (text.empty()) return Step::kFail;
                record.UserName = text;
            }
            if (index == 1) record.DomainName = text;
            // Status is read as hexadecimal, so "0x12" gives 18.
            if (index == 6) record.Status = ParseHexadecimal(text);
            if (index == 9) {
                record.Ip = text;
                return Step::kDone;
            }
            break;
        case 4769:
        case 4770:  // a renewal carries the account as the service ticket does
            // Only the part before '@' must be non-empty; unlike 673/674, a string with no '@' is
            // taken whole as the user name.
            if (index == 0) {
                std::string user = BeforeAt(text);
                if (user.empty()) return Step::kFail;
                record.UserName = user;
            }
            if (index == 1) record.DomainName = text;
            // There is no kDone here, so the strings after index 6 are still read, and an
            // unterminated one drops the record.
            if (index == 6) record.Ip = text;
            break;
        default:
            break;
    }
    return Step::kNext;
}

// Reads digits of base from at up to the first non-digit. value is 64-bit and is checked after
// each step, so value * base cannot wrap, since it is at most the 32-bit maximum before the
// multiply. "4294967296" in base 10 saturates to 4294967295, and "ff" in base 16 gives 255.
std::uint32_t ParseDigits(const std::string& text, size_t at, unsigned base) {
    std::uint64_t value = 0;
    for (; at < text.size(); ++at) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        unsigned digit;
        // isdigit is tried first, so in base 10 a letter ends the number.
        if (std::isdigit(c))
            digit = c - '0';
        else if (base == 16 && std::isxdigit(c))
            digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
        else
            break;
        value = value * base + digit;
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

size_t SkipSpace(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    return at;
}

bool IsSecuritySource(const std::string& source) {
    return EqualsNoCase(source, "Security") || EqualsNoCase(source, "Microsoft-Windows-Security-Auditing");
}

// Dropped accounts: computers, SYSTEM, ANONYMOUS LOGON and the configured
// excluded and service names.
bool IsDroppedAccount(const DualString& name) {
    // An empty name is never dropped here; every other name is left to IsExcludedAccount.
    return !name.empty() && IsExcludedAccount(name);
}

}  // namespace

std::uint32_t ParseDecimal(const std::string& text) {
    return ParseDigits(text, SkipSpace(text), 10);
}

std::uint32_t ParseHexadecimal(const std::string& text) {
    size_t at = SkipSpace(text);
    // at never exceeds size, so the subtraction cannot wrap. "0x1F" skips the prefix and gives 31,
    // while a lone "0x" gives 0.
    if (text.size() - at >= 2 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) at += 2;
    return ParseDigits(text, at, 16);
}

bool ParseInsertionStrings(std::uint32_t count, const std::uint8_t* first, const std::uint8_t* end,
                           EventLogEntry& record, std::uint32_t majorVersion) {
    const std::uint8_t* at = first;
    // Strings must be read in order because each one starts where the previous terminator ended.
    for (std::uint32_t index = 0; index < count; ++index) {
        std::string text;
        if (!ReadString(at, end, text)) return false;
        switch (Apply(index, text, record, majorVersion)) {
            case Step::kDone:
                return true;
            case Step::kFail:
                return false;
            case Step::kNext:
                break;
        }
    }
    // Reached when count strings run out without a kDone, both for kinds with no finishing index
    // and for records with fewer strings than that index; the record is kept.
    return true;
}

bool WalkEventLogRecords(const std::uint8_t* buffer, std::uint32_t length, const DualString& serverIp,
                         std::uint32_t startMark, std::uint32_t& lastRecordNumber, std::uint32_t majorVersion,
                         std::uint32_t /*minorVersion*/, EventHandler* handler) {
    // A null buffer or one shorter than a fixed part fails before any record is handled.
    if (buffer == nullptr || length < Layout::kFixedSize) return false;
    std::size_t offset = 0;
    while (offset < length) {
        const std::size_t left = length - offset;
        const std::uint8_t* record = buffer + offset;
        if (left < Layout::kFixedSize) return false;
        const std::uint32_t recordLength = Layout::ReadU32(record + Layout::kLength);
        // A length that cannot hold a record would stall or overrun the walk.
        if (recordLength < Layout::kFixedSize || recordLength % Layout::kAlignment != 0 ||
            recordLength > left)
            return false;
        // offset moves on before any of the filters below, so a skipped record still advances the
        // walk.
        offset += recordLength;
        // Texts end before the trailing copy of the length.
        const std::uint8_t* recordEnd = record + recordLength - sizeof(std::uint32_t);

        const std::uint32_t recordNumber = Layout::ReadU32(record + Layout::kRecordNumber);
        // This is set before the source and id filters, so after a full walk it holds the number
        // of the buffer's last record even when that record was skipped.
        lastRecordNumber = recordNumber;

        const std::uint8_t* sourceAt = record + Layout::kSourceName;
        std::string source;
        // A foreign source, or a source name with no terminator, skips just this record and does
        // not fail the walk.
        if (!ReadString(sourceAt, recordEnd, source) || !IsSecuritySource(source)) continue;

        const std::uint32_t eventId = Layout::ReadU32(record + Layout::kEventId);
        if (!IsLogonEvent(eventId)) continue;

        EventLogEntry entry;
        entry.TimeCreated = Layout::ReadU32(record + Layout::kTimeWritten);
        entry.RecordNumber = recordNumber;
        entry.EventId = eventId;
        const std::uint32_t stringOffset = Layout::ReadU32(record + Layout::kStringOffset);
        // An offset past the record skips it. One inside the trailing length copy starts
        // ReadString beyond recordEnd, so the parse fails and the record is skipped.
        if (stringOffset > recordLength) continue;
        if (!ParseInsertionStrings(Layout::ReadU16(record + Layout::kNumStrings), record + stringOffset,
                                   recordEnd, entry, majorVersion))
            continue;

        // This runs for every event id after the parse, so a "user@dom" name from any kind is cut
        // to "user".
        entry.UserName = BeforeAt(entry.UserName.str());
        if (IsDroppedAccount(entry.UserName)) continue;
        if (entry.Ip == "-") continue;
        Utilities::StripIPv4MappedPrefix(entry.Ip, entry.Ip);
        // The "-" check happens before the prefix strip, and a loopback address then becomes
        // serverIp, the configured address of the server.
        if (Utilities::IsLoopbackIp(entry.Ip)) entry.Ip = serverIp;

        // Example: with startMark 100, record 100 is Historical and record 101 is not.
        entry.Historical = recordNumber <= startMark;
        entry.SourceIp = serverIp;
        if (handler != nullptr) handler->handle(entry);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Reader handles

namespace {

struct ServerVersion {
    DualString text;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
};

bool GetServerVersion(const DualString& user, const DualString& password, const DualString& server,
                      ServerVersion& version) {
    WMIRemoteOSVersionQueryImpl query(user, password, server);
    int code = 0;
    DualString text;
    if (!query.execute(code, text)) {
        QLOG_ERROR(gAgentLog.load(), "[EventLogMonitor] Could not get remote server's version, errCode(%u), errMsg(%s)",
                   static_cast<unsigned>(code), text.c_str());
        return false;
    }
    version.text = query.getVersion();
    const std::string& v = version.text.str();
    // The first dot splits the version: "6.1.7601" gives major 6 and minor 1, because strtoul
    // stops at the second dot. A version with no dot fails.
    const size_t dot = v.find('.');
    if (dot == std::string::npos) {
        QLOG_ERROR(gAgentLog.load(), "[EventLogMonitor] Invalid version string(%s)", version.text.c_str());
        return false;
    }
    version.major = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    version.minor = static_cast<std::uint32_t>(std::strtoul(v.c_str() + dot + 1, nullptr, 10));
    return true;
}

bool OffersTSVIP(const ServerVersion& version) {
    // Rejects every major below 6 and exactly 6.0; 6.1 and 10.0 both pass.
    if (version.major < 6 || (version.major == 6 && version.minor == 0)) {
        QLOG_ERROR(gAgentLog.load(), "[EventLogMonitor] This Operating System(%s) does not support Terminal Services",
                   version.text.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<EventLogMonitor> EventLogMonitor::create(const DualString& user, const DualString& password,
                                                         const DualString& server, std::uint32_t kind) {
    ServerVersion version;
    if (!GetServerVersion(user, password, server, version)) return nullptr;
    std::unique_ptr<EventLogMonitorImpl> impl;
    // The kind is checked first. A TSVIP log also needs OffersTSVIP. Otherwise a major above 5
    // picks the 08 Security monitor and older servers the 03 one.
    if (kind == kTSVIPLog) {
        if (!OffersTSVIP(version)) return nullptr;
        impl = std::make_unique<TSVIPEventLogMonitorImpl08>(user, password, server);
    } else if (version.major > 5) {
        impl = std::make_unique<SecurityEventLogMonitorImpl08>(user, password, server);
    } else {
        impl = std::make_unique<EventLogMonitorImpl03>(user, password, server);
    }
    return std::make_unique<EventLogMonitor>(kind, std::move(impl));
}

EventLogMonitor::EventLogMonitor(std::uint32_t kind, std::unique_ptr<EventLogMonitorImpl> impl)
    : kind(kind), impl_(std::move(impl)) {}

EventLogMonitor::~EventLogMonitor() = default;

bool EventLogMonitor::run(EventHandler* handler, std::uint32_t& errorCode, DualString& errorText) {
    DualString user;
    DualString password;
    // Credentials are taken from impl_ at each run, so a setCredentials made before run reaches
    // both the catch-up poller and the monitor.
    impl_->credentials.get(user, password);
    // A one-off poller with interval 0 and catch-up set reads what the log already holds before
    // monitoring starts. If it cannot be created (version unreadable or no TSVIP), monitoring
    // still goes ahead.
    if (std::unique_ptr<EventLogPoller> poller = EventLogPoller::create(user, password, impl_->server, kind)) {
        poller->setPollingInterval(0);
        poller->impl()->setCatchUp(true);
        poller->poll(handler, errorCode, errorText);
    }
    if (impl_->run(handler, errorCode, errorText)) return true;
    // Only a failed monitor run is reported, under this monitor's kind; the catch-up poll reports
    // its own failure inside poll.
    gClassicReadPositions.readFailed(impl_->server.str(), kind);
    return false;
}

bool EventLogMonitor::stop() {
    return impl_->stop();
}

bool EventLogMonitor::isStopped() const {
    return impl_->isStopped();
}

void EventLogMonitor::setCredentials(const DualString& user, const DualString& password) {
    impl_->credentials.set(user, password);
}

void EventLogMonitor::getCredentials(DualString& user, DualString& password) const {
    impl_->credentials.get(user, password);
}

std::unique_ptr<EventLogPoller> EventLogPoller::create(const DualString& user, const DualString& password,
                                                       const DualString& server, std::uint32_t kind) {
    ServerVersion version;
    if (!GetServerVersion(user, password, server, version)) return nullptr;
    std::uint32_t seekBack = 0;
    {
        // EventLogSeekBackOffset is read under the config's lock, and the copy is passed to the
        // poller implementation.
        Utilities::SyncLock lock(gVeldrakeConfig);
        seekBack = gVeldrakeConfig.EventLogSeekBackOffset;
    }
    if (kind == kTSVIPLog) {
        if (!OffersTSVIP(version)) return nullptr;
        return std::make_unique<EventLogPoller>(std::make_unique<TSVIPEventLogPollerImpl>(
            user, password, server, version.major, version.minor, seekBack));
    }
    return std::make_unique<EventLogPoller>(std::make_unique<SecurityEventLogPollerImpl>(
        user, password, server, version.major, version.minor, seekBack));
}

EventLogPoller::EventLogPoller(std::unique_ptr<EventLogPollerImpl> impl) : impl_(std::move(impl)) {}

EventLogPoller::~EventLogPoller() = default;

bool EventLogPoller::poll(EventHandler* handler, std::uint32_t& errorCode, DualString& errorText) {
    if (impl_ == nullptr) return false;
    if (impl_->poll(handler, errorCode, errorText)) return true;
    // followsLog tells the implementation type apart, so a Security poller reports kSecurityLog
    // and a TSVIP poller reports kTSVIPLog.
    gClassicReadPositions.readFailed(impl_->server.str(), followsLog() ? kSecurityLog : kTSVIPLog);
    return false;
}

bool EventLogPoller::stop() {
    return impl_ != nullptr && impl_->stop();
}

bool EventLogPoller::followsLog() const {
    // True only when impl_ is a SecurityEventLogPollerImpl; a null impl_ gives false.
    return dynamic_cast<const SecurityEventLogPollerImpl*>(impl_.get()) != nullptr;
}

bool EventLogPoller::isStopped() const {
    return impl_ == nullptr || impl_->isStopped();
}

void EventLogPoller::setCredentials(const DualString& user, const DualString& password) {
    if (impl_ != nullptr) impl_->credentials.set(user, password);
}

void EventLogPoller::setPollingInterval(std::uint32_t seconds) {
    if (impl_ != nullptr) impl_->setPollingInterval(seconds);
}
