/*
 * Runs the WMI query classes against the fake WMI host that the WmiTest fixture writes. Results
 * are checked through RunQuery's Outcome, the fixture's per-call journal and the agent log. Each
 * test writes a FakeHost for kWmiHost, sometimes with injected faults, then builds a query from a
 * user, password and host and runs it. It then checks which COM calls were made and with which
 * arguments. The tests cover the port check made before any COM call, how the user text becomes
 * the ConnectServer user and the blanket identity, one-time COM set-up across threads and after
 * failures, and registry reads through RegistryProbe.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../WmiFixture.h"

using Utilities::DualString;

namespace {

// Relative key path with no hive; the hive goes to the registry calls separately as their first
// argument. RegistryKeysAndValues uses it both as a listed key and as the parent of its VirtualIP
// subkey.
constexpr const char* kTSAppSrv = "SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\TSAppSrv";

// Connects to \ROOT\Default and runs nothing, so that the registry
// operations can be driven one by one.
class RegistryProbe : public WMIQueryImpl {
public:
    // The default empty user takes the same path as the empty-user case of
    // CredentialsAndProxyBlankets, where ConnectServer gets no user and no blanket identity.
    explicit RegistryProbe(const char* user = "") : WMIQueryImpl(user, "pw", kWmiHost, "\\ROOT\\Default") {}
    // Reports success without touching code or text, so RunQuery's result depends only on
    // connecting, and the registry calls then reuse that connection.
    bool executeImpl(int&, DualString&) override { return true; }
};

// With 135 closed and only 445 open, the query fails before COM is touched: no CoInitializeEx and
// no CoCreateInstance appear in the journal, and the outcome carries 53 with the network-path
// text.
TEST_F(WmiTest, ClosedPort135GivesPathNotFoundWithoutAnyComCall) {
    FakeHost(kWmiHost).ports({445}).computerName("PC7").writeTo(fixtures_);
    WMIComputerNameQueryImpl query("CORP\\alice", "pw", kWmiHost);
    const Outcome outcome = RunQuery(query);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(53, outcome.code);
    EXPECT_EQ("The network path was not found", outcome.text);
    EXPECT_TRUE(fixtures_.journal("CoCreateInstance").empty());
    EXPECT_TRUE(fixtures_.journal("CoInitializeEx").empty());
}

// The shape of the user text decides both the ConnectServer user and the blanket identity. A
// backslash or a forward slash splits "CORP" from "alice". A bare "alice" yields "alice" as the
// domain as well, and an empty user yields no identity at all.
TEST_F(WmiTest, CredentialsAndProxyBlankets) {
    struct Case {
        const char* user;
        const char* connectUser;  // null: ConnectServer had no user
        const char* identity;     // of every blanket, "domain|user" or "none"
    };
    const Case cases[] = {
        {"", nullptr, "none"},
        {"CORP\\alice", "CORP\\alice", "CORP|alice"},
        {"CORP/alice", "CORP/alice", "CORP|alice"},
        {"alice", "alice", "alice|alice"},
    };
    FakeHost(kWmiHost)
        .computerName("PC7")
        .wmiAccount("CORP\\alice", "pw")
        .wmiAccount("alice", "pw")
        .writeTo(fixtures_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        // Each case expects exactly one ConnectServer, so every enableJournal call must start from
        // an empty journal.
        fixtures_.enableJournal();
        WMIComputerNameQueryImpl query(c.user, "pw", kWmiHost);
        ASSERT_TRUE(RunQuery(query).ok);
        EXPECT_EQ("PC7", query.getComputerName().str());
        auto connects = fixtures_.journal("ConnectServer");
        ASSERT_EQ(1u, connects.size());
        EXPECT_EQ("\\\\10.1.2.3\\ROOT\\CIMV2", std::string(connects[0]["path"].asCString()));
        // The journal's user is JSON null exactly when the case expects no user.
        EXPECT_EQ(c.connectUser == nullptr, connects[0]["user"].kind() == Utilities::JsonValue::kNull);
        if (c.connectUser != nullptr) {
            EXPECT_EQ(c.connectUser, std::string(connects[0]["user"].asCString()));
        }
        // Exactly one blanket is set on the services proxy and one on the enumerator, and both
        // carry the same identity.
        EXPECT_EQ(std::vector<std::string>{c.identity}, blankets("services"));
        EXPECT_EQ(std::vector<std::string>{c.identity}, blankets("enumerator"));
        for (auto& record : fixtures_.journal("CoSetProxyBlanket")) {
            EXPECT_EQ(6, record["authnLevel"].asInt());  // packet privacy
            EXPECT_EQ(3, record["impLevel"].asInt());    // impersonate
        }
    }
}

// Both connects are recorded: the first with the configured user, the second with none. The
// services and enumerator blankets carry no identity, while the notification's blanket keeps
// "CORP|alice".
TEST_F(WmiTest, LocalMachineIsConnectedAgainWithoutCredentials) {
    FakeHost(kWmiHost).computerName("PC7").localMachine().wmiAccount("CORP\\alice", "pw").writeTo(fixtures_);
    WMIComputerNameQueryImpl query("CORP\\alice", "pw", kWmiHost);
    ASSERT_TRUE(RunQuery(query).ok);
    IEnumWbemClassObject* events = nullptr;
    // On S_OK the caller owns the returned enumerator and releases it.
    ASSERT_EQ(S_OK, query.executeNotificationQuery("SELECT * FROM __InstanceCreationEvent WHERE "
                                                   "TargetInstance ISA 'Win32_NTLogEvent'",
                                                   events));
    ASSERT_NE(nullptr, events);
    events->Release();

    auto connects = fixtures_.journal("ConnectServer");
    ASSERT_EQ(2u, connects.size());
    EXPECT_EQ("CORP\\alice", std::string(connects[0]["user"].asCString()));
    EXPECT_EQ(Utilities::JsonValue::kNull, connects[1]["user"].kind());
    EXPECT_EQ(std::vector<std::string>{"none"}, blankets("services"));
    EXPECT_EQ(std::vector<std::string>{"none"}, blankets("enumerator"));
    EXPECT_EQ(std::vector<std::string>{"CORP|alice"}, blankets("notification"));
}

// serviceIdentity(false) makes the host refuse the service's own identity, so the empty user is
// refused with E_ACCESSDENIED instead of falling back.
TEST_F(WmiTest, HostThatAcceptsOnlyTheConfiguredAccount) {
    struct Case {
        const char* user;
        const char* password;
        bool ok;
        int code;
    };
    const Case cases[] = {
        {"CORP\\j\xC3\xBCrgen", "p\xC3\xA4ss", true, 0},
        {"corp\\J\xC3\xBCRGEN", "p\xC3\xA4ss", true, 0},  // names ignore case; passwords do not
        {"CORP\\j\xC3\xBCrgen", "P\xC3\xA4ss", false, E_ACCESSDENIED},
        {"", "", false, E_ACCESSDENIED},
    };
    FakeHost(kWmiHost)
        .computerName("PC7")
        .serviceIdentity(false)
        .wmiAccount("CORP\\j\xC3\xBCrgen", "p\xC3\xA4ss")
        .writeTo(fixtures_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        fixtures_.enableJournal();
        WMIComputerNameQueryImpl query(c.user, c.password, kWmiHost);
        const Outcome outcome = RunQuery(query);
        EXPECT_EQ(c.ok, outcome.ok);
        if (!c.ok) {
            EXPECT_EQ(c.code, outcome.code);
            EXPECT_EQ("Failed to connect to WMI server", outcome.text);
        }
    }
    // The identity's lengths count UTF-16 units: "jürgen" is 6, not 7 bytes.
    fixtures_.enableJournal();
    // A fresh journal is started before this run, so records[0] is this run's first blanket.
    WMIComputerNameQueryImpl query("CORP\\j\xC3\xBCrgen", "p\xC3\xA4ss", kWmiHost);
    ASSERT_TRUE(RunQuery(query).ok);
    auto records = fixtures_.journal("CoSetProxyBlanket");
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(6, records[0]["identity"]["userLength"].asInt());
    // "CORP" counts 4 units.
    EXPECT_EQ(4, records[0]["identity"]["domainLength"].asInt());
    EXPECT_EQ(2, records[0]["identity"]["flags"].asInt());
    // The raw journal bytes must not contain the password text at all.
    EXPECT_EQ(std::string::npos, ReadFileBytes(fixtures_.path() + "/_journal.jsonl").find("p\xC3\xA4ss"));
}

// Two threads are released together to race initializeCOM. Only one call may report that it did
// the set-up, so the true results, added as ints, sum to 1 and each set-up call is journaled once.
TEST_F(WmiTest, ComIsSetUpOnceAcrossThreads) {
    FakeHost(kWmiHost).computerName("PC7").writeTo(fixtures_);
    std::atomic<int> completed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            completed += WMIQueryImpl::initializeCOM();
            WMIComputerNameQueryImpl query("", "", kWmiHost);
            EXPECT_TRUE(RunQuery(query).ok);
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(1, completed.load());
    EXPECT_EQ(1u, fixtures_.journal("CoInitializeEx").size());
    EXPECT_EQ(1u, fixtures_.journal("CoInitializeSecurity").size());
}

// A failed CoInitializeSecurity is logged (E_FAIL shows as 0x80004005), and the connection still
// succeeds. The next query tries the set-up once more and succeeds; the one after it does not try
// again, which gives two journal records in all.
TEST_F(WmiTest, FailedComSetUpIsTriedAgainAndTheQueryGoesOn) {
    FakeHost(kWmiHost).computerName("PC7").writeTo(fixtures_);
    fixtures_.wmiFault("CoInitializeSecurity", E_FAIL);
    WMIComputerNameQueryImpl first("", "", kWmiHost);
    EXPECT_TRUE(RunQuery(first).ok) << "the query connects although the set-up failed";
    EXPECT_TRUE(agentLog_.contains("CoInitializeSecurity failed, hr(0x80004005)"));

    fixtures_.clearWmiFaults();
    for (int i = 0; i < 2; ++i) {
        WMIComputerNameQueryImpl again("", "", kWmiHost);
        EXPECT_TRUE(RunQuery(again).ok);
    }
    EXPECT_EQ(2u, fixtures_.journal("CoInitializeSecurity").size()) << "tried once more, then never again";
}

// When CoInitializeEx fails, the later CoCreateInstance fails with CO_E_NOTINITIALIZED, and that
// code, not E_OUTOFMEMORY, becomes the outcome. Once the fault is cleared the next query succeeds,
// so the failure is not remembered.
TEST_F(WmiTest, FailedCoInitializeLeavesTheConnectionToFail) {
    FakeHost(kWmiHost).computerName("PC7").writeTo(fixtures_);
    fixtures_.wmiFault("CoInitializeEx", E_OUTOFMEMORY);
    WMIComputerNameQueryImpl first("", "", kWmiHost);
    const Outcome outcome = RunQuery(first);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(CO_E_NOTINITIALIZED, outcome.code);
    EXPECT_EQ("Failed to connect to WMI server", outcome.text);
    EXPECT_TRUE(agentLog_.contains("CoInitializeEx failed, hr(8007000e)"));
    EXPECT_TRUE(agentLog_.contains("[WMIQueryImpl] ::CoCreateInstance failed, hr(800401f0)"));

    fixtures_.clearWmiFaults();
    WMIComputerNameQueryImpl second("", "", kWmiHost);
    EXPECT_TRUE(RunQuery(second).ok);
}

TEST_F(WmiTest, RegistryKeysAndValues) {
    FakeHost(kWmiHost)
        .registryKey(kTSAppSrv)
        .registryDword(std::string(kTSAppSrv) + "\\VirtualIP", "EnableVirtualIP", 7)
        .writeTo(fixtures_);
    RegistryProbe query;
    ASSERT_TRUE(RunQuery(query).ok);
    // The sentinels -1 and true show which outputs the calls actually write.
    int code = -1;
    DualString text;
    bool exists = true;
    // The call succeeds even though the key is missing: the return value reports the query, and
    // exists reports the key.
    EXPECT_TRUE(query.validateRegistryKey("2147483650", "SYSTEM\\Missing", exists, code, text));
    EXPECT_FALSE(exists);
    // The path is matched without regard to case, and success leaves text empty.
    EXPECT_TRUE(query.validateRegistryKey("2147483650", "system\\currentcontrolset", exists, code, text));
    EXPECT_TRUE(exists) << "the parent of a listed key exists";
    EXPECT_EQ("", text.str());

    VARIANT value;
    VariantInit(&value);
    EXPECT_TRUE(query.getRegistryValue("2147483650", std::string(kTSAppSrv) + "\\VirtualIP",
                                       "EnableVirtualIP", kRegistryDword, value, code, text));
    EXPECT_EQ(VT_I4, value.vt);
    EXPECT_EQ(7, value.lVal);
    VariantClear(&value);

    // Missing values fail with the provider's ReturnValue; texts pile up.
    EXPECT_FALSE(query.getRegistryValue("2147483650", kTSAppSrv, "EnableVirtualIP", kRegistryDword, value,
                                        code, text));
    // 2 is the provider's ReturnValue passed through as the code.
    EXPECT_EQ(2, code);
    EXPECT_FALSE(
        query.getRegistryValue("2147483650", "SYSTEM\\Missing", "X", kRegistryString, value, code, text));
    // Each failure appends the same sentence with no separator, so the two failures give the
    // sentence twice.
    EXPECT_EQ(
        "ReturnValue is not 0 with GetRegistrykey execution failed."
        "ReturnValue is not 0 with GetRegistrykey execution failed.",
        text.str());
    EXPECT_EQ(VT_EMPTY, value.vt);
}

// One step of the registry read is failed with WBEM_E_FAILED in each case. The code becomes that
// HRESULT, the step's sentence is appended after the existing "before.", and the log names the
// failed call with hr(0x80041001). Fault names such as "Put/hDefKey" pick one call by its detail.
TEST_F(WmiTest, RegistryFailuresAppendTheirStepsText) {
    struct Case {
        const char* fault;
        const char* text;
        const char* record;
    };
    const Case cases[] = {
        {"GetObject", "Get stdRegprov wmi class object failed.", "IWbemServices::GetObject failed"},
        {"GetMethod/GetDWORDValue", "Get GetDWORDValue wmi method failed.",
         "IWbemClassObject::GetMethod failed"},
        {"SpawnInstance", "Get inParameters Instance of GetDWORDValue wmi method failed.",
         "IWbemClassObject::SpawnInstance failed"},
        {"Put/hDefKey", "Put inParameter of hDefKey to Instance failed.", "IWbemClassObject::Put failed"},
        {"Put/sValueName", "Put inParameter of sValueName to Instance failed.",
         "IWbemClassObject::Put failed"},
        {"ExecMethod", "ExecMethod GetDWORDValue failed.", "IWbemServices::ExecMethod failed"},
        {"Get/ReturnValue", "Get ReturnValue of the result of GetRegistryValue execution failed.",
         "IWbemClassObject::Get failed"},
        {"Get/uValue", "Get Value of the result of GetRegistryValue execution failed.",
         "IWbemClassObject::Get failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Writing a new FakeHost for the same address replaces the earlier one, so only this
        // case's fault is active; otherwise every later case would stop at an earlier step.
        FakeHost(kWmiHost)
            .registryDword("SOFTWARE\\Key", "Value", 1)
            .wmiFault(c.fault, WBEM_E_FAILED)
            .writeTo(fixtures_);
        RegistryProbe query;
        ASSERT_TRUE(RunQuery(query).ok);
        int code = 0;
        DualString text = "before.";
        VARIANT value;
        VariantInit(&value);
        EXPECT_FALSE(query.getRegistryValue("2147483650", "SOFTWARE\\Key", "Value", kRegistryDword, value,
                                            code, text));
        VariantClear(&value);
        EXPECT_EQ(WBEM_E_FAILED, code);
        EXPECT_EQ(std::string("before.") + c.text, text.str());
        EXPECT_TRUE(agentLog_.contains(std::string("[WMIQueryImpl::getRegistryValue] ") + c.record +
                                       ", hr(0x80041001)"));
    }
    // A failed EnumKey makes validateRegistryKey return false with exists cleared, and its
    // sentence alone lands in the empty text.
    FakeHost(kWmiHost)
        .registryKey("SOFTWARE\\Key")
        .wmiFault("ExecMethod/EnumKey", WBEM_E_FAILED)
        .writeTo(fixtures_);
    RegistryProbe query;
    ASSERT_TRUE(RunQuery(query).ok);
    int code = 0;
    DualString text;
    bool exists = true;
    EXPECT_FALSE(query.validateRegistryKey("2147483650", "SOFTWARE\\Key", exists, code, text));
    EXPECT_FALSE(exists);
    EXPECT_EQ("ExecMethod EnumKey failed.", text.str());
}

// Failing the enumerator's blanket fails the computer-name query with that HRESULT. Failing the
// notification's blanket leaves the event query with a null enumerator.
TEST_F(WmiTest, EnumeratorWhoseBlanketFailsIsReleasedAndNulled) {
    FakeHost(kWmiHost)
        .computerName("PC7")
        .wmiAccount("CORP\\alice", "pw")
        .wmiFault("CoSetProxyBlanket/enumerator", E_ACCESSDENIED)
        .wmiFault("CoSetProxyBlanket/notification", E_ACCESSDENIED)
        .writeTo(fixtures_);
    WMIComputerNameQueryImpl names("CORP\\alice", "pw", kWmiHost);
    const Outcome outcome = RunQuery(names);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(E_ACCESSDENIED, outcome.code);
    EXPECT_EQ("executeWQL failed", outcome.text);

    WMIEventLogQueryImpl events("CORP\\alice", "pw", kWmiHost);
    const Outcome subscription = RunQuery(events);
    EXPECT_FALSE(subscription.ok);
    EXPECT_EQ("executeNotificationQuery failed", subscription.text);
    EXPECT_EQ(nullptr, events.getEnumerator());
    // The sanitizers catch a second release when the queries are destroyed.
}

TEST_F(WmiTest, OverlongServerTextFailsToConnect) {
    const std::string server(5000, 'a');
    WMIComputerNameQueryImpl query("", "", server);
    // connect is called directly here and needs COM set up first, which RunQuery would otherwise
    // do.
    WMIQueryImpl::initializeCOM();
    // A 5000-character server name makes connect return a negative status, and a full run reports
    // 53, as a closed port does.
    EXPECT_LT(query.connect(), 0);
    const Outcome outcome = RunQuery(query);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(53, outcome.code);
}

}  // namespace
