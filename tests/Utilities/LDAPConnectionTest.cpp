/*
 * Tests LDAPConnection::Connect, LDAPResult and the entry and attribute walk against one test
 * directory server that the whole suite shares. The server is loaded from LDIF with two entries.
 * The tests cover a simple bind that succeeds or fails, failures that happen before any bind, TLS
 * certificate and host name checks, and an own-account bind. They also check exact attribute bytes
 * and value order, and case-insensitive key lookup across every entry. Many cases compare open
 * descriptor counts before and after a call, to show that a failed connect or a released
 * connection leaves no socket behind.
 */
#include <gtest/gtest.h>
#include <ldap.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "CapturedLog.h"
#include "TempFolder.h"
#include "TestDirectory.h"
#include "Utilities/LDAPConnection.h"

using Utilities::DualString;
using Utilities::LDAPAttribute;
using Utilities::LDAPConnection;
using Utilities::LDAPResult;

namespace {

// A blob with a NUL and bytes that are not UTF-8, as base64 in the LDIF.
const std::string kBlob(
    "\x00\xff\xfe"
    "ab",
    5);

// The server is started once in SetUpTestSuite and deleted in TearDownTestSuite. SetUp asserts
// that it is running, so each test stops at once when the server could not start instead of
// failing on every call.
class LDAPConnectionTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The LDIF lists description values in the order a, b, c, and the value-order test depends
        // on that order. testBlob uses the double-colon base64 form, which lets its value hold
        // bytes that plain LDIF text cannot.
        directory_ = new TestDirectory(
            std::string("dn: CN=multi,") + TestDirectory::kSuffix +
            "\nobjectClass: testObject\ncn: multi\ndescription: a\ndescription: b\n"
            "description: c\ntestBlob:: AP/+YWI=\n\n"
            "dn: CN=second," +
            TestDirectory::kSuffix + "\nobjectClass: testObject\ncn: second\ndescription: only\n\n");
    }
    static void TearDownTestSuite() {
        delete directory_;
        directory_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(directory_->running()); }

    // Flags 0 asks for a plain connection with no SSL. On failure the result is null and error
    // holds the library's text.
    static std::unique_ptr<LDAPConnection> BindAdmin(DualString& error) {
        return LDAPConnection::Connect("127.0.0.1", directory_->port(), TestDirectory::kAdminDn,
                                       TestDirectory::kAdminPassword, 0, error);
    }

    // Search below the suffix; the caller frees the message.
    static LDAPMessage* Search(LDAP* session, const char* filter) {
        // Starts as null so the caller's deleter always gets a defined pointer, even if the search
        // fails before setting it.
        LDAPMessage* message = nullptr;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_EQ(LDAP_SUCCESS, ldap_search_ext_s(session, TestDirectory::kSuffix, LDAP_SCOPE_SUBTREE, filter,
                                                  nullptr, 0, nullptr, nullptr, nullptr, 0, &message));
        return message;
    }

    static TestDirectory* directory_;
};
TestDirectory* LDAPConnectionTest::directory_ = nullptr;

// Counts the entries under /proc/self/fd, so it works on Linux only. The iterator's own descriptor
// is counted each time, so counts taken before and after a call stay comparable.
size_t OpenDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// Lets unique_ptr release search results with ldap_msgfree, so a message is freed even when an
// ASSERT returns early.
struct Free {
    void operator()(LDAPMessage* message) const { ldap_msgfree(message); }
};

