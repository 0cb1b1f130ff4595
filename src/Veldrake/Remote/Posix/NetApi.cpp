/*
 * Serves the NetApi workstation and session calls from host fixtures instead of the network. Each
 * call journals itself and finds the host's fixture by server name. The fixture must list port
 * 445. A call plan, taken from _faults.json or else from the host's own netapi entry, may delay,
 * fail or page the answer. Enumerate runs these steps for both list calls and passes the host's
 * rows to ServePage, which copies one page into a single calloc'd block built by BufferBuilder;
 * the caller frees it with NetApiBufferFree. NetWkstaGetInfo repeats the same steps inline for its
 * single entry.
 */
#include "Veldrake/Remote/Posix/NetApi.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Utilities/Log.h"
#include "Utilities/Posix/HostFixtures.h"
#include "Utilities/Unicode.h"

using Utilities::DualString;
using Utilities::JsonTypeMismatch;
using Utilities::JsonValue;
namespace Fixtures = Utilities::HostFixtures;

namespace {

// A host fixture counts as reachable only when this number appears in its ports list.
constexpr std::uint16_t kSmbPort = 445;
// The longest answer delay a fixture may ask for.
constexpr std::int32_t kMaxDelayMs = 60000;

// The status and paging a fixture asks of one call.
struct CallPlan {
    // Set whenever the fixture entry has a status key, even one whose value is 0; status then
    // replaces the answer from page failAfterPages onward.
    bool fails = false;
    NET_API_STATUS status = NERR_Success;
    // Pages served before the failure takes hold: 0 fails the first call, while 2 lets pages 0 and
    // 1 through and fails page 2.
    std::uint32_t failAfterPages = 0;
    std::uint32_t pageSize = 0;  // 0: every entry at once
    std::uint32_t delayMs = 0;   // a slow host: the call answers this late
};

// Turns a UTF-16 server name into the fixture key. Leading backslashes are stripped, so \\host and
// host pick the same fixture. A null name, an empty name or a name of backslashes only becomes
// 127.0.0.1.
std::string ServerAddress(const char16_t* serverName) {
    std::string address = serverName != nullptr ? Utilities::Unicode::Utf16ToUtf8(serverName) : std::string();
    address.erase(0, address.find_first_not_of('\\'));
    return address.empty() ? std::string("127.0.0.1") : address;
}

// Records each call with its host, level and resume handle through Fixtures::Journal. Callers do
// this before the host is looked up, so calls that then fail are recorded too.
void JournalCall(const char* call, const std::string& address, std::uint32_t level, std::uint32_t resume) {
    JsonValue record;
    record["call"] = call;
    record["host"] = address;
    record["level"] = level;
    record["resume"] = resume;
    Fixtures::Journal(record);
}

// A null entry yields the default plan: no failure, no paging, no delay. Negative numbers are
// raised to 0 before the unsigned cast, and delayMs is held to 0..60000, so 90000 becomes 60000.
CallPlan ReadPlan(JsonValue& entry) {
    CallPlan plan;
    if (entry.kind() == JsonValue::kNull) return plan;
    JsonValue& status = entry["status"];
    plan.fails = status.kind() != JsonValue::kNull;
    plan.status = static_cast<NET_API_STATUS>(Fixtures::NumberOf(status, 0));
    plan.failAfterPages =
        static_cast<std::uint32_t>(std::max(0, Fixtures::NumberOf(entry["failAfterPages"], 0)));
    plan.pageSize = static_cast<std::uint32_t>(std::max(0, Fixtures::NumberOf(entry["pageSize"], 0)));
    plan.delayMs =
        static_cast<std::uint32_t>(std::clamp(Fixtures::NumberOf(entry["delayMs"], 0), 0, kMaxDelayMs));
    return plan;
}

// Finds the host the call goes to and what the fixtures ask of the call: a
// fault in _faults.json wins over the host's own entry. The host must offer
// SMB, as a real one must for these calls.
NET_API_STATUS OpenHost(const char* call, const std::string& address, JsonValue& host, CallPlan& plan) {
    // With no fixture for the address the host is unreachable, as is a fixture that does not list
    // port 445.
    if (!Fixtures::GetHost(DualString(address), host)) return ERROR_BAD_NETPATH;
    JsonValue& ports = host["ports"];
    bool smb = false;
    // Stops at the first port equal to 445; an entry that is not a number reads as -1 and never
    // matches.
    for (size_t i = 0; i < ports.size() && !smb; ++i) smb = Fixtures::NumberOf(ports[i], -1) == kSmbPort;
    if (!smb) return ERROR_BAD_NETPATH;
    JsonValue faults = Fixtures::GetSharedFile("_faults.json");
    JsonValue& fault = faults["netapi"][call];
    // A non-null netapi.<call> entry in the fault file replaces the host's netapi.<call> entry as
    // a whole; the two are not merged.
    plan = ReadPlan(fault.kind() != JsonValue::kNull ? fault : host["netapi"][call]);
    // The delay runs after the host checks, so a missing host answers at once, while a reachable
    // one sleeps even when its plan then fails.
    if (plan.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(plan.delayMs));
    return NERR_Success;
}

// One entry of an answer: its texts and, for sessions, its two times.
struct Row {
    // The order of texts is fixed per call, because each fill lambda reads them by index.
    std::vector<std::u16string> texts;
    std::uint32_t numbers[2] = {0, 0};
};

// One NetApi buffer: the entries first, their texts after them, in one
// allocation that NetApiBufferFree releases.
template <typename Entry>
class BufferBuilder {
public:
    // Sizes the block as the entry array plus every text with its terminator. For example, 2
    // entries of 32 bytes with texts of 3 and 5 characters need 64 + (4+6)*2 = 84 bytes. A zero
    // total still allocates 1 byte, so an empty page returns a non-null buffer.
    explicit BufferBuilder(const std::vector<Row>& rows) {
        size_t bytes = rows.size() * sizeof(Entry);
        for (const Row& row : rows)
            for (const auto& text : row.texts) bytes += (text.size() + 1) * sizeof(char16_t);
        block_ = static_cast<std::uint8_t*>(std::calloc(1, std::max<size_t>(bytes, 1)));
        // Texts start right after the entry array, and put moves next_ forward through that space.
        next_ =
            block_ != nullptr ? reinterpret_cast<char16_t*>(block_ + rows.size() * sizeof(Entry)) : nullptr;
    }
    bool ok() const { return block_ != nullptr; }
    Entry* entries() { return reinterpret_cast<Entry*>(block_); }
    // Copies the text with its terminator and returns where it landed, for an entry's pointer
    // field. Calls must match the rows' texts one for one, since the constructor counted only
    // those.
    char16_t* put(const std::u16string& text) {
        char16_t* start = next_;
        std::memcpy(start, text.c_str(), (text.size() + 1) * sizeof(char16_t));
        next_ += text.size() + 1;
        return start;
    }
    // Hands the block to the caller, leaving the destructor nothing to free; any early return
    // without release frees it.
    std::uint8_t* release() { return std::exchange(block_, nullptr); }
    ~BufferBuilder() { std::free(block_); }

private:
    std::uint8_t* block_ = nullptr;
    char16_t* next_ = nullptr;
};

// Reads a fixture value as text and widens it to UTF-16.
std::u16string Wide(JsonValue& value) {
    return Utilities::Unicode::Utf8ToUtf16(Fixtures::TextOf(value).c_str());
}

// Serves the page the resume handle points at; fill writes one entry from
// its row.
template <typename Entry, typename Fill>
NET_API_STATUS ServePage(const CallPlan& plan, const std::vector<Row>& rows, std::uint8_t** buffer,
                         std::uint32_t* entriesRead, std::uint32_t* totalEntries, std::uint32_t* resumeHandle,
                         Fill fill) {
    // The resume handle counts pages, not entries; with no handle, every call serves page 0.
    const std::uint32_t page = resumeHandle != nullptr ? *resumeHandle : 0;
    // The planned failure is checked before paging, so a failing page allocates nothing and the
    // outputs stay as reset.
    if (plan.fails && page >= plan.failAfterPages) return plan.status;
    const size_t total = rows.size();
    // A pageSize of 0 means a single page holding every row; with zero rows that page is empty.
    const size_t size = plan.pageSize > 0 ? plan.pageSize : total;
    // begin is clamped to total, so a handle past the end serves an empty page with NERR_Success.
    // With 5 rows and pageSize 2, handle 1 gives rows 2..3, totalEntries 3, ERROR_MORE_DATA and
    // handle 2; handle 2 then gives row 4, totalEntries 1, NERR_Success and handle 0.
    const size_t begin = std::min(total, static_cast<size_t>(page) * size);
    const size_t end = std::min(total, begin + size);
    const std::vector<Row> slice(rows.begin() + begin, rows.begin() + end);
    BufferBuilder<Entry> builder(slice);
    if (!builder.ok()) return ERROR_NOT_ENOUGH_MEMORY;
    for (size_t i = 0; i < slice.size(); ++i) fill(builder.entries()[i], slice[i], builder);
    *buffer = builder.release();
    *entriesRead = static_cast<std::uint32_t>(slice.size());
    *totalEntries = static_cast<std::uint32_t>(total - begin);
    const bool more = end < total;
    // The handle returns to 0 after the last page, ready for a fresh enumeration.
    if (resumeHandle != nullptr) *resumeHandle = more ? page + 1 : 0;
    return more ? ERROR_MORE_DATA : NERR_Success;
}

// A null or empty filter matches any value. Otherwise the whole name must match, ignoring case, so
// "alice" matches "ALICE" but not "alice2".
bool MatchesFilter(const char16_t* filter, const std::u16string& value) {
    if (filter == nullptr || *filter == u'\0') return true;
    return DualString(filter).compareNoCase(DualString(Utilities::Unicode::Utf16ToUtf8(value.c_str()))) == 0;
}

// buffer is written without a null check, so callers must test it first.
void ResetOutputs(std::uint8_t** buffer, std::uint32_t* entriesRead, std::uint32_t* totalEntries) {
    *buffer = nullptr;
    if (entriesRead != nullptr) *entriesRead = 0;
    if (totalEntries != nullptr) *totalEntries = 0;
}

// The steps every enumeration shares: check the outputs, journal the call,
// find the host, read its rows and serve the page the resume handle asks for.
template <typename Entry, typename ReadRows, typename Fill>
NET_API_STATUS Enumerate(const char* call, std::uint32_t supportedLevel, const char16_t* serverName,
                         std::uint32_t level, std::uint8_t** buffer, std::uint32_t* entriesRead,
                         std::uint32_t* totalEntries, std::uint32_t* resumeHandle, ReadRows readRows,
                         Fill fill) {
    // All three outputs are required; only the resume handle is optional.
    if (buffer == nullptr || entriesRead == nullptr || totalEntries == nullptr)
        return ERROR_INVALID_PARAMETER;
    ResetOutputs(buffer, entriesRead, totalEntries);
    const std::string address = ServerAddress(serverName);
    JournalCall(call, address, level, resumeHandle != nullptr ? *resumeHandle : 0);
    try {
        JsonValue host;
        CallPlan plan;
        // Host and plan errors come before the level check, so an unknown host reports
        // ERROR_BAD_NETPATH even for an unsupported level.
        if (const NET_API_STATUS status = OpenHost(call, address, host, plan)) return status;
        if (level != supportedLevel) return ERROR_INVALID_LEVEL;
        // Rows are rebuilt from the whole fixture list on every call and then sliced, so pages
        // stay consistent only while the fixture is unchanged.
        const std::vector<Row> rows = readRows(host);
        return ServePage<Entry>(plan, rows, buffer, entriesRead, totalEntries, resumeHandle, fill);
    } catch (const JsonTypeMismatch&) {
        ULOG_ERROR("Malformed fixture file, host(%s)", address.c_str());
        return ERROR_BAD_NETPATH;
    }
}

}  // namespace

