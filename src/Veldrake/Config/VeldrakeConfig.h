#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/DualString.h"
#include "Utilities/Sync.h"
#include "Veldrake/Config/SaveSequence.h"

// Name of the configuration file beside the host's executable.
inline constexpr const char* kConfigFileName = "config.xml";
// A config.xml edited by hand is kept aside as "config.xml.<this>-<stamp>".
inline constexpr const char* kEditedCopyWord = "edited";

// Server records. Besides what config.xml stores, each carries a run-time
// status (HealthStatus, Hint) that is never stored; a fresh record stands for a
// server not yet contacted. Copies carry every field, run-time ones included.

struct ApplianceInfo {
    std::uint32_t Index = 0;
    Utilities::DualString FriendlyName;
    Utilities::DualString Ip;
    std::uint16_t Port = 2258;
    Utilities::DualString SharedKey;  // plain in memory, enciphered in config.xml
    std::uint32_t ProtocolVersion = 1;
    std::uint32_t SourceCount = 1;
    std::uint32_t VerifyId = 0;
    Utilities::DualString SerialNumber;
    std::uint32_t HealthStatus = 0;
    Utilities::DualString Hint = "Connecting";
    bool Disabled = false;
    // Run time: the stored text of a secret that did not decipher under this
    // installation's key. It is written back as read, and the entry counts as
    // disabled while it is set; storing a new secret clears it.
    Utilities::DualString UnreadSecret;
};

struct DCInfo {
    std::uint32_t Index = 0;
    Utilities::DualString Ip;
    Utilities::DualString FriendlyName;
    Utilities::DualString DomainName;
    Utilities::DualString NetBIOSName;
    Utilities::DualString UserName;
    Utilities::DualString Passwd;
    std::uint32_t MonitorMethods = 1;  // bits: 1 event-log monitoring, 2 event-log polling, 4 session table
    std::uint32_t EventPollingInterval = 10;
    std::uint32_t SessionTablePollingInterval = 10;
    std::uint32_t HealthStatus = 0;
    Utilities::DualString Hint = "Connecting";
    bool Disabled = false;
    // Run time: the stored text of a secret that did not decipher under this
    // installation's key. It is written back as read, and the entry counts as
    // disabled while it is set; storing a new secret clears it.
    Utilities::DualString UnreadSecret;
};

struct TerminalServerInfo {
    std::uint32_t Index = 0;
    Utilities::DualString Ip;
    Utilities::DualString FriendlyName;
    Utilities::DualString DomainName;
    Utilities::DualString NetBIOSName;
    Utilities::DualString ComputerName;
    Utilities::DualString UserName;
    Utilities::DualString Passwd;
    std::uint32_t MonitorMethods = 1;
    std::uint32_t EventPollingInterval = 10;
    std::uint32_t HealthStatus = 0;
    Utilities::DualString Hint = "Connecting";
    bool Disabled = false;
    // Run time: the stored text of a secret that did not decipher under this
    // installation's key. It is written back as read, and the entry counts as
    // disabled while it is set; storing a new secret clears it.
    Utilities::DualString UnreadSecret;
};

struct ExchangeServerInfo {
    std::uint32_t Index = 0;
    Utilities::DualString FriendlyName;
    Utilities::DualString Ip;
    Utilities::DualString DomainName;
    Utilities::DualString NetBIOSName;
    Utilities::DualString UserName;
    Utilities::DualString Passwd;
    std::uint32_t MonitorMethod = 1;
    std::uint32_t EventPollingInterval = 15;
    std::uint32_t HealthStatus = 0;
    Utilities::DualString Hint = "Connecting";
    bool Disabled = false;
    // Run time: the stored text of a secret that did not decipher under this
    // installation's key. It is written back as read, and the entry counts as
    // disabled while it is set; storing a new secret clears it.
    Utilities::DualString UnreadSecret;
};

struct eDirectoryInfo {
    std::uint32_t Index = 0;
    Utilities::DualString Ip;
    std::uint16_t Port = 636;
    Utilities::DualString UserDN;
    Utilities::DualString Passwd;
    Utilities::DualString BaseDN;
    std::uint32_t PollingInterval = 10;
    bool UsingSSL = true;
    std::uint32_t HealthStatus = 0;
    Utilities::DualString Hint = "Connecting";
    bool Disabled = false;
    // Run time: the stored text of a secret that did not decipher under this
    // installation's key. It is written back as read, and the entry counts as
    // disabled while it is set; storing a new secret clears it.
    Utilities::DualString UnreadSecret;
};

