/*
 * Runs WMI queries and StdRegProv registry calls against a remote Windows host over DCOM. execute
 * is the entry point: it checks port 135, sets up COM once per process, connects to the object's
 * namespace with or without stored credentials, then calls the subclass's executeImpl. The object
 * queries share executeWQL, FirstObject and ReadText and keep their enumerator and current object
 * in members that releaseResults frees. The event-log query instead leaves a notification
 * enumerator open for its caller. Each failure fills errorCode and errorText, and most also log
 * through WMI_ERROR.
 */
#include "Veldrake/Remote/Posix/WMIQueryImpl.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "SSOCore/AgentLog.h"
#include "Utilities/Network.h"
#include "Utilities/Unicode.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Remote/AccountSeparator.h"

using Utilities::DualString;

// Logs through the agent log object, loaded afresh at each use.
#define WMI_ERROR(...) QLOG_ERROR(gAgentLog.load(), __VA_ARGS__)

namespace {

// Checked before any COM work, so an unreachable host fails fast with code 53 instead of waiting
// on DCOM.
constexpr std::uint16_t kDcomPort = 135;
constexpr const char* kLocalMachine = "2147483650";  // HKEY_LOCAL_MACHINE
// Presence of this key is taken as Remote Desktop Services being installed; its VirtualIP subkey
// holds EnableVirtualIP.
constexpr const char* kTSAppSrvKey = "SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\TSAppSrv";

// Guards gComInitialized. initializeCOM sets the flag only after both COM set-up calls succeed,
// and resetCOMState clears it so the next call runs them again.
std::mutex gComMutex;
bool gComInitialized = false;

// Reinterprets an HRESULT's bits as unsigned for the %x log formats.
unsigned Hex(HRESULT status) {
    return static_cast<unsigned>(status);
}

std::u16string Wide(const DualString& text) {
    return Utilities::Unicode::Utf8ToUtf16(text.c_str());
}

// A VARIANT cleared when it goes out of scope.
struct ScopedVariant {
    ScopedVariant() { VariantInit(&v); }
    ~ScopedVariant() { VariantClear(&v); }
    ScopedVariant(const ScopedVariant&) = delete;
    ScopedVariant& operator=(const ScopedVariant&) = delete;
    VARIANT v;
};

// An interface pointer released when it goes out of scope.
template <typename Interface>
struct Held {
    ~Held() { ReleaseInterface(p); }
    // Releases any interface held before handing out the slot, so reusing a Held for a second call
    // does not leak the first.
    Interface** out() {
        ReleaseInterface(p);
        return &p;
    }
    Interface* p = nullptr;
};

// The account, domain and password of a COAUTHIDENTITY, in UTF-16.
class AuthIdentity {
public:
    // Splits the user name at the account separator into domain before it and user after it. A
    // name with no separator is used as both user and domain. The lengths are character counts,
    // not bytes.
    AuthIdentity(const DualString& userName, const DualString& password) {
        const size_t separator = findAccountSeparator(userName);
        if (separator == std::string::npos) {
            user_ = domain_ = Wide(userName);
        } else {
            domain_ = Wide(DualString(userName.str().substr(0, separator)));
            user_ = Wide(DualString(userName.str().substr(separator + 1)));
        }
        password_ = Wide(password);
        // The identity points into the member strings, so it is valid only while this object
        // lives; copying is deleted because a copy would point into the source's strings.
        identity_.User = user_.data();
        identity_.UserLength = static_cast<std::uint32_t>(user_.size());
        identity_.Domain = domain_.data();
        identity_.DomainLength = static_cast<std::uint32_t>(domain_.size());
        identity_.Password = password_.data();
        identity_.PasswordLength = static_cast<std::uint32_t>(password_.size());
        identity_.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    }
    AuthIdentity(const AuthIdentity&) = delete;
    AuthIdentity& operator=(const AuthIdentity&) = delete;
    COAUTHIDENTITY* get() { return &identity_; }

private:
    std::u16string user_;
    std::u16string domain_;
    std::u16string password_;
    COAUTHIDENTITY identity_{};
};

// The next object of an enumerator, one at a time with no time limit; the
// object held before is released first.
HRESULT NextObject(IEnumWbemClassObject* enumerator, IWbemClassObject*& object) {
    ReleaseInterface(object);
    IWbemClassObject* next = nullptr;
    ULONG returned = 0;
    const HRESULT status = enumerator->Next(WBEM_INFINITE, 1, &next, &returned);
    // Only an object actually counted as returned passes to the caller, and a stray pointer with a
    // count of 0 is released. A success status without an object leaves object null, which is how
    // callers see the end of results.
    if (returned == 1) {
        object = next;
    } else if (next != nullptr) {
        next->Release();
    }
    return status;
}

// Reads a text property; false (with the read's status) when it is not text,
// or not null where null is allowed (null reads as empty).
bool ReadText(IWbemClassObject* object, const char16_t* name, DualString& text, HRESULT& status,
              bool nullAllowed = false) {
    ScopedVariant value;
    status = object->Get(name, 0, &value.v, nullptr, nullptr);
    if (FAILED(status)) return false;
    // VT_NULL reads as empty only where allowed. Elsewhere it returns false with a succeeded
    // status, which getFields turns into WBEM_E_TYPE_MISMATCH.
    if (value.v.vt == VT_NULL && nullAllowed) {
        text = DualString();
        return true;
    }
    if (value.v.vt != VT_BSTR) return false;
    // The text is copied out before ScopedVariant clears the BSTR on return.
    text = DualString(value.v.bstrVal != nullptr ? value.v.bstrVal : u"");
    return true;
}

// A WQL string literal's content: quote and backslash escaped.
std::string QuoteLiteral(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// How a query reports each step of getting its first object: the texts and
// error records (null: none) of a refused query, a failed Next and no object.
struct FirstObjectSteps {
    const char* query;
    const char* queryRecord;  // formats the status
    const char* nextText;
    const char* nextRecord;  // formats the status
    const char* noObjectText;
    const char* noObjectRecord;
    bool noObjectCodeZero;  // else the status of Next
};

// Runs the WQL query and takes its first object into `object`.
bool FirstObject(WMIQueryImpl& query, const FirstObjectSteps& steps, IEnumWbemClassObject*& enumerator,
                 IWbemClassObject*& object, int& errorCode, DualString& errorText) {
    // A refused query always sets errorText to "executeWQL failed"; the steps choose only the log
    // format.
    HRESULT status = query.executeWQL(steps.query, enumerator);
    if (FAILED(status)) {
        errorCode = status;
        errorText = "executeWQL failed";
        WMI_ERROR(steps.queryRecord, Hex(status));
        return false;
    }
    status = NextObject(enumerator, object);
    if (FAILED(status)) {
        errorCode = status;
        errorText = steps.nextText;
        if (steps.nextRecord != nullptr) WMI_ERROR(steps.nextRecord, Hex(status));
        return false;
    }
    if (object == nullptr) {
        // Results ended without an object: the steps choose between 0 and the success status Next
        // returned.
        errorCode = steps.noObjectCodeZero ? 0 : status;
        errorText = steps.noObjectText;
        // The record goes through %s, so its text is never read as a format.
        if (steps.noObjectRecord != nullptr) WMI_ERROR("%s", steps.noObjectRecord);
        return false;
    }
    return true;
}

}  // namespace

// ---- WMIQueryImpl -----------------------------------------------------------

WMIQueryImpl::WMIQueryImpl(const DualString& user, const DualString& password, const DualString& server,
                           const DualString& nameSpace)
    : user_(user), password_(password), server_(server), nameSpace_(nameSpace) {}

WMIQueryImpl::~WMIQueryImpl() {
    ReleaseInterface(services_);
    ReleaseInterface(locator_);
}

// Returns false with 53 when port 135 is closed, or with the HRESULT when connecting fails;
// otherwise it returns whatever executeImpl returns.
bool WMIQueryImpl::execute(int& errorCode, DualString& errorText) {
    if (!Utilities::IsTcpPortReachable(server_, kDcomPort)) {
        errorCode = 53;
        errorText = "The network path was not found";
        return false;
    }
    // A failed set-up has been logged; the connection tells whether COM works.
    initializeCOM();
    const HRESULT status = connect();
    if (FAILED(status)) {
        errorCode = status;
        errorText = "Failed to connect to WMI server";
        return false;
    }
    return executeImpl(errorCode, errorText);
}

// Only the first successful set-up in the process runs both calls and returns 1. Later calls
// return 0 at once, and so do failures. A failure leaves the flag clear, so the next call retries
// from CoInitializeEx.
int WMIQueryImpl::initializeCOM() {
    std::lock_guard<std::mutex> guard(gComMutex);
    if (gComInitialized) return 0;
    HRESULT status = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(status)) {
        WMI_ERROR("CoInitializeEx failed, hr(%x)", Hex(status));
        return 0;
    }
    status = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                  RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
    if (FAILED(status)) {
        WMI_ERROR("CoInitializeSecurity failed, hr(0x%x)", Hex(status));
        return 0;
    }
    gComInitialized = true;
    return 1;
}