// preferredMaximumLength is ignored; the page size comes only from the fixture plan.
NET_API_STATUS NetWkstaUserEnum(const char16_t* serverName, std::uint32_t level, std::uint8_t** buffer,
                                std::uint32_t /*preferredMaximumLength*/, std::uint32_t* entriesRead,
                                std::uint32_t* totalEntries, std::uint32_t* resumeHandle) {
    return Enumerate<WKSTA_USER_INFO_1>(
        "NetWkstaUserEnum", 1, serverName, level, buffer, entriesRead, totalEntries, resumeHandle,
        [](JsonValue& host) {
            std::vector<Row> rows;
            // Each logon yields four texts in this order: user, domain, other domains, logon
            // server. The fill below reads them by these indexes.
            JsonValue& logons = host["logons"];
            for (size_t i = 0; i < logons.size(); ++i) {
                JsonValue& logon = logons[i];
                rows.push_back({{Wide(logon["user"]), Wide(logon["domain"]), Wide(logon["otherDomains"]),
                                 Wide(logon["logonServer"])}});
            }
            return rows;
        },
        [](auto& entry, const Row& row, auto& out) {
            entry.wkui1_username = out.put(row.texts[0]);
            entry.wkui1_logon_domain = out.put(row.texts[1]);
            entry.wkui1_oth_domains = out.put(row.texts[2]);
            entry.wkui1_logon_server = out.put(row.texts[3]);
        });
}