struct RemoteAgentInfo {
    std::uint32_t Index = 0;
    Utilities::DualString FriendlyName;
    Utilities::DualString Ip;
    std::uint16_t Port = 2260;
    std::uint32_t PeerStartTime = 0;
    std::uint32_t HealthStatus = 0;
    Utilities::DualString Hint = "Connecting";
    bool Disabled = false;
};

// The agent's configuration. One recursive lock guards all of it: every
// operation below takes it for its whole run and copies values in or out, and
// code that touches a field directly holds it too. Output records are written
// only when an operation succeeds.
class VeldrakeConfig : public Utilities::SyncResource {
public:
    // Built-in defaults; SharedAPIKey starts as the installation's default API
    // key (empty when the installation settings cannot be read).
    VeldrakeConfig();
    // Without the installation's API key: the process-wide object is built
    // when the agent library loads, before any data folder may be touched; a
    // load of config.xml fills the key in.
    struct BuiltInOnly {};
    explicit VeldrakeConfig(BuiltInOnly);
    ~VeldrakeConfig() override;

    // config.xml. An empty path means config.xml beside the host's executable.
    // The load keeps what it has read when it fails part-way.
    bool loadFromFile(const Utilities::DualString& path);
    // The same, with what failed for a line on the terminal, as a clause that
    // names the file: "could not load config.xml, " and its path with the
    // system's message, the parser's line and reason, or the missing element;
    // or, when the installation key cannot be had, installation.conf's path
    // with the reason.
    bool loadFromFile(const Utilities::DualString& path, Utilities::DualString& failure);
    // The load's work on a document already in memory; loadFromFile reads the
    // file and hands it here. The failure is the document's own (the parser's
    // line and reason, the missing element), or installation.conf's clause
    // with otherFile set.
    bool loadFromString(const std::string& document);
    bool loadFromString(const std::string& document, Utilities::DualString& failure, bool& otherFile);
    // Written whole to a temporary file and renamed into place; false, with the
    // old file untouched, when anything fails (no secret is ever written under
    // a missing installation key).
    // saveToFile is for callers that hold the lock; save takes it only to
    // build the text and writes after releasing it (the lock is taken for
    // every datagram), the newest of concurrent saves winning.
    // Right before the rename, a config.xml changed by someone else since
    // this object last read or wrote it (last-write time, size or inode
    // differ) is copied aside as "config.xml.edited-<stamp>" (0600) with an
    // error record naming the copy, and looked at again after the copy; when
    // a copy cannot be made, or the file still changes after a few copies,
    // nothing is written. The state kept is taken from the agent's own descriptors. A
    // config.xml that is a symbolic link is written through to its target.
    [[nodiscard]] bool saveToFile(const Utilities::DualString& path);
    [[nodiscard]] bool save(const Utilities::DualString& path);
    // The same, with the cause of a failure for the caller's reply and record.
    [[nodiscard]] bool save(const Utilities::DualString& path, Utilities::DualString& failure);
    // Test seam: runs inside every write of config.xml, once the temporary is
    // complete but before the check for a hand edit and the rename, after
    // each copy of a hand edit before the next look, and after the rename
    // before the written state is recorded.
    enum class WriteStage { kBeforeRename, kCopiedAside, kRenamed };
    static void setWriteHookForTest(std::function<void(WriteStage)> hook);
    // Where an empty path leads instead of beside the host's executable (tests
    // keep their config.xml in their own folder); empty restores the default.
    static void setDefaultPath(const Utilities::DualString& path);

    Utilities::DualString getBindIp();
    Utilities::DualString getLoggingLevel();
    bool getSaveUsers();
    bool getScanUsers();
    // Appends the non-zero method numbers of UserQueryMethodsOrder ("%u,%u").
    void getUserQueryMethods(std::vector<std::uint32_t>& methods);
    Utilities::DualString getUserQueryMethodsOrder();
    // Returns the text it replaced.
    Utilities::DualString setUserQueryMethodsOrder(const Utilities::DualString& order);
    void getPrefixNameType(std::uint32_t& type);
    void setInstallationInfoSent();
    void getServiceLogonCredential(Utilities::DualString& userName, Utilities::DualString& password);
    void getEnableDoubleCheck(bool& enabled);
    bool isServiceUserName(const Utilities::DualString& name);
    bool isExcludedUserName(const Utilities::DualString& name);
    // Appends the Ip and type code (DC 4, eDirectory 8, Exchange 16, terminal
    // server 32) of every enabled authentication server, in that order.
    void getAuthenticationServers(std::vector<Utilities::DualString>& ips, std::vector<std::uint32_t>& types);

