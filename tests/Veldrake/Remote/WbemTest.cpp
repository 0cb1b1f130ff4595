/*
 * Drives the fake WMI layer directly through its COM-style calls, without the query classes. Each
 * test writes a FakeHost and connects. The calls then checked are locator creation, ConnectServer,
 * WQL ExecQuery with its filtering and projection, and proxy blankets. Process-wide CoInitializeEx
 * and CoInitializeSecurity state is covered too, as are notification queries that deliver
 * event-log records appended later. The WbemTest fixture initializes COM for each test and owns
 * the locator and services pointers until its destructor.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../WmiFixture.h"
#include "Utilities/Unicode.h"

using Utilities::DualString;

namespace {

// The fake's API takes char16_t text, so UTF-8 literals are converted first.
std::u16string Wide(const std::string& text) {
    return Utilities::Unicode::Utf8ToUtf16(text.c_str());
}

// The stand-in driven straight through its COM-like calls.
class WbemTest : public WmiTest {
protected:
    // Initializes COM for every test; ComCallsInOrder resets the process state to test the
    // uninitialized path.
    WbemTest() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    // Releases whatever connect left behind. locator_ is set even when ConnectServer later fails.
    ~WbemTest() override {
        if (services_ != nullptr) services_->Release();
        if (locator_ != nullptr) locator_->Release();
    }

    HRESULT connect(const char16_t* nameSpace, const char16_t* user = nullptr,
                    const char16_t* password = nullptr) {
        HRESULT status = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                          reinterpret_cast<void**>(&locator_));
        if (FAILED(status)) return status;
        const std::u16string path = u"\\\\10.1.2.3" + std::u16string(nameSpace);
        return locator_->ConnectServer(path.c_str(), user, password, nullptr, 0, nullptr, nullptr,
                                       &services_);
    }

    // The Name property of every object a query gives, or the failing status.
    HRESULT names(const std::string& query, std::vector<std::string>& out) {
        IEnumWbemClassObject* enumerator = nullptr;
        HRESULT status = services_->ExecQuery(u"WQL", Wide(query).c_str(), 0x30, nullptr, &enumerator);
        if (FAILED(status)) return status;
        // The 100-row cap bounds the loop if the enumerator never ends.
        for (int i = 0; i < 100; ++i) {
            IWbemClassObject* object = nullptr;
            ULONG returned = 0;
            status = enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
            // The first status other than WBEM_S_NO_ERROR ends the loop and is returned:
            // WBEM_S_FALSE at a normal end, or the error. An empty result returns WBEM_S_FALSE
            // with no names.
            if (status != WBEM_S_NO_ERROR) break;
            VARIANT name;
            VariantInit(&name);
            object->Get(u"Name", 0, &name, nullptr, nullptr);
            // A Name that is missing or not a string is recorded as "?".
            out.push_back(name.vt == VT_BSTR ? DualString(name.bstrVal).str() : "?");
            VariantClear(&name);
            object->Release();
        }
        enumerator->Release();
        return status;
    }

    IWbemLocator* locator_ = nullptr;
    IWbemServices* services_ = nullptr;
};

// The process arguments are name, process id and session. In case one, "explorer.exe" (id 10,
// session 1) passes SessionID <> 0 while "EXPLORER.EXE" (session 0) fails it. In case two, both
// names match because string comparison ignores case. In case four, ids 10 and 13 pass the OR, and
// both sessions are non-zero. An unknown property, a dangling comma, an open quote or an open
// parenthesis gives WBEM_E_INVALID_QUERY.
TEST_F(WbemTest, WqlSubset) {
    FakeHost(kWmiHost)
        .computerName("PC7")
        .process("explorer.exe", 10, 1)
        .process("EXPLORER.EXE", 11, 0)
        .process("it's.exe", 12, 2)
        .process("back\\slash.exe", 13, 3)
        .writeTo(fixtures_);
    ASSERT_EQ(S_OK, connect(u"\\ROOT\\CIMV2"));
    struct Case {
        std::string query;
        HRESULT status;  // of the query, or WBEM_S_FALSE at its end
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"SELECT * FROM Win32_Process Where Name='explorer.exe' and SessionID <> 0",
         WBEM_S_FALSE,
         {"explorer.exe"}},
        {"select Name from win32_process where name = 'Explorer.exe'",
         WBEM_S_FALSE,
         {"explorer.exe", "EXPLORER.EXE"}},
        {"SELECT * FROM Win32_Process WHERE (ProcessId = 10 OR ProcessId >= 13) AND Unknown = 1",
         WBEM_E_INVALID_QUERY,
         {}},
        {"SELECT * FROM Win32_Process WHERE (ProcessId = 10 OR ProcessId >= 13) AND SessionId != 0",
         WBEM_S_FALSE,
         {"explorer.exe", "back\\slash.exe"}},
        {"SELECT Name FROM Win32_Process WHERE Name='it\\'s.exe' OR Name=\"back\\\\slash.exe\"",
         WBEM_S_FALSE,
         {"it's.exe", "back\\slash.exe"}},
        {"SELECT Name, FROM Win32_Process", WBEM_E_INVALID_QUERY, {}},
        {"SELECT * FROM Win32_Process WHERE Name='open", WBEM_E_INVALID_QUERY, {}},
        {"SELECT * FROM Win32_Process WHERE (SessionId = 1", WBEM_E_INVALID_QUERY, {}},
        {"SELECT * FROM Win32_Nothing", WBEM_E_INVALID_CLASS, {}},
        {"SELECT * FROM RSOP_GPO", WBEM_E_INVALID_CLASS, {}},  // another namespace's class
        {"SELECT * FROM Win32_ComputerSystem", WBEM_S_FALSE, {"PC7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        std::vector<std::string> found;
        EXPECT_EQ(c.status, names(c.query, found));
        EXPECT_EQ(c.names, found);
    }
}

// Raw JSON rows keep their types: the numeric Name 7 comes back as VT_I4. Property lookup ignores
// case, the WHERE clause may test a column that is not selected, and unselected columns such as
// UserName are not found.
TEST_F(WbemTest, RawRowsAndProjection) {
    FakeHost(kWmiHost)
        .wmiClass("Win32_ComputerSystem", R"([{"Name": 7, "UserName": null, "Extra": true}])")
        .writeTo(fixtures_);
    ASSERT_EQ(S_OK, connect(u"\\ROOT\\CIMV2"));
    IEnumWbemClassObject* enumerator = nullptr;
    ASSERT_EQ(S_OK, services_->ExecQuery(u"WQL", u"SELECT Name FROM Win32_ComputerSystem WHERE Extra = TRUE",
                                         0x30, nullptr, &enumerator));
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    ASSERT_EQ(S_OK, enumerator->Next(WBEM_INFINITE, 1, &object, &returned));
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(S_OK, object->Get(u"name", 0, &value, nullptr, nullptr));
    EXPECT_EQ(VT_I4, value.vt);
    EXPECT_EQ(WBEM_E_NOT_FOUND, object->Get(u"UserName", 0, &value, nullptr, nullptr)) << "not selected";
    object->Release();
    enumerator->Release();
}

// ConnectServer accepts the credentials, but the services proxy runs as the refused service
// identity until a blanket is set on it. The enumerator it returns is a new proxy and needs its
// own blanket.
TEST_F(WbemTest, ProxyWithoutBlanketRunsAsTheService) {
    FakeHost(kWmiHost)
        .computerName("PC7")
        .serviceIdentity(false)
        .wmiAccount("CORP\\alice", "pw")
        .writeTo(fixtures_);
    ASSERT_EQ(S_OK, connect(u"\\ROOT\\CIMV2", u"CORP\\alice", u"pw"));
    IEnumWbemClassObject* enumerator = nullptr;
    EXPECT_EQ(E_ACCESSDENIED, services_->ExecQuery(u"WQL", u"SELECT * FROM Win32_ComputerSystem", 0x30,
                                                   nullptr, &enumerator));

    COAUTHIDENTITY identity{};
    std::u16string user = u"alice", domain = u"CORP", password = u"pw";
    // The lengths 5, 4 and 2 are the UTF-16 lengths of "alice", "CORP" and "pw".
    identity = {user.data(), 5, domain.data(), 4, password.data(), 2, SEC_WINNT_AUTH_IDENTITY_UNICODE};
    ASSERT_EQ(S_OK, CoSetProxyBlanket(services_, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT,
                                      COLE_DEFAULT_PRINCIPAL, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                      RPC_C_IMP_LEVEL_IMPERSONATE, &identity, EOAC_NONE));
    ASSERT_EQ(S_OK, services_->ExecQuery(u"WQL", u"SELECT * FROM Win32_ComputerSystem", 0x30, nullptr,
                                         &enumerator));
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    EXPECT_EQ(E_ACCESSDENIED, enumerator->Next(WBEM_INFINITE, 1, &object, &returned)) << "a new proxy";
    ASSERT_EQ(S_OK, CoSetProxyBlanket(enumerator, RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT,
                                      COLE_DEFAULT_PRINCIPAL, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                      RPC_C_IMP_LEVEL_IMPERSONATE, &identity, EOAC_NONE));
    ASSERT_EQ(S_OK, enumerator->Next(WBEM_INFINITE, 1, &object, &returned));
    object->Release();
    enumerator->Release();
}

TEST_F(WbemTest, ComCallsInOrder) {
    // Clears the set-up done by the fixture constructor, so the first connect runs with COM
    // uninitialized.
    Wbem::ResetProcessState();
    EXPECT_EQ(CO_E_NOTINITIALIZED, connect(u"\\ROOT\\CIMV2"));
    EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    // A repeated CoInitializeEx returns S_FALSE, and a repeated CoInitializeSecurity returns
    // RPC_E_TOO_LATE.
    EXPECT_EQ(S_FALSE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    EXPECT_EQ(S_OK, CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 2, nullptr, 0, nullptr));
    EXPECT_EQ(RPC_E_TOO_LATE, CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 2, nullptr, 0, nullptr));
    EXPECT_EQ(WBEM_RPC_SERVER_UNAVAILABLE, connect(u"\\ROOT\\CIMV2")) << "no fixture for the host";
    FakeHost(kWmiHost).writeTo(fixtures_);
    // connect overwrites locator_, so the locator from the previous connect is released first.
    locator_->Release();
    EXPECT_EQ(WBEM_E_INVALID_NAMESPACE, connect(u"\\ROOT\\Nowhere"));
}

// Only records appended after the subscription are delivered. "before" exists at query time and is
// never returned, so a 50 ms wait times out with 0 rows.
TEST_F(WbemTest, NotificationsDeliverRecordsAppendedAfterTheQuery) {
    FakeHost host(kWmiHost);
    host.computerName("DC1").eventRecord("Security", 1, 540, "before");
    host.writeTo(fixtures_);
    ASSERT_EQ(S_OK, connect(u"\\ROOT\\CIMV2"));
    IEnumWbemClassObject* events = nullptr;
    ASSERT_EQ(S_OK,
              services_->ExecNotificationQuery(
                  u"WQL",
                  u"SELECT * FROM __InstanceCreationEvent WHERE TargetInstance ISA 'Win32_NTLogEvent' AND "
                  u"TargetInstance.LogFile='Security' AND (TargetInstance.EventCode='540' OR "
                  u"TargetInstance.EventCode='538')",
                  0x30, nullptr, &events));
    IWbemClassObject* event = nullptr;
    ULONG returned = 0;
    EXPECT_EQ(WBEM_S_TIMEDOUT, events->Next(50, 1, &event, &returned));
    EXPECT_EQ(0u, returned);

    // Of the three appended records, 2 has the wrong code and 3 the wrong log, so the first
    // delivery is record 4.
    host.eventRecord("Security", 2, 4624, "other code")
        .eventRecord("Application", 3, 540, "other log")
        .eventRecord("Security", 4, 538, "logoff");
    host.writeTo(fixtures_);
    ASSERT_EQ(S_OK, events->Next(5000, 1, &event, &returned));
    ASSERT_EQ(1u, returned);
    VARIANT target;
    VariantInit(&target);
    ASSERT_EQ(S_OK, event->Get(u"TargetInstance", 0, &target, nullptr, nullptr));
    // TargetInstance is an embedded object, read as an IUnknown and queried for IWbemClassObject.
    ASSERT_EQ(VT_UNKNOWN, target.vt);
    IWbemClassObject* record = nullptr;
    ASSERT_EQ(S_OK, target.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&record)));
    VARIANT value;
    VariantInit(&value);
    record->Get(u"RecordNumber", 0, &value, nullptr, nullptr);
    EXPECT_EQ(4, value.lVal);
    record->Get(u"Message", 0, &value, nullptr, nullptr);
    EXPECT_EQ("logoff", DualString(value.bstrVal).str());
    VariantClear(&value);
    record->Get(u"TimeGenerated", 0, &value, nullptr, nullptr);
    EXPECT_EQ(VT_BSTR, value.vt);
    VariantClear(&value);
    record->Release();
    VariantClear(&target);
    event->Release();

    // A host that goes away ends a wait without a time limit.
    std::remove((fixtures_.path() + "/10.1.2.3.json").c_str());
    EXPECT_EQ(WBEM_RPC_SERVER_UNAVAILABLE, events->Next(WBEM_INFINITE, 1, &event, &returned));
    events->Release();
}

}  // namespace