// There are no pages here, so a planned failure applies on every call regardless of
// failAfterPages.
NET_API_STATUS NetWkstaGetInfo(const char16_t* serverName, std::uint32_t level, std::uint8_t** buffer) {
    if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
    *buffer = nullptr;
    const std::string address = ServerAddress(serverName);
    JournalCall("NetWkstaGetInfo", address, level, 0);
    try {
        JsonValue host;
        CallPlan plan;
        if (const NET_API_STATUS status = OpenHost("NetWkstaGetInfo", address, host, plan)) return status;
        // The fault is checked before the level, so a planned status wins over
        // ERROR_INVALID_LEVEL.
        if (plan.fails) return plan.status;
        if (level != 102) return ERROR_INVALID_LEVEL;
        // The third, empty text gives lanroot an empty string rather than a null pointer.
        const std::vector<Row> rows{{{Wide(host["computerName"]), Wide(host["domain"]), std::u16string()}}};
        BufferBuilder<WKSTA_INFO_102> builder(rows);
        if (!builder.ok()) return ERROR_NOT_ENOUGH_MEMORY;
        WKSTA_INFO_102& info = builder.entries()[0];
        info.wki102_platform_id = 500;  // PLATFORM_ID_NT
        info.wki102_computername = builder.put(rows[0].texts[0]);
        info.wki102_langroup = builder.put(rows[0].texts[1]);
        // The version is fixed at 10.0 whatever the fixture holds.
        info.wki102_ver_major = 10;
        info.wki102_ver_minor = 0;
        info.wki102_lanroot = builder.put(rows[0].texts[2]);
        // The count is the length of the host's logons list, the same list NetWkstaUserEnum pages
        // through.
        info.wki102_logged_on_users = static_cast<std::uint32_t>(host["logons"].size());
        *buffer = builder.release();
        return NERR_Success;
    } catch (const JsonTypeMismatch&) {
        ULOG_ERROR("Malformed fixture file, host(%s)", address.c_str());
        return ERROR_BAD_NETPATH;
    }
}

