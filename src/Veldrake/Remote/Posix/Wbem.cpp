/*
 * Answers the COM and WMI calls the remote-query classes make by reading per-host JSON
 * descriptions through HostFixtures. Most calls are written to the journal, and each may return a
 * fault that the host description sets up. CoCreateInstance hands out a Locator. ConnectServer
 * checks the credentials and returns a Services object bound to a Session holding the address and
 * namespace. Services runs WQL queries, notification queries and the StdRegProv and
 * Win32_Process.GetOwner methods, and returns RowEnumerator or EventEnumerator objects that share
 * its Session. Process-wide COM state lives in two flags guarded by gComMutex, and the call order
 * is enforced: CoInitializeEx, then CoInitializeSecurity, then CoCreateInstance.
 */
#include "Veldrake/Remote/Posix/Wbem.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Utilities/Log.h"
#include "Utilities/Posix/HostFixtures.h"
#include "Utilities/Unicode.h"
#include "Veldrake/Remote/Posix/WbemClasses.h"
#include "Veldrake/Remote/Posix/WbemObjects.h"
#include "Veldrake/Remote/Posix/Wql.h"

using namespace WbemStandIn;

using Utilities::DualString;
using Utilities::JsonTypeMismatch;
using Utilities::JsonValue;
namespace Fixtures = Utilities::HostFixtures;

namespace WbemStandIn {

// ---- proxies --------------------------------------------------------------

struct Session {
    // Used to reopen the host description on every call and to tag journal records. A Services
    // object and every enumerator it creates share one Session through shared_ptr.
    std::string address;
    std::string nameSpace;  // "ROOT\CIMV2", as the path gave it
};

// What CoSetProxyBlanket changes: the identity of a proxy's calls.
class Proxy {
public:
    // kind is stored as a pointer, not copied; every caller here passes a string literal.
    // CoSetProxyBlanket journals it and uses it as the detail when looking up faults.
    Proxy(std::shared_ptr<const Session> session, const char* kind)
        : session(std::move(session)), kind(kind) {}
    virtual ~Proxy() = default;

    // The host as it is now, with this proxy's identity let in and no fault
    // on the call; S_OK or the failure to return.
    HRESULT enter(JsonValue& host, const char* call, const std::string& detail) const {
        // The host is read again on each call, so edits to its description between calls take
        // effect. The order decides precedence: an unreachable host comes first, then a configured
        // fault for this call and detail, then the access check.
        try {
            if (const HRESULT status = OpenHost(session->address, host); FAILED(status)) return status;
            if (HRESULT status; FindFault(&host, call, detail, status)) return status;
            // When CoSetProxyBlanket has not been given an identity, IsAllowed receives null and
            // judges the call without credentials.
            if (!IsAllowed(host, identity ? &*identity : nullptr)) return E_ACCESSDENIED;
        } catch (const JsonTypeMismatch&) {
            ULOG_ERROR("Malformed fixture file, host(%s)", session->address.c_str());
            return WBEM_RPC_SERVER_UNAVAILABLE;
        }
        return S_OK;
    }

    std::shared_ptr<const Session> session;
    const char* kind;
    // Replaced on every CoSetProxyBlanket call; a call without authInfo resets it to empty.
    std::optional<Identity> identity;
};

// A forward-only enumerator over the rows of one query.
class RowEnumerator final : public RefCounted<IEnumWbemClassObject>, public Proxy {
public:
    // The rows are held by value. Next gives out extra references to them, so the caller releases
    // each object it receives.
    RowEnumerator(std::shared_ptr<const Session> session, std::string className, ObjectList rows)
        : Proxy(std::move(session), "enumerator"), className_(std::move(className)), rows_(std::move(rows)) {}

    HRESULT QueryInterface(const IID& iid, void** object) override {
        return Query<IEnumWbemClassObject>(this, IID_IEnumWbemClassObject, IID_IEnumWbemClassObject, iid,
                                           object);
    }

