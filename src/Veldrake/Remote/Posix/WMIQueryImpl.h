#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "Utilities/DualString.h"
#include "Veldrake/Remote/Posix/Wbem.h"

class VeldrakeConfig;

// WMI questions to remote Windows machines. One object serves one query
// against one machine: execute probes TCP 135, sets COM up once per process,
// connects to the namespace and runs the subclass's body. Callers that run a
// second query on the same connection run the steps themselves, in order.
// Every failure comes back as false with an error code and text; nothing
// throws.

// The StdRegProv method getRegistryValue uses.
enum RegistryValueType : std::uint32_t {
    kRegistryDword = 0,
    kRegistryExpandedString = 1,
    kRegistryMultiString = 2,
    kRegistryQword = 3,
    kRegistryString = 4,
    kRegistryBinary = 5,
};

class WMIQueryImpl {
public:
    // The namespace begins with a backslash: "\ROOT\CIMV2".
    WMIQueryImpl(const Utilities::DualString& user, const Utilities::DualString& password,
                 const Utilities::DualString& server, const Utilities::DualString& nameSpace);
    virtual ~WMIQueryImpl();
    WMIQueryImpl(const WMIQueryImpl&) = delete;
    WMIQueryImpl& operator=(const WMIQueryImpl&) = delete;

    bool execute(int& errorCode, Utilities::DualString& errorText);
    virtual bool executeImpl(int& errorCode, Utilities::DualString& errorText) = 0;

    // 1 when this call completed the process's COM set-up, else 0; a failed
    // set-up is tried again by the next query.
    static int initializeCOM();
    HRESULT connect();
    HRESULT executeWQL(const Utilities::DualString& query, IEnumWbemClassObject*& enumerator);
    HRESULT executeNotificationQuery(const Utilities::DualString& query, IEnumWbemClassObject*& enumerator);
    // The registry operations append their texts to errorText.
    bool validateRegistryKey(const Utilities::DualString& rootKey, const Utilities::DualString& subKey,
                             bool& exists, int& errorCode, Utilities::DualString& errorText);
    // The caller owns the value and clears it.
    bool getRegistryValue(const Utilities::DualString& rootKey, const Utilities::DualString& subKey,
                          const Utilities::DualString& valueName, RegistryValueType type, VARIANT& value,
                          int& errorCode, Utilities::DualString& errorText);

    // Forgets that COM was set up; tests use it with Wbem::ResetProcessState.
    static void resetCOMState();

protected:
    const Utilities::DualString& server() const { return server_; }
    IWbemServices* services() const { return services_; }

private:
    struct RegistryCall;
    bool callRegistryMethod(const RegistryCall& call, IWbemClassObject*& outParameters, int& errorCode,
                            Utilities::DualString& errorText);
    HRESULT setProxyBlanket(IUnknown* proxy, bool withIdentity);

    IWbemLocator* locator_ = nullptr;
    IWbemServices* services_ = nullptr;
    Utilities::DualString user_;
    Utilities::DualString password_;
    Utilities::DualString server_;
    Utilities::DualString nameSpace_;
    bool localConnection_ = false;
};

// Releases a held interface and nulls the pointer.
template <typename Interface>
void ReleaseInterface(Interface*& pointer) {
    if (pointer != nullptr) pointer->Release();
    pointer = nullptr;
}

// The queries that read objects: the enumerator of the running query and the
// object last taken from it, both released with the query.
class WMIObjectQueryImpl : public WMIQueryImpl {
public:
    using WMIQueryImpl::WMIQueryImpl;
    ~WMIObjectQueryImpl() override;

protected:
    // Releases both and nulls them, so that a next query starts with none.
    void releaseResults();

    IEnumWbemClassObject* enumerator_ = nullptr;
    IWbemClassObject* object_ = nullptr;
};

// Who is logged on at a workstation: the console user, else the owner of the
// first shell process in a user session. "DOMAIN\user", or
// "Local:PC7\user" for an account of the workstation itself. Excluded
// accounts are not reported.
class WMIUserQueryImpl : public WMIObjectQueryImpl {
public:
    WMIUserQueryImpl(const Utilities::DualString& user, const Utilities::DualString& password,
                     const Utilities::DualString& server, VeldrakeConfig& config);