// Only clears the flag; nothing here uninitializes COM.
void WMIQueryImpl::resetCOMState() {
    std::lock_guard<std::mutex> guard(gComMutex);
    gComInitialized = false;
}

// Both forms request packet privacy and impersonation. withIdentity adds the stored user and
// password, split by AuthIdentity.
HRESULT WMIQueryImpl::setProxyBlanket(IUnknown* proxy, bool withIdentity) {
    if (!withIdentity) {
        return CoSetProxyBlanket(proxy, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, COLE_DEFAULT_PRINCIPAL,
                                 RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                 EOAC_NONE);
    }
    AuthIdentity identity(user_, password_);
    return CoSetProxyBlanket(proxy, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, COLE_DEFAULT_PRINCIPAL,
                             RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_IMPERSONATE, identity.get(),
                             EOAC_NONE);
}

// Takes one of three paths. With no user, it connects as the service's own identity. With a user,
// it connects with that user's credentials and applies them to the proxy. If WMI answers
// WBEM_E_LOCAL_CREDENTIALS, it falls back to the service identity and sets localConnection_, so
// later blankets leave out the credentials.
HRESULT WMIQueryImpl::connect() {
    // A second connect starts afresh instead of leaking the first.
    ReleaseInterface(services_);
    ReleaseInterface(locator_);
    // Cleared on every connect so a previous local fallback does not carry over.
    localConnection_ = false;
    HRESULT status = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                      reinterpret_cast<void**>(&locator_));
    if (FAILED(status)) {
        WMI_ERROR("[WMIQueryImpl] ::CoCreateInstance failed, hr(%x)", Hex(status));
        return status;
    }
    // Server dc1 with namespace \ROOT\CIMV2 gives \\dc1\ROOT\CIMV2.
    const std::u16string path = u"\\\\" + Wide(server_) + Wide(nameSpace_);

    // Without credentials, as the service's own identity.
    const auto connectAsService = [&]() -> HRESULT {
        HRESULT result =
            locator_->ConnectServer(path.c_str(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services_);
        if (FAILED(result)) {
            WMI_ERROR("[WMIQueryImpl] IWbemLocator::ConnectServer failed, hr(0x%x)", Hex(result));
            return result;
        }
        result = setProxyBlanket(services_, false);
        if (FAILED(result)) {
            WMI_ERROR("[WMIQueryImpl] ::CoSetProxyBlanket failed, hr(0x%x)", Hex(result));
            return result;
        }
        return S_OK;
    };
    if (user_.empty()) return connectAsService();

    const std::u16string user = Wide(user_);
    const std::u16string password = Wide(password_);
    status = locator_->ConnectServer(path.c_str(), user.c_str(), password.c_str(), nullptr, 0, nullptr,
                                     nullptr, &services_);
    if (SUCCEEDED(status)) {
        status = setProxyBlanket(services_, true);
        if (FAILED(status)) {
            WMI_ERROR("[WMIQueryImpl] ::CoSetProxyBlanket failed, hr(0x%x)", Hex(status));
            return status;
        }
        return S_OK;
    }
    if (status == WBEM_E_LOCAL_CREDENTIALS) {
        // WMI takes no credentials for the local machine.
        status = connectAsService();
        if (SUCCEEDED(status)) localConnection_ = true;
        return status;
    }
    WMI_ERROR("[WMIQueryImpl] IWbemLocator::ConnectServer failed, hr(0x%x)", Hex(status));
    return status;
}