    // The timeout is ignored because all rows are already in memory. With 3 rows and count 2, the
    // first call returns 2 rows and WBEM_S_NO_ERROR, the second returns 1 row and WBEM_S_FALSE,
    // and any later call returns 0 rows and WBEM_S_FALSE. If enter fails, position_ does not move.
    HRESULT Next(std::int32_t, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
        if (objects == nullptr || returned == nullptr || count == 0) return WBEM_E_INVALID_PARAMETER;
        *returned = 0;
        JsonValue host;
        if (const HRESULT status = enter(host, "Next", className_); FAILED(status)) return status;
        while (*returned < count && position_ < rows_.size()) {
            // The list keeps its own reference, so the row is AddRef'd before it is handed out.
            WbemObject* row = AsObject(rows_[position_++]);
            row->AddRef();
            objects[(*returned)++] = row;
        }
        return *returned == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

private:
    std::string className_;
    ObjectList rows_;
    size_t position_ = 0;
};

// Delivers __InstanceCreationEvent objects for the event records appended to
// the host file after the subscription was made.
class EventEnumerator final : public RefCounted<IEnumWbemClassObject>, public Proxy {
public:
    // Records the current length of every log, so that only records appended after the
    // subscription are delivered. host is the description that ExecNotificationQuery has just
    // read.
    EventEnumerator(std::shared_ptr<const Session> session, WqlQuery query, JsonValue& host)
        : Proxy(std::move(session), "notification"), query_(std::move(query)) {
        JsonValue& logs = host["eventLogs"];
        // size() can throw JsonTypeMismatch on a malformed log; ExecNotificationQuery catches it
        // around this constructor.
        for (const std::string& log : logs.keys()) seen_[log] = logs[log.c_str()].size();
    }

    HRESULT QueryInterface(const IID& iid, void** object) override {
        return Query<IEnumWbemClassObject>(this, IID_IEnumWbemClassObject, IID_IEnumWbemClassObject, iid,
                                           object);
    }

    // timeout is in milliseconds, and a negative value skips the deadline check, so the call waits
    // until count events arrive. With timeout 0 and nothing new, one pass runs and WBEM_S_TIMEDOUT
    // comes back at once. Events collected in earlier passes stay in objects, so a timeout can
    // return with 0 < *returned < count.
    HRESULT Next(std::int32_t timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
        if (objects == nullptr || returned == nullptr || count == 0) return WBEM_E_INVALID_PARAMETER;
        *returned = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        for (;;) {
            JsonValue host;
            // Each pass reopens the host description so it sees records appended while this call
            // waits.
            if (const HRESULT status = enter(host, "Next", query_.className); FAILED(status)) return status;
            try {
                collect(host, count, objects, *returned);
            } catch (const JsonTypeMismatch&) {
                ULOG_ERROR("Malformed fixture file, host(%s)", session->address.c_str());
                return WBEM_RPC_SERVER_UNAVAILABLE;
            }
            if (*returned == count) return WBEM_S_NO_ERROR;
            if (timeout >= 0 && std::chrono::steady_clock::now() >= deadline) return WBEM_S_TIMEDOUT;
            std::this_thread::sleep_for(kEventPollInterval);
        }
    }

private:
    // Walks the logs in key order. seen_ moves past every record it examines, whether or not the
    // record matches, so a record that fails the WHERE clause is never looked at again.
    void collect(JsonValue& host, ULONG count, IWbemClassObject** objects, ULONG& returned) {
        JsonValue& logs = host["eventLogs"];
        for (const std::string& log : logs.keys()) {
            JsonValue& records = logs[log.c_str()];
            // A log that did not exist at subscription time gets 0 here, so all of its records
            // count as new.
            size_t& seen = seen_[log];
            while (returned < count && seen < records.size()) {
                auto* event = new WbemObject(session->address, "__InstanceCreationEvent");
                event->set("TargetInstance",
                           Var::Object(EventRecord(session->address, host, log, records[seen++])));
                // Only matching events are handed out, and the rest are released at once. A record
                // with a malformed field throws here and ends the Next call with
                // WBEM_RPC_SERVER_UNAVAILABLE.
                if (Matches(*event, query_.where.get())) {
                    objects[returned++] = event;
                } else {
                    event->Release();
                }
            }
        }
    }