    bool executeImpl(int& errorCode, Utilities::DualString& errorText) override;
    bool queryCurrentUser(int& errorCode, Utilities::DualString& errorText);
    bool queryExplorerOwner(int& errorCode, Utilities::DualString& errorText);
    HRESULT getFields(IWbemClassObject* process, Utilities::DualString& computerName,
                      Utilities::DualString& account, Utilities::DualString& domain);
    Utilities::DualString getUserName() const { return userName_; }

private:
    bool isExcluded(const Utilities::DualString& account, const char* method, int& errorCode,
                    Utilities::DualString& errorText);

    Utilities::DualString userName_;
    VeldrakeConfig& config_;
};

// The handle the user-query callers hold.
class WMIUserQuery {
public:
    WMIUserQuery(const Utilities::DualString& user, const Utilities::DualString& password,
                 const Utilities::DualString& server, VeldrakeConfig& config)
        : impl_(std::make_unique<WMIUserQueryImpl>(user, password, server, config)) {}
    bool execute(int& errorCode, Utilities::DualString& errorText) {
        return impl_->execute(errorCode, errorText);
    }
    Utilities::DualString getUserName() const { return impl_->getUserName(); }

private:
    std::unique_ptr<WMIUserQueryImpl> impl_;
};

// Whether the machine is a domain controller (DomainRole 4 or 5).
class WMIValidateDCQueryImpl : public WMIObjectQueryImpl {
public:
    WMIValidateDCQueryImpl(const Utilities::DualString& user, const Utilities::DualString& password,
                           const Utilities::DualString& server);
    bool executeImpl(int& errorCode, Utilities::DualString& errorText) override;
    bool isDomainController() const { return domainController_; }

private:
    bool domainController_ = false;
};

// Whether the Default Domain Policy of a domain controller audits the
// categories the agent reads, for success. The texts of every failing
// category are appended.
class WMIValidateGroupPolicyQueryImpl : public WMIObjectQueryImpl {
public:
    WMIValidateGroupPolicyQueryImpl(const Utilities::DualString& user, const Utilities::DualString& password,
                                    const Utilities::DualString& server, int majorVersion);
    bool executeImpl(int& errorCode, Utilities::DualString& errorText) override;
    bool validateAuditCategory(const Utilities::DualString& category, const Utilities::DualString& gpoId,
                               int& errorCode, Utilities::DualString& errorText);

private:
    std::map<Utilities::DualString, Utilities::DualString> categories_;
};

// Whether a terminal server has the application-server role and its virtual
// IP switched on; the error text says why not.
class WMIValidateTSQueryImpl : public WMIObjectQueryImpl {
public:
    WMIValidateTSQueryImpl(const Utilities::DualString& user, const Utilities::DualString& password,
                           const Utilities::DualString& server);
    bool executeImpl(int& errorCode, Utilities::DualString& errorText) override;
    bool isVirtualIPEnabled() const { return virtualIPEnabled_; }

private:
    bool virtualIPEnabled_ = false;
};

class WMIRemoteOSVersionQueryImpl : public WMIObjectQueryImpl {
public:
    WMIRemoteOSVersionQueryImpl(const Utilities::DualString& user, const Utilities::DualString& password,
                                const Utilities::DualString& server);
    bool executeImpl(int& errorCode, Utilities::DualString& errorText) override;
    Utilities::DualString getVersion() const { return version_; }
    // The number before the first '.', or -1 when the version has none.
    int getMajorVersion() const;

private:
    Utilities::DualString version_;
};

class WMIComputerNameQueryImpl : public WMIObjectQueryImpl {
public:
    WMIComputerNameQueryImpl(const Utilities::DualString& user, const Utilities::DualString& password,
                             const Utilities::DualString& server);
    bool executeImpl(int& errorCode, Utilities::DualString& errorText) override;
    Utilities::DualString getComputerName() const { return computerName_; }

private:
    Utilities::DualString computerName_;
};

// The subscription to new logon-related audit events of a server's Security
// log. The caller pulls the events with Next while the query lives.
class WMIEventLogQueryImpl : public WMIQueryImpl {
public:
    WMIEventLogQueryImpl(const Utilities::DualString& user, const Utilities::DualString& password,
                         const Utilities::DualString& server);
    ~WMIEventLogQueryImpl() override;
    bool executeImpl(int& errorCode, Utilities::DualString& errorText) override;
    // Still owned by the query.
    IEnumWbemClassObject* getEnumerator() const { return enumerator_; }

private:
    IEnumWbemClassObject* enumerator_ = nullptr;
};
