/*
 * Supplies the pieces the WMI emulation shares: UTF-8/UTF-16 conversion, case-insensitive name
 * matching, an owning wrapper over VARIANT, lookup of injected failures in the JSON fixtures, and
 * WbemObject. WbemObject is the reference-counted IWbemClassObject that holds classes, instances
 * and method parameters. Property values are stored as Var copies, which ValueOf and TextOrNull
 * build from fixture JSON. Each WbemObject call first asks FindFault, which checks the shared
 * _faults.json and then the host's own "wmi" "faults", so a fixture can make a call fail with a
 * chosen HRESULT.
 */
#pragma once

// The WMI stand-in's values, fixtures and objects, shared by its files.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Utilities/Log.h"
#include "Utilities/Posix/HostFixtures.h"
#include "Utilities/Unicode.h"
#include "Veldrake/Remote/Posix/Wbem.h"

namespace WbemStandIn {

using Utilities::DualString;
using Utilities::JsonTypeMismatch;
using Utilities::JsonValue;
namespace Fixtures = Utilities::HostFixtures;

constexpr std::uint16_t kDcomPort = 135;
constexpr std::uint32_t kLocalMachineHive = 2147483650u;
constexpr std::int32_t kRegistryNotFound = 2;
constexpr auto kEventPollInterval = std::chrono::milliseconds(20);

// ---- texts ----------------------------------------------------------------

inline std::string Narrow(const char16_t* text) {
    // A null pointer gives an empty string.
    return text != nullptr ? Utilities::Unicode::Utf16ToUtf8(text) : std::string();
}

inline std::u16string Wide(const std::string& text) {
    return Utilities::Unicode::Utf8ToUtf16(text.c_str());
}

// The case-insensitive comparison used here for class, property, namespace and fault names.
inline bool SameText(const std::string& a, const std::string& b) {
    return DualString(a).compareNoCase(b.c_str()) == 0;
}

// ---- values ---------------------------------------------------------------

// An owned VARIANT.
class Var {
public:
    // Every Var starts VT_EMPTY so VariantCopy and VariantClear can run on it. Copying goes
    // through VariantCopy, so a BSTR is duplicated and an object gains a reference, and the
    // destructor frees what the Var holds.
    Var() { VariantInit(&v); }
    Var(const Var& other) : Var() { VariantCopy(&v, &other.v); }
    Var& operator=(const Var& other) {
        // VariantCopy clears the old contents first, so assignment releases the previous value.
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
        // The BSTR allocated here is freed by the destructor through VariantClear.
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
        // The element type is recorded in the SAFEARRAY as well as in vt; VariantCopy reads it
        // from the array when copying.
        value.v.parray = new SAFEARRAY{elementType, {}};
        for (Var& element : elements) {
            // Each element's VARIANT is moved in and the source re-initialised, so the elements'
            // destructors do not free what the array now owns.
            value.v.parray->elements.push_back(element.v);
            VariantInit(&element.v);
        }
        return value;
    }