// The enumerator is forward-only and returns at once, so results arrive as NextObject asks for
// them. The enumerator is released and nulled first, so a caller may pass the one from an earlier
// query.
HRESULT WMIQueryImpl::executeWQL(const DualString& query, IEnumWbemClassObject*& enumerator) {
    ReleaseInterface(enumerator);
    HRESULT status = services_ != nullptr
                         ? services_->ExecQuery(u"WQL", Wide(query).c_str(),
                                                WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                                nullptr, &enumerator)
                         : E_POINTER;
    // A success without an enumerator would leave callers nothing to read.
    if (SUCCEEDED(status) && enumerator == nullptr) status = WBEM_E_FAILED;
    if (FAILED(status)) {
        WMI_ERROR("[WMIQueryImpl] IWbemServices::ExecQuery failed, hr(0x%x)", Hex(status));
        ReleaseInterface(enumerator);
        return status;
    }
    // Credentials go on the enumerator only when connect used them, that is when a user is set and
    // the connection is not local.
    const HRESULT blanket = setProxyBlanket(enumerator, !user_.empty() && !localConnection_);
    if (FAILED(blanket)) {
        WMI_ERROR("[WMIQueryImpl] ::CoSetProxyBlanket failed, hr(0x%x)", Hex(blanket));
        ReleaseInterface(enumerator);
        return blanket;
    }
    return status;
}

// Differs from executeWQL only in the blanket step below. As there, a success without an
// enumerator becomes WBEM_E_FAILED, and any failure leaves the enumerator null.
HRESULT WMIQueryImpl::executeNotificationQuery(const DualString& query, IEnumWbemClassObject*& enumerator) {
    ReleaseInterface(enumerator);
    HRESULT status = services_ != nullptr
                         ? services_->ExecNotificationQuery(
                               u"WQL", Wide(query).c_str(),
                               WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &enumerator)
                         : E_POINTER;
    if (SUCCEEDED(status) && enumerator == nullptr) status = WBEM_E_FAILED;
    if (FAILED(status)) {
        WMI_ERROR("[WMIQueryImpl] IWbemServices::ExecNotificationQuery failed, hr(0x%x)", Hex(status));
        ReleaseInterface(enumerator);
        return status;
    }
    // Events are delivered under the configured account even on the local
    // machine; without one the enumerator keeps the blanket it has.
    if (!user_.empty()) {
        const HRESULT blanket = setProxyBlanket(enumerator, true);
        if (FAILED(blanket)) {
            WMI_ERROR("[WMIQueryImpl] ::CoSetProxyBlanket failed, hr(0x%x)", Hex(blanket));
            ReleaseInterface(enumerator);
            return blanket;
        }
    }
    return status;
}

// One StdRegProv method call up to its ReturnValue: the texts it appends on
// failure name the method.
struct WMIQueryImpl::RegistryCall {
    const char* operation;  // for the error records
    // Named in errorText and widened for the WMI calls.
    std::string method;
    std::vector<std::pair<const char16_t*, DualString>> inputs;
    // Appended by the callers when ReturnValue cannot be read; callRegistryMethod itself does not
    // use it.
    const char* returnValueText;
};