    // Lists. add gives the record one more than the highest Index of its list
    // and writes it back; update merges the fields in which newInfo differs
    // from oldInfo into the stored entry with oldInfo's Index.
    std::uint32_t getApplianceCount();
    bool getApplianceAt(std::uint32_t position, ApplianceInfo& info);
    bool getApplianceByIndex(std::uint32_t index, ApplianceInfo& info);
    bool getApplianceByIp(const Utilities::DualString& ip, ApplianceInfo& info);
    // Whether the address is a configured appliance's, without a copy.
    bool isApplianceIp(const Utilities::DualString& ip);
    // Refused without Ip, Port or SharedKey.
    bool addAppliance(ApplianceInfo& info);
    bool removeAppliance(std::uint32_t index);
    bool updateAppliance(const ApplianceInfo& oldInfo, const ApplianceInfo& newInfo);
    bool getNextVerifyId(const Utilities::DualString& ip, std::uint32_t& after, std::uint32_t& before);
    bool resetVerifyId(const Utilities::DualString& ip);

    std::uint32_t getDCCount(bool enabledOnly);
    bool getDCAt(std::uint32_t position, DCInfo& info);
    bool getDCByIndex(std::uint32_t index, DCInfo& info);
    bool getDCByIp(const Utilities::DualString& ip, DCInfo& info);
    bool getDCByDomainName(const Utilities::DualString& name, DCInfo& info);
    bool getDCByNetBIOSName(const Utilities::DualString& name, DCInfo& info);
    bool addDC(DCInfo& info);
    bool removeDC(std::uint32_t index);
    bool updateDC(const DCInfo& oldInfo, const DCInfo& newInfo);

    std::uint32_t getTerminalServerCount(bool enabledOnly);
    bool getTerminalServerAt(std::uint32_t position, TerminalServerInfo& info);
    bool getTerminalServerByIndex(std::uint32_t index, TerminalServerInfo& info);
    bool getTerminalServerByIp(const Utilities::DualString& ip, TerminalServerInfo& info);
    bool getTerminalServerByDomainName(const Utilities::DualString& name, TerminalServerInfo& info);
    bool getTerminalServerByNetBIOSName(const Utilities::DualString& name, TerminalServerInfo& info);
    bool addTerminalServer(TerminalServerInfo& info);
    bool removeTerminalServer(std::uint32_t index);
    bool updateTerminalServer(const TerminalServerInfo& oldInfo, const TerminalServerInfo& newInfo);
    bool isTerminalServerIp(const Utilities::DualString& ip);

    std::uint32_t geteDirectoryCount(bool enabledOnly);
    bool geteDirectoryAt(std::uint32_t position, eDirectoryInfo& info);
    bool geteDirectoryByIndex(std::uint32_t index, eDirectoryInfo& info);
    bool geteDirectoryByIp(const Utilities::DualString& ip, eDirectoryInfo& info);
    bool addeDirectory(eDirectoryInfo& info);
    bool removeeDirectory(std::uint32_t index);
    bool updateeDirectory(const eDirectoryInfo& oldInfo, const eDirectoryInfo& newInfo);

    std::uint32_t getRemoteAgentCount(bool enabledOnly);
    bool getRemoteAgentAt(std::uint32_t position, RemoteAgentInfo& info);
    bool getRemoteAgentByIndex(std::uint32_t index, RemoteAgentInfo& info);
    bool getRemoteAgentByIp(const Utilities::DualString& ip, RemoteAgentInfo& info);
    bool addRemoteAgent(RemoteAgentInfo& info);
    bool removeRemoteAgent(std::uint32_t index);
    bool updateRemoteAgent(const RemoteAgentInfo& oldInfo, const RemoteAgentInfo& newInfo);

