/*
 * Answers the event-log calls (sessions, subscriptions, queries, batched reads, log opening,
 * render contexts, rendering and closing) from the JSON description of each host that HostFixtures
 * returns. In that description, "eventLogs" maps channel names to arrays of records, and
 * "eventLog" holds per-call faults and a subscription error. Queries are accepted only in one XML
 * shape, which is parsed into a Filter that records must match. Every handle is an EvtObject
 * subclass made with new; dynamic_cast tells the kinds apart, and EvtClose deletes any of them
 * through the virtual destructor. A Subscription runs its own thread, which rereads the host every
 * 20 ms and delivers the matching records appended since its last look, while EvtQuery gathers
 * matches sorted by record number for EvtNext to hand out in batches.
 */
#include "Veldrake/Sources/Posix/WinEvt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/DateTime.h"
#include "Utilities/JsonValue.h"
#include "Utilities/Log.h"
#include "Utilities/Posix/HostFixtures.h"
#include "Utilities/System.h"
#include "Utilities/Unicode.h"

using Utilities::DualString;
using Utilities::JsonValue;
namespace Fixtures = Utilities::HostFixtures;

namespace {

// EvtOpenSession probes this port first, so a host whose port does not probe open fails with
// RPC_S_SERVER_UNAVAILABLE before its description is read.
constexpr std::uint16_t kRpcPort = 135;
// The pause between a subscription's looks at the host, so an appended record is delivered about
// this long after it appears.
constexpr auto kDeliveryInterval = std::chrono::milliseconds(20);
// The address used for any handle that is not a Session, null included, so session-less calls read
// this machine's description.
constexpr const char* kLocalHost = "localhost";

// A null pointer becomes an empty string, so an absent Domain is journaled as "".
std::string Narrow(const char16_t* text) {
    return text != nullptr ? Utilities::Unicode::Utf16ToUtf8(text) : std::string();
}

// Sets the last error and returns false, so a failing path can be written as `return Fail(code)`
// and EvtNext can end with `*returned > 0 || Fail(...)`.
bool Fail(std::uint32_t code) {
    Utilities::System::SetLastError(code);
    return false;
}

template <typename T>
T* FailNull(std::uint32_t code) {
    Utilities::System::SetLastError(code);
    return nullptr;
}

// An unparsable or missing time gives 0, which passes the time test in Matches only when
// fromFileTime is also 0, as it is for every record-number filter.
std::uint64_t FileTimeOf(const std::string& text) {
    std::uint64_t fileTime = 0;
    return Fixtures::ParseRecordTime(text, fileTime) ? fileTime : 0;
}

// ---- queries ----------------------------------------------------------------

struct Filter {
    std::string channel;
    std::set<std::uint32_t> eventIds;
    // ParseQuery sets either this bound or fromFileTime, never both; the other keeps its default.
    std::optional<std::int64_t> afterRecord;  // EventRecordID > this
    std::uint64_t fromFileTime = 0;           // TimeCreated >= this
};

// Accepts only one exact shape. For example, Path="Security" in both the Query and the Select,
// with `(EventID=4624 or EventID=4634) and (EventRecordID&gt;17)`, gives channel Security, ids
// {4624, 4634} and afterRecord 17; the time form needs all-zero fractional seconds.
bool ParseQuery(const std::string& text, Filter& filter) {
    static const std::regex kShape(
        R"re(\s*<QueryList>\s*<Query Id="0" Path="([^"]+)">\s*<Select Path="([^"]+)">\s*)re"
        R"re(\*\[System\[\(((?:EventID=\d+\s+or\s+)*EventID=\d+)\)\s+and\s+)re"
        R"re((?:\(EventRecordID&gt;(-?\d+)\)|)re"
        R"re(TimeCreated\[@SystemTime&gt;='(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.0+Z'\]))re"
        R"re(\]\]\s*</Select>\s*</Query>\s*</QueryList>\s*)re");
    std::smatch match;
    // The two Path attributes must match character for character, case included; EvtSubscribe and
    // EvtQuery later compare this channel to their own argument without regard to case.
    if (!std::regex_match(text, match, kShape) || match[1] != match[2]) return false;
    filter.channel = match[1];
    static const std::regex kId(R"(EventID=(\d+))");
    const std::string ids = match[3];
    // Walks each "EventID=n" in the matched disjunction; a repeated id collapses in the set.
    for (auto it = std::sregex_iterator(ids.begin(), ids.end(), kId); it != std::sregex_iterator(); ++it)
        filter.eventIds.insert(static_cast<std::uint32_t>(std::stoul((*it)[1])));
    // Group 4 matches only in the EventRecordID alternative; otherwise groups 5–10 hold the date
    // and time.
    if (match[4].matched) {
        filter.afterRecord = std::stoll(match[4]);
    } else {
        Utilities::DateTime from;
        from.year = static_cast<std::uint16_t>(std::stoi(match[5]));
        from.month = static_cast<std::uint16_t>(std::stoi(match[6]));
        from.day = static_cast<std::uint16_t>(std::stoi(match[7]));
        from.hour = static_cast<std::uint16_t>(std::stoi(match[8]));
        from.minute = static_cast<std::uint16_t>(std::stoi(match[9]));
        from.second = static_cast<std::uint16_t>(std::stoi(match[10]));
        filter.fromFileTime = from.toFileTime();
    }
    return true;
}

std::int64_t RecordNumberOf(JsonValue& record) {
    return Fixtures::NumberOf(record["recordNumber"], 0);
}

// A record without "eventCode" is read as 0, so it matches only when the query names EventID=0.
bool Matches(const Filter& filter, JsonValue& record) {
    if (filter.eventIds.count(static_cast<std::uint32_t>(Fixtures::NumberOf(record["eventCode"], 0))) == 0)
        return false;
    // The bound is strict: with afterRecord 17, record 17 is dropped and record 18 kept.
    if (filter.afterRecord && RecordNumberOf(record) <= *filter.afterRecord) return false;
    return FileTimeOf(Fixtures::TextOf(record["timeGenerated"]).str()) >= filter.fromFileTime;
}

// ---- handles ------------------------------------------------------------------

}  // namespace