// Fetches StdRegProv, then the method's input signature. It spawns an input instance, puts each
// input as a BSTR and runs the method. On success the caller owns outParameters and must release
// it. On failure outParameters stays null, and one step's text is appended to errorText, not put
// in its place.
bool WMIQueryImpl::callRegistryMethod(const RegistryCall& call, IWbemClassObject*& outParameters,
                                      int& errorCode, DualString& errorText) {
    outParameters = nullptr;
    const auto fail = [&](HRESULT status, const std::string& text, const char* record) {
        errorCode = status;
        errorText += text;
        WMI_ERROR("[WMIQueryImpl::%s] %s, hr(0x%x)", call.operation, record, Hex(status));
        return false;
    };
    const std::u16string method = Wide(DualString(call.method));
    Held<IWbemClassObject> provider;
    HRESULT status = services_ != nullptr
                         ? services_->GetObject(u"StdRegProv", 0, nullptr, provider.out(), nullptr)
                         : E_POINTER;
    if (FAILED(status) || provider.p == nullptr)
        return fail(status, "Get stdRegprov wmi class object failed.", "IWbemServices::GetObject failed");
    Held<IWbemClassObject> signature;
    status = provider.p->GetMethod(method.c_str(), 0, signature.out(), nullptr);
    if (FAILED(status) || signature.p == nullptr)
        return fail(status, "Get " + call.method + " wmi method failed.",
                    "IWbemClassObject::GetMethod failed");
    Held<IWbemClassObject> in;
    status = signature.p->SpawnInstance(0, in.out());
    if (FAILED(status) || in.p == nullptr)
        return fail(status, "Get inParameters Instance of " + call.method + " wmi method failed.",
                    "IWbemClassObject::SpawnInstance failed");
    for (const auto& input : call.inputs) {
        ScopedVariant value;
        value.v.vt = VT_BSTR;
        // ScopedVariant frees this BSTR at the end of the iteration, after Put.
        value.v.bstrVal = SysAllocString(Wide(input.second).c_str());
        status = in.p->Put(input.first, 0, &value.v, 0);
        if (FAILED(status)) {
            return fail(
                status,
                "Put inParameter of " + Utilities::Unicode::Utf16ToUtf8(input.first) + " to Instance failed.",
                "IWbemClassObject::Put failed");
        }
    }
    Held<IWbemClassObject> out;
    status = services_->ExecMethod(u"StdRegProv", method.c_str(), 0, nullptr, in.p, out.out(), nullptr);
    // A success with no out object becomes a failure, so callers never read through a null.
    if (SUCCEEDED(status) && out.p == nullptr) status = WBEM_E_FAILED;
    if (FAILED(status))
        return fail(status, "ExecMethod " + call.method + " failed.", "IWbemServices::ExecMethod failed");
    // Ownership moves to the caller; exchange stops the Held from releasing it.
    outParameters = std::exchange(out.p, nullptr);
    return true;
}

// An EnumKey ReturnValue of 0 sets exists. Any other value leaves exists false but still returns
// true; false is kept for calls that could not be made or read.
bool WMIQueryImpl::validateRegistryKey(const DualString& rootKey, const DualString& subKey, bool& exists,
                                       int& errorCode, DualString& errorText) {
    exists = false;
    const RegistryCall call{"validateRegistryKey",
                            "EnumKey",
                            {{u"hDefKey", rootKey}, {u"sSubKeyName", subKey}},
                            "Get ReturnValue of the result of EnumKey execution failed."};
    Held<IWbemClassObject> out;
    if (!callRegistryMethod(call, out.p, errorCode, errorText)) return false;
    ScopedVariant result;
    const HRESULT status = out.p->Get(u"ReturnValue", 0, &result.v, nullptr, nullptr);
    if (FAILED(status) || result.v.vt != VT_I4) {
        errorCode = status;
        errorText += call.returnValueText;
        WMI_ERROR("[WMIQueryImpl::validateRegistryKey] IWbemClassObject::Get failed, hr(0x%x)", Hex(status));
        return false;
    }
    exists = result.v.lVal == 0;
    return true;
}

bool WMIQueryImpl::getRegistryValue(const DualString& rootKey, const DualString& subKey,
                                    const DualString& valueName, RegistryValueType type, VARIANT& value,
                                    int& errorCode, DualString& errorText) {
    struct Method {
        const char* name;
        const char16_t* output;
    };
    // Indexed by RegistryValueType, so the order must follow that enum's values. The output is
    // uValue for the DWORD, QWORD and binary methods and sValue for the string ones.
    static const Method kMethods[] = {
        {"GetDWORDValue", u"uValue"},       {"GetExpandedStringValue", u"sValue"},
        {"GetMultiStringValue", u"sValue"}, {"GetQWORDValue", u"uValue"},
        {"GetStringValue", u"sValue"},      {"GetBinaryValue", u"uValue"},
    };
    // A type beyond the table is refused before any WMI call.
    if (type >= std::size(kMethods)) {
        errorCode = E_INVALIDARG;
        errorText += "Unknown registry value type.";
        WMI_ERROR("[WMIQueryImpl::getRegistryValue] Unknown registry value type(%u)",
                  static_cast<unsigned>(type));
        return false;
    }
    const Method& method = kMethods[type];
    const RegistryCall call{"getRegistryValue",
                            method.name,
                            {{u"hDefKey", rootKey}, {u"sSubKeyName", subKey}, {u"sValueName", valueName}},
                            "Get ReturnValue of the result of GetRegistryValue execution failed."};
    Held<IWbemClassObject> out;
    if (!callRegistryMethod(call, out.p, errorCode, errorText)) return false;
    ScopedVariant result;
    HRESULT status = out.p->Get(u"ReturnValue", 0, &result.v, nullptr, nullptr);
    if (FAILED(status) || result.v.vt != VT_I4) {
        errorCode = status;
        errorText += call.returnValueText;
        WMI_ERROR("[WMIQueryImpl::getRegistryValue] IWbemClassObject::Get failed, hr(0x%x)", Hex(status));
        return false;
    }
    // The method's own nonzero ReturnValue becomes errorCode, so callers see the registry result
    // rather than an HRESULT.
    if (result.v.lVal != 0) {
        errorCode = result.v.lVal;
        errorText += "ReturnValue is not 0 with GetRegistrykey execution failed.";
        WMI_ERROR("[WMIQueryImpl::getRegistryValue] ReturnValue is not 0, hr(0x%x)", Hex(status));
        return false;
    }
    // The caller's earlier value is cleared before Get writes into it; on success the caller owns
    // the result and must clear it.
    VariantClear(&value);
    status = out.p->Get(method.output, 0, &value, nullptr, nullptr);
    if (FAILED(status)) {
        errorCode = status;
        errorText += "Get Value of the result of GetRegistryValue execution failed.";
        WMI_ERROR("[WMIQueryImpl::getRegistryValue] IWbemClassObject::Get failed, hr(0x%x)", Hex(status));
        return false;
    }
    return true;
}