    std::uint32_t getExchangeServerCount(bool enabledOnly);
    bool getExchangeServerAt(std::uint32_t position, ExchangeServerInfo& info);
    bool getExchangeServerByIndex(std::uint32_t index, ExchangeServerInfo& info);
    bool getExchangeServerByIp(const Utilities::DualString& ip, ExchangeServerInfo& info);
    bool getExchangeServerByDomainName(const Utilities::DualString& name, ExchangeServerInfo& info);
    bool getExchangeServerByNetBIOSName(const Utilities::DualString& name, ExchangeServerInfo& info);
    bool addExchangeServer(ExchangeServerInfo& info);
    bool removeExchangeServer(std::uint32_t index);
    bool updateExchangeServer(const ExchangeServerInfo& oldInfo, const ExchangeServerInfo& newInfo);

    // Settings (attributes of the Veldrake element unless marked run time).
    Utilities::DualString BindIp = "0.0.0.0";
    std::uint16_t Port = 2258;
    std::uint16_t SyncPort = 2260;
    Utilities::DualString RpcIp = "127.0.0.1";
    std::uint16_t RpcPort = 12348;
    std::uint16_t SSOHttpServerPort = 8080;
    std::uint32_t CurrentProtocolVersion = 5;
    Utilities::DualString LoggingLevel = "warning";
    std::uint32_t ThreadMaxCount = 100;
    std::uint32_t CacheDuration = 7200;
    bool SaveUsers = false;
    bool ScanUsers = true;
    std::uint32_t ScanUsersInterval = 60;
    Utilities::DualString UserQueryMethodsOrder = "1,2";
    std::uint32_t PrefixNameType = 1;
    std::uint32_t EventLogSeekBackOffset = 50000;
    bool StaticCsvLoaded = false;  // run time
    bool NetAPIRetry = true;
    bool InstallationInfoSent = false;
    Utilities::DualString ServiceLogonUserName;
    Utilities::DualString ServiceLogonPasswd;  // plain in memory, enciphered in config.xml
    Utilities::DualString SharedAPIKey;        // likewise
    // Run time: the stored text of the logon password when it did not
    // decipher; written back as read.
    Utilities::DualString UnreadServiceLogonPasswd;
    // Run time: a SharedAPIKey text of the stored form that did not decipher
    // (or a typed key that would not read back from a stored form). It is the
    // key as typed (SharedAPIKey equals it) and is written back byte for byte,
    // since it may as well be another installation's stored key, until
    // config.xml holds another key.
    Utilities::DualString KeptSharedAPIKey;
    bool EnableDoubleCheck = false;

    std::vector<ApplianceInfo> Appliances;
    std::vector<DCInfo> DomainControllers;
    std::vector<TerminalServerInfo> TerminalServers;
    std::vector<eDirectoryInfo> eDirectories;
    std::vector<RemoteAgentInfo> RemoteAgents;
    std::vector<ExchangeServerInfo> ExchangeServers;
    std::vector<Utilities::DualString> ServiceUserNames;  // run time, sent by the appliances
    std::vector<Utilities::DualString> ExcludedUserNames;

private:
    // The file's text; the lock is held.
    bool serialize(std::string& text, Utilities::DualString& failure);
    // The write of a serialised text, with the check for a hand edit.
    bool writeFile(std::uint64_t ticket, const Utilities::DualString& path, const std::string& text,
                   Utilities::DualString& failure);

    SaveSequence saves_;
    // config.xml as this object last read or wrote it, by path: its state
    // and its text, so that a change of the file's entry alone (a chmod, a
    // touch, times put back) is not taken for an edit. Guarded by files_,
    // which also puts the writes in a row.
    struct KnownVersion {
        Utilities::FileState state;
        std::string text;
    };
    std::mutex files_;
    std::map<std::string, KnownVersion> known_;
};

// True for an account whose logons must never reach the user table: a
// computer account (trailing "$"), SYSTEM, ANONYMOUS LOGON (case ignored), or
// a name matching the excluded or the service user-name patterns, tested in
// that order. The whole text is tested; callers strip a domain prefix first.
bool IsExcludedAccount(VeldrakeConfig& config, const Utilities::DualString& name);
// The same over the agent's configuration.
bool IsExcludedAccount(const Utilities::DualString& name);

// The agent's configuration, built when the library loads.
extern VeldrakeConfig gVeldrakeConfig;
