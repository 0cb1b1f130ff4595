// The agent loaded by the real host from a copy of the installation, talked
// to over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "AgentInstallation.h"
#include "ApplianceSocket.h"
#include "SSOCore/SSOPacket.h"
#include "Utilities/Base64.h"
#include "Utilities/Cipher.h"
#include "Utilities/DateTime.h"

using namespace SystemTest;

namespace {

// Whether someone holds the loopback UDP port.
sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool UdpPortHeld(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(port);
    const bool held =
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return held;
}

// A TCP socket listening on the loopback port, as another program holding it.
int ListenOn(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

std::string UsersXml(std::uint64_t timestamp, std::uint32_t nextSessionId) {
    return "<Quillmark><Timestamp>" + std::to_string(timestamp) + "</Timestamp><NextSessionId>" +
           std::to_string(nextSessionId) +
           "</NextSessionId><Users><User Ip=\"10.1.2.3\" UserName=\"CORP\\alice\" SessionId=\"7\" "
           "IdentifyMechanism=\"4\" LoginTime=\"1\" RefreshTime=\"1\" SourceIp=\"\"/></Users></Quillmark>";
}

constexpr std::uint64_t kMinute = 600000000ULL;  // in file-time units

// A start that failed in part says so on the terminal of a run in the
// foreground: the agent's line says what to mend (config.xml's path with the
// system's message, the parser's line and reason, the missing element, or
// installation.conf's path with the system's message) and names its log,
// the host's names its own; a data root that cannot hold the single-instance
// lock ends the run at once with a non-zero status. An agent whose data
// folder cannot be used names it with the system's reason and starts, its
// records in the host's log; a host log that cannot be written is named too.
TEST_F(AgentTest, AStartThatFailedSaysSoOnTheTerminalAndHoldsWhatItCouldNotStart) {
    struct Case {
        const char* what;
        const char* config;  // null: no file; "ok": a good one
        bool holdManagementPort;
        bool dataRootAFile;
        std::vector<std::string> records;  // of Veldrake.log, in order
        std::vector<std::string> said;     // the lines on stderr
        bool installationConfAFolder = false;
        bool agentFolderAFile = false;  // records are then the host log's
        bool hostLogAFolder = false;
    };
    const std::string management = "ip(127.0.0.1), port(" + std::to_string(rpcPort_) + ")";
    const std::string hostLog = host_.dataFolder() + "/Tarnhollow.log";
    const std::string notStarted = "Tarnhollow: Plugin did not start, pluginName(Veldrake.so), log(" + hostLog + ")";
    const std::string agentLog = ", log(" + host_.agentFolder() + "/Veldrake.log)";
    const std::string config = "Tarnhollow: Veldrake could not load config.xml, path(" + configPath() + "), ";
    const std::string dataRoot = fs::path(host_.dataFolder()).parent_path();
    const std::string installationConf = host_.dataFolder() + "/installation.conf";
    const std::string agentFolderUnusable =
        "Tarnhollow: Veldrake cannot use its log folder, folder(" + host_.agentFolder() +
        "), message(The system cannot find the path specified.), the records of its logs go to log(" + hostLog + ")";
    const Case cases[] = {
        {"missing", nullptr, false, false,
         {"Begin to load config.xml", "Could not load config.xml, errorCode(3)", "Failed to load config.xml"},
         {config + "message(The system cannot find the file specified.)" + agentLog, notStarted}},
        {"empty", "", false, false, {"Begin to load config.xml", "Failed to load config.xml"},
         {config + "line(0): Error=XML_ERROR_EMPTY_DOCUMENT ErrorID=13 (0xd) Line number=0" + agentLog,
          notStarted}},
        {"not XML", "<Quillmark><Veldrake", false, false, {"Begin to load config.xml", "Failed to load config.xml"},
         {config + "line(1): Error=XML_ERROR_PARSING_ELEMENT ErrorID=6 (0x6) Line number=1: XMLElement name=Veldrake" +
              agentLog,
          notStarted}},
        {"a typo on the fourth line",
         "<Quillmark>\n  <Veldrake>\n    <Appliances>\n    </Appliance>\n  </Veldrake>\n</Quillmark>\n", false,
         false, {"Begin to load config.xml", "Failed to load config.xml"},
         {config + "line(3): Error=XML_ERROR_MISMATCHED_ELEMENT ErrorID=14 (0xe) Line number=3: "
                   "XMLElement name=Appliances" + agentLog,
          notStarted}},
        {"without Veldrake", "<Quillmark><Other/></Quillmark>", false, false,
         {"Begin to load config.xml", "Invalid config.xml", "Failed to load config.xml"},
         {config + "no Veldrake element below the first element" + agentLog, notStarted}},
        {"management port held", "ok", true, false,
         {"Failed to start rpc server",
          "Rpc server cannot listen, " + management + ", lastError(10048), message(Address already in use)"},
         {"Tarnhollow: Veldrake's management RPC server is not listening, " + management +
          ", message(Address already in use)" + agentLog}},
        // A config.xml that is fine is not blamed for the installation key.
        {"installation.conf a folder", "ok", false, false,
         {"Begin to load config.xml",
          "[InstallationSettings] Could not read the installation settings, path(" + installationConf +
              "), error(Access is denied.)",
          "Failed to load config.xml"},
         {"Tarnhollow: Veldrake could not load installation.conf, path(" + installationConf +
              "), message(Access is denied.)" + agentLog,
          notStarted},
         true},
        {"Quillmark/Veldrake a plain file", "ok", false, false, {"Begin to load config.xml", "Veldrake starts"},
         {agentFolderUnusable}, false, true},
        // The agent's line names the log that holds the records.
        {"Quillmark/Veldrake a plain file and config.xml missing", nullptr, false, false,
         {"Begin to load config.xml", "Could not load config.xml, errorCode(3)", "Failed to load config.xml"},
         {agentFolderUnusable,
          config + "message(The system cannot find the file specified.), log(" + hostLog + ")", notStarted},
         false, true},
        // The host names its own log; the agent's records are in Veldrake.log.
        {"Tarnhollow.log a folder", "ok", false, false, {"Begin to load config.xml", "Veldrake starts"},
         {"Tarnhollow: cannot write its log, path(" + hostLog +
          "), message(Access is denied.), its records are kept nowhere"},
         false, false, true},
        {"data root a plain file", "ok", false, true, {},
         {"Tarnhollow: could not create the single-instance lock " + host_.dataFolder() +
          "/Services/Global_{AE6CED4D-12FA-4F2B-9034-AED34B6A3DF1}.mutex: Not a directory; no log was written"}},
    };
    const std::string errorFile = host_.installFolder() + "/../stderr.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(configPath());
        std::filesystem::remove_all(host_.dataFolder());
        if (c.config != nullptr && std::string(c.config) == "ok") {
            writeConfig();
        } else if (c.config != nullptr) {
            WriteFileBytes(configPath(), c.config);
        }
        if (c.installationConfAFolder) {
            std::filesystem::remove(installationConf);
            std::filesystem::create_directories(installationConf + "/inside");
        }
        if (c.agentFolderAFile) {
            std::filesystem::create_directories(host_.dataFolder());
            WriteFileBytes(host_.agentFolder(), "");
        }
        if (c.hostLogAFolder) std::filesystem::create_directories(hostLog + "/inside");
        std::string said;
        for (const std::string& line : c.said) said += line + "\n";
        std::filesystem::remove(errorFile);  // the last run's lines are no answer
        if (c.dataRootAFile) {
            std::filesystem::remove_all(dataRoot);
            WriteFileBytes(dataRoot, "");
            // A start that cannot run ends at once, and a script sees it failed.
            EXPECT_EQ(host_.run({"--test"}, errorFile), 255);
            EXPECT_EQ(ReadFileBytes(errorFile), said);
            std::filesystem::remove(dataRoot);
            std::filesystem::create_directories(dataRoot);
            continue;
        }
        const int holder = c.holdManagementPort ? ListenOn(rpcPort_) : -1;
        const int pid = host_.start({"--test"}, errorFile);
        EXPECT_TRUE(host_.waitForText(errorFile, c.said.back())) << ReadFileBytes(errorFile) << host_.agentLog();
        const bool agentStarts = (c.agentFolderAFile && c.config != nullptr) || c.hostLogAFolder;
        if (c.hostLogAFolder) {
            EXPECT_NE(callUnknownMethod().find("Could not find the rpc method"), std::string::npos);
            EXPECT_TRUE(host_.waitForAgentLog("Veldrake starts")) << host_.agentLog();
            EXPECT_TRUE(host_.waitForAgentLog("Could not find NoSuchMethod rpc method")) << host_.agentLog();
        } else if (agentStarts) {
            // It answers, and what it and the framework under it record is in the host's log.
            EXPECT_NE(callUnknownMethod().find("Could not find the rpc method"), std::string::npos);
            EXPECT_TRUE(host_.waitForLog("Veldrake starts")) << host_.log();
            EXPECT_TRUE(host_.waitForLog("Could not find NoSuchMethod rpc method")) << host_.log();
            EXPECT_TRUE(std::filesystem::is_regular_file(host_.agentFolder())) << "left as it is";
        }
        // A host log that is a folder has nothing to show.
        const std::string hostLogText = c.hostLogAFolder ? std::string() : host_.log();
        EXPECT_TRUE(InOrder(Records(c.agentFolderAFile ? hostLogText : host_.agentLog()), c.records))
            << hostLogText << host_.agentLog();
        if (c.holdManagementPort) {
            EXPECT_NE(CallOnceListening(syncPort_, kUnknownMethod).find("Could not find the rpc method"),
                      std::string::npos)
                << "the other servers run";
        } else if (!agentStarts) {
            EXPECT_TRUE(InOrder(Records(host_.log()), {"Failed to load plugin, pluginName(Veldrake.so)",
                                                      notStarted.substr(std::strlen("Tarnhollow: "))}))
                << host_.log();
            EXPECT_EQ(host_.agentLog().find("Veldrake starts"), std::string::npos);
            // No configuration names a port here, so the host must hold no socket at all.
            EXPECT_EQ(SocketsHeld(pid), 0);
        }
        EXPECT_TRUE(stop(pid));
        if (holder >= 0) ::close(holder);
        EXPECT_EQ(ReadFileBytes(errorFile), said) << "those lines alone";
    }
}

// The config.xml of a first run (scripts/run writes it with this tool) holds
// every built-in setting: the start finds every attribute and writes no
// error or warning record.
TEST_F(AgentTest, TheFirstRunsConfigurationStartsWithoutAnErrorRecord) {
    {
        ScopedEnv appData("QUILLMARK_APPDATA", fs::path(host_.dataFolder()).parent_path());
        ASSERT_EQ(std::system(("'" QM_DEFAULT_CONFIG_PATH "' '" + configPath() + "'").c_str()), 0);
    }
    std::string config = ReadFileBytes(configPath());
    // On this test's own loopback ports; every attribute stays as written.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"BindIp=\"0.0.0.0\"", "BindIp=\"127.0.0.1\""},
             {"Port=\"2258\"", "Port=\"" + std::to_string(udpPort_) + "\""},
             {"SyncPort=\"2260\"", "SyncPort=\"" + std::to_string(syncPort_) + "\""},
             {"RpcPort=\"12348\"", "RpcPort=\"" + std::to_string(rpcPort_) + "\""}}) {
        const size_t at = config.find(" " + from);
        ASSERT_NE(at, std::string::npos) << from << " in " << config;
        config.replace(at + 1, from.size(), to);
    }
    WriteFileBytes(configPath(), config);
    // At the built-in level (warning) the start writes no record to wait for:
    // the management server's answer says it is done.
    const int pid = host_.start({"--test"});
    const std::string answer =
        CallOnceListening(rpcPort_, R"({"Stub":1,"MethodName":"GetSSOVersion","MethodInput":{}})");
    EXPECT_TRUE(Succeeded(answer)) << answer << host_.agentLog();
    EXPECT_TRUE(stop(pid));
    for (const std::string& log : {host_.agentLog(), host_.log()}) {
        EXPECT_EQ(log.find("TAG_ERROR"), std::string::npos) << log;
        EXPECT_EQ(log.find("TAG_WARNING"), std::string::npos) << log;
    }
}