    WqlQuery query_;
    std::map<std::string, size_t> seen_;
};

// Registry values of the host's "registry" member, HKEY_LOCAL_MACHINE only.
struct RegistryMethod {
    const char* name;
    const char* kind;    // the member that holds such a value
    const char* output;  // "uValue" or "sValue"
};
// Listed in the same order as RegistryValueType, from dword through binary.
constexpr RegistryMethod kRegistryMethods[] = {
    {"GetDWORDValue", "dword", "uValue"},
    {"GetExpandedStringValue", "expandString", "sValue"},
    {"GetMultiStringValue", "multiString", "sValue"},
    {"GetQWORDValue", "qword", "uValue"},
    {"GetStringValue", "string", "sValue"},
    {"GetBinaryValue", "binary", "uValue"},
};

// VT_I4 inputs go through uint32, so lVal -1 becomes "4294967295". That lets a hive number with
// the high bit set compare equal to the unsigned text of kLocalMachineHive. A missing input or any
// other type gives empty text; for sSubKeyName, empty means the root.
std::string InputText(WbemObject& in, const char* name) {
    const Var* value = in.find(name);
    if (value == nullptr) return std::string();
    if (value->v.vt == VT_BSTR) return Narrow(value->v.bstrVal);
    if (value->v.vt == VT_I4) return std::to_string(static_cast<std::uint32_t>(value->v.lVal));
    return std::string();
}

// A qword is returned as decimal text, not as a number. For binary, each element is cut to its low
// 8 bits, so 300 becomes byte 44. String and expandString fall through to text. asInt and
// asCString can throw JsonTypeMismatch, which ExecMethod catches.
Var RegistryValue(JsonValue& entry, const RegistryMethod& method) {
    JsonValue& value = entry[method.kind];
    const std::string kind = method.kind;
    if (kind == "dword") return Var::Int(value.asInt());
    if (kind == "qword") {
        std::string text;
        value.toString(text);
        return Var::Text(text);
    }
    if (kind == "multiString") return ValueOf(value);
    if (kind == "binary") {
        std::vector<Var> bytes;
        for (size_t i = 0; i < value.size(); ++i) {
            Var byte;
            byte.v.vt = VT_UI1;
            byte.v.bVal = static_cast<std::uint8_t>(value[i].asInt());
            bytes.push_back(byte);
        }
        return Var::Array(VT_UI1, std::move(bytes));
    }
    return Var::Text(value.asCString());
}

WbemObject* RunRegistryMethod(const std::string& address, JsonValue& host, const std::string& method,
                              WbemObject& in) {
    auto* out = new WbemObject(address, "__PARAMETERS", WbemObject::kParameters);
    // Any other hive finds nothing: EnumKey reports not found, and the value methods keep
    // kRegistryNotFound.
    const bool hive = InputText(in, "hDefKey") == std::to_string(kLocalMachineHive);
    const std::string key = InputText(in, "sSubKeyName");
    JsonValue& registry = host["registry"];
    if (SameText(method, "EnumKey")) {
        // The root of the hive always exists.
        bool exists = hive && key.empty();
        std::vector<Var> children;
        for (size_t i = 0; hive && i < registry.size(); ++i) {
            const std::string name = Fixtures::TextOf(registry[i]["key"]).str();
            if (SameText(name, key)) exists = true;
            // The key must be a prefix ending at a backslash. Each descendant entry adds its first
            // segment below the key, so under key Software the entries Software\A and Software\A\B
            // both add A. With an empty key, Software\X adds Software.
            if (name.size() > key.size() + 1 && SameText(name.substr(0, key.size()), key) &&
                (key.empty() || name[key.size()] == '\\')) {
                exists = true;
                const std::string rest = name.substr(key.empty() ? 0 : key.size() + 1);
                children.push_back(Var::Text(rest.substr(0, rest.find('\\'))));
            }
        }
        out->set("ReturnValue", Var::Int(exists ? 0 : kRegistryNotFound));
        out->set("sNames", exists ? Var::Array(VT_BSTR, std::move(children)) : Var::Null());
        return out;
    }
    // ExecMethod calls this only after IsRegistryMethod has accepted the name, and EnumKey has
    // already returned, so a table entry always matches here.
    const RegistryMethod& chosen =
        *std::find_if(std::begin(kRegistryMethods), std::end(kRegistryMethods),
                      [&](const RegistryMethod& candidate) { return SameText(candidate.name, method); });
    const std::string valueName = InputText(in, "sValueName");
    std::int32_t result = kRegistryNotFound;
    Var value = Var::Null();
    // The loops never break, so if a key and value name are listed more than once, the last entry
    // decides ReturnValue. An entry without a member of the requested kind gives
    // WBEM_E_TYPE_MISMATCH.
    for (size_t i = 0; hive && i < registry.size(); ++i) {
        if (!SameText(Fixtures::TextOf(registry[i]["key"]).str(), key)) continue;
        JsonValue& values = registry[i]["values"];
        for (size_t j = 0; j < values.size(); ++j) {
            if (!SameText(Fixtures::TextOf(values[j]["name"]).str(), valueName)) continue;
            if (values[j][chosen.kind].kind() == JsonValue::kNull) {
                result = WBEM_E_TYPE_MISMATCH;
            } else {
                result = 0;
                value = RegistryValue(values[j], chosen);
            }
        }
    }
    out->set("ReturnValue", Var::Int(result));
    out->set(chosen.output, value);
    return out;
}

bool IsRegistryMethod(const std::string& method) {
    return SameText(method, "EnumKey") ||
           std::any_of(std::begin(kRegistryMethods), std::end(kRegistryMethods),
                       [&](const RegistryMethod& candidate) { return SameText(candidate.name, method); });
}

// "Win32_Process.Handle=42" or with the number quoted.
bool ParseProcessPath(const std::string& path, std::int32_t& handle) {
    const std::string prefix = "Win32_Process.Handle=";
    if (path.size() <= prefix.size() || !SameText(path.substr(0, prefix.size()), prefix)) return false;
    std::string number = path.substr(prefix.size());
    if (number.size() >= 2 && number.front() == '"' && number.back() == '"')
        number = number.substr(1, number.size() - 2);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 10)
        return false;
    handle = static_cast<std::int32_t>(std::strtoll(number.c_str(), nullptr, 10));
    return true;
}

// GetOwner of a process of the host's "processes": User and Domain, both
// null (ReturnValue 2) when the process has no owner listed.
HRESULT RunGetOwner(const std::string& address, JsonValue& host, std::int32_t handle, WbemObject*& out) {
    JsonValue& processes = host["processes"];
    for (size_t i = 0; i < processes.size(); ++i) {
        JsonValue& process = processes[i];
        if (Fixtures::NumberOf(process["processId"], 0) != handle) continue;
        out = new WbemObject(address, "__PARAMETERS", WbemObject::kParameters);
        const bool known = process["user"].kind() != JsonValue::kNull;
        out->set("ReturnValue", Var::Int(known ? 0 : 2));
        out->set("User", TextOrNull(process["user"]));
        out->set("Domain", TextOrNull(process["domain"]));
        return WBEM_S_NO_ERROR;
    }
    return WBEM_E_NOT_FOUND;
}

// One is created per successful ConnectServer; identity starts empty until CoSetProxyBlanket sets
// it.
class Services final : public RefCounted<IWbemServices>, public Proxy {
public:
    explicit Services(std::shared_ptr<const Session> session) : Proxy(std::move(session), "services") {}

