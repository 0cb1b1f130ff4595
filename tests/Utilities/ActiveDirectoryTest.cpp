/*
 * Checks the directory helpers against a fixture folder of fake domains and hosts. The behaviours
 * covered are DNS names joined from the DC components of a distinguished name, a computer's
 * domain, controller enumeration with its site notice, and an LDAP lookup of DNS and NetBIOS
 * names. SetUp writes the same two domains and two hosts before each test, so every case sees one
 * fixed world. DomainNamesTest adds Run, which sets the connect-to redirect only around a single
 * GetDomainNames call and copies the outputs into plain strings. Each table row is traced by its
 * name, so a failing row can be told apart.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/FakeHost.h"
#include "CapturedLog.h"
#include "TestDirectory.h"
#include "Utilities/ActiveDirectory.h"
#include "Utilities/System.h"

using Utilities::DualString;
namespace ActiveDirectory = Utilities::ActiveDirectory;
namespace DirectoryServices = Utilities::DirectoryServices;

namespace {

// Error texts that the helpers report when a computer's domain cannot be found and when a host is
// unknown to the fixtures; rows compare them verbatim.
constexpr const char* kNoSuchDomain = "The specified domain either does not exist or could not be contacted.";
constexpr const char* kBadNetPath = "The network path was not found.";

// A fixture folder in which this machine and the workstation 10.1.2.3 belong
// to ALPHA, and 10.1.2.4 to a workgroup.
class ActiveDirectoryTest : public testing::Test {
protected:
    void SetUp() override {
        // ALPHA has the DNS name alpha.test, a naming context with a blank after the comma, three
        // controllers and two accounts. Since "ALPHA\\" still yields alpha.beta, the DC components
        // are read past that blank. The account org maps to a name with no DC component.
        fixtures_.addDomain({"ALPHA",
                             "alpha.test",
                             "DC=alpha, DC=beta",
                             {"dc1.alpha.test", "dc2.alpha.test", "dc3.alpha.test"},
                             1,
                             {{"alice", "CN=Alice,OU=Staff,DC=alpha,DC=beta"}, {"org", "O=Org"}}});
        // EMPTY has no naming context, no controllers and no accounts, so controller enumeration
        // has nothing to append for it.
        fixtures_.addDomain({"EMPTY", "empty.test", "", {}, -1, {}});
        // Makes ALPHA this machine's domain, which an empty computer name resolves to.
        fixtures_.setLocalDomain("ALPHA");
        // The domain is written in lower case here, yet the host resolves to alpha.test, so the
        // host's domain is matched without regard to case.
        FakeHost("10.1.2.3").domain("alpha").writeTo(fixtures_);
        // A workgroup member gives kNoSuchDomain, while kBadNetPath is kept for hosts absent from
        // the fixtures, such as 10.9.9.9.
        FakeHost("10.1.2.4").domain("WORKGROUP").writeTo(fixtures_);
    }

    FixtureFolder fixtures_;
};

TEST_F(ActiveDirectoryTest, GetDnsDomainNameJoinsTheDcComponents) {
    struct Case {
        const char* sam;
        bool ok;
        const char* dns;
    };
    // A name needs a backslash. The part before it picks the domain by NetBIOS or DNS name in any
    // case, and the part after it names an account whose distinguished name supplies the DC
    // components; an empty part means the domain itself. Every failing row leaves the output as it
    // was.
    const Case cases[] = {
        {"ALPHA\\", true, "alpha.beta"},      {"alpha\\ALICE", true, "alpha.beta"},
        {"alpha.test\\", true, "alpha.beta"}, {"NOPE\\", false, "untouched"},
        {"ALPHA\\bob", false, "untouched"},   {"ALPHA", false, "untouched"},
        {"ALPHA\\org", false, "untouched"},  // a distinguished name without DC=
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sam);
        // Preset so a failing call can be seen to leave the output alone.
        DualString dns = "untouched";
        EXPECT_EQ(c.ok, ActiveDirectory::GetDnsDomainName(c.sam, dns));
        EXPECT_EQ(c.dns, dns.str());
    }
}

TEST_F(ActiveDirectoryTest, GetDomainNameLocatesTheComputersDomain) {
    struct Case {
        const char* computer;
        const char* domain;
        const char* error;
    };
    // An empty computer means this machine, and a leading double backslash is dropped before the
    // host is looked up, so both rows match the bare address.
    const Case cases[] = {
        {"", "alpha.test", ""},          {"10.1.2.3", "alpha.test", ""}, {"\\\\10.1.2.3", "alpha.test", ""},
        {"10.1.2.4", "", kNoSuchDomain}, {"10.9.9.9", "", kBadNetPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.computer);
        DualString error;
        EXPECT_EQ(c.domain, ActiveDirectory::GetDomainName(c.computer, error).str());
        EXPECT_EQ(c.error, error.str());
    }
}

TEST_F(ActiveDirectoryTest, TheSiteNoticeComesOnceAfterTheSiteControllers) {
    std::unique_ptr<DirectoryServices::DcEnumeration> enumeration;
    ASSERT_EQ(0u, DirectoryServices::DcOpen("alpha.test", true, enumeration));
    std::vector<std::string> seen;
    // Rounds are bounded so an enumeration that never ends fails the check instead of hanging.
    for (int round = 0; round < 10; ++round) {
        DualString name;
        const std::uint32_t code = enumeration->next(name);
        // Stores the name on code 0 and the numeric code otherwise, so the notice and the end code
        // keep their place in the sequence.
        seen.push_back(code == 0 ? name.str() : std::to_string(code));
        if (code == Utilities::ErrorCode::kNoMoreItems) break;
    }
    // The site notice code comes exactly once, right after dc1, and the end code 259 is recorded
    // before the loop breaks on it.
    EXPECT_EQ((std::vector<std::string>{"dc1.alpha.test", "1101", "dc2.alpha.test", "dc3.alpha.test", "259"}),
              seen);
}

TEST_F(ActiveDirectoryTest, GetDomainControllersAppendsInPlatformOrderOrNothing) {
    struct Case {
        const char* domain;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"alpha.test", {"kept", "dc1.alpha.test", "dc2.alpha.test", "dc3.alpha.test"}},
        {"empty.test", {"kept"}},    // no controller: cannot be enumerated
        {"unknown.test", {"kept"}},  // no such domain
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        // Only domainName is filled in, and the object is moved into GetDomainControllers.
        auto answer = std::make_unique<DirectoryServices::DomainControllerInfo>();
        answer->domainName = c.domain;
        std::vector<DualString> list{"kept"};
        // The call returns true even when nothing is appended, so success says nothing about the
        // count. The preset entry stays in front.
        EXPECT_TRUE(ActiveDirectory::GetDomainControllers(std::move(answer), list));
        std::vector<std::string> names;
        for (const DualString& name : list) names.push_back(name.str());
        EXPECT_EQ(c.expected, names);
    }
}

// The domain's fixed LDAP port reaches a private directory through the test
// redirect.
class DomainNamesTest : public ActiveDirectoryTest {
protected:
    struct Outcome {
        bool ok;
        std::string dns;
        std::string netbios;
        std::string error;
    };

    // Points alpha.test port 389 at the test directory's loopback port for this one call; the
    // ScopedEnv puts the variable back when Run returns.
    static Outcome Run(const TestDirectory& directory, const char* computer, const char* user,
                       const char* password) {
        // EXPECT rather than ASSERT, as ASSERT cannot leave a function that returns a value; a
        // stopped directory then shows up as failing rows.
        EXPECT_TRUE(directory.running());
        ScopedEnv redirect("QUILLMARK_CONNECT_TO",
                           "alpha.test:389:127.0.0.1:" + std::to_string(directory.port()));
        DualString dns, netbios, error;
        const bool ok = ActiveDirectory::GetDomainNames(computer, user, password, dns, netbios, error);
        return {ok, dns.str(), netbios.str(), error.str()};
    }
};

TEST_F(DomainNamesTest, ReadsTheDnsAndNetbiosNamesOrReportsWhyNot) {
    const TestDirectory directory(TestDirectory::CrossRefEntry("ALPHA", "ALPHA"));
    struct Case {
        const char* name;
        const char* computer;
        const char* user;
        const char* password;
        bool ok;
        const char* dns;
        const char* netbios;
        const char* error;
    };
    // Only full success fills dns and netbios. Each failure leaves both empty and puts the reason
    // in error, whether the bind failed or the computer's domain could not be located.
    const Case cases[] = {
        {"bound as the user", "", TestDirectory::kAdminDn, TestDirectory::kAdminPassword, true, "alpha.test",
         "ALPHA", ""},
        {"workstation's domain", "10.1.2.3", TestDirectory::kAdminDn, TestDirectory::kAdminPassword, true,
         "alpha.test", "ALPHA", ""},
        {"wrong password", "", TestDirectory::kAdminDn, "wrong", false, "", "", "Invalid credentials"},
        {"computer in no domain", "10.1.2.4", TestDirectory::kAdminDn, TestDirectory::kAdminPassword, false,
         "", "", kNoSuchDomain},
        {"computer not reachable", "10.9.9.9", TestDirectory::kAdminDn, TestDirectory::kAdminPassword, false,
         "", "", kBadNetPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Run(directory, c.computer, c.user, c.password);
        EXPECT_EQ(c.ok, outcome.ok);
        EXPECT_EQ(c.dns, outcome.dns);
        EXPECT_EQ(c.netbios, outcome.netbios);
        EXPECT_EQ(c.error, outcome.error);
    }
}

TEST_F(DomainNamesTest, AnEmptyUserBindsAsTheServiceAccount) {
    // The test directory offers no Kerberos, so the own-account bind is
    // refused: what shows is that no simple bind was made without a user.
    const TestDirectory directory(TestDirectory::CrossRefEntry("ALPHA", "ALPHA"));
    CapturedLog log;
    // With an empty user and password the failure has to come from the own-account bind. The
    // logged line quotes the same error text that is returned to the caller.
    const Outcome outcome = Run(directory, "", "", "");
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(outcome.error.empty());
    EXPECT_TRUE(log.contains("Failed to make a ldap bind, errMsg(" + outcome.error + ")"));
}

TEST_F(DomainNamesTest, WithoutAMatchingNetbiosNameTheDnsNameIsStillSet) {
    struct Case {
        const char* name;
        std::string ldif;
        std::string defaultNamingContext;
        const char* dns;
    };
    // Both rows fail with no error text yet keep the DNS name. The first has a crossRef without
    // nETBIOSName. In the second, "DC=*" makes the DNS name "*".
    const Case cases[] = {
        {"crossRef without nETBIOSName", TestDirectory::CrossRefEntry("ALPHA", nullptr), TestDirectory::kSuffix,
         "alpha.test"},
        // The name goes into the filter escaped: "*" matches no crossRef.
        {"filter characters in the name", TestDirectory::CrossRefEntry("ALPHA", "ALPHA"), "DC=*", "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per row, as each row serves its own entries and naming context.
        const TestDirectory directory(c.ldif, c.defaultNamingContext);
        const Outcome outcome = Run(directory, "", TestDirectory::kAdminDn, TestDirectory::kAdminPassword);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(c.dns, outcome.dns);
        EXPECT_EQ("", outcome.netbios);
        EXPECT_EQ("", outcome.error);
    }
}

}  // namespace