TEST_F(AgentTest, AStartedAgentServesItsPortsAndStopsCleanly) {
    writeConfig();
    const int pid = startAgent();
    EXPECT_TRUE(TestSupport::WaitForEvent([this] { return UdpPortHeld(udpPort_); }));

    const std::string response = callUnknownMethod();
    EXPECT_NE(response.find("\"Result\":false"), std::string::npos) << response;
    EXPECT_NE(response.find("\"Message\":\"Could not find the rpc method\""), std::string::npos) << response;
    EXPECT_NE(CallOnceListening(syncPort_, kUnknownMethod).find("Could not find the rpc method"),
              std::string::npos)
        << "the sync server listens too";

    EXPECT_TRUE(InOrder(Records(host_.log()), {"Succeed in loading the plugin, pluginName(Veldrake.so)"}));
    EXPECT_TRUE(host_.waitForAgentLog("Could not find NoSuchMethod rpc method"))
        << "the framework writes here";
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
    EXPECT_TRUE(
        InOrder(Records(host_.agentLog()), {"Begin to load config.xml", "Veldrake starts", "Veldrake ends"}));
    EXPECT_FALSE(std::filesystem::exists(usersPath())) << "SaveUsers is off by default";
}

// What kills and earlier runs left is swept at the start: one leftover of
// each kind goes, the newest copies aside and everything else stay, and one
// record counts what went. Only the agent's own files go: a temporary has
// the agent's mark in its name; a user's hidden file of a temporary's
// unmarked shape stays and is named, also a cp of the agent's 0600 file, and
// an Uploads folder that is a link is left with what it points to.
TEST_F(AgentTest, TheStartSweepsWhatKillsLeftAndCopiesAsideBeyondTheNewestFew) {
    const std::string install = host_.installFolder(), agent = host_.agentFolder();
    const std::string edited = install + "/config.xml.edited-202001010000";
    const struct {
        std::string path;
        bool agents;  // owner-only, as the agent writes; else as a user's editor does (0644)
        bool removed;
        bool named = false;  // in the warning on what was left
    } cases[] = {
        {install + "/.config.xml.quillmark-tmp-AbC123", true, true},
        {install + "/.users.xml.quillmark-tmp-AbC123", true, true},
        {install + "/.static.csv.quillmark-tmp-AbC123", true, true},
        {agent + "/.users.csv.quillmark-tmp-AbC123", true, true},
        {host_.dataFolder() + "/.installation.conf.quillmark-tmp-AbC123", true, true},
        {install + "/.config.xml.edited-20200101000000.quillmark-tmp-AbC123", true, true},
        {install + "/.users.xml.bad-20200101000000-2.quillmark-tmp-AbC123", true, true},
        {agent + "/Uploads/import_20200101000000.csv", true, true},
        {edited + "00", true, true},
        {install + "/users.xml.bad-20200101000000", true, false},
        {install + "/notes_20200101000000.csv", true, false},
        {install + "/.config.xml.bak", true, false},
        {install + "/.static.csv.backup", false, false, true},
        {install + "/.config.xml.backup", false, false, true},
        // A cp of the agent's own 0600 file, and a temporary of the shape
        // earlier versions wrote: neither carries the mark.
        {install + "/.users.xml.before", true, false, true},
        {host_.dataFolder() + "/.installation.conf.backup", true, false, true},
        {install + "/.config.xml.AbC123", true, false, true},
        {install + "/.config.xml.edited-20200101000000.AbC123", true, false, true},
        {install + "/.static.csv.quillmark-tmp-others", false, false, true},
        {agent + "/FailedImports/import_20200101000000.csv", true, false},
    };
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& row : cases) {
        std::filesystem::create_directories(std::filesystem::path(row.path).parent_path());
        if (row.agents) {
            WriteOwnerOnlyFile(row.path, "left");
        } else {
            WriteUsersFile(row.path, "left");
        }
    }
    // Eleven copies of hand edits: the oldest goes.
    std::filesystem::last_write_time(edited + "00", now - std::chrono::hours(1));
    for (int i = 1; i <= 10; ++i) WriteOwnerOnlyFile(edited + (i < 10 ? "0" : "") + std::to_string(i), "edit");
    writeConfig();
    EXPECT_TRUE(stop(startAgent())) << host_.agentLog();
    for (const auto& row : cases) EXPECT_EQ(std::filesystem::exists(row.path), !row.removed) << row.path;
    for (int i = 1; i <= 10; ++i) EXPECT_TRUE(std::filesystem::exists(edited + (i < 10 ? "0" : "") + std::to_string(i)));
    EXPECT_TRUE(InOrder(Records(host_.agentLog()),
                        {"Removed what earlier runs left: config.xml.edited-* copies(1), temporaries of saves(7), "
                         "stored uploads(1)",
                         "Begin to load config.xml"}))
        << host_.agentLog();
    std::string left;
    for (const std::string& record : Records(host_.agentLog()))
        if (record.rfind("Left what the agent did not make", 0) == 0) left += record;
    for (const auto& row : cases) EXPECT_EQ(left.find(row.path) != std::string::npos, row.named) << row.path << ": " << left;

    // Uploads a link to someone's folder: neither its file nor its mode is touched.
    const std::string shared = host_.installFolder() + "/shared";
    std::filesystem::create_directory(shared);
    std::filesystem::permissions(shared, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec);
    WriteOwnerOnlyFile(shared + "/import_20200101000000.csv", "someone's");
    std::filesystem::remove_all(agent + "/Uploads");
    std::filesystem::create_directory_symlink(shared, agent + "/Uploads");
    EXPECT_TRUE(stop(startAgent())) << host_.agentLog();
    EXPECT_EQ(ReadFileBytes(shared + "/import_20200101000000.csv"), "someone's");
    EXPECT_EQ(std::filesystem::status(shared).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec);
    EXPECT_TRUE(std::filesystem::is_symlink(agent + "/Uploads"));
    EXPECT_NE(host_.agentLog().find("The upload folder(" + agent +
                                    "/Uploads) is not a folder of the agent's own and is left as it is, uploaded "
                                    "files are refused until it is one, errMsg(The folder is a symbolic link, not "
                                    "one of the agent's own.)"),
              std::string::npos)
        << host_.agentLog();
}