NET_API_STATUS NetSessionEnum(const char16_t* serverName, const char16_t* clientName,
                              const char16_t* userName, std::uint32_t level, std::uint8_t** buffer,
                              std::uint32_t /*preferredMaximumLength*/, std::uint32_t* entriesRead,
                              std::uint32_t* totalEntries, std::uint32_t* resumeHandle) {
    return Enumerate<SESSION_INFO_10>(
        "NetSessionEnum", 10, serverName, level, buffer, entriesRead, totalEntries, resumeHandle,
        [&](JsonValue& host) {
            std::vector<Row> rows;
            JsonValue& sessions = host["serverSessions"];
            for (size_t i = 0; i < sessions.size(); ++i) {
                JsonValue& session = sessions[i];
                std::u16string client = Wide(session["client"]);
                std::u16string user = Wide(session["user"]);
                // Filters apply while rows are read, before paging, so totalEntries and the pages
                // count only matching sessions.
                if (!MatchesFilter(clientName, client) || !MatchesFilter(userName, user)) continue;
                Row row{{std::move(client), std::move(user)}};
                // A missing time or idle time reads as 0.
                row.numbers[0] = static_cast<std::uint32_t>(Fixtures::NumberOf(session["time"], 0));
                row.numbers[1] = static_cast<std::uint32_t>(Fixtures::NumberOf(session["idleTime"], 0));
                rows.push_back(std::move(row));
            }
            return rows;
        },
        [](auto& entry, const Row& row, auto& out) {
            entry.sesi10_cname = out.put(row.texts[0]);
            entry.sesi10_username = out.put(row.texts[1]);
            entry.sesi10_time = row.numbers[0];
            entry.sesi10_idle_time = row.numbers[1];
        });
}

// Frees a block from BufferBuilder's calloc; a null buffer is accepted, since free ignores null.
NET_API_STATUS NetApiBufferFree(void* buffer) {
    std::free(buffer);
    return NERR_Success;
}