WMIObjectQueryImpl::~WMIObjectQueryImpl() {
    releaseResults();
}

// Also used between queries on one object, so each new query starts with null members.
void WMIObjectQueryImpl::releaseResults() {
    ReleaseInterface(enumerator_);
    ReleaseInterface(object_);
}

// ---- WMIUserQueryImpl -------------------------------------------------------

WMIUserQueryImpl::WMIUserQueryImpl(const DualString& user, const DualString& password,
                                   const DualString& server, VeldrakeConfig& config)
    : WMIObjectQueryImpl(user, password, server, "\\ROOT\\CIMV2"), config_(config) {}

// Tries the console user from Win32_ComputerSystem first. If that yields nothing (a failure,
// nobody logged on, an empty account or an excluded one), it falls back to the owner of an
// explorer.exe outside session 0. userName_ is reset first, so a failed run leaves it empty.
bool WMIUserQueryImpl::executeImpl(int& errorCode, DualString& errorText) {
    userName_ = DualString();
    if (queryCurrentUser(errorCode, errorText)) return true;
    // Frees the first query's objects before the second query reuses the same members.
    releaseResults();
    return queryExplorerOwner(errorCode, errorText);
}

// An excluded account is logged and the call returns true with errorCode 0, an "is bypassed" text
// and an empty userName_. The calling query then reports no user.
bool WMIUserQueryImpl::isExcluded(const DualString& account, const char* method, int& errorCode,
                                  DualString& errorText) {
    // The configured patterns alone, as for the queries' callers: the account
    // filter's built-in names are the event sources' rule, not this query's.
    if (!config_.isExcludedUserName(account) && !config_.isServiceUserName(account)) return false;
    WMI_ERROR("[WMIUserQueryImpl::%s] query skip user(%s)", method, account.c_str());
    errorText = account.str() + " is bypassed.";
    errorCode = 0;
    userName_ = DualString();
    return true;
}

namespace {

// "Local:PC7\alice" when the domain is the machine itself, else "CORP\alice".
DualString FormUserName(const DualString& domain, const DualString& account, const DualString& computerName) {
    std::string prefix =
        domain.compareNoCase(computerName) == 0 ? "Local:" + computerName.str() : domain.str();
    return DualString(prefix + "\\" + account.str());
}

}  // namespace

// UserName is read as domain\account. With no backslash the whole text serves as both, so "alice"
// on PC7 becomes "alice\alice".
bool WMIUserQueryImpl::queryCurrentUser(int& errorCode, DualString& errorText) {
    static const FirstObjectSteps kSteps{"SELECT UserName, Name FROM Win32_ComputerSystem",
                                         "[WMIUserQueryImpl] WMIQueryImpl::executeWQL failed, hr(0x%x)",
                                         "Failed to get class object",
                                         nullptr,
                                         "No user found",
                                         nullptr,
                                         true};
    if (!FirstObject(*this, kSteps, enumerator_, object_, errorCode, errorText)) return false;
    HRESULT status;
    DualString computerName;
    // A null Name or UserName reads as empty; an empty UserName ends this query, so the explorer
    // fallback runs.
    if (!ReadText(object_, u"Name", computerName, status, true)) {
        errorCode = status;
        errorText = "No Computer Name found";
        WMI_ERROR("[WMIUserQueryImpl] get Computer Name failed, hr(0x%x)", Hex(status));
        return false;
    }
    DualString userName;
    if (!ReadText(object_, u"UserName", userName, status, true)) {
        errorCode = status;
        errorText = "No User Name found";
        WMI_ERROR("[WMIUserQueryImpl] get User Name failed, hr(0x%x)", Hex(status));
        return false;
    }
    // Nobody at the console.
    if (userName.empty()) return false;

    DualString domain = userName;
    DualString account = userName;
    const size_t slash = userName.str().find('\\');
    if (slash != std::string::npos) {
        domain = DualString(userName.str().substr(0, slash));
        account = DualString(userName.str().substr(slash + 1));
    }
    // "CORP\" names nobody; the shell owner may still tell.
    if (account.empty()) return false;
    if (isExcluded(account, "queryCurrentUser", errorCode, errorText)) return false;
    userName_ = FormUserName(domain, account, computerName);
    return true;
}