TEST_F(AgentTest, SaveUsersRestoresAFreshUsersFileAndWritesItBackAtStop) {
    writeConfig("LoggingLevel=\"info\" SaveUsers=\"1\"");
    WriteFileBytes(usersPath(), UsersXml(Utilities::CurrentFileTime(), 41));
    EXPECT_TRUE(stop(startAgent()));
    std::string users = ReadFileBytes(usersPath());
    EXPECT_NE(users.find("<NextSessionId>42</NextSessionId>"), std::string::npos) << users;
    EXPECT_NE(users.find("10.1.2.3"), std::string::npos) << users;

    // Older than 15 minutes: skipped, so the table saved at stop is empty.
    WriteFileBytes(usersPath(), UsersXml(Utilities::CurrentFileTime() - 20 * kMinute, 41));
    std::filesystem::remove_all(host_.dataFolder());
    EXPECT_TRUE(stop(startAgent()));
    users = ReadFileBytes(usersPath());
    EXPECT_EQ(users.find("10.1.2.3"), std::string::npos) << users;
    EXPECT_EQ(users.find("<NextSessionId>42</NextSessionId>"), std::string::npos) << users;
}

TEST_F(AgentTest, DebugLoggingLevelRaisesTheVerbosityAndSaveUsersOffLeavesUsersXml) {
    writeConfig("LoggingLevel=\"DEBUG\" SaveUsers=\"0\"");
    const std::string users = UsersXml(Utilities::CurrentFileTime(), 41);
    WriteFileBytes(usersPath(), users);
    const int pid = startAgent();
    // Debug records of the job framework reach Veldrake.log.
    EXPECT_TRUE(host_.waitForAgentLog("TAG_DEBUG SSOInitJob(")) << host_.agentLog();
    EXPECT_FALSE(callUnknownMethod().empty());
    EXPECT_TRUE(Installation::waitForText(host_.agentFolder() + "/Rpc.log", "NoSuchMethod"))
        << "frames at debug";
    EXPECT_TRUE(stop(pid));
    EXPECT_EQ(ReadFileBytes(usersPath()), users) << "neither read nor written";
    const std::string agentLog = host_.agentLog();
    EXPECT_EQ(agentLog.find("users.xml"), std::string::npos) << agentLog;
}

