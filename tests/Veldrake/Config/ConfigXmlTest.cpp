/*
 * Checks how VeldrakeConfig reads and writes config.xml through the ConfigTest fixture, which
 * supplies configPath(), the root_ folder, loadText, file helpers, the stored-secret constants and
 * records_, the texts the agent logged. Loads are driven from XML text and saved files are
 * inspected with tinyxml2, so each test pins down one rule: element and attribute order, how
 * numbers, booleans and level names parse, and how secrets are enciphered, or kept byte for byte
 * when they do not decipher. The later tests cover how a save replaces the file: saves racing each
 * other, links, failures, and hand edits copied aside as config.xml.edited-* before the agent's
 * own text goes in.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../ConfigFixture.h"
#include "Utilities/Cipher.h"
#include "Utilities/Path.h"

using Utilities::DualString;
namespace fs = std::filesystem;

namespace {

// Holds all five XML special characters, a comma, spaces and multi-byte UTF-8 sequences, so a
// value only comes back equal if escaping and UTF-8 both survive the save and the load.
const char kAwkward[] = "a&b<c>d\"e'f, g \xC3\xBC\xE2\x82\xAC \xE6\x97\xA5";

// The stored fields of each record as one text, for comparing records read
// back from a file (run-time fields are not stored).
std::string Stored(const ApplianceInfo& r) {
    // Joins the fields that go into the file with "|", in the order of the entry's attributes;
    // HealthStatus, VerifyId, ProtocolVersion and Hint are left out, so a saved and a loaded
    // record compare equal although the load resets those.
    return std::to_string(r.Index) + "|" + r.FriendlyName.str() + "|" + r.Ip.str() + "|" +
           std::to_string(r.Port) + "|" + r.SharedKey.str() + "|" + std::to_string(r.Disabled);
}
// DomainName is left out too: the round trip shows that a load leaves it empty.
std::string Stored(const DCInfo& r) {
    return std::to_string(r.Index) + "|" + r.Ip.str() + "|" + r.FriendlyName.str() + "|" + r.UserName.str() +
           "|" + r.Passwd.str() + "|" + std::to_string(r.MonitorMethods) + "|" +
           std::to_string(r.EventPollingInterval) + "|" + std::to_string(r.SessionTablePollingInterval) +
           "|" + std::to_string(r.Disabled);
}
std::string Stored(const TerminalServerInfo& r) {
    return std::to_string(r.Index) + "|" + r.Ip.str() + "|" + r.FriendlyName.str() + "|" + r.UserName.str() +
           "|" + r.Passwd.str() + "|" + std::to_string(r.MonitorMethods) + "|" +
           std::to_string(r.EventPollingInterval) + "|" + std::to_string(r.Disabled);
}
// Exchange servers carry MonitorMethod, singular, where the other server kinds carry
// MonitorMethods.
std::string Stored(const ExchangeServerInfo& r) {
    return std::to_string(r.Index) + "|" + r.Ip.str() + "|" + r.FriendlyName.str() + "|" + r.UserName.str() +
           "|" + r.Passwd.str() + "|" + std::to_string(r.MonitorMethod) + "|" +
           std::to_string(r.EventPollingInterval) + "|" + std::to_string(r.Disabled);
}
// eDirectory entries have no friendly name or user name; they carry a Port, two DNs and UsingSSL
// instead.
std::string Stored(const eDirectoryInfo& r) {
    return std::to_string(r.Index) + "|" + r.Ip.str() + "|" + std::to_string(r.Port) + "|" + r.UserDN.str() +
           "|" + r.Passwd.str() + "|" + r.BaseDN.str() + "|" + std::to_string(r.PollingInterval) + "|" +
           std::to_string(r.UsingSSL) + "|" + std::to_string(r.Disabled);
}
// Remote agents store no secret, so nothing in this text goes through the cipher.
std::string Stored(const RemoteAgentInfo& r) {
    return std::to_string(r.Index) + "|" + r.FriendlyName.str() + "|" + r.Ip.str() + "|" +
           std::to_string(r.Port) + "|" + std::to_string(r.Disabled);
}

// Maps a whole list to texts so that one EXPECT_EQ compares order and contents and prints any
// differing entry readably.
template <typename Record>
std::vector<std::string> StoredList(const std::vector<Record>& list) {
    std::vector<std::string> out;
    for (const Record& r : list) out.push_back(Stored(r));
    return out;
}

// The config.xml.edited-* copies in the folder.
std::vector<std::string> EditedCopies(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        // rfind with position 0 only matches at the start, so a name that merely contains the
        // prefix is skipped; the full path is collected, not the bare name.
        if (name.rfind("config.xml.edited-", 0) == 0) names.push_back(entry.path());
    }
    // Oldest first while fewer than ten share a second.
    std::sort(names.begin(), names.end());
    return names;
}

// Lists attribute names in the order tinyxml2 keeps from the text, so comparing with an expected
// vector checks the saved order as well as the set.
std::vector<std::string> AttributeNames(const tinyxml2::XMLElement* element) {
    std::vector<std::string> names;
    for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
        names.push_back(a->Name());
    }
    return names;
}

// Only element children count; text and comments between them are passed over by the sibling walk.
std::vector<std::string> ChildNames(const tinyxml2::XMLElement* element) {
    std::vector<std::string> names;
    for (const tinyxml2::XMLElement* c = element->FirstChildElement(); c != nullptr;
         c = c->NextSiblingElement()) {
        names.push_back(c->Name());
    }
    return names;
}

// The 22 attributes of the Veldrake element in the order a save writes them; a load where all are
// absent must report them missing in this same order.
const std::vector<std::string> kSettingNames = {"BindIp",
                                                "Port",
                                                "SyncPort",
                                                "RpcIp",
                                                "RpcPort",
                                                "SSOHttpServerPort",
                                                "CurrentProtocolVersion",
                                                "LoggingLevel",
                                                "ThreadMaxCount",
                                                "CacheDuration",
                                                "SaveUsers",
                                                "ScanUsers",
                                                "ScanUsersInterval",
                                                "UserQueryMethodsOrder",
                                                "PrefixNameType",
                                                "EventLogSeekBackOffset",
                                                "NetAPIRetry",
                                                "InstallationInfoSent",
                                                "ServiceLogonUserName",
                                                "ServiceLogonPasswd",
                                                "SharedAPIKey",
                                                "EnableDoubleCheck"};

// A configuration with every list filled and awkward texts everywhere.
void Fill(VeldrakeConfig& c) {
    // Values sit at the edges: the IPv6 loopback, ports 1 and 65535, a CacheDuration of 0, the
    // largest 32-bit offset and an empty password.
    c.BindIp = "::1";
    c.Port = 1;
    c.SyncPort = 65535;
    c.RpcPort = 4000;
    c.CurrentProtocolVersion = 4;
    c.LoggingLevel = "debug";
    c.CacheDuration = 0;
    c.SaveUsers = true;
    c.ScanUsers = false;
    c.UserQueryMethodsOrder = "2,1";
    c.EventLogSeekBackOffset = 4294967295u;
    c.ServiceLogonUserName = kAwkward;
    c.ServiceLogonPasswd = "";
    c.SharedAPIKey = kAwkward;
    c.EnableDoubleCheck = true;
    ApplianceInfo a;
    // The comma operator chains the assignments. The second appliance reuses a, so it keeps this
    // friendly name and port and changes only the address, the key and Disabled.
    a.FriendlyName = kAwkward, a.Ip = "10.0.0.1", a.Port = 2259, a.SharedKey = "00112233aabbccdd";
    // An ASSERT that fails here returns from Fill only; the calling test goes on with a partly
    // filled configuration.
    ASSERT_TRUE(c.addAppliance(a));
    // The word "sixteen" of this key is one of the texts the round trip looks for in the clear.
    a.Ip = "fe80::1", a.SharedKey = "an appliance key longer than sixteen", a.Disabled = true;
    ASSERT_TRUE(c.addAppliance(a));
    DCInfo dc;
    // The backslash in the user name goes through escaping, and kAwkward as password through the
    // cipher as well.
    dc.Ip = "10.0.0.4", dc.FriendlyName = "dc", dc.UserName = "CORP\\svc", dc.Passwd = kAwkward;
    dc.MonitorMethods = 7, dc.EventPollingInterval = 11, dc.SessionTablePollingInterval = 12;
    ASSERT_TRUE(c.addDC(dc));
    TerminalServerInfo ts;
    // The password "password" is another text that must not appear in the saved file.
    ts.Ip = "10.0.0.32", ts.UserName = "ts", ts.Passwd = "password", ts.MonitorMethods = 2;
    ASSERT_TRUE(c.addTerminalServer(ts));
    ExchangeServerInfo ex;
    ex.Ip = "10.0.0.16", ex.FriendlyName = "mail", ex.Passwd = "p", ex.MonitorMethod = 2, ex.Disabled = true;
    ASSERT_TRUE(c.addExchangeServer(ex));
    eDirectoryInfo ed;
    // The statement runs on to the next line through the comma operator, so UsingSSL is set in it
    // too.
    ed.Ip = "10.0.0.8", ed.UserDN = "cn=admin,o=corp", ed.Passwd = "x", ed.BaseDN = kAwkward,
    ed.UsingSSL = false;
    ASSERT_TRUE(c.addeDirectory(ed));
    RemoteAgentInfo ra;
    ra.Ip = "10.0.0.2", ra.FriendlyName = "peer", ra.Port = 2261;
    ASSERT_TRUE(c.addRemoteAgent(ra));
    // " padded " checks that leading and trailing blanks of an excluded name are kept.
    c.ExcludedUserNames = {"IUSR_*", kAwkward, " padded "};
}

TEST_F(ConfigTest, RoundTripKeepsEverythingButRunTimeFields) {
    VeldrakeConfig saved;
    Fill(saved);
    // Run-time fields set before the save, to show that the save drops them and the load starts
    // them afresh.
    saved.Appliances[0].HealthStatus = 1;
    saved.Appliances[0].VerifyId = 5;
    saved.DomainControllers[0].DomainName = "corp.example";
    ASSERT_TRUE(saved.save(configPath()));

    struct stat st {};
    ASSERT_EQ(stat(configPath().c_str(), &st), 0);
    // Only the owner may read or write the saved file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = ReadFileBytes(configPath());
    // Each text belongs to a secret Fill set: the first appliance key, the terminal server
    // password and a word of the second appliance key.
    for (const char* secret : {"00112233aabbccdd", "password", "sixteen"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " stored in the clear";
    }

    VeldrakeConfig loaded;
    ASSERT_TRUE(loaded.loadFromFile(configPath()));
    EXPECT_EQ(loaded.BindIp, "::1");
    EXPECT_EQ(loaded.Port, 1);
    EXPECT_EQ(loaded.SyncPort, 65535);
    EXPECT_EQ(loaded.RpcPort, 4000);
    EXPECT_EQ(loaded.CurrentProtocolVersion, 4u);
    EXPECT_EQ(loaded.LoggingLevel, "debug");
    EXPECT_EQ(loaded.CacheDuration, 0u);
    EXPECT_TRUE(loaded.SaveUsers);
    EXPECT_FALSE(loaded.ScanUsers);
    EXPECT_EQ(loaded.UserQueryMethodsOrder, "2,1");
    EXPECT_EQ(loaded.EventLogSeekBackOffset, 4294967295u);
    EXPECT_EQ(loaded.ServiceLogonUserName, kAwkward);
    EXPECT_EQ(loaded.ServiceLogonPasswd, "");
    EXPECT_EQ(loaded.SharedAPIKey, kAwkward);
    EXPECT_TRUE(loaded.EnableDoubleCheck);
    // Lists are compared through their stored texts; the run-time fields are checked separately
    // below.
    EXPECT_EQ(StoredList(loaded.Appliances), StoredList(saved.Appliances));
    EXPECT_EQ(StoredList(loaded.DomainControllers), StoredList(saved.DomainControllers));
    EXPECT_EQ(StoredList(loaded.TerminalServers), StoredList(saved.TerminalServers));
    EXPECT_EQ(StoredList(loaded.ExchangeServers), StoredList(saved.ExchangeServers));
    EXPECT_EQ(StoredList(loaded.eDirectories), StoredList(saved.eDirectories));
    EXPECT_EQ(StoredList(loaded.RemoteAgents), StoredList(saved.RemoteAgents));
    EXPECT_EQ(loaded.ExcludedUserNames, saved.ExcludedUserNames);

    // Run-time fields start afresh; a disabled entry says so.
    EXPECT_EQ(loaded.Appliances[0].HealthStatus, 0u);
    EXPECT_EQ(loaded.Appliances[0].VerifyId, 0u);
    // An appliance's ProtocolVersion comes from CurrentProtocolVersion, saved as 4, not from the
    // entry.
    EXPECT_EQ(loaded.Appliances[0].ProtocolVersion, 4u);
    // The second appliance was saved disabled and so loads with HealthStatus 2 and Hint
    // "Disabled".
    EXPECT_EQ(loaded.Appliances[1].HealthStatus, 2u);
    EXPECT_EQ(loaded.Appliances[1].Hint, "Disabled");
    EXPECT_TRUE(loaded.DomainControllers[0].DomainName.empty());
    // gtest evaluates the streamed text only when the check fails, so front() is called only on a
    // non-empty records_; a clean round trip must log nothing.
    EXPECT_TRUE(records_.empty()) << records_.front();
}

TEST_F(ConfigTest, SavedFileHasTheFormatsOrders) {
    VeldrakeConfig c;
    Fill(c);
    ASSERT_TRUE(c.save(configPath()));
    const std::string text = ReadFileBytes(configPath());
    // rfind with position 0 tests the prefix: the file opens with the root element, with no XML
    // declaration before it.
    EXPECT_EQ(text.rfind("<Quillmark>", 0), 0u) << "no XML declaration";

    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
    // Veldrake is looked for among the root element's children, whatever the root is called.
    const tinyxml2::XMLElement* veldrake = document.RootElement()->FirstChildElement("Veldrake");
    ASSERT_NE(veldrake, nullptr);
    EXPECT_EQ(AttributeNames(veldrake), kSettingNames);
    // Booleans are written as the digits 1 and 0.
    EXPECT_STREQ(veldrake->Attribute("SaveUsers"), "1");
    EXPECT_STREQ(veldrake->Attribute("ScanUsers"), "0");
    // The list elements must come in exactly this order.
    EXPECT_EQ(ChildNames(veldrake),
              (std::vector<std::string>{"Appliances", "DomainControllers", "eDirectories", "RemoteAgents",
                                        "ExchangeServers", "ExcludedUserNames", "TerminalServers"}));
    // For each list, the attribute order its first entry must have; Fill adds an entry of every
    // kind, so each list element has a first child.
    const struct {
        const char* list;
        std::vector<std::string> attributes;
    } entries[] = {
        {"Appliances", {"Index", "FriendlyName", "Ip", "Port", "SharedKey", "Disabled"}},
        {"DomainControllers",
         {"Index", "Ip", "FriendlyName", "UserName", "Passwd", "MonitorMethods", "EventPollingInterval",
          "SessionTablePollingInterval", "Disabled"}},
        {"eDirectories",
         {"Index", "Ip", "Port", "UserDN", "Passwd", "BaseDN", "PollingInterval", "UsingSSL", "Disabled"}},
        {"RemoteAgents", {"Index", "FriendlyName", "Ip", "Port", "Disabled"}},
        {"ExchangeServers",
         {"Index", "Ip", "FriendlyName", "UserName", "Passwd", "MonitorMethod", "EventPollingInterval",
          "Disabled"}},
        {"TerminalServers",
         {"Index", "Ip", "FriendlyName", "UserName", "Passwd", "MonitorMethods", "EventPollingInterval",
          "Disabled"}},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.list);
        // The list element is not checked for null; this relies on the saved file holding every
        // list.
        const tinyxml2::XMLElement* entry = veldrake->FirstChildElement(e.list)->FirstChildElement();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(AttributeNames(entry), e.attributes);
    }
    const tinyxml2::XMLElement* excluded = veldrake->FirstChildElement("ExcludedUserNames");
    // Excluded names are child elements carrying the name as text, not as an attribute.
    EXPECT_EQ(ChildNames(excluded), (std::vector<std::string>(3, "ExcludedUserName")));
    EXPECT_STREQ(excluded->FirstChildElement()->GetText(), "IUSR_*");
}

// Secrets under the test key, against stored forms computed with openssl.
TEST_F(ConfigTest, SecretsMatchTheCipherComputedIndependently) {
    VeldrakeConfig c;
    // Secrets in the stored forms of the fixture constants, plus three controller passwords that
    // do not decipher: a short Base64 text, a text that is not Base64 and an empty value.
    ASSERT_TRUE(loadText(c, std::string("<Quillmark><Veldrake ServiceLogonPasswd=\"") + kStoredSecret7 +
                                "\" SharedAPIKey=\"" + kStoredPassword +
                                "\"><Appliances>"
                                "<Appliance Index=\"1\" Ip=\"10.0.0.1\" SharedKey=\"" +
                                kStoredSecret7 +
                                "\"/></Appliances><DomainControllers>"
                                "<DomainController Index=\"1\" Passwd=\"" +
                                kStoredPassword +
                                "\"/>"
                                "<DomainController Index=\"2\" Passwd=\"QUJD\"/>"
                                "<DomainController Index=\"3\" Passwd=\"not base64!\"/>"
                                "<DomainController Index=\"4\" Passwd=\"\"/>"
                                "</DomainControllers></Veldrake></Quillmark>"));
    EXPECT_EQ(c.ServiceLogonPasswd, "secret7");
    EXPECT_EQ(c.SharedAPIKey, "password");
    EXPECT_EQ(c.Appliances.at(0).SharedKey, "secret7");
    EXPECT_EQ(c.DomainControllers.at(0).Passwd, "password");
    // Each of those three loads as an empty password, and the load as a whole still succeeds.
    for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(c.DomainControllers.at(i).Passwd.empty()) << i;

    // New values: the saved forms must equal the constants, so the cipher gives the same stored
    // text for the same plain text under the same key.
    c.ServiceLogonPasswd = "password";
    c.SharedAPIKey = "";
    c.DomainControllers.at(0).Passwd = "secret7";
    ASSERT_TRUE(c.save(configPath()));
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.LoadFile(configPath().c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* veldrake = document.RootElement()->FirstChildElement("Veldrake");
    EXPECT_STREQ(veldrake->Attribute("ServiceLogonPasswd"), kStoredPassword);
    EXPECT_STREQ(veldrake->Attribute("SharedAPIKey"), kStoredEmpty);
    EXPECT_STREQ(veldrake->FirstChildElement("DomainControllers")->FirstChildElement()->Attribute("Passwd"),
                 kStoredSecret7);
    // The unchanged appliance key comes out as the same stored text it was read in.
    EXPECT_STREQ(veldrake->FirstChildElement("Appliances")->FirstChildElement()->Attribute("SharedKey"),
                 kStoredSecret7);
}

// Typed API keys of common shapes. One that cannot be cipher output is
// stored enciphered from the next save on. One of the stored form (Base64 of
// whole 8-byte blocks) that does not decipher may as well be another
// installation's stored key: it is used as typed and written back byte for
// byte, at every save and after a restart.
TEST_F(ConfigTest, ApiKeyIsTakenPlainOrEncipheredOrKeptAsTyped) {
    // A 16-byte key other than the test installation's, so text enciphered under it has the stored
    // form yet does not decipher here.
    const std::uint8_t otherKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const std::string otherInstallations = Utilities::Cipher::EncryptWithKey("OtherKey9", otherKey).str();
    // An extra attribute holding a password that does decipher, for the last row.
    const std::string ourPassword = std::string(" ServiceLogonPasswd=\"") + kStoredPassword + "\"";
    // An empty or enciphered-empty key gives kTestApiKey; a key that deciphers gives its plain
    // text; texts that cannot be cipher output, the stored form cut to 11 characters among them,
    // are taken as typed and enciphered at the save; texts of the stored form that do not decipher
    // are kept.
    const struct {
        std::string stored;
        std::string others;  // more attributes of the Veldrake element
        std::string expected;
        bool kept;           // written back byte for byte
    } cases[] = {
        {"", "", kTestApiKey, false},
        {kStoredEmpty, "", kTestApiKey, false},
        {kStoredPassword, "", "password", false},
        {"TypedByHand9", "", "TypedByHand9", false},
        {"0123456789abcdef", "", "0123456789abcdef", false},
        {"aUqAUn4yi8U", "", "aUqAUn4yi8U", false},  // a stored form, cut
        // A control character would not read back from a stored form.
        {"tab&#9;key", "", "tab\tkey", true},
        // The stored form: 32 hexadecimal digits (openssl rand -hex 16), 32
        // letters and digits, 64 hexadecimal digits, 24 characters ending
        // "==", another installation's stored key, also beside a secret that
        // deciphers (the agent's own saves write those beside a kept key).
        {"9f86d081884c7d659a2feaa0c55ad015", "", "9f86d081884c7d659a2feaa0c55ad015", true},
        {"Zq3x9LmN2pR7tV5wY8bC1dF4gH6jK0sA", "", "Zq3x9LmN2pR7tV5wY8bC1dF4gH6jK0sA", true},
        {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "",
         "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", true},
        {"q83vEjRWeJq9PQ+/aB1cdw==", "", "q83vEjRWeJq9PQ+/aB1cdw==", true},
        {otherInstallations, "", otherInstallations, true},
        {otherInstallations, ourPassword, otherInstallations, true},
    };
    // Reads SharedAPIKey back from the file on disk; a missing attribute gives an empty text.
    auto storedKey = [&] {
        tinyxml2::XMLDocument document;
        EXPECT_EQ(document.Parse(ReadFileBytes(configPath()).c_str()), tinyxml2::XML_SUCCESS);
        const char* text = document.RootElement()->FirstChildElement("Veldrake")->Attribute("SharedAPIKey");
        return std::string(text != nullptr ? text : "");
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.stored + row.others);
        // Each row starts with no records, so the counts below cover this row's load only.
        records_.clear();
        VeldrakeConfig c;
        ASSERT_TRUE(loadText(c, "<Quillmark><Veldrake SharedAPIKey=\"" + row.stored + "\"" + row.others +
                                    "/></Quillmark>"));
        EXPECT_EQ(c.SharedAPIKey, row.expected);
        // Only a text of the stored form is in doubt, and the record says so
        // and names the ways to settle it.
        const bool inDoubt = row.kept && row.expected != "tab\tkey";
        EXPECT_EQ(std::count_if(records_.begin(), records_.end(),
                                [](const std::string& r) {
                                    return r.starts_with("'SharedAPIKey' of the agent settings has the form of a "
                                                         "stored secret") &&
                                           r.find("put back the installation.conf it was enciphered under") !=
                                               std::string::npos &&
                                           r.find("type a new key into config.xml") != std::string::npos;
                                }),
                  inDoubt ? 1 : 0);
        // No record may show the key itself or point at UpdateAgentProperties.
        for (const std::string& record : records_) {
            EXPECT_EQ(record.find(row.expected), std::string::npos);
            EXPECT_EQ(record.find("UpdateAgentProperties"), std::string::npos) << "it cannot set the key";
        }
        ASSERT_TRUE(c.save(configPath()));
        if (row.kept) {
            EXPECT_EQ(storedKey(), row.expected) << "written back byte for byte";
        } else {
            // Searching with the quotes around it checks the key is absent as an attribute value,
            // even where it could be a word of other text.
            EXPECT_EQ(ReadFileBytes(configPath()).find("\"" + row.expected + "\""), std::string::npos)
                << "stored enciphered";
        }
        // A restart reads what was saved, and a save after it keeps it too.
        VeldrakeConfig again;
        ASSERT_TRUE(again.loadFromFile(configPath()));
        EXPECT_EQ(again.SharedAPIKey, row.expected);
        ASSERT_TRUE(again.save(configPath()));
        if (row.kept) {
            EXPECT_EQ(storedKey(), row.expected);
        }
        VeldrakeConfig third;
        ASSERT_TRUE(third.loadFromFile(configPath()));
        EXPECT_EQ(third.SharedAPIKey, row.expected);
    }
}

// The API key of another installation's config.xml, with no other secret
// stored beside it, survives every save: the first save after a change (an
// appliance added) writes it back byte for byte; a new key typed into the
// file replaces it and is enciphered at the next save.
TEST_F(ConfigTest, AnotherInstallationsApiKeyAloneSurvivesTheNextChange) {
    // Installation A's key; it differs from the test installation's, so text enciphered under it
    // does not decipher here.
    const std::uint8_t keyOfA[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    // One short and one longer plain key, so two stored lengths are tried.
    for (const char* plain : {"InstKeyA9", "a-longer-api-key-of-A"}) {
        SCOPED_TRACE(plain);
        const std::string storedByA = Utilities::Cipher::EncryptWithKey(plain, keyOfA).str();
        VeldrakeConfig c;
        ASSERT_TRUE(loadText(c, "<Quillmark><Veldrake SharedAPIKey=\"" + storedByA + "\"/></Quillmark>"));
        EXPECT_EQ(c.SharedAPIKey, storedByA) << "used as typed";
        ApplianceInfo added;
        added.Ip = "10.0.0.1";
        // The added appliance brings a secret this installation can decipher, so the saved file
        // holds such a secret beside the kept key.
        added.SharedKey = "0A0B";
        ASSERT_TRUE(c.addAppliance(added));
        ASSERT_TRUE(c.save(configPath()));
        // A restart reads the file the agent wrote, with secrets of its own
        // beside the kept key, and keeps it again.
        VeldrakeConfig restarted;
        ASSERT_TRUE(restarted.loadFromFile(configPath()));
        // After the restart the load recognises the kept text and holds it in KeptSharedAPIKey.
        EXPECT_EQ(restarted.KeptSharedAPIKey, storedByA);
        EXPECT_EQ(restarted.Appliances.at(0).SharedKey, "0A0B");
        ASSERT_TRUE(restarted.save(configPath()));
        tinyxml2::XMLDocument document;
        ASSERT_EQ(document.Parse(ReadFileBytes(configPath()).c_str()), tinyxml2::XML_SUCCESS);
        EXPECT_EQ(document.RootElement()->FirstChildElement("Veldrake")->Attribute("SharedAPIKey"), storedByA);
        // Back under installation A's key the key reads as it was.
        DualString back;
        // Deciphering under key A gives the plain key back, so the text went through every save
        // unchanged.
        ASSERT_TRUE(Utilities::Cipher::DecryptWithKey(storedByA.c_str(), keyOfA, back));
        EXPECT_EQ(back, plain);

        // A key typed over the kept text replaces it, enciphered at the next
        // save.
        std::string text = ReadFileBytes(configPath());
        // Types a new key over the kept text in the file; loading into the same object must drop
        // the kept text.
        text.replace(text.find(storedByA), storedByA.size(), "NewKey-1");
        WriteFileBytes(configPath(), text);
        ASSERT_TRUE(restarted.loadFromFile(configPath()));
        EXPECT_EQ(restarted.SharedAPIKey, "NewKey-1");
        EXPECT_TRUE(restarted.KeptSharedAPIKey.empty());
        ASSERT_TRUE(restarted.save(configPath()));
        // Neither the old stored text nor the new key in the clear is left in the file.
        EXPECT_EQ(ReadFileBytes(configPath()).find(storedByA), std::string::npos);
        EXPECT_EQ(ReadFileBytes(configPath()).find("NewKey-1"), std::string::npos);
        VeldrakeConfig renewed;
        ASSERT_TRUE(renewed.loadFromFile(configPath()));
        EXPECT_EQ(renewed.SharedAPIKey, "NewKey-1");
        EXPECT_TRUE(renewed.KeptSharedAPIKey.empty());
    }
}

TEST_F(ConfigTest, PlainHexadecimalSharedKeyIsKeptAndStoredEnciphered) {
    VeldrakeConfig c;
    // A 16-digit hexadecimal key is read as typed, with the entry's Index and the file's protocol
    // version taken over.
    ASSERT_TRUE(
        loadText(c,
                 "<Quillmark><Veldrake CurrentProtocolVersion=\"3\"><Appliances>"
                 "<Appliance Index=\"4\" Ip=\"10.0.0.1\" Port=\"2258\" SharedKey=\"0123456789ABCDEF\"/>"
                 "</Appliances></Veldrake></Quillmark>"));
    ASSERT_EQ(c.Appliances.size(), 1u);
    EXPECT_EQ(c.Appliances[0].SharedKey, "0123456789ABCDEF");
    EXPECT_EQ(c.Appliances[0].Index, 4u);
    EXPECT_EQ(c.Appliances[0].ProtocolVersion, 3u);
    ASSERT_TRUE(c.save(configPath()));
    // The save stores the key enciphered, so its digits are nowhere in the file, and the next load
    // gives them back.
    EXPECT_EQ(ReadFileBytes(configPath()).find("0123456789ABCDEF"), std::string::npos);
    VeldrakeConfig again;
    ASSERT_TRUE(again.loadFromFile(configPath()));
    EXPECT_EQ(again.Appliances.at(0).SharedKey, "0123456789ABCDEF");
}

TEST_F(ConfigTest, VeldrakeWithoutAttributesKeepsDefaultsAndSaysWhatIsMissing) {
    VeldrakeConfig c;
    ASSERT_TRUE(loadText(c, "<Quillmark><Veldrake/></Quillmark>"));
    std::vector<std::string> expected;
    // One record per missing attribute, in the kSettingNames order, and nothing else.
    for (const auto& name : kSettingNames) expected.push_back("Could not find '" + name + "' attribute");
    EXPECT_EQ(records_, expected);
    const VeldrakeConfig defaults;
    EXPECT_EQ(c.Port, defaults.Port);
    EXPECT_EQ(c.RpcIp, defaults.RpcIp);
    EXPECT_EQ(c.CacheDuration, defaults.CacheDuration);
    EXPECT_EQ(c.ScanUsers, defaults.ScanUsers);
    EXPECT_EQ(c.UserQueryMethodsOrder, defaults.UserQueryMethodsOrder);
    // With no SharedAPIKey attribute the default kTestApiKey is used.
    EXPECT_EQ(c.SharedAPIKey, kTestApiKey);
    // Without an ExcludedUserNames element the default names are appended to the list as it stood,
    // empty here.
    EXPECT_EQ(c.ExcludedUserNames, (std::vector<DualString>{"IUSR_*", "IWAM_*", "SM_*", "McAfeeMVSUser",
                                                            "VMWARE_USER", "VMWAREUSER"}));
}

TEST_F(ConfigTest, ValueForms) {
    // Each text goes into both Port (16 bits) and CacheDuration (32 bits), and the digits read are
    // kept modulo the field's range. For 99999999999: 99999999999 − 23 × 4294967296 = 1215752191,
    // and 1215752191 − 18550 × 65536 = 59391. 70000 fits 32 bits but gives 70000 − 65536 = 4464
    // for Port, so only Port is warned of.
    const struct {
        const char* text;
        std::uint16_t port;           // Port starts as 1111
        std::uint32_t cacheDuration;  // CacheDuration starts as 2222
        std::size_t warnings;         // texts the administrator is told of
    } numbers[] = {
        {"70000", 4464, 70000, 1}, {"abc", 1111, 2222, 2},
        {"", 1111, 2222, 2},       {" \t12", 12, 12, 0},
        {"12abc", 12, 12, 2},      {"-1", 1111, 2222, 2},
        {"+1", 1111, 2222, 2},     {"0x10", 0, 0, 2},
        {"4294967296", 0, 0, 2},   {"99999999999", 59391, 1215752191, 2},  // wraps, deterministically
    };
    // Leading blanks are skipped silently; digits followed by other text keep the digits read and
    // warn, so "0x10" gives 0; a sign or no digits leaves the start values 1111 and 2222 and
    // warns; 4294967296 is 2 to the 32nd, so both fields become 0.
    for (const auto& row : numbers) {
        SCOPED_TRACE(row.text);
        records_.clear();
        VeldrakeConfig c;
        c.Port = 1111;
        c.CacheDuration = 2222;
        ASSERT_TRUE(loadText(c, std::string("<Quillmark><Veldrake Port=\"") + row.text +
                                    "\" CacheDuration=\"" + row.text + "\"/></Quillmark>"));
        EXPECT_EQ(c.Port, row.port);
        EXPECT_EQ(c.CacheDuration, row.cacheDuration);
        // Warnings are counted by their common ending, one for each field the text did not fit.
        EXPECT_EQ(std::count_if(records_.begin(), records_.end(),
                                [](const std::string& r) { return r.ends_with("not a number in its range"); }),
                  std::ptrdiff_t(row.warnings));
    }
    records_.clear();
    VeldrakeConfig typo;
    // A typo in a setting, and a newline, written as a character reference, in an entry's port.
    ASSERT_TRUE(loadText(typo, "<Quillmark><Veldrake Port=\"22x8\"><Appliances>"
                               "<Appliance Index=\"1\" Ip=\"10.0.0.1\" Port=\"2258&#10;\"/>"
                               "</Appliances></Veldrake></Quillmark>"));
    // The digits before the typo are used: 22.
    EXPECT_EQ(typo.Port, 22u);
    EXPECT_NE(std::find(records_.begin(), records_.end(), "Attribute 'Port' holds '22x8', not a number in its range"),
              records_.end());
    // The value of an entry's attribute too; the text shown on one line.
    EXPECT_NE(std::find(records_.begin(), records_.end(),
                        "Attribute 'Port' holds '2258\\x0a', not a number in its range"),
              records_.end());
    // Numbers count as true when not zero, whatever their sign or length, and a blank before the
    // digits is allowed; only the lowercase words true and false are read; any other text leaves
    // SaveUsers as it was.
    const struct {
        const char* text;
        int expected;  // -1: unchanged
    } booleans[] = {
        {"1", 1},
        {"0", 0},
        {"7", 1},
        {"-1", 1},
        {" 0", 0},
        {"true", 1},
        {"false", 0},
        {"TRUE", -1},
        {"True", -1},
        {"yes", -1},
        {"", -1},
        {" true", -1},
        {"00000000000000000000", 0},
        {"4294967296", 1},  // not zero, however long
    };
    for (const auto& row : booleans) {
        // Each row is loaded over both start values, so a text that leaves SaveUsers unchanged
        // shows as such.
        for (bool initial : {false, true}) {
            SCOPED_TRACE(std::string(row.text) + (initial ? " over true" : " over false"));
            VeldrakeConfig c;
            c.SaveUsers = initial;
            ASSERT_TRUE(loadText(
                c, std::string("<Quillmark><Veldrake SaveUsers=\"") + row.text + "\"/></Quillmark>"));
            EXPECT_EQ(c.SaveUsers, row.expected < 0 ? initial : row.expected == 1);
        }
    }
}

TEST_F(ConfigTest, ValuesThatWouldStopTheAgentGiveWayToTheDefaults) {
    VeldrakeConfig c;
    // Zero for the thread count or the scan interval is replaced by its default and logged; zero
    // for CacheDuration is taken as it stands.
    ASSERT_TRUE(loadText(c, "<Quillmark><Veldrake ThreadMaxCount=\"0\" ScanUsersInterval=\"0\" "
                            "CacheDuration=\"0\"/></Quillmark>"));
    EXPECT_EQ(c.ThreadMaxCount, 100u);
    EXPECT_EQ(c.ScanUsersInterval, 60u);
    EXPECT_EQ(c.CacheDuration, 0u) << "0 switches expiry off, as meant";
    EXPECT_NE(std::find(records_.begin(), records_.end(),
                        "Setting 'ThreadMaxCount' of 0 is not usable, the default 100 is used"),
              records_.end());
    EXPECT_NE(std::find(records_.begin(), records_.end(),
                        "Setting 'ScanUsersInterval' of 0 is not usable, the default 60 is used"),
              records_.end());
}

TEST_F(ConfigTest, ListsAndTheirEntries) {
    VeldrakeConfig c;
    // The configuration holds an appliance, a remote agent and an excluded name before the load,
    // to show which lists a load replaces.
    ApplianceInfo kept;
    kept.Ip = "10.9.9.9", kept.SharedKey = "00";
    ASSERT_TRUE(c.addAppliance(kept));
    RemoteAgentInfo gone;
    ASSERT_TRUE(c.addRemoteAgent(gone));
    c.ExcludedUserNames = {"old"};
    // Another root name; lists in a foreign order; entries of every kind
    // disabled by "1" or "true"; unknown elements ignored.
    ASSERT_TRUE(loadText(c,
                         "<Config><Other/><Veldrake CurrentProtocolVersion=\"3\">"
                         "<RemoteAgents/>"
                         "<TerminalServers><TerminalServer Index=\"9\" Disabled=\"true\"/></TerminalServers>"
                         "<ExchangeServers><ExchangeServer Disabled=\"1\"/><Bogus/></ExchangeServers>"
                         "<eDirectories><eDirectory Disabled=\"true\"/></eDirectories>"
                         "<DomainControllers><DomainController Disabled=\"1\"/>"
                         "<DomainController Disabled=\"0\"/></DomainControllers>"
                         "<ExcludedUserNames><ExcludedUserName/><ExcludedUserName>a</ExcludedUserName>"
                         "</ExcludedUserNames>"
                         "</Veldrake></Config>"));
    // With no Appliances element the list from before the load stays.
    EXPECT_EQ(StoredList(c.Appliances), StoredList(std::vector<ApplianceInfo>{kept})) << "absent list kept";
    EXPECT_TRUE(c.RemoteAgents.empty()) << "empty list element empties the list";
    // The ExcludedUserNames element replaces the old list, and no defaults are appended while the
    // element is present.
    EXPECT_EQ(c.ExcludedUserNames, std::vector<DualString>{"a"}) << "an entry without text is skipped";
    ASSERT_EQ(c.DomainControllers.size(), 2u);
    ASSERT_EQ(c.TerminalServers.size(), 1u);
    ASSERT_EQ(c.ExchangeServers.size(), 1u);
    ASSERT_EQ(c.eDirectories.size(), 1u);
    EXPECT_EQ(c.TerminalServers[0].Index, 9u);
    // Disabled given as "1" or "true" yields HealthStatus 2 and Hint "Disabled" for every kind of
    // entry.
    const std::pair<std::uint32_t, DualString> states[] = {
        {c.DomainControllers[0].HealthStatus, c.DomainControllers[0].Hint},
        {c.TerminalServers[0].HealthStatus, c.TerminalServers[0].Hint},
        {c.ExchangeServers[0].HealthStatus, c.ExchangeServers[0].Hint},
        {c.eDirectories[0].HealthStatus, c.eDirectories[0].Hint},
    };
    for (const auto& [status, hint] : states) {
        EXPECT_EQ(status, 2u);
        EXPECT_EQ(hint, "Disabled");
    }
    // An enabled controller starts with Hint "Connecting".
    EXPECT_EQ(c.DomainControllers[1].Hint, "Connecting");

    // Disabled appliances and remote agents too, with the file's protocol
    // version whatever the order of the elements.
    ASSERT_TRUE(loadText(c,
                         "<Quillmark><Veldrake CurrentProtocolVersion=\"2\">"
                         "<RemoteAgents><RemoteAgent Disabled=\"1\"/></RemoteAgents>"
                         "<Appliances><Appliance Disabled=\"true\"/><Appliance/></Appliances>"
                         "</Veldrake></Quillmark>"));
    ASSERT_EQ(c.Appliances.size(), 2u);
    EXPECT_EQ(c.Appliances[0].Hint, "Disabled");
    EXPECT_EQ(c.Appliances[1].HealthStatus, 0u);
    EXPECT_EQ(c.Appliances[0].ProtocolVersion, 2u);
    EXPECT_EQ(c.Appliances[1].ProtocolVersion, 2u);
    EXPECT_EQ(c.RemoteAgents.at(0).HealthStatus, 2u);
    // Without an ExcludedUserNames element the defaults are appended to "a", left from the
    // previous load.
    EXPECT_EQ(c.ExcludedUserNames, (std::vector<DualString>{"a", "IUSR_*", "IWAM_*", "SM_*", "McAfeeMVSUser",
                                                            "VMWARE_USER", "VMWAREUSER"}))
        << "the defaults are appended to the list as it stands";
}

TEST_F(ConfigTest, UnreadableDocumentsAreRefusedWithTheirRecord) {
    // Each row names the exact records a failed load must leave; the numbers are tinyxml2 error
    // codes, as the names beside 13 and 14 show.
    const struct {
        const char* name;
        const char* content;  // null: no file
        std::vector<std::string> records;
    } cases[] = {
        {"missing file", nullptr, {"Could not load config.xml, errorCode(3)"}},
        {"empty file",
         "",
         {"Could not load config.xml, errorCode(13)",
          "config.xml line(0): Error=XML_ERROR_EMPTY_DOCUMENT ErrorID=13 (0xd) Line number=0"}},
        // The parser's place and reason follow its number.
        {"not well-formed",
         "<Quillmark><Veldrake></Quillmark>",
         {"Could not load config.xml, errorCode(14)",
          "config.xml line(1): Error=XML_ERROR_MISMATCHED_ELEMENT ErrorID=14 (0xe) Line number=1: "
          "XMLElement name=Veldrake"}},
        // The parser names the element left open and the line it began on.
        {"a typo on the fourth line",
         "<Quillmark>\n  <Veldrake Port=\"2258\">\n    <Appliances>\n    </Appliance>\n  </Veldrake>\n</Quillmark>\n",
         {"Could not load config.xml, errorCode(14)",
          "config.xml line(3): Error=XML_ERROR_MISMATCHED_ELEMENT ErrorID=14 (0xe) Line number=3: "
          "XMLElement name=Appliances"}},
        {"no element", "<!-- nothing -->", {"Invalid config.xml"}},
        {"no Veldrake", "<Quillmark><Other Veldrake=\"1\"/></Quillmark>", {"Invalid config.xml"}},
        {"Veldrake not below the first element", "<Quillmark/>", {"Invalid config.xml"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        records_.clear();
        // The file is removed first, so a row without content meets no file at all.
        fs::remove(configPath());
        if (row.content != nullptr) WriteFileBytes(configPath(), row.content);
        VeldrakeConfig c;
        // In every case loadFromFile must return false, and only these records may be logged.
        EXPECT_FALSE(c.loadFromFile(configPath()));
        EXPECT_EQ(records_, row.records);
    }
}

// A level name the agent does not know is named, like a number out of its
// range, and the default level is taken; every known name passes silently.
TEST_F(ConfigTest, AnUnknownLoggingLevelIsNamedAndTheDefaultTaken) {
    // Known names match without regard to case and are kept as typed; an unknown, empty or
    // newline-ended name becomes "warning" with one record.
    const struct {
        const char* text;
        const char* loaded;
        bool warned;
    } cases[] = {
        {"verbose", "warning", true},  {"", "warning", true},      {"info\n", "warning", true},
        {"Debug", "Debug", false},     {"INFO", "INFO", false},   {"notice", "notice", false},
        {"error", "error", false},     {"default", "default", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        records_.clear();
        VeldrakeConfig c;
        ASSERT_TRUE(loadText(c, std::string("<Quillmark><Veldrake LoggingLevel=\"") +
                                    (std::string(row.text) == "info\n" ? "info&#10;" : row.text) +
                                    "\"/></Quillmark>"));
        EXPECT_EQ(c.LoggingLevel, row.loaded);
        const std::string shown = std::string(row.text) == "info\n" ? "info\\x0a" : row.text;
        EXPECT_EQ(std::count(records_.begin(), records_.end(),
                             "Attribute 'LoggingLevel' holds '" + shown +
                                 "', not a level name; the default 'warning' is used"),
                  row.warned ? 1 : 0);
    }
}

TEST_F(ConfigTest, WithoutTheInstallationKeyNothingIsDecipheredOrStored) {
    VeldrakeConfig c;
    Fill(c);
    // A save under the fixture's key first, so a good file exists before installation.conf is
    // spoiled.
    ASSERT_TRUE(c.save(configPath()));
    const std::string before = ReadFileBytes(configPath());
    // A CipherKey value that the key reader rejects as malformed.
    WriteFileBytes(root_ / "Quillmark/installation.conf", "CipherKey=0123\n");
    records_.clear();
    // Both name installation.conf, not the config.xml that is fine.
    const std::string why = "could not load installation.conf, path(" +
                            std::string(root_ / "Quillmark/installation.conf") +
                            "), message(malformed CipherKey)";
    DualString failure;
    // The overload with a failure text reports the installation.conf problem and leaves config.xml
    // byte for byte as before.
    EXPECT_FALSE(c.save(configPath(), failure));
    EXPECT_EQ(failure.str(), why);
    EXPECT_EQ(ReadFileBytes(configPath()), before);
    VeldrakeConfig loaded;
    failure = DualString();
    // The load fails the same way, so nothing is deciphered without a usable key.
    EXPECT_FALSE(loaded.loadFromFile(configPath(), failure));
    EXPECT_EQ(failure.str(), why);
    EXPECT_FALSE(records_.empty()) << "the key reader says why";
}

TEST_F(ConfigTest, ConcurrentSavesLeaveTheNewestContent) {
    // Each change is saved after it; the disk work happens outside the lock,
    // yet the file must end with the last state, whoever reached the disk last.
    VeldrakeConfig c;
    // Two threads each make 60 changes and save after each one.
    constexpr int kSaves = 60;
    auto saver = [&c, this](std::uint32_t base) {
        for (std::uint32_t i = 1; i <= kSaves; ++i) {
            {
                // Only the change is made under the object's lock; save runs unlocked, so the two
                // threads' disk writes overlap.
                Utilities::SyncLock lock(c);
                c.CacheDuration = base + i;
            }
            EXPECT_TRUE(c.save(configPath()));
        }
    };
    std::thread first(saver, 1000u);
    std::thread second(saver, 2000u);
    first.join();
    second.join();
    VeldrakeConfig loaded;
    ASSERT_TRUE(loaded.loadFromFile(configPath()));
    // The final CacheDuration is 1060 or 2060, whichever thread changed it last, and the file must
    // hold that value.
    EXPECT_EQ(loaded.CacheDuration, c.CacheDuration);

    // A write whose text is older than the one on disk is dropped.
    SaveSequence sequence;
    // Tickets come in order; a write under the older ticket arriving after the newer one still
    // returns true but leaves the newer text.
    const std::uint64_t older = sequence.ticket();
    const std::uint64_t newer = sequence.ticket();
    const std::string path = configPath() + ".seq";
    EXPECT_TRUE(sequence.write(newer, path, "new", 0600));
    EXPECT_TRUE(sequence.write(older, path, "old", 0600));
    EXPECT_EQ(ReadFileBytes(path), "new");
}

// A failing write (full disk, or a folder that cannot take the temporary
// file) leaves the existing config.xml exactly as it was.
TEST_F(ConfigTest, FailedSaveLeavesTheOldFile) {
    VeldrakeConfig c;
    // A first save of the defaults gives the file the failing saves must leave alone.
    ASSERT_TRUE(c.save(configPath()));
    const std::string before = ReadFileBytes(configPath());
    Fill(c);

    // The file size limit is cut to 64 bytes, too small for the filled configuration, so its write
    // fails; SIGXFSZ is ignored because its default action ends the process. Both are restored
    // right after the save.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool savedOnFullDisk = c.save(configPath());
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_FALSE(savedOnFullDisk);
    EXPECT_EQ(ReadFileBytes(configPath()), before);

    if (geteuid() != 0) {  // root writes into read-only folders
        // Without write permission on the folder no temporary file can be created there.
        fs::permissions(root_ / "install", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(c.save(configPath()));
        fs::permissions(root_ / "install", fs::perms::owner_all);
        EXPECT_EQ(ReadFileBytes(configPath()), before);
    }
    // The install folder holds only config.xml after both failures.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "install"), fs::directory_iterator()), 1)
        << "no temporary file left behind";
}

// config.xml written by another installation (another installation.conf):
// nothing it stores is replaced, and nothing that needs its secrets is used.
TEST_F(ConfigTest, SecretsThatDoNotDecipherAreKeptAsStoredAndTheirEntriesAreNotUsed) {
    // Secrets enciphered under another key, as another installation's config.xml would hold them;
    // even the empty password's stored form does not decipher here.
    const std::uint8_t otherKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    auto other = [&](const char* plain) { return Utilities::Cipher::EncryptWithKey(plain, otherKey).str(); };
    const std::string apiKey = other("OtherKey9"), passwd = other(""), sharedKey = other("00112233AABBCCDD"),
                      dcPasswd = other("dc-secret");
    const std::string original =
        "<Quillmark><Veldrake ServiceLogonPasswd=\"" + passwd + "\" SharedAPIKey=\"" + apiKey +
        "\"><Appliances><Appliance Index=\"1\" FriendlyName=\"fw\" Ip=\"10.0.0.1\" Port=\"2258\" SharedKey=\"" +
        sharedKey +
        "\" Disabled=\"0\"/></Appliances><DomainControllers><DomainController Index=\"2\" Ip=\"10.0.0.4\" "
        "Passwd=\"" + dcPasswd + "\" Disabled=\"0\"/><DomainController Index=\"3\" Ip=\"10.0.0.5\" Passwd=\"" +
        kStoredPassword + "\"/></DomainControllers></Veldrake></Quillmark>";
    VeldrakeConfig c;
    ASSERT_TRUE(loadText(c, original));
    // One record per secret that does not decipher, naming its owner; the controller at index 3,
    // under kStoredPassword, deciphers and is not named.
    for (const std::string owner : {"'ServiceLogonPasswd' of the agent settings",
                                    "'SharedKey' of Appliance(10.0.0.1), index(1)",
                                    "'Passwd' of DomainController(10.0.0.4), index(2)"}) {
        EXPECT_EQ(std::count_if(records_.begin(), records_.end(),
                                [&](const std::string& r) { return r.find("Could not decipher " + owner) == 0; }),
                  1)
            << owner;
    }
    // The API key that does not decipher is used as typed.
    EXPECT_EQ(c.SharedAPIKey, apiKey) << "used as typed, not the default key";
    ApplianceInfo appliance;
    ASSERT_TRUE(c.getApplianceByIp("10.0.0.1", appliance));
    // The appliance gets no key and is disabled in memory.
    EXPECT_TRUE(appliance.SharedKey.empty());
    EXPECT_TRUE(appliance.Disabled) << "answers nobody";
    EXPECT_EQ(c.getDCCount(true), 1u) << "only the controller whose password deciphered";
    std::vector<DualString> ips;
    std::vector<std::uint32_t> types;
    c.getAuthenticationServers(ips, types);
    EXPECT_EQ(ips, std::vector<DualString>{"10.0.0.5"});

    // Any save writes the stored texts back as they were read.
    ASSERT_TRUE(c.save(configPath()));
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(ReadFileBytes(configPath()).c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* veldrake = document.RootElement()->FirstChildElement("Veldrake");
    EXPECT_EQ(veldrake->Attribute("SharedAPIKey"), apiKey);
    EXPECT_EQ(veldrake->Attribute("ServiceLogonPasswd"), passwd);
    EXPECT_EQ(veldrake->FirstChildElement("Appliances")->FirstChildElement()->Attribute("SharedKey"), sharedKey);
    EXPECT_STREQ(veldrake->FirstChildElement("Appliances")->FirstChildElement()->Attribute("Disabled"), "0");
    EXPECT_EQ(veldrake->FirstChildElement("DomainControllers")->FirstChildElement()->Attribute("Passwd"), dcPasswd);

    // A new key from the administrator is stored under this installation's key
    // and the appliance is used again.
    ApplianceInfo changed = appliance;
    changed.SharedKey = "0A0B";
    changed.Disabled = appliance.Disabled;
    ASSERT_TRUE(c.updateAppliance(appliance, changed));
    ASSERT_TRUE(c.getApplianceByIp("10.0.0.1", appliance));
    EXPECT_FALSE(appliance.Disabled);
    ASSERT_TRUE(c.save(configPath()));
    VeldrakeConfig again;
    ASSERT_TRUE(again.loadFromFile(configPath()));
    EXPECT_EQ(again.Appliances.at(0).SharedKey, "0A0B");
    // The update leaves the API key alone, so it stays kept.
    EXPECT_EQ(again.KeptSharedAPIKey.str(), apiKey) << "still kept";
}

// A config.xml edited by hand while the agent runs is kept aside, not lost,
// at the next save.
TEST_F(ConfigTest, AHandEditIsKeptAsideBeforeTheNextSave) {
    VeldrakeConfig c;
    ASSERT_TRUE(loadText(c, "<Quillmark><Veldrake CacheDuration=\"3600\"/></Quillmark>"));
    // Two saves in a row: the second finds the file as the first wrote it and makes no copy.
    ASSERT_TRUE(c.save(configPath()));
    ASSERT_TRUE(c.save(configPath()));
    auto edited = [&] { return EditedCopies(root_ / "install"); };
    EXPECT_TRUE(edited().empty()) << "the agent's own writes are no edits";

    const std::string byHand = "<Quillmark><Veldrake CacheDuration=\"1800\" Note=\"by hand\"/></Quillmark>";
    WriteFileBytes(configPath(), byHand);
    records_.clear();
    ASSERT_TRUE(c.save(configPath()));
    const std::vector<std::string> kept = edited();
    ASSERT_EQ(kept.size(), 1u);
    // "config.xml.edited-" is 18 characters long, so the rest of the name is the 14-digit stamp.
    const std::string stamp = fs::path(kept[0]).filename().string().substr(18);
    EXPECT_EQ(stamp.size(), 14u);
    EXPECT_TRUE(std::all_of(stamp.begin(), stamp.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) << stamp;
    EXPECT_EQ(ReadFileBytes(kept[0]), byHand);
    struct stat st {};
    ASSERT_EQ(stat(kept[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Exactly one record, naming the copy's path in single quotes.
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_NE(records_[0].find("'" + kept[0] + "'"), std::string::npos) << records_[0];
    // The file now holds the agent's state, 3600, not the edit's 1800.
    EXPECT_NE(ReadFileBytes(configPath()).find("CacheDuration=\"3600\""), std::string::npos);

    // A second edit in the same second gets its own copy.
    WriteFileBytes(configPath(), byHand + " ");
    ASSERT_TRUE(c.save(configPath()));
    EXPECT_GE(edited().size(), 2u);

    // Ten copies from a clock once set ahead: the edit's copy is made and
    // stays, the record names it, and one of those ten makes room.
    for (const std::string& copy : edited()) fs::remove(copy);
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 10; ++i) {
        const std::string future = root_ / ("install/config.xml.edited-2099010100000" + std::to_string(i));
        WriteOwnerOnlyFile(future, "future");
        fs::last_write_time(future, now + std::chrono::hours(1 + i));
    }
    WriteFileBytes(configPath(), byHand + "  ");
    records_.clear();
    ASSERT_TRUE(c.save(configPath()));
    ASSERT_EQ(records_.size(), 1u);
    // The named path is the text between the record's first two single quotes.
    const size_t quote = records_[0].find('\'');
    ASSERT_NE(quote, std::string::npos) << records_[0];
    const std::string named = records_[0].substr(quote + 1, records_[0].find('\'', quote + 1) - quote - 1);
    EXPECT_EQ(ReadFileBytes(named), byHand + "  ") << records_[0];
    // The count stays at ten: the new copy is made and one old copy goes.
    EXPECT_EQ(edited().size(), 10u);
    EXPECT_FALSE(fs::exists(root_ / "install/config.xml.edited-20990101000000")) << "the oldest went";
    // The next edit's copy takes another of those, never the one just named.
    WriteFileBytes(configPath(), byHand + "   ");
    ASSERT_TRUE(c.save(configPath()));
    EXPECT_EQ(ReadFileBytes(named), byHand + "  ") << "the copy the record named is still there";
    EXPECT_EQ(edited().size(), 10u);
    // Once the clock, put right, has passed those copies' times, the named
    // copy still outlives nine edits' copies in all; the tenth takes it.
    ShiftLastWriteTimes(root_ / "install", "config.xml.edited-", -std::chrono::hours(12));
    for (int edit = 2; edit <= 9; ++edit) {
        WriteFileBytes(configPath(), byHand + std::string(size_t(2 + edit), ' '));
        ASSERT_TRUE(c.save(configPath()));
        EXPECT_EQ(ReadFileBytes(named), byHand + "  ") << "after edit " << edit;
    }
    WriteFileBytes(configPath(), byHand + std::string(12, ' '));
    ASSERT_TRUE(c.save(configPath()));
    EXPECT_FALSE(fs::exists(named));
    EXPECT_EQ(edited().size(), 10u);

    // Without room for the copy the edited file stays and nothing is written.
    if (geteuid() != 0) {
        // In a read-only folder the edit cannot be copied aside, so the save fails and the edit
        // stays in config.xml.
        WriteFileBytes(configPath(), byHand);
        fs::permissions(root_ / "install", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(c.save(configPath()));
        fs::permissions(root_ / "install", fs::perms::owner_all);
        EXPECT_EQ(ReadFileBytes(configPath()), byHand);
    }
}

// An edit that lands while a save is under way, after the text was made and
// before the rename, or after the rename before the state is recorded, is
// kept aside as config.xml.edited-*, never lost, whatever it changed of the
// file: its time, its size, or only which file the name holds; or nothing
// but its change time, when it kept the size and put the time back. So is one
// that lands while the save copies an earlier edit aside; a file that keeps
// changing through every copy is left as it is and the save answers false.
TEST_F(ConfigTest, AnEditRacingASaveIsKeptAside) {
    const std::string byHand = "<Quillmark><Veldrake CacheDuration=\"1800\"/></Quillmark>";
    auto editedCopies = [&] { return EditedCopies(root_ / "install"); };
    // The same bytes and last-write time as the file it replaces: only the
    // inode tells.
    auto replaceKeepingSizeAndTime = [&] {
        struct stat before {};
        ASSERT_EQ(stat(configPath().c_str(), &before), 0);
        std::string text = ReadFileBytes(configPath());
        text[text.find("3600")] = '7';
        const std::string other = configPath() + ".other";
        WriteFileBytes(other, text);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
        ASSERT_EQ(rename(other.c_str(), configPath().c_str()), 0);
    };
    // The same bytes in place, with the last-write time put back.
    auto editKeepingSizeAndTime = [&] {
        std::string text = ReadFileBytes(configPath());
        text[text.find("3600")] = '7';
        ASSERT_TRUE(EditKeepingSizeAndTime(configPath(), text));
    };
    // More edits than a save will copy, so the edits never stop.
    constexpr int kEveryCopy = 1000;
    enum Edit { kInPlace, kReplaced, kTimeRestored };
    const struct {
        const char* name;
        VeldrakeConfig::WriteStage stage;
        Edit edit;
        int editsAtCopies;  // further edits, one right after each copy aside
        size_t keptByThisSave;
        bool saved;
    } cases[] = {
        {"edited before the rename", VeldrakeConfig::WriteStage::kBeforeRename, kInPlace, 0, 1, true},
        {"replaced before the rename", VeldrakeConfig::WriteStage::kBeforeRename, kReplaced, 0, 1, true},
        {"edited with its time restored before the rename", VeldrakeConfig::WriteStage::kBeforeRename,
         kTimeRestored, 0, 1, true},
        {"edited after the rename", VeldrakeConfig::WriteStage::kRenamed, kInPlace, 0, 0, true},
        {"replaced after the rename", VeldrakeConfig::WriteStage::kRenamed, kReplaced, 0, 0, true},
        {"edited with its time restored after the rename", VeldrakeConfig::WriteStage::kRenamed, kTimeRestored, 0,
         0, true},
        {"edited again during the copy", VeldrakeConfig::WriteStage::kBeforeRename, kInPlace, 1, 2, true},
        {"replaced, then edited during the copy", VeldrakeConfig::WriteStage::kBeforeRename, kReplaced, 1, 2, true},
        {"edited during every copy", VeldrakeConfig::WriteStage::kBeforeRename, kInPlace, kEveryCopy, 5, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Copies from the previous row are removed, so each row counts only its own.
        for (const std::string& copy : editedCopies()) fs::remove(copy);
        VeldrakeConfig c;
        ASSERT_TRUE(loadText(c, "<Quillmark><Veldrake CacheDuration=\"3600\"/></Quillmark>"));
        ASSERT_TRUE(c.save(configPath()));
        std::string edit;
        bool done = false;
        int editsAtCopies = 0;
        // The hook runs at each stage of a save and is set for the whole class, so it is cleared
        // right after the save.
        VeldrakeConfig::setWriteHookForTest([&](VeldrakeConfig::WriteStage stage) {
            // After each copy aside, up to editsAtCopies further edits, each with one more
            // trailing space.
            if (stage == VeldrakeConfig::WriteStage::kCopiedAside && editsAtCopies < row.editsAtCopies) {
                // Bytes of its own each time: a copy of the same bytes is no new copy.
                WriteFileBytes(configPath(), byHand + std::string(size_t(++editsAtCopies), ' '));
                edit = ReadFileBytes(configPath());
            }
            // The row's own edit lands once, at its stage.
            if (done || stage != row.stage) return;
            done = true;
            switch (row.edit) {
                case kInPlace: WriteFileBytes(configPath(), byHand); break;
                case kReplaced: replaceKeepingSizeAndTime(); break;
                case kTimeRestored: editKeepingSizeAndTime(); break;
            }
            // edit always holds the newest text put on disk, which the last copy must equal.
            edit = ReadFileBytes(configPath());
        });
        DualString failure;
        const bool saved = c.save(configPath(), failure);
        // Cleared before any ASSERT, so a failing check cannot leave the hook set for later saves.
        VeldrakeConfig::setWriteHookForTest(nullptr);
        ASSERT_EQ(saved, row.saved) << failure.str();
        ASSERT_TRUE(done);
        // An edit before the rename is copied by this save, one after the rename by the next; with
        // endless edits this save makes 5 copies and gives up.
        EXPECT_EQ(editedCopies().size(), row.keptByThisSave);
        if (!row.saved) {
            EXPECT_EQ(failure.str(), "config.xml kept changing while it was saved");
            EXPECT_EQ(ReadFileBytes(configPath()), edit) << "the last edit stays where it is";
        }
        ASSERT_TRUE(c.save(configPath()));
        const std::vector<std::string> kept = editedCopies();
        // The next save copies an edit this save left on disk: a row whose edit came after the
        // rename gets its one copy now, and a failed save adds its last edit, 5 + 1 = 6.
        ASSERT_EQ(kept.size(), std::max<size_t>(row.keptByThisSave, 1) + (row.saved ? 0 : 1))
            << "each edit kept once, by the save that met it";
        // kept is sorted, so back() is the newest copy.
        EXPECT_EQ(ReadFileBytes(kept.back()), edit) << "the last edit is never lost";
        // However the row ran, config.xml ends with the agent's 3600.
        EXPECT_NE(ReadFileBytes(configPath()).find("CacheDuration=\"3600\""), std::string::npos);
    }
}

// A change of the file's entry alone, its text as the agent wrote it, is no
// edit: no copy aside, no record of a hand edit.
TEST_F(ConfigTest, AChangeOfTheFileEntryAloneIsNoEdit) {
    // Each change leaves the text as the agent wrote it: a mode change, a write time set to now,
    // or the same bytes written again with the times put back.
    const struct {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"its mode changed", [&] { ASSERT_EQ(chmod(configPath().c_str(), 0640), 0); }},
        {"its last-write time set to now",
         [&] {
             // UTIME_OMIT keeps the access time and UTIME_NOW sets the write time to the present.
             const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
             ASSERT_EQ(utimensat(AT_FDCWD, configPath().c_str(), times, 0), 0);
         }},
        {"the same bytes written again, the time put back",
         [&] { ASSERT_TRUE(EditKeepingSizeAndTime(configPath(), ReadFileBytes(configPath()))); }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        VeldrakeConfig c;
        ASSERT_TRUE(loadText(c, "<Quillmark><Veldrake CacheDuration=\"3600\"/></Quillmark>"));
        ASSERT_TRUE(c.save(configPath()));
        row.change();
        c.CacheDuration = 1800;
        DualString failure;
        // The save succeeds without a copy aside, and the new value reaches the file.
        ASSERT_TRUE(c.save(configPath(), failure)) << failure.str();
        EXPECT_TRUE(EditedCopies(root_ / "install").empty());
        EXPECT_NE(ReadFileBytes(configPath()).find("CacheDuration=\"1800\""), std::string::npos);
    }
}

// A config.xml that is a symbolic link stays one; the save reaches its target.
TEST_F(ConfigTest, ASymbolicLinkIsWrittenThrough) {
    fs::create_directories(root_ / "shared");
    const std::string target = root_ / "shared/config.xml";
    WriteFileBytes(target, "<Quillmark><Veldrake CacheDuration=\"3600\"/></Quillmark>");
    // config.xml in the install folder becomes a link to a file in another folder.
    fs::create_symlink(target, configPath());
    VeldrakeConfig c;
    ASSERT_TRUE(c.loadFromFile(configPath()));
    c.CacheDuration = 60;
    ASSERT_TRUE(c.save(configPath()));
    // The save writes the target rather than a new file in place of the link.
    EXPECT_TRUE(fs::is_symlink(configPath()));
    EXPECT_NE(ReadFileBytes(target).find("CacheDuration=\"60\""), std::string::npos);
    // Its own write is no hand edit, and nothing is left beside the target.
    c.CacheDuration = 61;
    ASSERT_TRUE(c.save(configPath()));
    // One entry in each folder: no temporary file next to the target, and nothing but the link in
    // install.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "shared"), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "install"), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, EmptyPathIsConfigXmlBesideTheExecutable) {
    DualString module;
    ASSERT_TRUE(Utilities::System::GetModulePath(module));
    // An empty path means config.xml in the folder of the running executable.
    const std::string expected = Utilities::Path::GetDirectory(module).str() + "/config.xml";
    ASSERT_FALSE(fs::exists(expected)) << "left over from elsewhere";
    VeldrakeConfig c;
    c.RpcPort = 4242;
    ASSERT_TRUE(c.save(""));
    VeldrakeConfig loaded;
    const bool loadedDefault = loaded.loadFromFile("");
    // Removed before the checks, so the folder beside the executable is left as found, which the
    // leftover check needs on the next run.
    fs::remove(expected);
    EXPECT_TRUE(loadedDefault);
    EXPECT_EQ(loaded.RpcPort, 4242);
}

}  // namespace