// Base of every handle kind; its virtual destructor is what lets EvtClose delete a Session,
// ResultSet, Subscription or any other kind through one pointer type.
struct EvtObject {
    virtual ~EvtObject() = default;
};

namespace {

// Holds only the server address; later calls reread that host's description each time.
struct Session : EvtObject {
    std::string address;
};

// Carries nothing: EvtOpenLog only checks that the channel exists.
struct LogHandle : EvtObject {};

struct EventObject : EvtObject {
    JsonValue record;
};

struct ResultSet : EvtObject {
    std::vector<JsonValue> records;
    // Index of the next record EvtNext hands out; it only grows.
    size_t position = 0;
};

struct RenderContext : EvtObject {
    // Paths kept in the order given; EvtRender yields one value per path in this order.
    std::vector<std::string> paths;
};

// A fault the host's "eventLog" member asks of a call.
bool FindFault(JsonValue& host, const char* call, std::uint32_t& code) {
    JsonValue& faults = host["eventLog"]["faults"];
    if (faults.kind() != JsonValue::kObject) return false;
    JsonValue& fault = faults[call];
    if (fault.kind() == JsonValue::kNull) return false;
    code = fault.kind() == JsonValue::kString
               ? static_cast<std::uint32_t>(std::strtoul(fault.asCString(), nullptr, 0))
               : static_cast<std::uint32_t>(fault.asInt());
    return true;
}

std::string AddressOf(EVT_HANDLE session) {
    auto* opened = dynamic_cast<Session*>(session);
    return opened != nullptr ? opened->address : std::string(kLocalHost);
}

// The host as it is now, with the channel's records; false (last error set)
// when the host is gone, the call faults or the channel does not exist.
bool OpenChannel(const std::string& address, const std::string& channel, const char* call, JsonValue& host,
                 JsonValue*& records) {
    // The fault is checked before the channel lookup, so a configured fault applies even to a
    // channel that does not exist.
    if (!Fixtures::GetHost(DualString(address), host)) return Fail(RPC_S_SERVER_UNAVAILABLE);
    try {
        if (std::uint32_t code; FindFault(host, call, code)) return Fail(code);
        JsonValue& logs = host["eventLogs"];
        if (logs.kind() != JsonValue::kObject) return Fail(ERROR_EVT_CHANNEL_NOT_FOUND);
        for (const std::string& name : logs.keys()) {
            // Channel names match without regard to case, and the first matching key wins.
            if (DualString(name).compareNoCase(channel.c_str()) != 0) continue;
            records = &logs[name.c_str()];
            // The reader leaves "[]" null: a present key is a channel.
            if (records->kind() == JsonValue::kNull) records->makeArray();
            if (records->kind() != JsonValue::kArray) return Fail(ERROR_EVT_CHANNEL_NOT_FOUND);
            return true;
        }
    } catch (const Utilities::JsonTypeMismatch&) {
        ULOG_ERROR("Malformed fixture file, host(%s)", address.c_str());
        return Fail(RPC_S_SERVER_UNAVAILABLE);
    }
    // No key named the channel, or "eventLogs" held no keys.
    return Fail(ERROR_EVT_CHANNEL_NOT_FOUND);
}

void JournalCall(const char* call, const std::string& host, const std::string& channel) {
    JsonValue record;
    record["call"] = call;
    record["host"] = host;
    record["channel"] = channel;
    Fixtures::Journal(record);
}

// Delivery runs on its own thread from construction on; thread_ is the last member, so every other
// member is initialised before deliver() starts.
class Subscription : public EvtObject {
public:
    Subscription(std::string address, Filter filter, size_t seen, void* context, EVT_SUBSCRIBE_CALLBACK callback)
        : address_(std::move(address)),
          filter_(std::move(filter)),
          seen_(seen),
          context_(context),
          callback_(callback),
          thread_([this] { deliver(); }) {}

