// eDirectory polling end to end: the agent under the real host polls a
// private directory server, answers an appliance from what it found and
// tells it of the logout when the address goes.
#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <string>

#include "../Utilities/TestDirectory.h"
#include "AgentInstallation.h"
#include "ApplianceSocket.h"
#include "Utilities/LDAPConnection.h"

using namespace SystemTest;

namespace {

constexpr const char* kUserDn = "cn=jdoe,dc=alpha,dc=test";
constexpr std::uint32_t kPollingInterval = 2;

// Removes every networkAddress value of the person, as the directory's admin.
void RemoveAddresses(const TestDirectory& directory, const char* cn) {
    Utilities::DualString error;
    auto admin = Utilities::LDAPConnection::Connect("127.0.0.1", directory.port(), TestDirectory::kAdminDn,
                                                    TestDirectory::kAdminPassword, 0, error);
    ASSERT_TRUE(admin) << error.str();
    char type[] = "networkAddress";
    LDAPMod mod{};
    mod.mod_op = LDAP_MOD_DELETE;
    mod.mod_type = type;
    LDAPMod* mods[] = {&mod, nullptr};
    const std::string dn = std::string("CN=") + cn + "," + TestDirectory::kSuffix;
    EXPECT_EQ(ldap_modify_ext_s(admin->getSession(), dn.c_str(), mods, nullptr, nullptr), LDAP_SUCCESS);
}

TEST_F(AgentTest, AnEDirectoryUserIsAnsweredFromThePollAndItsLogoutIsNotified) {
    using namespace SSOTlvType;
    const TestDirectory directory(TestDirectory::PersonEntry("jdoe", {std::string("\x00\x09\x0a\x01\x02\x03", 6)}));
    ASSERT_TRUE(directory.running());
    TempFolder fixtures;  // no workstation is asked
    ScopedEnv fixturesEnv("QUILLMARK_FIXTURES", fixtures.path());
    ApplianceSocket appliance;
    writeConfig("LoggingLevel=\"info\"",
                "<Appliances><Appliance Index=\"1\" Ip=\"127.0.0.1\" Port=\"" + std::to_string(appliance.port) +
                    "\" SharedKey=\"" + kApplianceKey +
                    "\"/></Appliances><eDirectories><eDirectory Index=\"1\" Ip=\"127.0.0.1\" Port=\"" +
                    std::to_string(directory.port()) + "\" BaseDN=\"" + TestDirectory::kSuffix +
                    "\" PollingInterval=\"" + std::to_string(kPollingInterval) +
                    "\" UsingSSL=\"0\"/></eDirectories>");
    const int pid = startAgent();
    // Version 5 first, so that the appliance is told of logouts.
    bool negotiated = false;
    const auto negotiation = TestSupport::GuardDeadline();
    while (!negotiated && std::chrono::steady_clock::now() < negotiation) {
        appliance.send(Datagram(5, 1, 5, {kProtocolVersion}), udpPort_);
        negotiated = !appliance.response(1, kApplianceKey, 250ms).empty();
    }
    EXPECT_TRUE(negotiated) << host_.agentLog();

    // The first poll runs at start; then the table answers.
    std::string user;
    std::uint32_t mechanism = 0;
    const auto deadline = TestSupport::GuardDeadline();
    for (std::uint32_t id = 100; user.empty() && std::chrono::steady_clock::now() < deadline; ++id) {
        // 128, eDirectory: the table only.
        appliance.send(TableQuery(id, "10.1.2.3", 128), udpPort_);
        const std::vector<std::uint8_t> answer = appliance.response(id, kApplianceKey, 500ms);
        for (const SSOTlvView& attribute : ReadSSOAttributes(answer)) {
            if (attribute.type == kUserName) user = Text(attribute);
            if (attribute.type == kIdentifyMechanisms) mechanism = attribute.readU32();
        }
    }
    EXPECT_EQ(user, kUserDn) << host_.agentLog();
    EXPECT_EQ(mechanism, 8u) << "eDirectory's code in answers";

    RemoveAddresses(directory, "jdoe");
    // The first notification that carries a logout; logins come too.
    std::vector<std::uint8_t> logout;
    const auto logoutDeadline = TestSupport::GuardDeadline();
    while (logout.empty() && std::chrono::steady_clock::now() < logoutDeadline) {
        std::vector<std::uint8_t> notification = appliance.packet(kSSONotification, 0, kApplianceKey, 500ms);
        const std::vector<SSOTlvView> attributes = ReadSSOAttributes(notification);
        if (std::any_of(attributes.begin(), attributes.end(),
                        [](const SSOTlvView& attribute) { return attribute.type == kUserLogout; }))
            logout = std::move(notification);
    }
    ASSERT_FALSE(logout.empty()) << host_.agentLog();
    std::string loggedOutIp, loggedOutName;
    for (const SSOTlvView& attribute : ReadSSOAttributes(logout)) {
        if (attribute.type == kUserLogout) loggedOutIp = attribute.readIp();
        if (attribute.type == kLogoutUserName) loggedOutName = Text(attribute);
    }
    EXPECT_EQ(loggedOutIp, "10.1.2.3");
    EXPECT_EQ(loggedOutName, kUserDn);
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

int Occurrences(const std::string& text, const std::string& part) {
    int found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// Two persons at one address: one login, told once however many polls find
// both. With SaveUsers, a user whose address went while the agent was
// stopped is logged out by the first poll after the start.
TEST_F(AgentTest, TwoPersonsAtOneAddressAreOneLoginAndAnAddressGoneOverARestartIsLoggedOut) {
    const std::string at8("\x00\x09\x0a\x01\x02\x08", 6);
    const TestDirectory directory(TestDirectory::PersonEntry("bob", {at8}) + TestDirectory::PersonEntry("carol", {at8}));
    ASSERT_TRUE(directory.running());
    TempFolder fixtures;  // no workstation is asked
    ScopedEnv fixturesEnv("QUILLMARK_FIXTURES", fixtures.path());
    writeConfig("LoggingLevel=\"debug\" SaveUsers=\"1\"",
                "<eDirectories><eDirectory Index=\"1\" Ip=\"127.0.0.1\" Port=\"" + std::to_string(directory.port()) +
                    "\" BaseDN=\"" + TestDirectory::kSuffix + "\" PollingInterval=\"" +
                    std::to_string(kPollingInterval) + "\" UsingSSL=\"0\"/></eDirectories>");
    int pid = startAgent();
    // Every poll passes the second person over with a debug record.
    EXPECT_TRUE(host_.waitForAgentLog("at ip(10.1.2.8), this poll keeps user name(", 4)) << host_.agentLog();
    const std::string told = host_.agentLog("UserActivity.log");
    EXPECT_EQ(Occurrences(told, "[eDirectory] User login, 0, 10.1.2.8, "), 1) << told;
    EXPECT_EQ(Occurrences(told, "User logout due to user login"), 0) << told;
    const size_t name = told.find("10.1.2.8, ") + 10;
    const std::string user = told.substr(name, told.find(',', told.find("dc=test", name)) - name);
    EXPECT_TRUE(user == "cn=bob,dc=alpha,dc=test" || user == "cn=carol,dc=alpha,dc=test") << told;
    EXPECT_TRUE(stop(pid)) << host_.agentLog();

    RemoveAddresses(directory, "bob");
    RemoveAddresses(directory, "carol");
    pid = startAgent();
    EXPECT_TRUE(Installation::waitForText(host_.agentFolder() + "/UserActivity.log",
                                          "[eDirectory] User logout, 0, 10.1.2.8, " + user + ","))
        << host_.agentLog("UserActivity.log") << host_.agentLog();
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

}  // namespace