// A version-5 user query about the address; with noImmediate the appliance
// waits for the whole answer instead of hearing "in progress".
std::vector<std::uint8_t> UserQuery(std::uint32_t id, const char* ip, bool noImmediate) {
    using namespace SSOTlvType;
    SSODataFactory factory(kSSORequest);
    factory.attributes.push_back(makeStringTlv(kUserName, ""));
    factory.attributes.push_back(makeUserIpTlv(ip));
    if (noImmediate) factory.attributes.push_back(makeEmptyTlv(kNoImmediateResponse));
    std::vector<std::uint8_t> datagram;
    EXPECT_TRUE(encryptSSOPacket(*factory.encode(5, kApplianceKey, id), kApplianceKey, datagram));
    return datagram;
}

// Once the agent's UDP port is bound: negotiates version 5 (id 1).
class ApplianceAgentTest : public AgentTest {
protected:
    void negotiate(const ApplianceSocket& appliance) {
        TestSupport::WaitForEvent([this] { return UdpPortHeld(udpPort_); });
        appliance.send(Datagram(5, 1, 5, {SSOTlvType::kProtocolVersion}), udpPort_);
        ASSERT_FALSE(appliance.response(1, kApplianceKey, TestSupport::GuardFromNow()).empty())
            << host_.agentLog();
    }
};