    HRESULT QueryInterface(const IID& iid, void** object) override {
        return Query<IWbemServices>(this, IID_IWbemServices, IID_IWbemServices, iid, object);
    }

    // The call is journaled before enter, so failed calls are recorded too. Only the StdRegProv
    // class, in ROOT\CIMV2 or ROOT\DEFAULT, is returned. It lists EnumKey and the six value
    // getters with their input parameter names, so callers can build input objects from it.
    HRESULT GetObject(const char16_t* path, std::int32_t, IWbemContext*, IWbemClassObject** object,
                      IWbemCallResult** callResult) override {
        if (callResult != nullptr) *callResult = nullptr;
        if (object == nullptr) return WBEM_E_INVALID_PARAMETER;
        *object = nullptr;
        const std::string name = Narrow(path);
        JournalCall("GetObject", session->address, "path", name);
        JsonValue host;
        if (const HRESULT status = enter(host, "GetObject", name); FAILED(status)) return status;
        if (!SameText(name, "StdRegProv") ||
            !InNamespace(session->nameSpace, {"ROOT\\CIMV2", "ROOT\\DEFAULT"}))
            return WBEM_E_NOT_FOUND;
        auto* provider = new WbemObject(session->address, "StdRegProv", WbemObject::kClass);
        provider->addMethod("EnumKey", {"hDefKey", "sSubKeyName"});
        for (const RegistryMethod& method : kRegistryMethods)
            provider->addMethod(method.name, {"hDefKey", "sSubKeyName", "sValueName"});
        *object = provider;
        return WBEM_S_NO_ERROR;
    }