// Takes only the first matching explorer.exe, so with several sessions it reports the owner of
// whichever process WMI returns first.
bool WMIUserQueryImpl::queryExplorerOwner(int& errorCode, DualString& errorText) {
    static const FirstObjectSteps kSteps{
        "SELECT * FROM Win32_Process Where Name='explorer.exe' and SessionID <> 0",
        "[WMIUserQueryImpl] WMIQueryImpl::executeWQL failed, hr(0x%x)",
        "Failed to get class object",
        nullptr,
        "No user found",
        nullptr,
        true};
    if (!FirstObject(*this, kSteps, enumerator_, object_, errorCode, errorText)) return false;
    DualString computerName;
    DualString account;
    DualString domain;
    const HRESULT status = getFields(object_, computerName, account, domain);
    if (FAILED(status)) {
        // A getFields failure is reported with errorCode 0; its HRESULT goes only to the log.
        errorCode = 0;
        errorText = "getFields failed";
        WMI_ERROR("getFields failed, hr(%x)", Hex(status));
        return false;
    }
    if (isExcluded(account, "queryExplorerOwner", errorCode, errorText)) return false;
    userName_ = FormUserName(domain, account, computerName);
    return true;
}

// Reads the process's host name and id and builds an object path from the id, e.g.
// Win32_Process.Handle=4120. It runs GetOwner on that path and reads User and Domain from the
// result. On success it returns the status of the Domain read.
HRESULT WMIUserQueryImpl::getFields(IWbemClassObject* process, DualString& computerName, DualString& account,
                                    DualString& domain) {
    // A call that succeeds with a value of the wrong kind fails all the same.
    const auto failed = [](HRESULT status) { return FAILED(status) ? status : WBEM_E_TYPE_MISMATCH; };
    HRESULT status;
    if (!ReadText(process, u"CSName", computerName, status)) {
        WMI_ERROR("[WMIUserQueryImpl] Failed to get 'CSName' property, hr(0x%x)", Hex(status));
        return failed(status);
    }
    std::int32_t processId = 0;
    {
        ScopedVariant id;
        status = process->Get(u"ProcessId", 0, &id.v, nullptr, nullptr);
        if (FAILED(status) || id.v.vt != VT_I4) {
            WMI_ERROR("[WMIUserQueryImpl] Failed to get 'ProcessId' property, hr(0x%x)", Hex(status));
            return failed(status);
        }
        processId = id.v.lVal;
    }
    // 64 bytes hold the 21-character prefix plus the 11 characters of any int and the terminator.
    char path[64];
    std::snprintf(path, sizeof path, "Win32_Process.Handle=%d", processId);
    Held<IWbemClassObject> owner;
    status = services() != nullptr ? services()->ExecMethod(Wide(path).c_str(), u"GetOwner", 0, nullptr,
                                                            nullptr, owner.out(), nullptr)
                                   : E_POINTER;
    if (FAILED(status) || owner.p == nullptr) {
        WMI_ERROR("[WMIUserQueryImpl] Failed to execute 'GetOwner' method, hr(0x%x)", Hex(status));
        // A success without an owner object is reported as WBEM_E_NOT_FOUND.
        return FAILED(status) ? status : WBEM_E_NOT_FOUND;
    }
    // An empty account would give a user text of a lone backslash.
    if (!ReadText(owner.p, u"User", account, status) || account.empty()) {
        WMI_ERROR("[WMIUserQueryImpl] Failed to get 'User' property, hr(0x%x)", Hex(status));
        return failed(status);
    }
    if (!ReadText(owner.p, u"Domain", domain, status)) {
        WMI_ERROR("[WMIUserQueryImpl] Failed to get 'Domain' property, hr(0x%x)", Hex(status));
        return failed(status);
    }
    return status;
}

// ---- server checks ----------------------------------------------------------

WMIValidateDCQueryImpl::WMIValidateDCQueryImpl(const DualString& user, const DualString& password,
                                               const DualString& server)
    : WMIObjectQueryImpl(user, password, server, "\\ROOT\\CIMV2") {}

// domainController_ is cleared first, so a failed run reports false. DomainRole must read as
// VT_I4. Roles 4 and 5 set the flag; any other role, such as 3, leaves it false.
bool WMIValidateDCQueryImpl::executeImpl(int& errorCode, DualString& errorText) {
    domainController_ = false;
    static const FirstObjectSteps kSteps{"Select * from Win32_ComputerSystem",
                                         "[WMIValidateDCQueryImpl] WMIQueryImpl::executeWQL failed, hr(%x)",
                                         "Failed to get class object",
                                         nullptr,
                                         "No information found",
                                         nullptr,
                                         false};
    if (!FirstObject(*this, kSteps, enumerator_, object_, errorCode, errorText)) return false;
    ScopedVariant role;
    const HRESULT status = object_->Get(u"DomainRole", 0, &role.v, nullptr, nullptr);
    if (FAILED(status) || role.v.vt != VT_I4) {
        errorCode = status;
        errorText = "Failed to get 'DomainRole' property";
        return false;
    }
    const std::uint16_t value = static_cast<std::uint16_t>(role.v.lVal);
    domainController_ = value == 4 || value == 5;
    return true;
}