TEST_F(AgentTest, AnApplianceOnLoopbackIsAnsweredAndBadDatagramsAreNot) {
    using namespace SSOTlvType;
    ApplianceSocket appliance;
    ApplianceSocket configured;  // the appliance's configured Port
    writeConfig("LoggingLevel=\"info\"", "<Appliances><Appliance Index=\"1\" Ip=\"127.0.0.1\" Port=\"" +
                                             std::to_string(configured.port) + "\" SharedKey=\"" + kApplianceKey +
                                             "\"/></Appliances>");
    const int pid = startAgent();
    TestSupport::WaitForEvent([this] { return UdpPortHeld(udpPort_); });
    const std::vector<std::uint16_t> ping = {kSerialNumber, kProtocolVersion, kAgentIp, kIdentifyMechanisms};

    auto expectPingAnswered = [&](std::uint32_t id) {
        appliance.send(Datagram(5, id, 5, ping), udpPort_);
        const std::vector<std::uint8_t> reply =
            appliance.response(id, kApplianceKey, TestSupport::GuardFromNow());
        ASSERT_FALSE(reply.empty()) << host_.agentLog();
        EXPECT_EQ(reply[0], 5);
        std::vector<std::uint16_t> types;
        for (const SSOTlvView& attribute : ReadSSOAttributes(reply)) {
            types.push_back(attribute.type);
            if (attribute.type == kProtocolVersion) {
                ASSERT_EQ(attribute.value.size(), 8u);
                EXPECT_EQ(attribute.value[3], 5);
                EXPECT_EQ(attribute.value[7], 5) << "the agent's current version";
            }
            if (attribute.type == kAgentIp) {
                EXPECT_EQ(attribute.readIp(), "127.0.0.1");
            }
            if (attribute.type == kIdentifyMechanisms) {
                EXPECT_EQ(attribute.readU32(), 3u) << "NetAPI and WMI";
            }
        }
        EXPECT_EQ(types, (std::vector<std::uint16_t>{kProtocolVersion, kAgentIp, kIdentifyMechanisms}));
    };
    expectPingAnswered(1001);

    // Nothing comes back for bad datagrams; each leaves its line.
    ApplianceSocket stranger("127.0.0.2");
    stranger.send(Datagram(5, 1002, 5, ping), udpPort_);
    appliance.send(std::vector<std::uint8_t>(7, 1), udpPort_);
    appliance.send(Datagram(5, 1003, 5, ping, "FFEEDDCCBBAA9988"), udpPort_);
    appliance.send(std::vector<std::uint8_t>(8 + 20, 3), udpPort_);
    // Records a sender provokes are written once a minute, then counted.
    EXPECT_TRUE(host_.waitForAgentLog("Failed to decrypt SSO packet data")) << host_.agentLog();
    EXPECT_TRUE(host_.waitForAgentLog("Could not get appliance info, ip(127.0.0.2)")) << host_.agentLog();
    EXPECT_TRUE(appliance.response(1003, kApplianceKey, 200ms).empty());
    EXPECT_TRUE(stranger.response(1002, kApplianceKey, 200ms).empty());
    expectPingAnswered(1004);

    // Version 2: this answer still goes to the source port, the next one to
    // the configured Port.
    appliance.send(Datagram(5, 1005, 2, {kProtocolVersion}), udpPort_);
    const std::vector<std::uint8_t> negotiated =
        appliance.response(1005, kApplianceKey, TestSupport::GuardFromNow());
    ASSERT_FALSE(negotiated.empty());
    EXPECT_EQ(negotiated[0], 2);
    appliance.send(Datagram(2, 1006, 0, {kVerifyId}), udpPort_);
    const std::vector<std::uint8_t> moved =
        configured.response(1006, kApplianceKey, TestSupport::GuardFromNow());
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(ReadSSOAttributes(moved).at(0).type, kVerifyId);

    EXPECT_TRUE(stop(pid)) << host_.agentLog();
    EXPECT_EQ(host_.agentLog().find(kApplianceKey), std::string::npos) << "the key is never logged";
}