    VARIANT v;
};

inline CIMTYPE CimTypeOf(VARTYPE vt) {
    // VT_ARRAY is masked off, so an array reports its element's CIM type; any other type gives 0.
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

inline HRESULT ParseStatus(JsonValue& value) {
    // Strings are read with base 0, so "0x10" and "16" both give 16; other kinds go through asInt.
    if (value.kind() == JsonValue::kString)
        return static_cast<HRESULT>(std::strtoul(value.asCString(), nullptr, 0));
    return static_cast<HRESULT>(value.asInt());
}

// Calls met by faults of the {"status", "after"} form, by fault name; the
// count starts again with ResetProcessState.
struct FaultCalls {
    std::mutex mutex;
    // Calls seen so far per fault name, as spelled in the fixture.
    std::map<std::string, int> counts;
};
inline FaultCalls& CountedFaultCalls() {
    // One process-wide table, shared by every host and object.
    static FaultCalls calls;
    return calls;
}

// A fault is either a bare status or an object with "status" and "after". A name of the form
// call/detail is tried before the bare call name, so "Get/Name" beats "Get".
inline bool FindFaultIn(JsonValue& faults, const std::string& call, const std::string& detail, HRESULT& status) {
    if (faults.kind() != JsonValue::kObject) return false;
    const std::vector<std::string> names = faults.keys();
    for (const std::string& wanted : {call + "/" + detail, call}) {
        for (const std::string& name : names) {
            if (!SameText(name, wanted)) continue;
            JsonValue& fault = faults[name.c_str()];
            if (fault.kind() != JsonValue::kObject) {
                status = ParseStatus(fault);
                return true;
            }
            // The first "after" calls go through.
            FaultCalls& calls = CountedFaultCalls();
            std::lock_guard<std::mutex> guard(calls.mutex);
            // Counts every call that reaches here, passing or not: with "after" 2 the first two
            // calls pass, and the third and later get the status. A counted fault that has not
            // tripped returns false at once, so a less specific name is not tried.
            if (calls.counts[name]++ < fault["after"].asInt()) return false;
            status = ParseStatus(fault["status"]);
            return true;
        }
    }
    return false;
}

// A fault the fixtures ask of a call: _faults.json wins over the host's own.
inline bool FindFault(JsonValue* host, const std::string& call, const std::string& detail, HRESULT& status) {
    try {
        // The shared file is consulted first and wins; the host's faults are read only when it has
        // no match.
        JsonValue shared = Fixtures::GetSharedFile("_faults.json");
        if (shared.kind() == JsonValue::kObject && FindFaultIn(shared["wmi"]["faults"], call, detail, status))
            return true;
        return host != nullptr && FindFaultIn((*host)["wmi"]["faults"], call, detail, status);
    } catch (const JsonTypeMismatch&) {
        ULOG_ERROR("Malformed WMI faults in the fixtures, call(%s)", call.c_str());
        return false;
    }
}

inline void JournalCall(const char* call, const std::string& host, const char* name = nullptr,
                 const std::string& value = std::string()) {
    // Builds a record with "call", "host" unless empty, and one optional extra member, and hands
    // it to the fixture journal.
    JsonValue record;
    record["call"] = call;
    if (!host.empty()) record["host"] = host;
    if (name != nullptr) record[name] = value;
    Fixtures::Journal(record);
}

// The host document as it is now; unavailable without a fixture or with
// port 135 closed.
inline HRESULT OpenHost(const std::string& address, JsonValue& host) {
    // No fixture, ports without 135, or malformed ports all give WBEM_RPC_SERVER_UNAVAILABLE; in
    // the latter two cases host has already been filled.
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

inline bool IsAllowed(JsonValue& host, const Identity* identity) {
    return Fixtures::IsAccountAllowed(host, identity);
}

// ---- objects --------------------------------------------------------------

template <typename Interface>
class RefCounted : public Interface {
public:
    // The count starts at one reference, owned by the creator; Release deletes the object when the
    // count reaches zero, so each reference must be released exactly once.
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
    // Clears *object before checking, so a failed query leaves null; success adds a reference the
    // caller must release.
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
    // A class may gain properties by Put; instances and parameter objects may only change ones
    // they already have.
    enum Kind { kInstance, kClass, kParameters };

    WbemObject(std::string host, std::string className, Kind kind = kInstance)
        : host_(std::move(host)), className_(std::move(className)), kind_(kind) {}

    const std::string& className() const { return className_; }
    // Names match case-insensitively and keep their first spelling; new names are appended, so
    // names() lists properties in insertion order.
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
        // Stores the method's input parameter names; a later addMethod with the same name replaces
        // them.
        methods_[name] = std::move(inputs);
    }

    HRESULT QueryInterface(const IID& iid, void** object) override {
        return Query<IWbemClassObject>(this, IID_IWbemClassObject, IID_IWbemClassObject, iid, object);
    }

    HRESULT Get(const char16_t* name, std::int32_t, VARIANT* value, CIMTYPE* type,
                std::int32_t* flavor) override {
        if (name == nullptr) return WBEM_E_INVALID_PARAMETER;
        const std::string wanted = Narrow(name);
        // The property name is the fault detail, so "Get/Name" can fail reads of one property
        // only.
        if (HRESULT status; fault("Get", wanted, status)) return status;
        const Var* found = find(wanted);
        if (found == nullptr) return WBEM_E_NOT_FOUND;
        if (value != nullptr) {
            VariantInit(value);
            // The caller gets its own copy: a BSTR is duplicated and an embedded object gains a
            // reference.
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
            // A null VARIANT pointer stores VT_NULL under the name.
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
                // The in-signature holds each declared input as VT_NULL, and the out-signature
                // starts empty. Both are parameter objects, so Put accepts only names they already
                // hold, and each is returned with one reference for the caller.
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
        // Parameter objects stay parameters; classes and instances both give instances. Properties
        // are copied through Var, so texts are duplicated and embedded objects gain a reference.
        // Methods are not copied.
        auto* copy = new WbemObject(host_, className_, kind_ == kParameters ? kParameters : kInstance);
        copy->properties_ = properties_;
        *instance = copy;
        return WBEM_S_NO_ERROR;
    }

private:
    bool fault(const char* call, const std::string& detail, HRESULT& status) const {
        JsonValue host;
        // The host fixture is read on every call; without one, only the shared _faults.json is
        // checked.
        if (!Fixtures::GetHost(DualString(host_), host)) return FindFault(nullptr, call, detail, status);
        return FindFault(&host, call, detail, status);
    }

    std::string host_;
    std::string className_;
    Kind kind_;
    // Lookup is linear and case-insensitive; order is insertion order.
    std::vector<std::pair<std::string, Var>> properties_;
    // Keyed by exact name, but GetMethod finds entries case-insensitively.
    std::map<std::string, std::vector<std::string>> methods_;
};

using ObjectList = std::vector<Var>;  // VT_UNKNOWN values holding WbemObjects

inline WbemObject* AsObject(const Var& value) {
    // Gives null unless the value is a non-null VT_UNKNOWN holding a WbemObject; no reference is
    // added.
    if (value.v.vt != VT_UNKNOWN || value.v.punkVal == nullptr) return nullptr;
    return dynamic_cast<WbemObject*>(value.v.punkVal);
}

// A JSON member as a property value.
inline Var ValueOf(JsonValue& value) {
    // Integers, booleans and strings map to VT_I4, VT_BOOL and VT_BSTR; other kinds, such as null
    // or object, give VT_NULL.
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
                    // Array elements become BSTRs; non-string elements are written as their JSON
                    // text, so [1, "a"] gives two strings.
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

inline Var TextOrNull(JsonValue& value) {
    // Only JSON null becomes VT_NULL; any other kind is rendered as text by TextOf.
    return value.kind() == JsonValue::kNull ? Var::Null() : Var::Text(Fixtures::TextOf(value).str());
}

}  // namespace WbemStandIn