TEST_F(LDAPConnectionTest, SimpleBindSucceedsOrFailsWithTheLibraryMessageAndNeverLogsThePassword) {
    struct Case {
        const char* password;
        bool ok;
        const char* error;
    };
    // A wrong password must yield the library's own "Invalid credentials" text in error. A good
    // password leaves error empty.
    const Case cases[] = {
        {TestDirectory::kAdminPassword, true, ""},
        {"wrong-Pw-1234", false, "Invalid credentials"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        CapturedLog log;
        DualString error;
        const size_t before = OpenDescriptors();
        auto connection = LDAPConnection::Connect("127.0.0.1", directory_->port(), TestDirectory::kAdminDn,
                                                  c.password, 0, error);
        ASSERT_EQ(c.ok, connection != nullptr);
        // A failed bind closes its session; a bound one holds its socket until released.
        EXPECT_EQ(c.ok ? before + 1 : before, OpenDescriptors());
        EXPECT_EQ(c.error, error.str());
        if (c.ok) {
            EXPECT_NE(nullptr, connection->getSession());
            EXPECT_TRUE(log.messages().empty());
            // Releasing the connection must close its socket, bringing the count back to where it
            // was before the connect.
            connection.reset();
            EXPECT_EQ(before, OpenDescriptors());
        } else {
            // The log holds one record: the step and the library message, with no password.
            EXPECT_EQ(std::vector<std::string>{"Failed to make a ldap bind, errMsg(Invalid credentials)"},
                      log.messages());
            // Level 5 is the error level, the one LogTest shows written as TAG_ERROR.
            EXPECT_EQ(5, log.records().at(0).getLevel());
            EXPECT_EQ("..\\..\\..\\src\\Utilities\\LDAPConnection",
                      log.records().at(0).getSourceFile().str());
        }
        // Checked for both cases, so that neither the good password nor the bad one ever reaches a
        // log line.
        for (const std::string& message : log.messages())
            EXPECT_EQ(std::string::npos, message.find(c.password));
    }
}

TEST_F(LDAPConnectionTest, FailuresBeforeTheBindCarryTheirStepsRecord) {
    // A port nobody listens on.
    const std::uint32_t closedPort = TestDirectory::FreePort();
    struct Case {
        const char* host;
        std::uint32_t port;
        std::int32_t flags;
        const char* record;
    };
    // With the SSL flag, a closed port gives the same record as a plain one. The last two cases
    // are rejected by the init step for their kind of connection, which is why their records name
    // different steps.
    const Case cases[] = {
        {"127.0.0.1", closedPort, 0, "Failed to connect to server, errMsg(Can't contact LDAP server)"},
        {"127.0.0.1", closedPort, LDAPConnection::kFlagSsl,
         "Failed to connect to server, errMsg(Can't contact LDAP server)"},
        // A host text that would change the URL is refused before any traffic.
        {"evil/??sub", 389, 0, "ldap_init failed, errMsg(Bad parameter to an ldap routine)"},
        {"", 636, LDAPConnection::kFlagSsl, "ldap_sslinit failed, errMsg(Bad parameter to an ldap routine)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        CapturedLog log;
        DualString error;
        const size_t before = OpenDescriptors();
        EXPECT_EQ(nullptr, LDAPConnection::Connect(c.host, c.port, TestDirectory::kAdminDn,
                                                   TestDirectory::kAdminPassword, c.flags, error));
        // Even a failure before the bind must leave no descriptor open.
        EXPECT_EQ(before, OpenDescriptors());
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(log.contains(c.record)) << testing::PrintToString(log.messages());
    }
}

TEST_F(LDAPConnectionTest, SslVerifiesTheServerCertificate) {
    TempFolder other;
    // A fresh key and a CA certificate made from it, which the test server's certificate does not
    // chain to.
    TestPki::Key otherKey(EVP_EC_gen("P-256"));
    TestPki::Cert otherCa = TestPki::MakeCert(otherKey.get(), "Some Other CA", nullptr, nullptr, 7);
    ASSERT_TRUE(TestPki::WriteCertPem(other / "ca.pem", otherCa.get()));
    struct Case {
        const char* name;
        std::string caFile;
        const char* host;
        bool ok;
    };
    const Case cases[] = {
        {"trusted CA, matching name", directory_->caFile(), TestDirectory::kServerName, true},
        {"untrusted CA", other / "ca.pem", TestDirectory::kServerName, false},
        {"name not in the certificate", directory_->caFile(), "localhost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Points the CA-file variable at this case's file for the loop iteration only.
        ScopedEnv ca("QUILLMARK_CA_FILE", c.caFile);
        CapturedLog log;
        DualString error;
        auto connection =
            LDAPConnection::Connect(c.host, directory_->sslPort(), TestDirectory::kAdminDn,
                                    TestDirectory::kAdminPassword, LDAPConnection::kFlagSsl, error);
        EXPECT_EQ(c.ok, connection != nullptr) << error.str();
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            // The log record embeds the very text returned in error.
            EXPECT_TRUE(log.contains("Failed to connect to server, errMsg(" + error.str() + ")"))
                << testing::PrintToString(log.messages());
        }
    }
}

TEST_F(LDAPConnectionTest, OwnAccountBindWithoutKerberosFailsAndLeavesNoSession) {
    CapturedLog log;
    DualString error;
    const size_t before = OpenDescriptors();
    // The own-account flag with an empty DN and password needs Kerberos. Here the bind fails, and
    // the session must be closed, as the descriptor count shows.
    EXPECT_EQ(nullptr, LDAPConnection::Connect("127.0.0.1", directory_->port(), "", "",
                                               LDAPConnection::kFlagOwnAccount, error));
    EXPECT_EQ(before, OpenDescriptors());
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(log.contains("Failed to make a ldap bind, errMsg(" + error.str() + ")"));
}

TEST_F(LDAPConnectionTest, AttributeValuesAreExactBytesInReverseServerOrder) {
    DualString error;
    auto connection = BindAdmin(error);
    ASSERT_NE(nullptr, connection) << error.str();
    std::unique_ptr<LDAPMessage, Free> message(Search(connection->getSession(), "(cn=multi)"));
    LDAPResult result(connection->getSession(), message.get());
    auto entry = result.firstEntry();
    ASSERT_NE(nullptr, entry);

    auto all = entry->getEntry();
    ASSERT_NE(nullptr, all);
    // The server may return the DN in another case, so the comparison ignores case.
    EXPECT_EQ(0, all->DN.compareNoCase(DualString(std::string("CN=multi,") + TestDirectory::kSuffix)))
        << all->DN.str();
    const LDAPAttribute* description = nullptr;
    const LDAPAttribute* blob = nullptr;
    for (const auto& attribute : all->attributes) {
        if (attribute->getName() == "description") description = attribute.get();
        if (attribute->getName() == "testBlob") blob = attribute.get();
    }
    ASSERT_NE(nullptr, description);
    // Values come back as c, b, a, the reverse of the LDIF order.
    EXPECT_EQ("c", description->getValue(0).str());
    EXPECT_EQ("b", description->getValue(1).str());
    EXPECT_EQ("a", description->getValue(2).str());
    // An index past the last value gives an empty string instead of failing.
    EXPECT_EQ("", description->getValue(3).str());
    ASSERT_NE(nullptr, blob);
    // The value must match kBlob byte for byte, NUL and all.
    EXPECT_EQ(kBlob, blob->getValue(0).str());

    // The walk again by hand gives the same attributes in the same order.
    std::vector<std::string> names;
    // Walks the attributes one at a time with firstAttribute and nextAttribute. This must give the
    // same sequence that getEntry collected.
    for (auto attribute = entry->firstAttribute(); attribute; attribute = entry->nextAttribute())
        names.push_back(attribute->getName().str());
    ASSERT_EQ(all->attributes.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(all->attributes[i]->getName().str(), names[i]);
    // The filter matched only one entry, so there is no next entry.
    EXPECT_EQ(nullptr, result.nextEntry());
}

TEST_F(LDAPConnectionTest, GetAttributeValuesMatchesKeysIgnoringCaseOverEveryEntry) {
    DualString error;
    auto connection = BindAdmin(error);
    ASSERT_NE(nullptr, connection) << error.str();
    std::unique_ptr<LDAPMessage, Free> message(Search(connection->getSession(), "(|(cn=multi)(cn=second))"));
    // Keys in another case still match their attributes. A key that no entry has keeps the value
    // it was given.
    Utilities::LDAPAttributeValues values{{"CN", ""}, {"TESTBLOB", ""}, {"missing", "kept"}};
    LDAPResult(connection->getSession(), message.get()).getAttributeValues(values);
    // Two entries carry cn; the value found last stays.
    EXPECT_TRUE(values["CN"] == "multi" || values["CN"] == "second") << values["CN"].str();
    EXPECT_EQ(kBlob, values["TESTBLOB"].str());
    EXPECT_EQ("kept", values["missing"].str());

    std::unique_ptr<LDAPMessage, Free> root;
    LDAPMessage* rootMessage = nullptr;
    // Non-const arrays, because ldap_search_ext_s takes a char** list of attribute names. An empty
    // base with base scope reads the server's root entry.
    char attribute[] = "defaultNamingContext";
    char* attributes[] = {attribute, nullptr};
    ASSERT_EQ(LDAP_SUCCESS,
              ldap_search_ext_s(connection->getSession(), "", LDAP_SCOPE_BASE, "(objectClass=*)", attributes,
                                0, nullptr, nullptr, nullptr, 0, &rootMessage));
    root.reset(rootMessage);
    // The lowercase key matches defaultNamingContext, because lookup ignores case.
    Utilities::LDAPAttributeValues rootValues{{"defaultnamingcontext", ""}};
    LDAPResult(connection->getSession(), root.get()).getAttributeValues(rootValues);
    EXPECT_EQ(TestDirectory::kSuffix, rootValues["defaultnamingcontext"].str());
}

}  // namespace