    HRESULT ExecQuery(const char16_t* language, const char16_t* query, std::int32_t, IWbemContext*,
                      IEnumWbemClassObject** enumerator) override {
        if (enumerator == nullptr) return WBEM_E_INVALID_PARAMETER;
        *enumerator = nullptr;
        const std::string text = Narrow(query);
        JournalCall("ExecQuery", session->address, "query", text);
        // The language is checked before parsing, so a non-WQL call fails this way even when the
        // query text is bad.
        if (!SameText(Narrow(language), "WQL")) return MakeHResult(0x80041018);  // WBEM_E_INVALID_QUERY_TYPE
        WqlQuery parsed;
        if (const HRESULT status = ParseQuery(text, parsed); FAILED(status)) return status;
        JsonValue host;
        if (const HRESULT status = enter(host, "ExecQuery", parsed.className); FAILED(status)) return status;
        ClassRows rows;
        try {
            if (const HRESULT status =
                    RowsOf(session->address, host, session->nameSpace, parsed.className, rows);
                FAILED(status))
                return status;
        } catch (const JsonTypeMismatch&) {
            ULOG_ERROR("Malformed fixture file, host(%s)", session->address.c_str());
            return WBEM_E_FAILED;
        }
        // A selected property or WHERE term that the class does not have fails the whole query,
        // even when no row would match.
        for (const std::string& property : parsed.properties)
            if (!Knows(rows.properties, property)) return WBEM_E_INVALID_QUERY;
        if (!KnowsAll(rows.properties, parsed.where.get())) return WBEM_E_INVALID_QUERY;
        ObjectList selected;
        for (const Var& value : rows.rows) {
            WbemObject* row = AsObject(value);
            if (!Matches(*row, parsed.where.get())) continue;
            // SELECT * shares the row objects themselves. Otherwise each row gets a new object
            // holding only the selected properties, so with SELECT Name, a row with Name and
            // Handle yields an object with Name alone.
            if (parsed.all) {
                selected.push_back(value);
                continue;
            }
            auto* projection = new WbemObject(session->address, row->className());
            for (const std::string& property : parsed.properties) {
                for (const std::string& name : row->names())
                    if (SameText(name, property)) projection->set(name, *row->find(name));
            }
            selected.push_back(Var::Object(projection));
        }
        *enumerator = new RowEnumerator(session, parsed.className, std::move(selected));
        return WBEM_S_NO_ERROR;
    }