    // Stops the thread and waits for it, so after EvtClose returns no callback is running or will
    // run for this subscription.
    ~Subscription() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        thread_.join();
        JournalCall("EvtClose", address_, filter_.channel);
    }

private:
    // The lock is dropped around each look so that the destructor can set stopped_ meanwhile; the
    // predicate wait wakes at once on a stop instead of sleeping the full interval.
    void deliver() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopped_) {
            lock.unlock();
            const bool goOn = deliverNew();
            lock.lock();
            if (!goOn) break;
            wake_.wait_for(lock, kDeliveryInterval, [this] { return stopped_; });
        }
    }

    // Hands over what was appended since the last look; false once an error
    // has been delivered, which ends the subscription's deliveries.
    bool deliverNew() {
        JsonValue host;
        JsonValue* records = nullptr;
        // An unreachable host or a missing channel ends nothing: the next look tries again, and
        // seen_ keeps its place.
        if (!OpenChannel(address_, filter_.channel, "Deliver", host, records)) return true;
        try {
            JsonValue& error = host["eventLog"]["subscriptionError"];
            if (error.kind() != JsonValue::kNull) {
                // The error code travels in the handle argument itself, cast to a pointer-sized
                // integer, as the callback's error action expects.
                const auto code = static_cast<std::uintptr_t>(static_cast<std::uint32_t>(error.asInt()));
                callback_(EvtSubscribeActionError, context_, reinterpret_cast<EVT_HANDLE>(code));
                return false;
            }
            // seen_ counts array positions, not record numbers: each record is looked at once,
            // whether or not it matches.
            for (; seen_ < records->size(); ++seen_) {
                JsonValue& record = (*records)[seen_];
                if (!Matches(filter_, record)) continue;
                // The event lives on this stack frame, so its handle is valid only during the
                // callback and must not be closed by it.
                EventObject event;
                event.record = record;
                callback_(EvtSubscribeActionDeliver, context_, &event);
                // A stop requested during a callback ends delivery before the next record.
                if (isStopped()) return false;
            }
        } catch (const Utilities::JsonTypeMismatch&) {
            ULOG_ERROR("Malformed fixture file, host(%s)", address_.c_str());
        }
        return true;
    }

    bool isStopped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopped_;
    }

    const std::string address_;
    const Filter filter_;
    size_t seen_;
    void* const context_;
    const EVT_SUBSCRIBE_CALLBACK callback_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