// config.xml from another installation (a service installed with another
// QUILLMARK_APPDATA): its secrets do not decipher under this installation's
// key. The appliance whose key they hold answers nobody, the API key is used
// as typed (it may as well be a key typed by hand), and a management change
// writes every stored secret back as read.
TEST_F(AgentTest, SecretsOfAnotherInstallationAreKeptAndTheirEntriesUnused) {
    using namespace SSOTlvType;
    const std::uint8_t otherKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto other = [&](const char* plain) { return Utilities::Cipher::EncryptWithKey(plain, otherKey).str(); };
    const std::string apiKey = other("OtherKey9"), passwd = other(""), sharedKey = other(kApplianceKey);
    // This installation's key is the test's own: under a random one a secret
    // of one block (the empty password) now and then deciphers to a text
    // that enciphers back exactly, and is then rightly used.
    const std::uint8_t ownKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                     0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    fs::create_directories(host_.dataFolder());
    WriteFileBytes(host_.dataFolder() + "/installation.conf",
                   "CipherKey=0123456789abcdeffedcba9876543210\nDefaultApiKey=InstKey42\n");
    for (const std::string& secret : {apiKey, passwd, sharedKey}) {
        Utilities::DualString plain;
        const bool readsBack = Utilities::Cipher::DecryptWithKey(secret.c_str(), ownKey, plain) &&
                               Utilities::Cipher::EncryptWithKey(plain.c_str(), ownKey) == secret;
        ASSERT_FALSE(readsBack) << secret << " deciphers under this installation's key";
    }
    ApplianceSocket appliance;
    writeConfig("LoggingLevel=\"info\" ServiceLogonPasswd=\"" + passwd + "\" SharedAPIKey=\"" + apiKey + "\"",
                "<Appliances><Appliance Index=\"1\" FriendlyName=\"fw\" Ip=\"127.0.0.1\" Port=\"" +
                    std::to_string(appliance.port) + "\" SharedKey=\"" + sharedKey +
                    "\" Disabled=\"0\"/></Appliances>");
    auto stored = [&](const char* name) {
        const std::string config = ReadFileBytes(configPath());
        const std::string key = std::string(" ") + name + "=\"";
        const size_t at = config.find(key);
        return at == std::string::npos ? std::string()
                                       : config.substr(at + key.size(),
                                                       config.find('"', at + key.size()) - at - key.size());
    };
    const int pid = startAgent();
    for (const char* owner : {"'SharedKey' of Appliance(127.0.0.1), index(1)", "'ServiceLogonPasswd' of the agent settings"})
        EXPECT_TRUE(host_.waitForAgentLog(std::string("TAG_ERROR Could not decipher ") + owner)) << owner;
    EXPECT_TRUE(host_.waitForAgentLog(
        "TAG_WARNING 'SharedAPIKey' of the agent settings has the form of a stored secret but does not decipher"));

    TestSupport::WaitForEvent([this] { return UdpPortHeld(udpPort_); });
    // However often it asks, one record names it; nothing tries its key.
    constexpr int kDatagrams = 20;
    for (int i = 0; i < kDatagrams; ++i) appliance.send(Datagram(5, 2001 + i, 5, {kProtocolVersion}), udpPort_);
    const std::string dropped =
        "Dropped a datagram of an appliance whose shared key cannot be deciphered, ip(127.0.0.1)";
    for (const std::string& key : {std::string("OtherKey9"), std::string(), apiKey}) {
        const std::string inner =
            R"({"MethodInput":{},"MethodName":"GetSSOVersion","SharedAPIKey":")" + key + "\"}";
        const std::string tunneled = call(
            "ForwardTamrix", "{\"APIInput\":\"" +
                                 Utilities::Base64::Encode(reinterpret_cast<const std::uint8_t*>(inner.data()),
                                                           inner.size()) +
                                 "\"}");
        if (key == apiKey) {
            EXPECT_TRUE(Succeeded(tunneled)) << tunneled;
        } else {
            EXPECT_NE(tunneled.find(R"("Message":"Invalid API key")"), std::string::npos) << key << tunneled;
        }
    }
    const std::string updated = call(
        "UpdateAgentProperties",
        "{\"BindIp\":\"127.0.0.1\",\"Port\":" + std::to_string(udpPort_) + ",\"SyncPort\":" +
            std::to_string(syncPort_) +
            ",\"CurrentProtocolVersion\":5,\"LoggingLevel\":\"Info\",\"ThreadMaxCount\":60,\"CacheDuration\":1800,"
            "\"SaveUsers\":false,\"ScanUsers\":true,\"ScanUsersInterval\":30,\"UserQueryMethodsOrder\":\"2\","
            "\"PrefixNameType\":1}");
    EXPECT_TRUE(Succeeded(updated)) << updated;
    EXPECT_NE(ReadFileBytes(configPath()).find("ThreadMaxCount=\"60\""), std::string::npos);
    EXPECT_EQ(stored("SharedAPIKey"), apiKey);
    EXPECT_EQ(stored("ServiceLogonPasswd"), passwd);
    EXPECT_EQ(stored("SharedKey"), sharedKey);
    // By now the datagrams have long been handled: nothing came back.
    EXPECT_TRUE(appliance.response(2001, kApplianceKey, 300ms).empty()) << host_.agentLog();
    ASSERT_TRUE(host_.waitForAgentLog(dropped));
    auto count = [this](const std::string& text) {
        const std::string log = host_.agentLog();
        int found = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
        return found;
    };
    EXPECT_EQ(count(dropped), 1) << host_.agentLog();
    EXPECT_EQ(count("Failed to decode shared key"), 0) << host_.agentLog();
    EXPECT_EQ(count("Failed to decrypt SSO packet data"), 0) << host_.agentLog();
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
    // The minute's count is written at the stop.
    EXPECT_EQ(count(dropped), 2) << host_.agentLog();
    EXPECT_EQ(count(dropped + ", repeated("), 1) << host_.agentLog();
}