    // Only __InstanceCreationEvent in ROOT\CIMV2 is served, and its WHERE clause may refer only to
    // TargetInstance. The enumerator starts counting from the host as enter just read it.
    HRESULT ExecNotificationQuery(const char16_t* language, const char16_t* query, std::int32_t,
                                  IWbemContext*, IEnumWbemClassObject** enumerator) override {
        if (enumerator == nullptr) return WBEM_E_INVALID_PARAMETER;
        *enumerator = nullptr;
        const std::string text = Narrow(query);
        JournalCall("ExecNotificationQuery", session->address, "query", text);
        if (!SameText(Narrow(language), "WQL")) return MakeHResult(0x80041018);
        WqlQuery parsed;
        if (const HRESULT status = ParseQuery(text, parsed); FAILED(status)) return status;
        JsonValue host;
        if (const HRESULT status = enter(host, "ExecNotificationQuery", parsed.className); FAILED(status))
            return status;
        if (!SameText(parsed.className, "__InstanceCreationEvent")) return WBEM_E_NOT_EVENT_CLASS;
        if (!InNamespace(session->nameSpace, {"ROOT\\CIMV2"})) return WBEM_E_INVALID_CLASS;
        if (!KnowsAll({"TargetInstance"}, parsed.where.get())) return WBEM_E_INVALID_QUERY;
        try {
            *enumerator = new EventEnumerator(session, std::move(parsed), host);
        } catch (const JsonTypeMismatch&) {
            ULOG_ERROR("Malformed fixture file, host(%s)", session->address.c_str());
            return WBEM_E_FAILED;
        }
        return WBEM_S_NO_ERROR;
    }

    // Parameters are not journaled, only the path and the method. StdRegProv in ROOT\CIMV2 or
    // ROOT\DEFAULT goes to the registry methods. A Win32_Process handle path in ROOT\CIMV2 allows
    // only GetOwner. Any other path gives WBEM_E_INVALID_OBJECT_PATH.
    HRESULT ExecMethod(const char16_t* objectPath, const char16_t* methodName, std::int32_t, IWbemContext*,
                       IWbemClassObject* inParameters, IWbemClassObject** outParameters,
                       IWbemCallResult** callResult) override {
        if (callResult != nullptr) *callResult = nullptr;
        if (outParameters != nullptr) *outParameters = nullptr;
        const std::string path = Narrow(objectPath);
        const std::string method = Narrow(methodName);
        JsonValue record;
        record["call"] = "ExecMethod";
        record["host"] = session->address;
        record["path"] = path;
        record["method"] = method;
        Fixtures::Journal(record);
        JsonValue host;
        if (const HRESULT status = enter(host, "ExecMethod", method); FAILED(status)) return status;
        WbemObject* out = nullptr;
        try {
            if (SameText(path, "StdRegProv") &&
                InNamespace(session->nameSpace, {"ROOT\\CIMV2", "ROOT\\DEFAULT"})) {
                if (!IsRegistryMethod(method)) return WBEM_E_INVALID_METHOD;
                // Input objects must be this file's WbemObject, as built from the class that
                // GetObject returns.
                auto* in = dynamic_cast<WbemObject*>(inParameters);
                if (in == nullptr) return WBEM_E_INVALID_PARAMETER;
                out = RunRegistryMethod(session->address, host, method, *in);
            } else if (std::int32_t handle = 0;
                       ParseProcessPath(path, handle) && InNamespace(session->nameSpace, {"ROOT\\CIMV2"})) {
                if (!SameText(method, "GetOwner")) return WBEM_E_INVALID_METHOD;
                if (const HRESULT status = RunGetOwner(session->address, host, handle, out); FAILED(status))
                    return status;
            } else {
                return WBEM_E_INVALID_OBJECT_PATH;
            }
        } catch (const JsonTypeMismatch&) {
            if (out != nullptr) out->Release();
            ULOG_ERROR("Malformed fixture file, host(%s)", session->address.c_str());
            return WBEM_E_FAILED;
        }
        // On success, out is always set. When the caller gave nowhere to put it, the reference is
        // dropped here.
        if (outParameters != nullptr) {
            *outParameters = out;
        } else {
            out->Release();
        }
        return WBEM_S_NO_ERROR;
    }
};

// For \\PC7\ROOT\CIMV2, the backslash after the host is at index 5, so address is PC7 and
// nameSpace is ROOT\CIMV2. An empty host, as in \\\ROOT, or a path with no namespace part is
// rejected, as is any namespace outside the three listed.
bool ParseResource(const std::string& path, std::string& address, std::string& nameSpace) {
    if (path.size() < 3 || path[0] != '\\' || path[1] != '\\') return false;
    const size_t slash = path.find('\\', 2);
    if (slash == std::string::npos || slash == 2) return false;
    address = path.substr(2, slash - 2);
    nameSpace = path.substr(slash + 1);
    return InNamespace(nameSpace, {"ROOT\\CIMV2", "ROOT\\DEFAULT", "ROOT\\RSOP\\COMPUTER"});
}

class Locator final : public RefCounted<IWbemLocator> {
public:
    HRESULT QueryInterface(const IID& iid, void** object) override {
        return Query<IWbemLocator>(this, IID_IWbemLocator, IID_IWbemLocator, iid, object);
    }