// Maps each RSOP_AuditPolicy category to a readable label for errorText. AuditObjectAccess is
// checked only when majorVersion is above 5.
WMIValidateGroupPolicyQueryImpl::WMIValidateGroupPolicyQueryImpl(const DualString& user,
                                                                 const DualString& password,
                                                                 const DualString& server, int majorVersion)
    : WMIObjectQueryImpl(user, password, server, "\\ROOT\\RSOP\\COMPUTER") {
    categories_["AuditAccountLogon"] = "Audit account logon events";
    categories_["AuditDSAccess"] = "Audit directory service access";
    categories_["AuditLogonEvents"] = "Audit logon events";
    if (majorVersion > 5) categories_["AuditObjectAccess"] = "Audit object access";
}

// Finds the id of the Default Domain Policy GPO, then checks each category's audit setting under
// that id.
bool WMIValidateGroupPolicyQueryImpl::executeImpl(int& errorCode, DualString& errorText) {
    HRESULT status = executeWQL("Select id from RSOP_GPO Where name='Default Domain Policy' ", enumerator_);
    if (FAILED(status)) {
        errorCode = status;
        errorText = "executeWQL failed";
        WMI_ERROR("[WMIValidateGroupPolicyQueryImpl] executeImpl failed, hr(0x%x), dcIp(%s)", Hex(status),
                  server().c_str());
        return false;
    }
    status = NextObject(enumerator_, object_);
    // The missing-object check comes first, so an empty result reports "No Default Domain Policy
    // found" with Next's status as the code.
    if (object_ == nullptr) {
        errorCode = status;
        errorText = "No Default Domain Policy found";
        WMI_ERROR("[WMIValidateGroupPolicyQueryImpl] No Default Domain Policy Object found");
        return false;
    }
    if (FAILED(status)) {
        errorCode = status;
        errorText = "executeWQL failed";
        WMI_ERROR("[WMIValidateGroupPolicyQueryImpl] _enumerator->Next failed, hr(0x%x)", Hex(status));
        return false;
    }
    DualString gpoId;
    if (!ReadText(object_, u"id", gpoId, status)) {
        errorCode = status;
        errorText = "No information found";
        WMI_ERROR("[WMIValidateGroupPolicyQueryImpl] get version failed, hr(0x%x)", Hex(status));
        return false;
    }
    // Every category is tested, so the caller learns of all that are wrong.
    bool result = true;
    for (const auto& category : categories_) {
        // errorText collects every failing category's text, while errorCode keeps the code of the
        // last one that failed.
        if (!validateAuditCategory(category.first, gpoId, errorCode, errorText)) result = false;
    }
    return result;
}

// The label falls back to the raw category when it is not in categories_. A category passes only
// when its first matching row has Success as a VT_BOOL that is true. A missing row appends "is not
// defined". A false value or one of another type appends "is not set Success".
bool WMIValidateGroupPolicyQueryImpl::validateAuditCategory(const DualString& category,
                                                            const DualString& gpoId, int& errorCode,
                                                            DualString& errorText) {
    const auto found = categories_.find(category);
    const std::string label = found != categories_.end() ? found->second.str() : category.str();
    // The GPO id comes from the server: quoted so that it stays one literal.
    const std::string query = "Select * From RSOP_AuditPolicy Where Category='" +
                              QuoteLiteral(category.str()) + "' AND GPOID='" + QuoteLiteral(gpoId.str()) +
                              "'";
    // Frees the previous query's enumerator and object, including the GPO query's, before the
    // members are reused.
    releaseResults();
    HRESULT status = executeWQL(DualString(query), enumerator_);
    if (FAILED(status)) {
        errorCode = status;
        errorText += "executeWQL failed.";
        WMI_ERROR("[WMIValidateGroupPolicyQueryImpl] WMIQueryImpl::executeWQL failed, hr(0x%x)", Hex(status));
        return false;
    }
    status = NextObject(enumerator_, object_);
    if (object_ == nullptr) {
        errorCode = status;
        errorText += label + " is not defined.";
        return false;
    }
    if (FAILED(status)) {
        errorCode = status;
        errorText += "executeWQL failed.";
        WMI_ERROR("[WMIValidateGroupPolicyQueryImpl] _enumerator->Next failed, hr(0x%x)", Hex(status));
        return false;
    }
    ScopedVariant success;
    status = object_->Get(u"Success", 0, &success.v, nullptr, nullptr);
    // On a false Success the code is the Get status, which is itself a success code.
    if (SUCCEEDED(status) && success.v.vt == VT_BOOL && success.v.boolVal != VARIANT_FALSE) return true;
    errorCode = status;
    errorText += label + " is not set Success.";
    return false;
}

WMIValidateTSQueryImpl::WMIValidateTSQueryImpl(const DualString& user, const DualString& password,
                                               const DualString& server)
    : WMIObjectQueryImpl(user, password, server, "\\ROOT\\Default") {}

