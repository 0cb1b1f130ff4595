#include "Veldrake/Remote/Posix/Wbem.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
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

using Utilities::DualString;
using Utilities::JsonTypeMismatch;
using Utilities::JsonValue;
namespace Fixtures = Utilities::HostFixtures;

const CLSID CLSID_WbemLocator = {
    0x4590f811, 0x1d3a, 0x11d0, {0x89, 0x1f, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IWbemLocator = {0xdc12a687, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
const IID IID_IWbemServices = {0x9556dc99, 0x828c, 0x11cf, {0xa3, 0x7e, 0x00, 0xaa, 0x00, 0x32, 0x40, 0xc7}};
const IID IID_IEnumWbemClassObject = {
    0x027947e1, 0xd731, 0x11ce, {0xa3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const IID IID_IWbemClassObject = {
    0xdc12a681, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};

bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

BSTR SysAllocString(const char16_t* text) {
    const size_t length = text != nullptr ? std::char_traits<char16_t>::length(text) : 0;
    auto* copy = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
    if (copy == nullptr) return nullptr;
    if (length > 0) std::memcpy(copy, text, length * sizeof(char16_t));
    copy[length] = u'\0';
    return copy;
}

void SysFreeString(BSTR text) {
    std::free(text);
}

std::uint32_t SysStringLen(const char16_t* text) {
    return text != nullptr ? static_cast<std::uint32_t>(std::char_traits<char16_t>::length(text)) : 0;
}

void VariantInit(VARIANT* value) {
    std::memset(value, 0, sizeof *value);
    value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
    if (value == nullptr) return E_POINTER;
    if ((value->vt & VT_ARRAY) != 0) {
        if (value->parray != nullptr) {
            for (VARIANT& element : value->parray->elements) VariantClear(&element);
            delete value->parray;
        }
    } else if (value->vt == VT_BSTR) {
        SysFreeString(value->bstrVal);
    } else if (value->vt == VT_UNKNOWN && value->punkVal != nullptr) {
        value->punkVal->Release();
    }
    VariantInit(value);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
    if (destination == nullptr || source == nullptr) return E_POINTER;
    if (destination == source) return S_OK;
    VariantClear(destination);
    if ((source->vt & VT_ARRAY) != 0) {
        auto* array = new SAFEARRAY{source->parray != nullptr ? source->parray->vt : VT_EMPTY, {}};
        if (source->parray != nullptr) {
            array->elements.resize(source->parray->elements.size());
            for (size_t i = 0; i < array->elements.size(); ++i) {
                VariantInit(&array->elements[i]);
                VariantCopy(&array->elements[i], &source->parray->elements[i]);
            }
        }
        destination->vt = source->vt;
        destination->parray = array;
        return S_OK;
    }
    *destination = *source;
    if (source->vt == VT_BSTR) {
        destination->bstrVal = SysAllocString(source->bstrVal);
        if (destination->bstrVal == nullptr) {
            VariantInit(destination);
            return E_OUTOFMEMORY;
        }
    } else if (source->vt == VT_UNKNOWN && source->punkVal != nullptr) {
        source->punkVal->AddRef();
    }
    return S_OK;
}

namespace {

constexpr std::uint16_t kDcomPort = 135;
constexpr std::uint32_t kLocalMachineHive = 2147483650u;
constexpr std::int32_t kRegistryNotFound = 2;
constexpr auto kEventPollInterval = std::chrono::milliseconds(20);

// ---- texts ----------------------------------------------------------------

std::string Narrow(const char16_t* text) {
    return text != nullptr ? Utilities::Unicode::Utf16ToUtf8(text) : std::string();
}

std::u16string Wide(const std::string& text) {
    return Utilities::Unicode::Utf8ToUtf16(text.c_str());
}

bool SameText(const std::string& a, const std::string& b) {
    return DualString(a).compareNoCase(b.c_str()) == 0;
}

// ---- values ---------------------------------------------------------------

// An owned VARIANT.
class Var {
public:
    Var() { VariantInit(&v); }
    Var(const Var& other) : Var() { VariantCopy(&v, &other.v); }
    Var& operator=(const Var& other) {
        if (this != &other) VariantCopy(&v, &other.v);
        return *this;
    }
    ~Var() { VariantClear(&v); }

    static Var Null() {
        Var value;
        value.v.vt = VT_NULL;
        return value;
    }
    static Var Int(std::int32_t number) {
        Var value;
        value.v.vt = VT_I4;
        value.v.lVal = number;
        return value;
    }
    static Var Bool(bool flag) {
        Var value;
        value.v.vt = VT_BOOL;
        value.v.boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
        return value;
    }
    static Var Text(const std::string& text) {
        Var value;
        value.v.vt = VT_BSTR;
        value.v.bstrVal = SysAllocString(Wide(text).c_str());
        return value;
    }
    // Takes over the reference it is given.
    static Var Object(IUnknown* object) {
        Var value;
        value.v.vt = VT_UNKNOWN;
        value.v.punkVal = object;
        return value;
    }
    static Var Array(VARTYPE elementType, std::vector<Var> elements) {
        Var value;
        value.v.vt = VT_ARRAY | elementType;
        value.v.parray = new SAFEARRAY{elementType, {}};
        for (Var& element : elements) {
            value.v.parray->elements.push_back(element.v);
            VariantInit(&element.v);
        }
        return value;
    }

    VARIANT v;
};

CIMTYPE CimTypeOf(VARTYPE vt) {
    switch (vt & ~VT_ARRAY) {
        case VT_I4:
            return 3;  // CIM_SINT32
        case VT_BSTR:
            return 8;  // CIM_STRING
        case VT_BOOL:
            return 11;  // CIM_BOOLEAN
        case VT_UNKNOWN:
            return 13;  // CIM_OBJECT
        case VT_UI1:
            return 17;  // CIM_UINT8
    }
    return 0;
}

// ---- fixtures -------------------------------------------------------------

HRESULT ParseStatus(JsonValue& value) {
    if (value.kind() == JsonValue::kString)
        return static_cast<HRESULT>(std::strtoul(value.asCString(), nullptr, 0));
    return static_cast<HRESULT>(value.asInt());
}

bool FindFaultIn(JsonValue& faults, const std::string& call, const std::string& detail, HRESULT& status) {
    if (faults.kind() != JsonValue::kObject) return false;
    const std::vector<std::string> names = faults.keys();
    for (const std::string& wanted : {call + "/" + detail, call}) {
        for (const std::string& name : names) {
            if (!SameText(name, wanted)) continue;
            status = ParseStatus(faults[name.c_str()]);
            return true;
        }
    }
    return false;
}

// A fault the fixtures ask of a call: _faults.json wins over the host's own.
bool FindFault(JsonValue* host, const std::string& call, const std::string& detail, HRESULT& status) {
    try {
        JsonValue shared = Fixtures::GetSharedFile("_faults.json");
        if (shared.kind() == JsonValue::kObject && FindFaultIn(shared["wmi"]["faults"], call, detail, status))
            return true;
        return host != nullptr && FindFaultIn((*host)["wmi"]["faults"], call, detail, status);
    } catch (const JsonTypeMismatch&) {
        ULOG_ERROR("Malformed WMI faults in the fixtures, call(%s)", call.c_str());
        return false;
    }
}

void JournalCall(const char* call, const std::string& host, const char* name = nullptr,
                 const std::string& value = std::string()) {
    JsonValue record;
    record["call"] = call;
    if (!host.empty()) record["host"] = host;
    if (name != nullptr) record[name] = value;
    Fixtures::Journal(record);
}

// The host document as it is now; unavailable without a fixture or with
// port 135 closed.
HRESULT OpenHost(const std::string& address, JsonValue& host) {
    if (!Fixtures::GetHost(DualString(address), host)) return WBEM_RPC_SERVER_UNAVAILABLE;
    try {
        JsonValue& ports = host["ports"];
        for (size_t i = 0; i < ports.size(); ++i)
            if (Fixtures::NumberOf(ports[i], -1) == kDcomPort) return S_OK;
    } catch (const JsonTypeMismatch&) {
        ULOG_ERROR("Malformed fixture file, host(%s)", address.c_str());
    }
    return WBEM_RPC_SERVER_UNAVAILABLE;
}

using Identity = Fixtures::Account;

bool IsAllowed(JsonValue& host, const Identity* identity) {
    return Fixtures::IsAccountAllowed(host, identity);
}

// ---- objects --------------------------------------------------------------

template <typename Interface>
class RefCounted : public Interface {
public:
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> references_{1};
};

template <typename Interface>
HRESULT Query(Interface* self, const IID& wanted, const IID& own, const IID& iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == own) && !(iid == wanted)) return E_NOINTERFACE;
    self->AddRef();
    *object = self;
    return S_OK;
}

// Class objects, instances and method parameters. Each knows the host it
// came from, whose faults its calls consult.
class WbemObject final : public RefCounted<IWbemClassObject> {
public:
    enum Kind { kInstance, kClass, kParameters };

    WbemObject(std::string host, std::string className, Kind kind = kInstance)
        : host_(std::move(host)), className_(std::move(className)), kind_(kind) {}

    const std::string& className() const { return className_; }
    void set(const std::string& name, Var value) {
        for (auto& property : properties_) {
            if (SameText(property.first, name)) {
                property.second = std::move(value);
                return;
            }
        }
        properties_.emplace_back(name, std::move(value));
    }
    const Var* find(const std::string& name) const {
        for (const auto& property : properties_)
            if (SameText(property.first, name)) return &property.second;
        return nullptr;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& property : properties_) out.push_back(property.first);
        return out;
    }
    void addMethod(const std::string& name, std::vector<std::string> inputs) {
        methods_[name] = std::move(inputs);
    }

    HRESULT QueryInterface(const IID& iid, void** object) override {
        return Query<IWbemClassObject>(this, IID_IWbemClassObject, IID_IWbemClassObject, iid, object);
    }

    HRESULT Get(const char16_t* name, std::int32_t, VARIANT* value, CIMTYPE* type,
                std::int32_t* flavor) override {
        if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
        const std::string wanted = Narrow(name);
        if (HRESULT status; fault("Get", wanted, status)) return status;
        const Var* found = find(wanted);
        if (found == nullptr) return WBEM_E_NOT_FOUND;
        if (value != nullptr) {
            VariantInit(value);
            if (const HRESULT status = VariantCopy(value, &found->v); FAILED(status)) return status;
        }
        if (type != nullptr) *type = CimTypeOf(found->v.vt);
        if (flavor != nullptr) *flavor = 0;
        return WBEM_S_NO_ERROR;
    }

    HRESULT Put(const char16_t* name, std::int32_t, VARIANT* value, CIMTYPE) override {
        if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
        const std::string wanted = Narrow(name);
        if (HRESULT status; fault("Put", wanted, status)) return status;
        // Instances have the properties of their class and no others.
        if (kind_ != kClass && find(wanted) == nullptr) return WBEM_E_NOT_FOUND;
        Var copy;
        if (value != nullptr) {
            if (const HRESULT status = VariantCopy(&copy.v, value); FAILED(status)) return status;
        } else {
            copy = Var::Null();
        }
        set(wanted, std::move(copy));
        return WBEM_S_NO_ERROR;
    }

    HRESULT GetMethod(const char16_t* name, std::int32_t, IWbemClassObject** inSignature,
                      IWbemClassObject** outSignature) override {
        if (inSignature != nullptr) *inSignature = nullptr;
        if (outSignature != nullptr) *outSignature = nullptr;
        if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
        const std::string wanted = Narrow(name);
        if (HRESULT status; fault("GetMethod", wanted, status)) return status;
        for (const auto& method : methods_) {
            if (!SameText(method.first, wanted)) continue;
            if (inSignature != nullptr) {
                auto* signature = new WbemObject(host_, method.first, kParameters);
                for (const std::string& input : method.second) signature->set(input, Var::Null());
                *inSignature = signature;
            }
            if (outSignature != nullptr) *outSignature = new WbemObject(host_, method.first, kParameters);
            return WBEM_S_NO_ERROR;
        }
        return WBEM_E_NOT_FOUND;
    }

    HRESULT SpawnInstance(std::int32_t, IWbemClassObject** instance) override {
        if (instance == nullptr) return WBEM_E_INVALID_PARAMETER;
        *instance = nullptr;
        if (HRESULT status; fault("SpawnInstance", className_, status)) return status;
        auto* copy = new WbemObject(host_, className_, kind_ == kParameters ? kParameters : kInstance);
        copy->properties_ = properties_;
        *instance = copy;
        return WBEM_S_NO_ERROR;
    }

private:
    bool fault(const char* call, const std::string& detail, HRESULT& status) const {
        JsonValue host;
        if (!Fixtures::GetHost(DualString(host_), host)) return FindFault(nullptr, call, detail, status);
        return FindFault(&host, call, detail, status);
    }

    std::string host_;
    std::string className_;
    Kind kind_;
    std::vector<std::pair<std::string, Var>> properties_;
    std::map<std::string, std::vector<std::string>> methods_;
};

using ObjectList = std::vector<Var>;  // VT_UNKNOWN values holding WbemObjects

WbemObject* AsObject(const Var& value) {
    if (value.v.vt != VT_UNKNOWN || value.v.punkVal == nullptr) return nullptr;
    return dynamic_cast<WbemObject*>(value.v.punkVal);
}

// A JSON member as a property value.
Var ValueOf(JsonValue& value) {
    switch (value.kind()) {
        case JsonValue::kInteger:
            return Var::Int(value.asInt());
        case JsonValue::kBoolean:
            return Var::Bool(value.asBool());
        case JsonValue::kString:
            return Var::Text(value.asCString());
        case JsonValue::kArray: {
            std::vector<Var> texts;
            for (size_t i = 0; i < value.size(); ++i) {
                std::string text;
                if (value[i].kind() == JsonValue::kString) {
                    text = value[i].asCString();
                } else {
                    value[i].toString(text);
                }
                texts.push_back(Var::Text(text));
            }
            return Var::Array(VT_BSTR, std::move(texts));
        }
        default:
            return Var::Null();
    }
}

Var TextOrNull(JsonValue& value) {
    return value.kind() == JsonValue::kNull ? Var::Null() : Var::Text(Fixtures::TextOf(value).str());
}

// ---- classes made from the host file ----------------------------------------

struct ClassRows {
    std::vector<std::string> properties;
    ObjectList rows;
};

void AddRow(ClassRows& out, WbemObject* row) {
    out.rows.push_back(Var::Object(row));
}

// Win32_NTLogEvent of one record of the host's "eventLogs".
WbemObject* EventRecord(const std::string& address, JsonValue& host, const std::string& log,
                        JsonValue& record) {
    auto* event = new WbemObject(address, "Win32_NTLogEvent");
    event->set("LogFile", Var::Text(log));
    JsonValue& source = record["sourceName"];
    event->set("SourceName", Var::Text(source.kind() == JsonValue::kNull ? log : source.asCString()));
    JsonValue& type = record["type"];
    event->set("Type", Var::Text(type.kind() == JsonValue::kNull ? "Audit Success" : type.asCString()));
    event->set("EventCode", Var::Int(Fixtures::NumberOf(record["eventCode"], 0)));
    event->set("RecordNumber", Var::Int(Fixtures::NumberOf(record["recordNumber"], 0)));
    event->set("TimeGenerated", TextOrNull(record["timeGenerated"]));
    event->set("Message", TextOrNull(record["message"]));
    event->set("ComputerName", TextOrNull(host["computerName"]));
    event->set("InsertionStrings", ValueOf(record["insertionStrings"]));
    return event;
}

bool InNamespace(const std::string& nameSpace, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (SameText(nameSpace, name)) return true;
    return false;
}

// The rows of a class made from the host's facts; WBEM_E_INVALID_CLASS for
// a class the namespace does not have.
HRESULT FactRows(const std::string& address, JsonValue& host, const std::string& nameSpace,
                 const std::string& name, ClassRows& out) {
    const bool cimv2 = InNamespace(nameSpace, {"ROOT\\CIMV2"});
    if (cimv2 && SameText(name, "Win32_ComputerSystem")) {
        out.properties = {"Name", "UserName", "DomainRole", "Domain"};
        auto* row = new WbemObject(address, "Win32_ComputerSystem");
        row->set("Name", TextOrNull(host["computerName"]));
        row->set("UserName", TextOrNull(host["consoleUser"]));
        row->set("DomainRole", Var::Int(Fixtures::NumberOf(host["domainRole"], 1)));
        row->set("Domain", TextOrNull(host["domain"]));
        AddRow(out, row);
    } else if (cimv2 && SameText(name, "Win32_OperatingSystem")) {
        out.properties = {"Version"};
        auto* row = new WbemObject(address, "Win32_OperatingSystem");
        row->set("Version", TextOrNull(host["osVersion"]));
        AddRow(out, row);
    } else if (cimv2 && SameText(name, "Win32_Process")) {
        out.properties = {"Name", "ProcessId", "Handle", "SessionId", "CSName"};
        JsonValue& processes = host["processes"];
        for (size_t i = 0; i < processes.size(); ++i) {
            JsonValue& process = processes[i];
            const std::int32_t id = Fixtures::NumberOf(process["processId"], 0);
            auto* row = new WbemObject(address, "Win32_Process");
            row->set("Name", TextOrNull(process["name"]));
            row->set("ProcessId", Var::Int(id));
            row->set("Handle", Var::Text(std::to_string(id)));
            row->set("SessionId", Var::Int(Fixtures::NumberOf(process["sessionId"], 0)));
            row->set("CSName", TextOrNull(host["computerName"]));
            AddRow(out, row);
        }
    } else if (cimv2 && SameText(name, "Win32_NTLogEvent")) {
        out.properties = {"LogFile",       "SourceName", "Type",         "EventCode",       "RecordNumber",
                          "TimeGenerated", "Message",    "ComputerName", "InsertionStrings"};
        JsonValue& logs = host["eventLogs"];
        for (const std::string& log : logs.keys()) {
            JsonValue& records = logs[log.c_str()];
            for (size_t i = 0; i < records.size(); ++i)
                AddRow(out, EventRecord(address, host, log, records[i]));
        }
    } else if (InNamespace(nameSpace, {"ROOT\\CIMV2", "ROOT\\DEFAULT"}) && SameText(name, "StdRegProv")) {
        // A provider class without instances.
    } else if (InNamespace(nameSpace, {"ROOT\\RSOP\\COMPUTER"}) && SameText(name, "RSOP_GPO")) {
        out.properties = {"id", "name"};
        JsonValue& gpos = host["gpos"];
        for (size_t i = 0; i < gpos.size(); ++i) {
            auto* row = new WbemObject(address, "RSOP_GPO");
            row->set("id", TextOrNull(gpos[i]["id"]));
            row->set("name", TextOrNull(gpos[i]["name"]));
            AddRow(out, row);
        }
    } else if (InNamespace(nameSpace, {"ROOT\\RSOP\\COMPUTER"}) && SameText(name, "RSOP_AuditPolicy")) {
        out.properties = {"Category", "GPOID", "Success", "Failure"};
        JsonValue& policies = host["auditPolicy"];
        for (size_t i = 0; i < policies.size(); ++i) {
            JsonValue& policy = policies[i];
            auto* row = new WbemObject(address, "RSOP_AuditPolicy");
            row->set("Category", TextOrNull(policy["category"]));
            row->set("GPOID", TextOrNull(policy["gpoId"]));
            row->set("Success",
                     Var::Bool(policy["success"].kind() != JsonValue::kNull && policy["success"].asBool()));
            row->set("Failure",
                     Var::Bool(policy["failure"].kind() != JsonValue::kNull && policy["failure"].asBool()));
            AddRow(out, row);
        }
    } else {
        return WBEM_E_INVALID_CLASS;
    }
    return S_OK;
}

// The rows of a class in a namespace. Raw rows of the host's "wmi" "classes"
// member replace the ones made from its facts, in any namespace.
HRESULT RowsOf(const std::string& address, JsonValue& host, const std::string& nameSpace,
               const std::string& name, ClassRows& out) {
    const HRESULT status = FactRows(address, host, nameSpace, name, out);
    JsonValue& raw = host["wmi"]["classes"];
    for (const std::string& key : raw.keys()) {
        if (!SameText(key, name)) continue;
        out.rows.clear();
        JsonValue& list = raw[key.c_str()];
        for (size_t i = 0; i < list.size(); ++i) {
            auto* row = new WbemObject(address, key);
            for (const std::string& property : list[i].keys()) {
                row->set(property, ValueOf(list[i][property.c_str()]));
                if (std::none_of(out.properties.begin(), out.properties.end(),
                                 [&](const std::string& known) { return SameText(known, property); }))
                    out.properties.push_back(property);
            }
            AddRow(out, row);
        }
        return S_OK;
    }
    return status;
}

// ---- WQL --------------------------------------------------------------------

struct Token {
    enum Kind { kEnd, kWord, kText, kNumber, kSymbol } kind = kEnd;
    std::string text;
};

// Splits a query into tokens; false on a character WQL does not know or a
// literal without its closing quote.
bool Tokenize(const std::string& query, std::vector<Token>& tokens) {
    size_t i = 0;
    const auto isWordStart = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
    const auto isWord = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
    };
    while (i < query.size()) {
        const char c = query[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (isWordStart(c)) {
            size_t end = i;
            while (end < query.size() && isWord(query[end])) ++end;
            tokens.push_back({Token::kWord, query.substr(i, end - i)});
            i = end;
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '-' && i + 1 < query.size() &&
                    std::isdigit(static_cast<unsigned char>(query[i + 1])))) {
            size_t end = i + 1;
            while (end < query.size() && std::isdigit(static_cast<unsigned char>(query[end]))) ++end;
            tokens.push_back({Token::kNumber, query.substr(i, end - i)});
            i = end;
        } else if (c == '\'' || c == '"') {
            std::string text;
            size_t j = i + 1;
            for (; j < query.size() && query[j] != c; ++j) {
                if (query[j] == '\\' && j + 1 < query.size()) ++j;
                text += query[j];
            }
            if (j >= query.size()) return false;
            tokens.push_back({Token::kText, std::move(text)});
            i = j + 1;
        } else {
            static const char* const kSymbols[] = {"<>", "!=", "<=", ">=", "=", "<", ">", "(", ")", ",", "*"};
            const char* found = nullptr;
            for (const char* symbol : kSymbols) {
                if (query.compare(i, std::strlen(symbol), symbol) == 0) {
                    found = symbol;
                    break;
                }
            }
            if (found == nullptr) return false;
            tokens.push_back({Token::kSymbol, found});
            i += std::strlen(found);
        }
    }
    tokens.push_back({});
    return true;
}

struct Operand {
    enum Kind { kProperty, kText, kNumber, kBool, kNull } kind = kNull;
    std::string text;
    long long number = 0;
};

struct Condition {
    enum Kind { kAnd, kOr, kCompare, kIsa } kind = kCompare;
    std::unique_ptr<Condition> left;
    std::unique_ptr<Condition> right;
    Operand a;
    Operand b;
    std::string op;
};

struct WqlQuery {
    bool all = false;
    std::vector<std::string> properties;
    std::string className;
    std::unique_ptr<Condition> where;
};

bool IsKeyword(const Token& token, const char* word) {
    return token.kind == Token::kWord && SameText(token.text, word);
}

class WqlParser {
public:
    explicit WqlParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    bool parse(WqlQuery& query) {
        if (!IsKeyword(next(), "SELECT")) return false;
        if (peek().kind == Token::kSymbol && peek().text == "*") {
            next();
            query.all = true;
        } else {
            do {
                const Token& name = next();
                if (name.kind != Token::kWord || reserved(name)) return false;
                query.properties.push_back(name.text);
            } while (accept(","));
        }
        if (!IsKeyword(next(), "FROM")) return false;
        const Token& name = next();
        if (name.kind != Token::kWord || reserved(name)) return false;
        query.className = name.text;
        if (IsKeyword(peek(), "WHERE")) {
            next();
            query.where = parseOr();
            if (!query.where) return false;
        }
        return peek().kind == Token::kEnd;
    }

private:
    static bool reserved(const Token& token) {
        for (const char* word : {"SELECT", "FROM", "WHERE", "AND", "OR", "ISA", "TRUE", "FALSE", "NULL"})
            if (IsKeyword(token, word)) return true;
        return false;
    }
    const Token& peek() const { return tokens_[position_]; }
    const Token& next() {
        const Token& token = tokens_[position_];
        if (position_ + 1 < tokens_.size()) ++position_;
        return token;
    }
    bool accept(const char* symbol) {
        if (peek().kind != Token::kSymbol || peek().text != symbol) return false;
        next();
        return true;
    }

    std::unique_ptr<Condition> join(Condition::Kind kind, std::unique_ptr<Condition> left,
                                    std::unique_ptr<Condition> right) {
        auto node = std::make_unique<Condition>();
        node->kind = kind;
        node->left = std::move(left);
        node->right = std::move(right);
        return node;
    }

    std::unique_ptr<Condition> parseOr() {
        auto left = parseAnd();
        while (left && IsKeyword(peek(), "OR")) {
            next();
            auto right = parseAnd();
            if (!right) return nullptr;
            left = join(Condition::kOr, std::move(left), std::move(right));
        }
        return left;
    }

    std::unique_ptr<Condition> parseAnd() {
        auto left = parsePrimary();
        while (left && IsKeyword(peek(), "AND")) {
            next();
            auto right = parsePrimary();
            if (!right) return nullptr;
            left = join(Condition::kAnd, std::move(left), std::move(right));
        }
        return left;
    }

    bool parseOperand(Operand& operand) {
        const Token& token = next();
        if (IsKeyword(token, "TRUE") || IsKeyword(token, "FALSE")) {
            operand.kind = Operand::kBool;
            operand.number = IsKeyword(token, "TRUE") ? 1 : 0;
        } else if (IsKeyword(token, "NULL")) {
            operand.kind = Operand::kNull;
        } else if (token.kind == Token::kWord && !reserved(token)) {
            operand.kind = Operand::kProperty;
            operand.text = token.text;
        } else if (token.kind == Token::kText) {
            operand.kind = Operand::kText;
            operand.text = token.text;
        } else if (token.kind == Token::kNumber) {
            operand.kind = Operand::kNumber;
            operand.number = std::strtoll(token.text.c_str(), nullptr, 10);
        } else {
            return false;
        }
        return true;
    }

    std::unique_ptr<Condition> parsePrimary() {
        if (accept("(")) {
            auto inner = parseOr();
            if (!inner || !accept(")")) return nullptr;
            return inner;
        }
        auto node = std::make_unique<Condition>();
        if (!parseOperand(node->a)) return nullptr;
        if (IsKeyword(peek(), "ISA")) {
            next();
            node->kind = Condition::kIsa;
            if (node->a.kind != Operand::kProperty || peek().kind != Token::kText) return nullptr;
            node->b.kind = Operand::kText;
            node->b.text = next().text;
            return node;
        }
        const Token& op = next();
        static const char* const kComparisons[] = {"=", "<>", "!=", "<", ">", "<=", ">="};
        if (op.kind != Token::kSymbol || std::none_of(std::begin(kComparisons), std::end(kComparisons),
                                                      [&](const char* symbol) { return op.text == symbol; }))
            return nullptr;
        node->op = op.text == "!=" ? "<>" : op.text;
        if (!parseOperand(node->b)) return nullptr;
        return node;
    }

    std::vector<Token> tokens_;
    size_t position_ = 0;
};

HRESULT ParseQuery(const std::string& text, WqlQuery& query) {
    std::vector<Token> tokens;
    if (!Tokenize(text, tokens) || !WqlParser(std::move(tokens)).parse(query)) return WBEM_E_INVALID_QUERY;
    return S_OK;
}

// One side of a comparison, as WQL compares it.
struct Scalar {
    enum Kind { kNull, kNumber, kText, kObject } kind = kNull;
    long long number = 0;
    std::string text;
    WbemObject* object = nullptr;
};

Scalar ScalarOf(const Var* value) {
    Scalar out;
    if (value == nullptr) return out;
    switch (value->v.vt) {
        case VT_I4:
            out.kind = Scalar::kNumber;
            out.number = value->v.lVal;
            break;
        case VT_BOOL:
            out.kind = Scalar::kNumber;
            out.number = value->v.boolVal != VARIANT_FALSE ? 1 : 0;
            break;
        case VT_BSTR:
            out.kind = Scalar::kText;
            out.text = Narrow(value->v.bstrVal);
            break;
        case VT_UNKNOWN:
            out.kind = Scalar::kObject;
            out.object = AsObject(*value);
            break;
        default:
            break;
    }
    return out;
}

// A property, or a property of an embedded object (TargetInstance.X).
const Var* Lookup(const WbemObject& row, const std::string& path) {
    const size_t dot = path.find('.');
    const Var* value = row.find(path.substr(0, dot));
    if (dot == std::string::npos || value == nullptr) return value;
    const WbemObject* inner = AsObject(*value);
    return inner != nullptr ? Lookup(*inner, path.substr(dot + 1)) : nullptr;
}

Scalar Evaluate(const WbemObject& row, const Operand& operand) {
    Scalar out;
    switch (operand.kind) {
        case Operand::kProperty:
            return ScalarOf(Lookup(row, operand.text));
        case Operand::kText:
            out.kind = Scalar::kText;
            out.text = operand.text;
            break;
        case Operand::kNumber:
        case Operand::kBool:
            out.kind = Scalar::kNumber;
            out.number = operand.number;
            break;
        case Operand::kNull:
            break;
    }
    return out;
}

bool AsNumber(const Scalar& value, long long& number) {
    if (value.kind == Scalar::kNumber) {
        number = value.number;
        return true;
    }
    if (value.kind != Scalar::kText || value.text.empty()) return false;
    char* end = nullptr;
    number = std::strtoll(value.text.c_str(), &end, 10);
    if (*end != '\0') {
        if (SameText(value.text, "true") || SameText(value.text, "false")) {
            number = SameText(value.text, "true") ? 1 : 0;
            return true;
        }
        return false;
    }
    return true;
}

int CompareText(const std::string& a, const std::string& b) {
    return DualString(a).compareNoCase(b.c_str());
}

bool Compare(const Scalar& a, const Scalar& b, const std::string& op) {
    if (a.kind == Scalar::kNull || b.kind == Scalar::kNull) {
        const bool bothNull = a.kind == b.kind;
        return op == "=" ? bothNull : op == "<>" ? !bothNull : false;
    }
    if (a.kind == Scalar::kObject || b.kind == Scalar::kObject) return false;
    int order;
    long long x = 0;
    long long y = 0;
    if ((a.kind == Scalar::kNumber || b.kind == Scalar::kNumber) && AsNumber(a, x) && AsNumber(b, y)) {
        order = x < y ? -1 : x > y ? 1 : 0;
    } else {
        const std::string left = a.kind == Scalar::kText ? a.text : std::to_string(a.number);
        const std::string right = b.kind == Scalar::kText ? b.text : std::to_string(b.number);
        order = CompareText(left, right);
    }
    if (op == "=") return order == 0;
    if (op == "<>") return order != 0;
    if (op == "<") return order < 0;
    if (op == ">") return order > 0;
    if (op == "<=") return order <= 0;
    return order >= 0;
}

bool Matches(const WbemObject& row, const Condition* condition) {
    if (condition == nullptr) return true;
    switch (condition->kind) {
        case Condition::kAnd:
            return Matches(row, condition->left.get()) && Matches(row, condition->right.get());
        case Condition::kOr:
            return Matches(row, condition->left.get()) || Matches(row, condition->right.get());
        case Condition::kIsa: {
            const Scalar value = Evaluate(row, condition->a);
            return value.kind == Scalar::kObject && value.object != nullptr &&
                   SameText(value.object->className(), condition->b.text);
        }
        case Condition::kCompare:
            return Compare(Evaluate(row, condition->a), Evaluate(row, condition->b), condition->op);
    }
    return false;
}

bool Knows(const std::vector<std::string>& properties, const std::string& path) {
    const std::string name = path.substr(0, path.find('.'));
    return std::any_of(properties.begin(), properties.end(),
                       [&](const std::string& known) { return SameText(known, name); });
}

bool KnowsAll(const std::vector<std::string>& properties, const Condition* condition) {
    if (condition == nullptr) return true;
    if (condition->kind == Condition::kAnd || condition->kind == Condition::kOr)
        return KnowsAll(properties, condition->left.get()) && KnowsAll(properties, condition->right.get());
    for (const Operand* operand : {&condition->a, &condition->b})
        if (operand->kind == Operand::kProperty && !Knows(properties, operand->text)) return false;
    return true;
}

// ---- proxies --------------------------------------------------------------

struct Session {
    std::string address;
    std::string nameSpace;  // "ROOT\CIMV2", as the path gave it
};

// What CoSetProxyBlanket changes: the identity of a proxy's calls.
class Proxy {
public:
    Proxy(std::shared_ptr<const Session> session, const char* kind)
        : session(std::move(session)), kind(kind) {}
    virtual ~Proxy() = default;

    // The host as it is now, with this proxy's identity let in and no fault
    // on the call; S_OK or the failure to return.
    HRESULT enter(JsonValue& host, const char* call, const std::string& detail) const {
        try {
            if (const HRESULT status = OpenHost(session->address, host); FAILED(status)) return status;
            if (HRESULT status; FindFault(&host, call, detail, status)) return status;
            if (!IsAllowed(host, identity ? &*identity : nullptr)) return E_ACCESSDENIED;
        } catch (const JsonTypeMismatch&) {
            ULOG_ERROR("Malformed fixture file, host(%s)", session->address.c_str());
            return WBEM_RPC_SERVER_UNAVAILABLE;
        }
        return S_OK;
    }

    std::shared_ptr<const Session> session;
    const char* kind;
    std::optional<Identity> identity;
};

// A forward-only enumerator over the rows of one query.
class RowEnumerator final : public RefCounted<IEnumWbemClassObject>, public Proxy {
public:
    RowEnumerator(std::shared_ptr<const Session> session, std::string className, ObjectList rows)
        : Proxy(std::move(session), "enumerator"), className_(std::move(className)), rows_(std::move(rows)) {}

    HRESULT QueryInterface(const IID& iid, void** object) override {
        return Query<IEnumWbemClassObject>(this, IID_IEnumWbemClassObject, IID_IEnumWbemClassObject, iid,
                                           object);
    }

    HRESULT Next(std::int32_t, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
        if (objects == nullptr || returned == nullptr || count == 0) return WBEM_E_INVALID_PARAMETER;
        *returned = 0;
        JsonValue host;
        if (const HRESULT status = enter(host, "Next", className_); FAILED(status)) return status;
        while (*returned < count && position_ < rows_.size()) {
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
    EventEnumerator(std::shared_ptr<const Session> session, WqlQuery query, JsonValue& host)
        : Proxy(std::move(session), "notification"), query_(std::move(query)) {
        JsonValue& logs = host["eventLogs"];
        for (const std::string& log : logs.keys()) seen_[log] = logs[log.c_str()].size();
    }

    HRESULT QueryInterface(const IID& iid, void** object) override {
        return Query<IEnumWbemClassObject>(this, IID_IEnumWbemClassObject, IID_IEnumWbemClassObject, iid,
                                           object);
    }

    HRESULT Next(std::int32_t timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) override {
        if (objects == nullptr || returned == nullptr || count == 0) return WBEM_E_INVALID_PARAMETER;
        *returned = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        for (;;) {
            JsonValue host;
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
    void collect(JsonValue& host, ULONG count, IWbemClassObject** objects, ULONG& returned) {
        JsonValue& logs = host["eventLogs"];
        for (const std::string& log : logs.keys()) {
            JsonValue& records = logs[log.c_str()];
            size_t& seen = seen_[log];
            while (returned < count && seen < records.size()) {
                auto* event = new WbemObject(session->address, "__InstanceCreationEvent");
                event->set("TargetInstance",
                           Var::Object(EventRecord(session->address, host, log, records[seen++])));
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
constexpr RegistryMethod kRegistryMethods[] = {
    {"GetDWORDValue", "dword", "uValue"},
    {"GetExpandedStringValue", "expandString", "sValue"},
    {"GetMultiStringValue", "multiString", "sValue"},
    {"GetQWORDValue", "qword", "uValue"},
    {"GetStringValue", "string", "sValue"},
    {"GetBinaryValue", "binary", "uValue"},
};

std::string InputText(WbemObject& in, const char* name) {
    const Var* value = in.find(name);
    if (value == nullptr) return std::string();
    if (value->v.vt == VT_BSTR) return Narrow(value->v.bstrVal);
    if (value->v.vt == VT_I4) return std::to_string(static_cast<std::uint32_t>(value->v.lVal));
    return std::string();
}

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
    const bool hive = InputText(in, "hDefKey") == std::to_string(kLocalMachineHive);
    const std::string key = InputText(in, "sSubKeyName");
    JsonValue& registry = host["registry"];
    if (SameText(method, "EnumKey")) {
        bool exists = hive && key.empty();
        std::vector<Var> children;
        for (size_t i = 0; hive && i < registry.size(); ++i) {
            const std::string name = Fixtures::TextOf(registry[i]["key"]).str();
            if (SameText(name, key)) exists = true;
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
    const RegistryMethod& chosen =
        *std::find_if(std::begin(kRegistryMethods), std::end(kRegistryMethods),
                      [&](const RegistryMethod& candidate) { return SameText(candidate.name, method); });
    const std::string valueName = InputText(in, "sValueName");
    std::int32_t result = kRegistryNotFound;
    Var value = Var::Null();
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

class Services final : public RefCounted<IWbemServices>, public Proxy {
public:
    explicit Services(std::shared_ptr<const Session> session) : Proxy(std::move(session), "services") {}

    HRESULT QueryInterface(const IID& iid, void** object) override {
        return Query<IWbemServices>(this, IID_IWbemServices, IID_IWbemServices, iid, object);
    }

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
        for (const std::string& property : parsed.properties)
            if (!Knows(rows.properties, property)) return WBEM_E_INVALID_QUERY;
        if (!KnowsAll(rows.properties, parsed.where.get())) return WBEM_E_INVALID_QUERY;
        ObjectList selected;
        for (const Var& value : rows.rows) {
            WbemObject* row = AsObject(value);
            if (!Matches(*row, parsed.where.get())) continue;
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
        if (outParameters != nullptr) {
            *outParameters = out;
        } else {
            out->Release();
        }
        return WBEM_S_NO_ERROR;
    }
};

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
bool gComInitialized = false;
bool gSecurityInitialized = false;

bool ProcessFault(const char* call, HRESULT& status) {
    return FindFault(nullptr, call, std::string(), status);
}

}  // namespace

HRESULT CoInitializeEx(void*, std::uint32_t) {
    JournalCall("CoInitializeEx", std::string());
    if (HRESULT status; ProcessFault("CoInitializeEx", status)) return status;
    std::lock_guard<std::mutex> guard(gComMutex);
    if (gComInitialized) return S_FALSE;
    gComInitialized = true;
    return S_OK;
}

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
    if (authInfo != nullptr) {
        const auto* given = static_cast<const COAUTHIDENTITY*>(authInfo);
        if (given->Flags != SEC_WINNT_AUTH_IDENTITY_UNICODE) return E_INVALIDARG;
        // Exactly the counted units are read, as the real transport does.
        const auto text = [](const char16_t* units, std::uint32_t length) {
            return units != nullptr ? Utilities::Unicode::Utf16ToUtf8(std::u16string(units, length).c_str())
                                    : std::string();
        };
        identity = Identity{text(given->Domain, given->DomainLength), text(given->User, given->UserLength),
                            text(given->Password, given->PasswordLength)};
        JsonValue& journaled = record["identity"];
        journaled["user"] = identity->user;
        journaled["domain"] = identity->domain;
        journaled["userLength"] = given->UserLength;
        journaled["domainLength"] = given->DomainLength;
        journaled["flags"] = given->Flags;
    }
    Fixtures::Journal(record);
    JsonValue host;
    if (Fixtures::GetHost(DualString(target->session->address), host)) {
        if (HRESULT status; FindFault(&host, "CoSetProxyBlanket", target->kind, status)) return status;
    }
    target->identity = std::move(identity);
    return S_OK;
}

namespace Wbem {

void ResetProcessState() {
    std::lock_guard<std::mutex> guard(gComMutex);
    gComInitialized = false;
    gSecurityInitialized = false;
}

}  // namespace Wbem