    // The path, the user and whether a password was given are journaled before parsing. The checks
    // run in this order: path, host reachable, configured fault, local credentials, access.
    HRESULT ConnectServer(const char16_t* networkResource, const char16_t* user, const char16_t* password,
                          const char16_t*, std::int32_t, const char16_t*, IWbemContext*,
                          IWbemServices** services) override {
        if (services == nullptr) return WBEM_E_INVALID_PARAMETER;
        *services = nullptr;
        const std::string path = Narrow(networkResource);
        const std::string account = Narrow(user);
        JsonValue record;
        record["call"] = "ConnectServer";
        record["path"] = path;
        if (user != nullptr) record["user"] = account;
        record["password"] = password != nullptr;  // whether one was given, never its text
        Fixtures::Journal(record);

        std::string address;
        std::string nameSpace;
        if (!ParseResource(path, address, nameSpace)) return WBEM_E_INVALID_NAMESPACE;
        JsonValue host;
        try {
            if (const HRESULT status = OpenHost(address, host); FAILED(status)) return status;
            if (HRESULT status; FindFault(&host, "ConnectServer", nameSpace, status)) return status;
            if (!account.empty()) {
                JsonValue& local = host["wmi"]["local"];
                // A host marked as local refuses explicit credentials, as WMI does for connections
                // to the local machine.
                if (local.kind() != JsonValue::kNull && local.asBool()) return WBEM_E_LOCAL_CREDENTIALS;
                Identity identity;
                Fixtures::SplitAccount(account, identity.domain, identity.user);
                identity.password = Narrow(password);
                if (!IsAllowed(host, &identity)) return E_ACCESSDENIED;
            } else if (!IsAllowed(host, nullptr)) {
                return E_ACCESSDENIED;
            }
        } catch (const JsonTypeMismatch&) {
            ULOG_ERROR("Malformed fixture file, host(%s)", address.c_str());
            return WBEM_RPC_SERVER_UNAVAILABLE;
        }
        *services = new Services(std::make_shared<Session>(Session{address, nameSpace}));
        return WBEM_S_NO_ERROR;
    }
};

// ---- process state ------------------------------------------------------------

std::mutex gComMutex;
// Both flags are read and written only under gComMutex.
bool gComInitialized = false;
bool gSecurityInitialized = false;

// A null host limits the lookup to faults that apply to the whole process rather than to one
// machine.
bool ProcessFault(const char* call, HRESULT& status) {
    return FindFault(nullptr, call, std::string(), status);
}

}  // namespace WbemStandIn

// The fault is checked before the flag changes, so a faulted call leaves COM uninitialized and a
// later call can succeed. The first success returns S_OK and each later call returns S_FALSE.
HRESULT CoInitializeEx(void*, std::uint32_t) {
    JournalCall("CoInitializeEx", std::string());
    if (HRESULT status; ProcessFault("CoInitializeEx", status)) return status;
    std::lock_guard<std::mutex> guard(gComMutex);
    if (gComInitialized) return S_FALSE;
    gComInitialized = true;
    return S_OK;
}

// Requires CoInitializeEx first. A second successful-looking call returns RPC_E_TOO_LATE, so
// security can be set up only once per process until ResetProcessState.
HRESULT CoInitializeSecurity(void*, std::int32_t, void*, void*, std::uint32_t, std::uint32_t, void*,
                             std::uint32_t, void*) {
    JournalCall("CoInitializeSecurity", std::string());
    if (HRESULT status; ProcessFault("CoInitializeSecurity", status)) return status;
    std::lock_guard<std::mutex> guard(gComMutex);
    if (!gComInitialized) return CO_E_NOTINITIALIZED;
    if (gSecurityInitialized) return RPC_E_TOO_LATE;
    gSecurityInitialized = true;
    return S_OK;
}