// static.csv beside the host program is read at start: the appliance is told
// of static users and its table-only query is answered from the file.
TEST_F(AgentTest, StaticUsersFromTheFileAnswerAnAppliance) {
    using namespace SSOTlvType;
    ApplianceSocket appliance;
    WriteFileBytes(host_.installFolder() + "/static.csv", "10.0.0.5 , CORP\\jsmith\r\n");
    writeConfig("LoggingLevel=\"info\"", "<Appliances><Appliance Index=\"1\" Ip=\"127.0.0.1\" Port=\"" +
                                             std::to_string(appliance.port) + "\" SharedKey=\"" + kApplianceKey +
                                             "\"/></Appliances>");
    const int pid = startAgent();
    TestSupport::WaitForEvent([this] { return UdpPortHeld(udpPort_); });

    // The first check runs at once after start; ping until it has.
    std::uint32_t capabilities = 0;
    const auto deadline = TestSupport::GuardDeadline();
    for (std::uint32_t id = 1; (capabilities & 64) == 0 && std::chrono::steady_clock::now() < deadline; ++id) {
        appliance.send(Datagram(5, id, 5, {kProtocolVersion, kIdentifyMechanisms}), udpPort_);
        const std::vector<std::uint8_t> reply =
            appliance.response(id, kApplianceKey, TestSupport::GuardFromNow());
        ASSERT_FALSE(reply.empty()) << host_.agentLog();
        for (const SSOTlvView& attribute : ReadSSOAttributes(reply)) {
            if (attribute.type == kIdentifyMechanisms) capabilities = attribute.readU32();
        }
        if ((capabilities & 64) == 0) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(capabilities, 3u | 64u) << "NetAPI, WMI and static users";

    SSODataFactory factory(kSSORequest);
    factory.attributes.push_back(makeStringTlv(kUserName, ""));
    factory.attributes.push_back(makeUserIpTlv("10.0.0.5"));
    factory.attributes.push_back(makeIdentifyMechanismsTlv(4));
    std::vector<std::uint8_t> datagram;
    ASSERT_TRUE(encryptSSOPacket(*factory.encode(5, kApplianceKey, 500), kApplianceKey, datagram));
    appliance.send(datagram, udpPort_);
    const std::vector<std::uint8_t> reply =
        appliance.response(500, kApplianceKey, TestSupport::GuardFromNow());
    ASSERT_FALSE(reply.empty()) << host_.agentLog();
    std::string name;
    std::uint32_t mechanism = 0;
    for (const SSOTlvView& attribute : ReadSSOAttributes(reply)) {
        if (attribute.type == kUserName) name.assign(attribute.value.begin(), attribute.value.end());
        if (attribute.type == kIdentifyMechanisms) mechanism = attribute.readU32();
    }
    EXPECT_EQ(name, "CORP\\jsmith");
    EXPECT_EQ(mechanism, 64u) << "the static-user bit";
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

}  // namespace

namespace {

// A user query about an unreachable workstation travels the whole road: the
// query job asks NetAPI twice and answers with the error at the source port.
// A thread cap of 0 and a port with a typo still give a working agent, and the
// administrator is told of both.
TEST_F(ApplianceAgentTest, AUserQueryAboutAnUnreachableWorkstationIsAnsweredWithItsError) {
    using namespace SSOTlvType;
    TempFolder fixtures;  // empty: every workstation is unreachable at once
    ScopedEnv fixturesEnv("QUILLMARK_FIXTURES", fixtures.path());
    ApplianceSocket appliance;
    struct Case {
        const char* what;
        const char* attributes;
        const char* portSuffix;  // after the digits of Port
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"as configured", "", "", {}},
        {"unusable thread cap, port with a typo",
         " ThreadMaxCount=\"0\"",
         "x8",
         {"Attribute 'Port' holds '" + std::to_string(udpPort_) + "x8', not a number in its range",
          "Setting 'ThreadMaxCount' of 0 is not usable, the default 100 is used"}},
    };
    int run = 0;  // the log keeps the records of earlier runs
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++run;
        writeConfig(std::string("LoggingLevel=\"info\" UserQueryMethodsOrder=\"1,0\"") + c.attributes,
                    "<Appliances><Appliance Index=\"1\" Ip=\"127.0.0.1\" Port=\"" + std::to_string(appliance.port) +
                        "\" SharedKey=\"" + kApplianceKey + "\"/></Appliances>");
        std::string config = ReadFileBytes(configPath());
        const std::string port = " Port=\"" + std::to_string(udpPort_);
        config.insert(config.find(port) + port.size(), c.portSuffix);
        WriteFileBytes(configPath(), config);

        const int pid = host_.start({"--test"});
        ASSERT_TRUE(host_.waitForAgentLog("Veldrake starts", run)) << host_.log() << host_.agentLog();
        for (const std::string& record : c.records)
            EXPECT_NE(host_.agentLog().find(record), std::string::npos) << record << host_.agentLog();
        negotiate(appliance);
        appliance.send(UserQuery(2, "10.9.9.9", true), udpPort_);
        const std::vector<std::uint8_t> reply =
            appliance.response(2, kApplianceKey, TestSupport::GuardFromNow());
        ASSERT_FALSE(reply.empty()) << host_.agentLog();
        std::vector<std::uint16_t> types;
        for (const SSOTlvView& attribute : ReadSSOAttributes(reply)) {
            types.push_back(attribute.type);
            if (attribute.type == kErrorIndication) {
                ASSERT_FALSE(attribute.value.empty());
                EXPECT_EQ(attribute.value[0], 2);
                EXPECT_EQ(std::string(attribute.value.begin() + 1, attribute.value.end()),
                          "[53]The network path was not found");
            }
        }
        EXPECT_EQ(types, (std::vector<std::uint16_t>{kUserIp, kUserName, kErrorIndication}));
        EXPECT_TRUE(host_.waitForAgentLog("Retry NetAPI query, userIp(10.9.9.9)", run)) << host_.agentLog();
        EXPECT_TRUE(stop(pid)) << host_.agentLog();
    }
}

}  // namespace

namespace {

// The crash reports in the host data folder.
size_t CrashReports(const Installation& host) {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(host.dataFolder())) {
        if (entry.path().extension() == ".dmp") ++count;
    }
    return count;
}

// A stop while a query-failed notification awaits its acknowledgement (its
// verify job is on the delay list) ends cleanly, in the foreground and as a
// service: no job outlives the agent's objects.
TEST_F(ApplianceAgentTest, AStopWithANotificationAwaitingItsAcknowledgementEndsCleanly) {
    using namespace SSOTlvType;
    TempFolder fixtures;  // empty: every workstation is unreachable at once
    ScopedEnv fixturesEnv("QUILLMARK_FIXTURES", fixtures.path());
    for (const bool service : {false, true}) {
        SCOPED_TRACE(service ? "service" : "--test");
        ApplianceSocket appliance;  // never acknowledges
        writeConfig("LoggingLevel=\"info\" SaveUsers=\"1\" UserQueryMethodsOrder=\"1,0\"",
                    "<Appliances><Appliance Index=\"1\" Ip=\"127.0.0.1\" Port=\"" +
                        std::to_string(appliance.port) + "\" SharedKey=\"" + kApplianceKey + "\"/></Appliances>");
        fs::remove(usersPath());
        int pid = 0;
        if (service) {
            ASSERT_EQ(host_.run({"--install-service", "--start-service"}), 0) << host_.log();
            ASSERT_TRUE(host_.waitForAgentLog("Veldrake starts", 2)) << host_.agentLog();
        } else {
            pid = startAgent();
        }
        negotiate(appliance);
        appliance.send(UserQuery(2, "10.9.9.9", false), udpPort_);
        ASSERT_FALSE(appliance.response(2, kApplianceKey, TestSupport::GuardFromNow()).empty())
            << "in progress" << host_.agentLog();
        ASSERT_FALSE(
            appliance.packet(kSSONotification, 0, kApplianceKey, TestSupport::GuardFromNow()).empty())
            << host_.agentLog();

        if (service) {
            const int servicePid = host_.servicePid();
            EXPECT_EQ(host_.run({"--stop-service", "--uninstall-service"}), 0) << host_.log();
            EXPECT_TRUE(TestSupport::WaitForEvent([servicePid] { return ProcessGone(servicePid); }));
        } else {
            EXPECT_TRUE(stop(pid)) << host_.agentLog();
        }
        EXPECT_EQ(CrashReports(host_), 0u) << host_.log();
        EXPECT_TRUE(host_.waitForAgentLog("Veldrake ends", service ? 2 : 1)) << host_.agentLog();
        EXPECT_NE(ReadFileBytes(usersPath()).find("<Quillmark>"), std::string::npos) << "users.xml written";
    }
}