// ---- rendering ----------------------------------------------------------------

struct Value {
    // EvtVarTypeNull marks a path that has no value in the record.
    EVT_VARIANT_TYPE type = EvtVarTypeNull;
    std::uint64_t number = 0;
    std::u16string text;
};

// A string is parsed with base 0 (for example "0x3e7" gives 999); anything else is printed and
// read as a signed decimal, so -1 becomes 0xFFFFFFFFFFFFFFFF before EvtRender narrows it to the
// target type.
std::uint64_t NumberIn(JsonValue& value) {
    if (value.kind() == JsonValue::kString) return std::strtoull(value.asCString(), nullptr, 0);
    std::string text;
    value.toString(text);
    return static_cast<std::uint64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// A member of "data" or "userData": a text is a string, a number a uint32,
// {"type": ..., "value": ...} anything else.
Value ValueOf(JsonValue& value) {
    Value out;
    if (value.kind() == JsonValue::kNull) return out;
    if (value.kind() == JsonValue::kString) {
        out.type = EvtVarTypeString;
        out.text = Utilities::Unicode::Utf8ToUtf16(value.asCString());
        return out;
    }
    // A plain number, or any other non-object value, renders as a uint32.
    if (value.kind() != JsonValue::kObject) {
        out.type = EvtVarTypeUInt32;
        out.number = NumberIn(value);
        return out;
    }
    static const struct {
        const char* name;
        EVT_VARIANT_TYPE type;
    } kTypes[] = {{"string", EvtVarTypeString},     {"uint16", EvtVarTypeUInt16},
                  {"int32", EvtVarTypeInt32},       {"uint32", EvtVarTypeUInt32},
                  {"uint64", EvtVarTypeUInt64},     {"filetime", EvtVarTypeFileTime},
                  {"hex32", EvtVarTypeHexInt32},    {"hex64", EvtVarTypeHexInt64}};
    // An unknown or missing "type" matches no entry and leaves the value Null.
    const std::string type = Fixtures::TextOf(value["type"]).str();
    for (const auto& known : kTypes) {
        if (type != known.name) continue;
        out.type = known.type;
        if (known.type == EvtVarTypeString)
            out.text = Utilities::Unicode::Utf8ToUtf16(Fixtures::TextOf(value["value"]).c_str());
        else
            out.number = NumberIn(value["value"]);
    }
    return out;
}

// Returns the first member whose key equals the name without regard to case; for a non-object it
// returns null.
JsonValue* MemberNoCase(JsonValue& object, const std::string& name) {
    if (object.kind() != JsonValue::kObject) return nullptr;
    for (const std::string& key : object.keys())
        if (DualString(key).compareNoCase(name.c_str()) == 0) return &object[key.c_str()];
    return nullptr;
}

// Known paths map to record fields, and anything else renders Null. For example,
// Data[@Name="TargetUserName"] looks up "TargetUserName" in "data", and
// "Event/UserData/EventXML/User" looks up "User" in "userData"; EventID is cut to 16 bits, so
// 70000 renders as 4464.
Value RenderPath(JsonValue& record, const std::string& path) {
    static const std::regex kData(R"re(Event/EventData/Data\[@Name="([^"]+)"\])re");
    static const std::string kUserData = "Event/UserData/EventXML/";
    Value out;
    std::smatch match;
    if (path == "Event/System/TimeCreated/@SystemTime") {
        const std::uint64_t time = FileTimeOf(Fixtures::TextOf(record["timeGenerated"]).str());
        if (time != 0) {
            out.type = EvtVarTypeFileTime;
            out.number = time;
        }
    } else if (path == "Event/System/EventRecordID") {
        out.type = EvtVarTypeUInt64;
        out.number = NumberIn(record["recordNumber"]);
    } else if (path == "Event/System/EventID") {
        out.type = EvtVarTypeUInt16;
        out.number = static_cast<std::uint16_t>(Fixtures::NumberOf(record["eventCode"], 0));
    } else if (std::regex_match(path, match, kData)) {
        if (JsonValue* value = MemberNoCase(record["data"], match[1])) out = ValueOf(*value);
    } else if (path.starts_with(kUserData)) {
        if (JsonValue* value = MemberNoCase(record["userData"], path.substr(kUserData.size()))) out = ValueOf(*value);
    }
    return out;
}

}  // namespace

// The call is journaled before any check, so attempts that fail still appear. The checks then run
// in order: port probe, host lookup, configured fault, credentials. A null User means no account
// at all.
EVT_HANDLE EvtOpenSession(EVT_LOGIN_CLASS loginClass, void* login, std::uint32_t, std::uint32_t) {
    auto* rpc = static_cast<EVT_RPC_LOGIN*>(login);
    if (loginClass != EvtRpcLogin || rpc == nullptr || rpc->Server == nullptr)
        return FailNull<EvtObject>(Utilities::ErrorCode::kInvalidParameter);
    const std::string address = Narrow(rpc->Server);
    const bool withAccount = rpc->User != nullptr;
    JsonValue record;
    record["call"] = "EvtOpenSession";
    record["host"] = address;
    if (withAccount) {
        record["user"] = Narrow(rpc->User);
        record["domain"] = Narrow(rpc->Domain);
    }
    Fixtures::Journal(record);

    JsonValue host;
    if (Fixtures::ProbeTcpPort(DualString(address), kRpcPort) != Fixtures::ProbeResult::kOpen ||
        !Fixtures::GetHost(DualString(address), host))
        return FailNull<EvtObject>(RPC_S_SERVER_UNAVAILABLE);
    try {
        if (std::uint32_t code; FindFault(host, "EvtOpenSession", code)) return FailNull<EvtObject>(code);
        if (withAccount) {
            JsonValue& local = host["wmi"]["local"];
            // A host marked local refuses explicit credentials; an absent or false "local" lets
            // the account check decide.
            if (local.kind() != JsonValue::kNull && local.asBool())
                return FailNull<EvtObject>(WBEM_E_LOCAL_CREDENTIALS_CODE);
            const Fixtures::Account account{Narrow(rpc->Domain), Narrow(rpc->User), Narrow(rpc->Password)};
            if (!Fixtures::IsAccountAllowed(host, &account))
                return FailNull<EvtObject>(Utilities::ErrorCode::kAccessDenied);
        } else if (!Fixtures::IsAccountAllowed(host, nullptr)) {
            return FailNull<EvtObject>(Utilities::ErrorCode::kAccessDenied);
        }
    } catch (const Utilities::JsonTypeMismatch&) {
        ULOG_ERROR("Malformed fixture file, host(%s)", address.c_str());
        return FailNull<EvtObject>(RPC_S_SERVER_UNAVAILABLE);
    }
    auto* session = new Session;
    session->address = address;
    return session;
}

// The query's channel must equal channelPath without regard to case. Both an invalid query and an
// attempt on a channel that fails to open are journaled before failing.
EVT_HANDLE EvtSubscribe(EVT_HANDLE session, void*, const char16_t* channelPath, const char16_t* query,
                        EVT_HANDLE, void* context, EVT_SUBSCRIBE_CALLBACK callback, std::uint32_t flags) {
    if (callback == nullptr || channelPath == nullptr || query == nullptr)
        return FailNull<EvtObject>(Utilities::ErrorCode::kInvalidParameter);
    const std::string address = AddressOf(session);
    const std::string channel = Narrow(channelPath);
    Filter filter;
    if (!ParseQuery(Narrow(query), filter) || DualString(filter.channel).compareNoCase(channel.c_str()) != 0) {
        JournalCall("EvtSubscribe", address, channel);
        return FailNull<EvtObject>(ERROR_EVT_INVALID_QUERY);
    }
    JsonValue host;
    JsonValue* records = nullptr;
    const bool opened = OpenChannel(address, channel, "EvtSubscribe", host, records);
    // Journaled once the channel has been read: a record appended after the
    // line is delivered.
    const std::uint32_t code = opened ? 0 : Utilities::System::GetLastError();
    JournalCall("EvtSubscribe", address, channel);
    if (!opened) return FailNull<EvtObject>(code);
    // Without StartAtOldestRecord, delivery begins after the records present now: a channel
    // holding 5 records is first looked at from index 5.
    const size_t seen = (flags & EvtSubscribeStartAtOldestRecord) != 0 ? 0 : records->size();
    return new Subscription(address, std::move(filter), seen, context, callback);
}

// Records that match are sorted by record number; the stable sort keeps file order among equal
// numbers. If a record is malformed, the scan stops, but the matches found before it remain in the
// result.
EVT_HANDLE EvtQuery(EVT_HANDLE session, const char16_t* path, const char16_t* query, std::uint32_t flags) {
    if (path == nullptr || query == nullptr) return FailNull<EvtObject>(Utilities::ErrorCode::kInvalidParameter);
    const std::string address = AddressOf(session);
    const std::string channel = Narrow(path);
    Filter filter;
    if (!ParseQuery(Narrow(query), filter) || DualString(filter.channel).compareNoCase(channel.c_str()) != 0)
        return FailNull<EvtObject>(ERROR_EVT_INVALID_QUERY);
    JsonValue host;
    JsonValue* records = nullptr;
    // Here the last error is the one OpenChannel set, and unlike EvtSubscribe nothing is
    // journaled.
    if (!OpenChannel(address, channel, "EvtQuery", host, records)) return nullptr;
    std::vector<std::pair<std::int64_t, size_t>> order;
    try {
        for (size_t i = 0; i < records->size(); ++i)
            if (Matches(filter, (*records)[i])) order.emplace_back(RecordNumberOf((*records)[i]), i);
    } catch (const Utilities::JsonTypeMismatch&) {
        ULOG_ERROR("Malformed fixture file, host(%s)", address.c_str());
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto* set = new ResultSet;
    for (const auto& [number, index] : order) set->records.push_back((*records)[index]);
    if ((flags & EvtQueryReverseDirection) != 0) std::reverse(set->records.begin(), set->records.end());
    return set;
}

// Each returned event is a new handle that the caller closes with EvtClose. With 5 records and
// eventsSize 2, calls return 2, 2 and 1 events, and the next call returns false with
// ERROR_NO_MORE_ITEMS.
bool EvtNext(EVT_HANDLE resultSet, std::uint32_t eventsSize, EVT_HANDLE* events, std::uint32_t, std::uint32_t,
             std::uint32_t* returned) {
    auto* set = dynamic_cast<ResultSet*>(resultSet);
    if (set == nullptr || events == nullptr || returned == nullptr || eventsSize == 0)
        return Fail(Utilities::ErrorCode::kInvalidParameter);
    *returned = 0;
    while (*returned < eventsSize && set->position < set->records.size()) {
        auto* event = new EventObject;
        event->record = set->records[set->position++];
        events[(*returned)++] = event;
    }
    return *returned > 0 || Fail(ERROR_NO_MORE_ITEMS);
}

EVT_HANDLE EvtOpenLog(EVT_HANDLE session, const char16_t* path, std::uint32_t) {
    if (path == nullptr) return FailNull<EvtObject>(Utilities::ErrorCode::kInvalidParameter);
    JsonValue host;
    JsonValue* records = nullptr;
    if (!OpenChannel(AddressOf(session), Narrow(path), "EvtOpenLog", host, records)) return nullptr;
    return new LogHandle;
}

EVT_HANDLE EvtCreateRenderContext(std::uint32_t valuePathsCount, const char16_t** valuePaths, std::uint32_t flags) {
    // Only value rendering is supported; zero paths are allowed and give a context that renders
    // nothing.
    if (flags != EvtRenderContextValues || (valuePathsCount > 0 && valuePaths == nullptr))
        return FailNull<EvtObject>(Utilities::ErrorCode::kInvalidParameter);
    auto* context = new RenderContext;
    for (std::uint32_t i = 0; i < valuePathsCount; ++i) context->paths.push_back(Narrow(valuePaths[i]));
    return context;
}

// Sizing comes first: bufferUsed and propertyCount are set even when the buffer is null or short,
// so a caller can ask with no buffer and call again with the size reported.
bool EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, std::uint32_t flags, std::uint32_t bufferSize,
               void* buffer, std::uint32_t* bufferUsed, std::uint32_t* propertyCount) {
    auto* paths = dynamic_cast<RenderContext*>(context);
    auto* event = dynamic_cast<EventObject*>(fragment);
    if (paths == nullptr || event == nullptr || flags != EvtRenderEventValues || bufferUsed == nullptr ||
        propertyCount == nullptr)
        return Fail(Utilities::ErrorCode::kInvalidParameter);
    std::vector<Value> values;
    try {
        for (const std::string& path : paths->paths) values.push_back(RenderPath(event->record, path));
    } catch (const Utilities::JsonTypeMismatch&) {
        return Fail(Utilities::ErrorCode::kInvalidParameter);
    }
    // The buffer holds the variant array followed by the strings, each NUL-terminated. For two
    // values with one string "ab", it needs 2 × sizeof(EVT_VARIANT) + 6 bytes.
    size_t needed = values.size() * sizeof(EVT_VARIANT);
    for (const Value& value : values)
        if (value.type == EvtVarTypeString) needed += (value.text.size() + 1) * sizeof(char16_t);
    *bufferUsed = static_cast<std::uint32_t>(needed);
    *propertyCount = static_cast<std::uint32_t>(values.size());
    if (buffer == nullptr || bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);

    auto* variants = static_cast<EVT_VARIANT*>(buffer);
    // Strings are packed right after the last variant, and StringVal points into the caller's
    // buffer, so a string lives as long as that buffer.
    auto* texts = reinterpret_cast<char16_t*>(variants + values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EVT_VARIANT& out = variants[i];
        std::memset(&out, 0, sizeof out);
        out.Type = values[i].type;
        switch (values[i].type) {
            case EvtVarTypeString:
                std::memcpy(texts, values[i].text.c_str(), (values[i].text.size() + 1) * sizeof(char16_t));
                out.StringVal = texts;
                texts += values[i].text.size() + 1;
                break;
            case EvtVarTypeUInt16:
                out.UInt16Val = static_cast<std::uint16_t>(values[i].number);
                break;
            case EvtVarTypeInt32:
                out.Int32Val = static_cast<std::int32_t>(values[i].number);
                break;
            case EvtVarTypeUInt32:
            case EvtVarTypeHexInt32:
                out.UInt32Val = static_cast<std::uint32_t>(values[i].number);
                break;
            case EvtVarTypeNull:
                break;
            // FileTime, UInt64 and HexInt64 all take the full 64-bit number.
            default:
                out.UInt64Val = values[i].number;
        }
    }
    return true;
}

// Any handle kind is accepted; closing a Subscription also waits for its delivery thread to end.
bool EvtClose(EVT_HANDLE object) {
    if (object == nullptr) return Fail(Utilities::ErrorCode::kInvalidHandle);
    delete object;
    return true;
}
