#pragma once

// The COM and WMI calls the agent makes of remote Windows hosts, with their
// Windows shapes: reference-counted interfaces, HRESULTs, VARIANTs holding
// BSTRs, proxy blankets and semisynchronous enumerators. Only what the WMI
// queries use is here. The hosts are played by the host fixtures
// (Utilities/Posix/HostFixtures.h, "wmi" and the host facts it lists); a
// host without a fixture, or whose port 135 is closed, is unavailable.
//
// Access: a call on a proxy (services or enumerator) runs as the identity of
// its proxy blanket, or as the agent's service identity when it has none.
// ConnectServer checks the credentials it is given. WQL (a subset: SELECT
// list or *, FROM, WHERE with AND, OR, parentheses, comparisons, ISA and
// TargetInstance.X, quoted literals with \' and \\) is evaluated over the
// classes made from the host file.

#include <cstdint>
#include <vector>

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using BSTR = char16_t*;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using CIMTYPE = std::int32_t;

constexpr HRESULT MakeHResult(std::uint32_t value) {
    return static_cast<HRESULT>(value);
}
inline bool SUCCEEDED(HRESULT status) {
    return status >= 0;
}
inline bool FAILED(HRESULT status) {
    return status < 0;
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT WBEM_S_NO_ERROR = 0;
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT WBEM_S_TIMEDOUT = 0x40004;
inline constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
inline constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
inline constexpr HRESULT RPC_E_TOO_LATE = MakeHResult(0x80010119);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);
// HRESULT of RPC_S_SERVER_UNAVAILABLE (1722): the host does not answer.
inline constexpr HRESULT WBEM_RPC_SERVER_UNAVAILABLE = MakeHResult(0x800706BA);
inline constexpr HRESULT WBEM_E_FAILED = MakeHResult(0x80041001);
inline constexpr HRESULT WBEM_E_NOT_FOUND = MakeHResult(0x80041002);
inline constexpr HRESULT WBEM_E_TYPE_MISMATCH = MakeHResult(0x80041005);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = MakeHResult(0x80041008);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = MakeHResult(0x8004100E);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = MakeHResult(0x80041010);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = MakeHResult(0x80041017);
inline constexpr HRESULT WBEM_E_INVALID_METHOD = MakeHResult(0x8004102E);
inline constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = MakeHResult(0x8004103A);
inline constexpr HRESULT WBEM_E_NOT_EVENT_CLASS = MakeHResult(0x80041053);
inline constexpr HRESULT WBEM_E_LOCAL_CREDENTIALS = MakeHResult(0x80041064);

inline constexpr std::uint32_t COINIT_MULTITHREADED = 0;
inline constexpr std::uint32_t CLSCTX_INPROC_SERVER = 1;
inline constexpr std::int32_t WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr std::int32_t WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr std::int32_t WBEM_INFINITE = -1;

inline constexpr std::uint32_t RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;
inline constexpr std::uint32_t RPC_C_AUTHZ_DEFAULT = 0xFFFFFFFF;
inline constexpr std::uint32_t RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr std::uint32_t RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr std::uint32_t RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr std::uint32_t RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr std::uint32_t EOAC_NONE = 0;
inline constexpr std::uint32_t SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;
// The principal name that tells COM to pick the default one.
inline char16_t* const COLE_DEFAULT_PRINCIPAL = reinterpret_cast<char16_t*>(~std::uintptr_t{0});

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_ARRAY = 0x2000;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
bool operator==(const GUID& a, const GUID& b);

extern const CLSID CLSID_WbemLocator;
extern const IID IID_IUnknown;
extern const IID IID_IWbemLocator;
extern const IID IID_IWbemServices;
extern const IID IID_IEnumWbemClassObject;
extern const IID IID_IWbemClassObject;

struct COAUTHIDENTITY {
    char16_t* User;
    std::uint32_t UserLength;  // UTF-16 units, without the terminator
    char16_t* Domain;
    std::uint32_t DomainLength;
    char16_t* Password;
    std::uint32_t PasswordLength;
    std::uint32_t Flags;
};

class IUnknown;
struct SAFEARRAY;

struct VARIANT {
    VARTYPE vt;
    union {
        std::int32_t lVal;
        std::uint8_t bVal;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
        IUnknown* punkVal;
        SAFEARRAY* parray;
    };
};