// *object is cleared before any check, so every failure leaves it null. The lock is held only to
// read the flag. Only CLSID_WbemLocator, without aggregation, is served, through IWbemLocator or
// IUnknown.
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, std::uint32_t, const IID& iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    JournalCall("CoCreateInstance", std::string());
    if (HRESULT status; ProcessFault("CoCreateInstance", status)) return status;
    {
        std::lock_guard<std::mutex> guard(gComMutex);
        if (!gComInitialized) return CO_E_NOTINITIALIZED;
    }
    if (outer != nullptr) return MakeHResult(0x80040110);  // CLASS_E_NOAGGREGATION
    if (!(clsid == CLSID_WbemLocator)) return REGDB_E_CLASSNOTREG;
    if (!(iid == IID_IWbemLocator) && !(iid == IID_IUnknown)) return E_NOINTERFACE;
    *object = static_cast<IWbemLocator*>(new Locator);
    return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, std::uint32_t, std::uint32_t, char16_t*, std::uint32_t authnLevel,
                          std::uint32_t impLevel, void* authInfo, std::uint32_t) {
    // Only Services and the enumerators derive from Proxy; a Locator or any other object gets
    // E_INVALIDARG.
    auto* target = dynamic_cast<Proxy*>(proxy);
    if (target == nullptr) return E_INVALIDARG;
    std::optional<Identity> identity;
    JsonValue record;
    record["call"] = "CoSetProxyBlanket";
    record["host"] = target->session->address;
    record["proxy"] = target->kind;
    record["authnLevel"] = authnLevel;
    record["impLevel"] = impLevel;
    record["identity"].clear();
    // Null authInfo leaves identity empty, so later calls on this proxy carry no credentials.
    // Flags other than UNICODE are rejected before anything is journaled.
    if (authInfo != nullptr) {
        const auto* given = static_cast<const COAUTHIDENTITY*>(authInfo);
        if (given->Flags != SEC_WINNT_AUTH_IDENTITY_UNICODE) return E_INVALIDARG;
        // Exactly the counted units are read, as the real transport does.
        const auto text = [](const char16_t* units, std::uint32_t length) {
            return units != nullptr ? Utilities::Unicode::Utf16ToUtf8(std::u16string(units, length).c_str())
                                    : std::string();
        };
        // With User "adminX" and UserLength 5, the identity user is admin.
        identity = Identity{text(given->Domain, given->DomainLength), text(given->User, given->UserLength),
                            text(given->Password, given->PasswordLength)};
        // The password is kept in the identity but never journaled.
        JsonValue& journaled = record["identity"];
        journaled["user"] = identity->user;
        journaled["domain"] = identity->domain;
        journaled["userLength"] = given->UserLength;
        journaled["domainLength"] = given->DomainLength;
        journaled["flags"] = given->Flags;
    }
    Fixtures::Journal(record);
    JsonValue host;
    // An unknown host skips only the fault lookup; the identity is still applied.
    if (Fixtures::GetHost(DualString(target->session->address), host)) {
        if (HRESULT status; FindFault(&host, "CoSetProxyBlanket", target->kind, status)) return status;
    }
    // A configured fault returns above, before this line, leaving the previous identity in place.
    target->identity = std::move(identity);
    return S_OK;
}

namespace Wbem {

// After this, CoInitializeEx returns S_OK again and CoInitializeSecurity can succeed once more.
// The two locks are taken one after the other, never nested.
void ResetProcessState() {
    {
        std::lock_guard<std::mutex> guard(gComMutex);
        gComInitialized = false;
        gSecurityInitialized = false;
    }
    FaultCalls& calls = CountedFaultCalls();
    std::lock_guard<std::mutex> guard(calls.mutex);
    // Clears the per-call counters kept by FaultCalls, so counting starts from zero for the next
    // run of calls.
    calls.counts.clear();
}

}  // namespace Wbem