// Returns true whenever the registry could be read, whether or not the feature is on. The outcome
// is virtualIPEnabled_, and errorText explains a false one. A missing TSAppSrv key counts as not
// installed.
bool WMIValidateTSQueryImpl::executeImpl(int& errorCode, DualString& errorText) {
    virtualIPEnabled_ = false;
    bool exists = false;
    if (!validateRegistryKey(kLocalMachine, kTSAppSrvKey, exists, errorCode, errorText)) return false;
    if (!exists) {
        errorText += "Remote Desktop Services are not installed on the Terminal Server";
        return true;
    }
    ScopedVariant value;
    if (!getRegistryValue(kLocalMachine, std::string(kTSAppSrvKey) + "\\VirtualIP", "EnableVirtualIP",
                          kRegistryDword, value.v, errorCode, errorText))
        return false;
    // Any VT_I4 value other than 0 counts as enabled; a value of another type counts as disabled.
    if (value.v.vt == VT_I4 && value.v.lVal != 0) {
        virtualIPEnabled_ = true;
    } else {
        errorText += "VirtualIP is not enabled in Remote Desktop Services";
    }
    return true;
}

// ---- version and computer name ------------------------------------------------

WMIRemoteOSVersionQueryImpl::WMIRemoteOSVersionQueryImpl(const DualString& user, const DualString& password,
                                                         const DualString& server)
    : WMIObjectQueryImpl(user, password, server, "\\ROOT\\CIMV2") {}

bool WMIRemoteOSVersionQueryImpl::executeImpl(int& errorCode, DualString& errorText) {
    static const FirstObjectSteps kSteps{
        "Select Version from Win32_OperatingSystem",
        "[WMIRemoteOSVersionQueryImpl] WMIQueryImpl::executeWQL failed, hr(0x%x)",
        "executeWQL failed",
        "[WMIRemoteOSVersionQueryImpl]_enumerator->Next failed, hr(0x%x)",
        "No information found",
        "[WMIRemoteOSVersionQueryImpl] class object is null",
        false};
    if (!FirstObject(*this, kSteps, enumerator_, object_, errorCode, errorText)) return false;
    HRESULT status;
    // version_ receives the Version text that getMajorVersion parses.
    if (!ReadText(object_, u"Version", version_, status)) {
        errorCode = status;
        errorText = "No information found";
        WMI_ERROR("[WMIRemoteOSVersionQueryImpl] get version failed, hr(0x%x)", Hex(status));
        return false;
    }
    return true;
}

// Parses the digits before the first dot: "10.0.19045" gives 10 and "6.1.7601" gives 6. A version
// with no dot gives -1. A head without leading digits gives 0. Results beyond the int range are
// clamped to INT_MAX or INT_MIN.
int WMIRemoteOSVersionQueryImpl::getMajorVersion() const {
    const size_t dot = version_.str().find('.');
    if (dot == std::string::npos) return -1;
    const std::string head = version_.str().substr(0, dot);
    errno = 0;
    const long value = std::strtol(head.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

WMIComputerNameQueryImpl::WMIComputerNameQueryImpl(const DualString& user, const DualString& password,
                                                   const DualString& server)
    : WMIObjectQueryImpl(user, password, server, "\\ROOT\\CIMV2") {}

// Stores the Name of the first Win32_ComputerSystem object in computerName_.
bool WMIComputerNameQueryImpl::executeImpl(int& errorCode, DualString& errorText) {
    static const FirstObjectSteps kSteps{"Select name from Win32_ComputerSystem",
                                         "[WMIComputerNameQueryImpl] WMIQueryImpl::executeWQL failed, hr(%x)",
                                         "Failed to get class object",
                                         nullptr,
                                         "No information found",
                                         nullptr,
                                         false};
    if (!FirstObject(*this, kSteps, enumerator_, object_, errorCode, errorText)) return false;
    HRESULT status;
    if (!ReadText(object_, u"Name", computerName_, status)) {
        errorCode = status;
        errorText = "Failed to get 'Name' property";
        return false;
    }
    return true;
}

// ---- event-log notification -------------------------------------------------

WMIEventLogQueryImpl::WMIEventLogQueryImpl(const DualString& user, const DualString& password,
                                           const DualString& server)
    : WMIQueryImpl(user, password, server, "\\ROOT\\CIMV2") {}

// This class keeps only an enumerator, so only that is released.
WMIEventLogQueryImpl::~WMIEventLogQueryImpl() {
    ReleaseInterface(enumerator_);
}

// Opens a notification query for new Security-log audit-success events with codes 540, 538, 565,
// 672, 673 or 674. On success enumerator_ stays open for the caller to read events; on failure it
// is released.
bool WMIEventLogQueryImpl::executeImpl(int& errorCode, DualString& errorText) {
    static const char* const kQuery =
        "SELECT * FROM __InstanceCreationEvent WHERE TargetInstance ISA 'Win32_NTLogEvent' AND "
        "TargetInstance.LogFile='Security' AND TargetInstance.SourceName='Security' AND "
        "TargetInstance.Type='Audit Success' AND (TargetInstance.EventCode='540' OR "
        "TargetInstance.EventCode='538' OR TargetInstance.EventCode='565' OR TargetInstance.EventCode='672' "
        "OR "
        "TargetInstance.EventCode='673' OR TargetInstance.EventCode='674')";
    const HRESULT status = executeNotificationQuery(kQuery, enumerator_);
    if (FAILED(status)) {
        errorCode = status;
        errorText = "executeNotificationQuery failed";
        ReleaseInterface(enumerator_);
        return false;
    }
    return true;
}