// One-dimensional array of VT_BSTR or VT_UI1 elements, owned by its VARIANT.
struct SAFEARRAY {
    VARTYPE vt;
    std::vector<VARIANT> elements;
};

BSTR SysAllocString(const char16_t* text);
void SysFreeString(BSTR text);
std::uint32_t SysStringLen(const char16_t* text);
void VariantInit(VARIANT* value);
// Frees what the value owns (string, array, reference) and empties it.
HRESULT VariantClear(VARIANT* value);
// A deep copy: strings and arrays are duplicated, references added.
HRESULT VariantCopy(VARIANT* destination, const VARIANT* source);

class IUnknown {
public:
    virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    // Deletes the object with its last reference.
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

class IWbemContext;
class IWbemCallResult;
class IWbemServices;
class IEnumWbemClassObject;

class IWbemClassObject : public IUnknown {
public:
    virtual HRESULT Get(const char16_t* name, std::int32_t flags, VARIANT* value, CIMTYPE* type,
                        std::int32_t* flavor) = 0;
    virtual HRESULT Put(const char16_t* name, std::int32_t flags, VARIANT* value, CIMTYPE type) = 0;
    virtual HRESULT GetMethod(const char16_t* name, std::int32_t flags, IWbemClassObject** inSignature,
                              IWbemClassObject** outSignature) = 0;
    virtual HRESULT SpawnInstance(std::int32_t flags, IWbemClassObject** instance) = 0;
};

class IEnumWbemClassObject : public IUnknown {
public:
    // WBEM_S_FALSE when fewer than count objects were returned; a
    // notification enumerator waits up to timeout ms (WBEM_INFINITE: no
    // limit) and gives WBEM_S_TIMEDOUT when nothing came.
    virtual HRESULT Next(std::int32_t timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;
};

class IWbemServices : public IUnknown {
public:
    virtual HRESULT GetObject(const char16_t* path, std::int32_t flags, IWbemContext* context,
                              IWbemClassObject** object, IWbemCallResult** callResult) = 0;
    virtual HRESULT ExecQuery(const char16_t* language, const char16_t* query, std::int32_t flags,
                              IWbemContext* context, IEnumWbemClassObject** enumerator) = 0;
    virtual HRESULT ExecNotificationQuery(const char16_t* language, const char16_t* query, std::int32_t flags,
                                          IWbemContext* context, IEnumWbemClassObject** enumerator) = 0;
    virtual HRESULT ExecMethod(const char16_t* objectPath, const char16_t* methodName, std::int32_t flags,
                               IWbemContext* context, IWbemClassObject* inParameters,
                               IWbemClassObject** outParameters, IWbemCallResult** callResult) = 0;
};

class IWbemLocator : public IUnknown {
public:
    virtual HRESULT ConnectServer(const char16_t* networkResource, const char16_t* user,
                                  const char16_t* password, const char16_t* locale,
                                  std::int32_t securityFlags, const char16_t* authority,
                                  IWbemContext* context, IWbemServices** services) = 0;
};

// COM is set up once for the process: the first CoInitializeEx joins the
// multithreaded apartment for every thread (later calls give S_FALSE), and
// CoInitializeSecurity may succeed once only (then RPC_E_TOO_LATE).
HRESULT CoInitializeEx(void* reserved, std::uint32_t model);
HRESULT CoInitializeSecurity(void* securityDescriptor, std::int32_t authServiceCount, void* authServices,
                             void* reserved1, std::uint32_t authnLevel, std::uint32_t impLevel,
                             void* authList, std::uint32_t capabilities, void* reserved3);
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, std::uint32_t context, const IID& iid,
                         void** object);
// Sets the identity that later calls through the proxy authenticate with.
HRESULT CoSetProxyBlanket(IUnknown* proxy, std::uint32_t authnService, std::uint32_t authzService,
                          char16_t* principalName, std::uint32_t authnLevel, std::uint32_t impLevel,
                          void* authInfo, std::uint32_t capabilities);

namespace Wbem {
// Forgets the process's COM set-up, as a fresh process would have it; tests
// use it between cases.
void ResetProcessState();
}  // namespace Wbem