// Whether a thread of the process comes to sleep in clock_nanosleep: the
// NetAPI stand-in's slow answer under way.
bool SomeThreadSleeps(int pid) {
    return TestSupport::WaitForEvent([pid] {
        std::error_code error;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            if (ReadFileBytes(task.path().string() + "/syscall").rfind("230 ", 0) == 0) return true;
        }
        return false;
    });
}

// A stop while a user query waits on a workstation that answers a minute late
// ends before that answer (the host's wait for its threads is bounded),
// cleanly and with the table saved.
TEST_F(ApplianceAgentTest, AStopWhileAUserQueryWaitsOnASlowWorkstationEndsCleanly) {
    using namespace SSOTlvType;
    TempFolder fixtures;
    WriteFileBytes(fixtures.path() + "/10.9.9.7.json",
                   R"({"ports":[445],"netapi":{"NetWkstaUserEnum":{"delayMs":60000}}})");
    ScopedEnv fixturesEnv("QUILLMARK_FIXTURES", fixtures.path());
    ApplianceSocket appliance;
    writeConfig("LoggingLevel=\"info\" SaveUsers=\"1\" UserQueryMethodsOrder=\"1\"",
                "<Appliances><Appliance Index=\"1\" Ip=\"127.0.0.1\" Port=\"" + std::to_string(appliance.port) +
                    "\" SharedKey=\"" + kApplianceKey + "\"/></Appliances>");
    fs::remove(usersPath());
    const int pid = startAgent();
    negotiate(appliance);
    appliance.send(UserQuery(2, "10.9.9.7", false), udpPort_);
    ASSERT_FALSE(appliance.response(2, kApplianceKey, TestSupport::GuardFromNow()).empty())
        << "in progress" << host_.agentLog();
    EXPECT_TRUE(SomeThreadSleeps(pid)) << "the query waits on the workstation";
    // The workstation answers a minute after this at the latest.
    const auto asleep = std::chrono::steady_clock::now();

    EXPECT_TRUE(stop(pid)) << host_.agentLog();
    EXPECT_LT(std::chrono::steady_clock::now() - asleep, 60s) << "the stop waited for the workstation's answer";
    EXPECT_EQ(CrashReports(host_), 0u) << host_.log();
    EXPECT_TRUE(host_.waitForAgentLog("Veldrake ends")) << host_.agentLog();
    EXPECT_NE(ReadFileBytes(usersPath()).find("<Quillmark>"), std::string::npos) << "users.xml written";
}

// Floods of junk at the UDP port hold a bounded share of memory and of the
// log, and leave the appliance answered.
TEST_F(ApplianceAgentTest, FloodsOfJunkLeaveAFewRecordsAndTheApplianceAnswered) {
    using namespace SSOTlvType;
    ApplianceSocket appliance;
    writeConfig("LoggingLevel=\"info\"", "<Appliances><Appliance Index=\"1\" Ip=\"127.0.0.1\" Port=\"" +
                                             std::to_string(appliance.port) + "\" SharedKey=\"" + kApplianceKey +
                                             "\"/></Appliances>");
    const int pid = startAgent();
    negotiate(appliance);

    auto residentKiB = [pid] {
        const std::string status = ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
        const size_t at = status.find("VmRSS:");
        return at == std::string::npos ? 0L : std::atol(status.c_str() + at + 6);
    };
    const long before = residentKiB();
    ApplianceSocket stranger("127.0.0.2");
    const std::vector<std::uint8_t> junk(1400, 0x5A);
    const std::vector<std::uint8_t> wrongKey = Datagram(5, 9, 5, {kProtocolVersion}, "FFEEDDCCBBAA9988");
    for (int i = 0; i < 5000; ++i) {
        stranger.send(junk, udpPort_);
        appliance.send(wrongKey, udpPort_);
    }
    // Answered after the flood. The kernel drops what the socket's buffer
    // cannot hold, the ping too while the flood fills it, so it is repeated.
    bool answered = false;
    const auto deadline = TestSupport::GuardDeadline();
    for (std::uint32_t id = 2; !answered && std::chrono::steady_clock::now() < deadline; ++id) {
        appliance.send(Datagram(5, id, 5, {kSerialNumber, kProtocolVersion, kAgentIp, kIdentifyMechanisms}),
                       udpPort_);
        answered = !appliance.response(id, kApplianceKey, 500ms).empty();
    }
    ASSERT_TRUE(answered) << host_.agentLog();
    const long grown = residentKiB() - before;
    EXPECT_LT(grown, 64 * 1024) << "KiB";

    EXPECT_TRUE(stop(pid)) << host_.agentLog();
    const std::string log = host_.agentLog();
    auto count = [&log](const std::string& text) {
        size_t found = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
        return found;
    };
    EXPECT_EQ(count("Could not get appliance info, ip(127.0.0.2)"), 2u) << "the first, then the summary";
    EXPECT_EQ(count("Failed to decrypt SSO packet data"), 2u) << log;
    EXPECT_NE(log.find("Failed to decrypt SSO packet data, ip(127.0.0.1), repeated("), std::string::npos) << log;
    EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 40) << log;
}

}  // namespace
