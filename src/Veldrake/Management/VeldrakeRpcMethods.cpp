/*
 * Implements the agent's management RPC methods and the helpers they share. A table maps each wire
 * name to a factory and a blocking flag, and RegisterManagementMethods hands every method it makes
 * to the RPC server. MethodInput reads request keys, InputChecks gathers refusal sentences so one
 * reply names every bad field, and SaveConfigAfterChange writes config.xml after a change held in
 * gVeldrakeConfig. The six server lists share one table-driven routine: each kind describes its
 * fields, checks, error records and config accessors, and a call reads all keys, runs the checks,
 * stores the entry, saves and queues a follow-up job. Other sections cover queries, connection
 * tests, agent settings, paging, the user table and statistics; shared config fields are read and
 * written under gVeldrakeConfig's SyncLock.
 */
#include "Veldrake/Management/VeldrakeRpcMethods.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "SSOCore/AgentLog.h"
#include "Utilities/ActiveDirectory.h"
#include "Utilities/Base64.h"
#include "Utilities/DateTime.h"
#include "Utilities/File.h"
#include "Utilities/LDAPConnection.h"
#include "Utilities/Log.h"
#include "Utilities/Network.h"
#include "Utilities/Path.h"
#include "Utilities/ProductInfo.h"
#include "Utilities/Socket.h"
#include "Utilities/System.h"
#include "Utilities/Validators.h"
#include "Utilities/Xml.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Remote/Posix/NetAPIQueryImpl.h"
#include "Veldrake/Remote/Posix/WMIQueryImpl.h"
#include "Veldrake/Sources/ServerPollingJobs.h"
#include "Veldrake/Sources/ValidateDCGroupPolicyJob.h"
#include "Veldrake/Sync/VeldrakeSync.h"
#include "Veldrake/Table/SSOStatistics.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakeJobs.h"

using Utilities::DualString;
using Utilities::JsonValue;
using Utilities::SyncLock;

// ---------------------------------------------------------------------------
// Method table

const ManagementMethodEntry kManagementMethods[] = {
    {"GetApplianceList", &CreateManagementMethod<GetApplianceListMethod>},
    {"UpdateAppliance", &CreateManagementMethod<UpdateApplianceMethod>},
    {"AddAppliance", &CreateManagementMethod<AddApplianceMethod>},
    {"RemoveAppliance", &CreateManagementMethod<RemoveApplianceMethod>},
    {"GetDCList", &CreateManagementMethod<GetDCListMethod>},
    {"UpdateDC", &CreateManagementMethod<UpdateDCMethod>},
    {"AddDC", &CreateManagementMethod<AddDCMethod>},
    {"RemoveDC", &CreateManagementMethod<RemoveDCMethod>},
    {"GetTerminalServerList", &CreateManagementMethod<GetTerminalServerListMethod>},
    {"UpdateTerminalServer", &CreateManagementMethod<UpdateTerminalServerMethod>},
    {"AddTerminalServer", &CreateManagementMethod<AddTerminalServerMethod>},
    {"RemoveTerminalServer", &CreateManagementMethod<RemoveTerminalServerMethod>},
    {"GeteDirectoryList", &CreateManagementMethod<GeteDirectoryListMethod>},
    {"UpdateDirectory", &CreateManagementMethod<UpdateDirectoryMethod>},
    {"AddeDirectory", &CreateManagementMethod<AddeDirectoryMethod>},
    {"RemoveDirectory", &CreateManagementMethod<RemoveDirectoryMethod>},
    {"GetRemoteAgentList", &CreateManagementMethod<GetRemoteAgentListMethod>},
    {"UpdateRemoteAgent", &CreateManagementMethod<UpdateRemoteAgentMethod>},
    {"AddRemoteAgent", &CreateManagementMethod<AddRemoteAgentMethod>},
    {"RemoveRemoteAgent", &CreateManagementMethod<RemoveRemoteAgentMethod>},
    {"GetExchangeServerList", &CreateManagementMethod<GetExchangeServerListMethod>},
    {"UpdateExchangeServer", &CreateManagementMethod<UpdateExchangeServerMethod>},
    {"AddExchangeServer", &CreateManagementMethod<AddExchangeServerMethod>},
    {"RemoveExchangeServer", &CreateManagementMethod<RemoveExchangeServerMethod>},
    {"GetAgentProperties", &CreateManagementMethod<GetAgentPropertiesMethod>},
    {"UpdateAgentProperties", &CreateManagementMethod<UpdateAgentPropertiesMethod>},
    {"SaveAgentConfig", &CreateManagementMethod<SaveAgentConfigMethod>},
    {"GetServiceUserNameList", &CreateManagementMethod<GetServiceUserNameListMethod>},
    {"GetUserList", &CreateManagementMethod<GetUserListMethod>},
    {"RemoveUsers", &CreateManagementMethod<RemoveUsersMethod>},
    {"QueryUserByNetAPI", &CreateManagementMethod<QueryUserByNetAPIMethod>, true},
    {"QueryUserByWMI", &CreateManagementMethod<QueryUserByWMIMethod>, true},
    {"QueryWorkstation", &CreateManagementMethod<QueryWorkstationMethod>, true},
    {"TestDCConnection", &CreateManagementMethod<TestDCConnectionMethod>, true},
    {"TestTSConnection", &CreateManagementMethod<TestTSConnectionMethod>, true},
    {"TesteDirectoryConnection", &CreateManagementMethod<TesteDirectoryConnectionMethod>, true},
    {"GetExcludedUserNames", &CreateManagementMethod<GetExcludedUserNamesMethod>},
    {"SetExcludedUserNames", &CreateManagementMethod<SetExcludedUserNamesMethod>},
    {"DCAutoDiscovery", &CreateManagementMethod<DCAutoDiscoveryMethod>, true},
    {"RestartService", &CreateManagementMethod<RestartServiceMethod>, true},
    {"GetServiceLogonCredential", &CreateManagementMethod<GetServiceLogonCredentialMethod>},
    {"SetServiceLogonCredential", &CreateManagementMethod<SetServiceLogonCredentialMethod>},
    {"GetStatisticsByUser", &CreateManagementMethod<GetStatisticsByUserMethod>},
    {"GetStatisticsByIP", &CreateManagementMethod<GetStatisticsByIPMethod>},
    {"GetUTMStatistics", &CreateManagementMethod<GetUTMStatisticsMethod>},
    {"GetSSOVersion", &CreateManagementMethod<GetSSOVersionMethod>},
    {"SendFeedback", &CreateManagementMethod<SendFeedbackMethod>},
    {"AddStaticUser", &CreateManagementMethod<AddStaticUserMethod>},
    {"UpdateStaticUser", &CreateManagementMethod<UpdateStaticUserMethod>},
    {"GetStaticUser", &CreateManagementMethod<GetStaticUserListMethod>},
    {"IsLinux", &CreateManagementMethod<IsLinuxMethod>},
    {"ImportStaticUsers", &CreateManagementMethod<ImportStaticUsersMethod>},
    {"ExportStaticUsers", &CreateManagementMethod<ExportStaticUsersMethod>},
    {"ExportUserList", &CreateManagementMethod<ExportUserListMethod>},
    {"ForwardTamrix", &CreateManagementMethod<ForwardTamrixMethod>},
};

// The number of rows in the method table, taken from the array itself.
const std::size_t kManagementMethodCount = std::size(kManagementMethods);

// Each row with a factory is made once, given the row's blocking flag and offered to the server;
// rows with a null factory, or whose factory makes nothing, are skipped.
void RegisterManagementMethods(RpcServer& server) {
    for (const ManagementMethodEntry& entry : kManagementMethods) {
        if (entry.create == nullptr) continue;
        std::unique_ptr<RpcMethod> method(entry.create());
        if (!method) continue;
        method->isBlocking = entry.blocking;
        // A refused method stays ours to delete.
        if (server.addMethod(method.get())) method.release();
    }
}

// ---------------------------------------------------------------------------
// Shared routines

DualString MethodInput::text(const char* key) {
    // The key's value as text, through asCString of the request object.
    return DualString(input_[key].asCString());
}

// Example: a sent -1 reads as 4294967295, which InRange(value, 1, 65535) refuses like any other
// out-of-range value.
std::uint32_t MethodInput::number(const char* key) {
    // Checked as unsigned, so a negative number is out of every range.
    return static_cast<std::uint32_t>(input_[key].asInt());
}

// The key's value through asBool.
bool MethodInput::flag(const char* key) {
    return input_[key].asBool();
}

// Sentences accumulate in call order, so a reply lists every failed check, not just the first; the
// result is returned for callers that branch on it.
bool InputChecks::expect(bool ok, const char* sentence) {
    if (!ok) text_ += sentence;
    return ok;
}

void InputChecks::append(const DualString& text) {
    text_ += text.str();
}

// False, with the output untouched, when no sentence was gathered; otherwise the output becomes
// {"Message": all sentences} and callers return false.
bool InputChecks::refuse(JsonValue& output) const {
    if (text_.empty()) return false;
    output.clear();
    output["Message"] = text_;
    return true;
}

// For callers that need only the result: the failure message goes to a throwaway value.
bool SaveConfigAfterChange() {
    JsonValue ignored;
    return SaveConfigAfterChange(ignored);
}

// On failure the change stays in memory: a warning record, an error log line with the cause, and
// the output replaced by a Message saying the change is lost on restart; the result is false.
bool SaveConfigAfterChange(JsonValue& output) {
    DualString failure;
    if (gVeldrakeConfig.save(DualString(), failure)) return true;
    // The record names no source: the failure is the file's, not a line's.
    Utilities::Log* log = gAgentLog.load();
    // The record is built only when the log accepts warnings.
    if (Utilities::ShouldLog(log, Utilities::kLogWarning)) {
        log->write(Utilities::LogRecord(Utilities::kLogWarning, "Failed to save config",
                                        Utilities::CurrentFileTime(), DualString(), 0));
    }
    QLOG_ERROR(log, "Could not save config.xml, errMsg(%s)", failure.c_str());
    output.clear();
    output["Message"] = "The change is in effect but could not be saved to config.xml (" + failure.str() +
                        "), so it is lost when the agent restarts. ";
    return false;
}

// Bytes below 0x20 and DEL count; the cast to unsigned char lets bytes from 0x80 up pass. Example:
// "a\tb" holds one, a UTF-8 "é" does not.
bool HasControlCharacter(const DualString& text) {
    return std::any_of(text.str().begin(), text.str().end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// ---------------------------------------------------------------------------
// Agent settings

void AppendBindableAddresses(JsonValue& ips, std::set<DualString> found, const char* any,
                             const char* loopback) {
    found.erase(DualString(any));
    found.erase(DualString(loopback));
    // A family with only the wildcard and loopback adds nothing at all.
    if (found.empty()) return;
    // Indexing at size() appends to the array.
    ips[ips.size()] = any;
    ips[ips.size()] = loopback;
    for (const DualString& ip : found) ips[ips.size()] = ip.str();
}

namespace {

// A failed lookup is logged and whatever the set holds is passed on, so a family with nothing
// found adds nothing.
void AppendLocalAddresses(JsonValue& ips, int family, const char* any, const char* loopback) {
    std::set<DualString> found;
    if (!Utilities::Network::GetLocalIPs(family, found)) {
        QLOG_ERROR(gAgentLog.load(), "Network::GetLocalIPs failed");
    }
    AppendBindableAddresses(ips, std::move(found), any, loopback);
}

// Both bounds are inclusive.
bool InRange(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
    return value >= low && value <= high;
}

// Case-insensitive match against any listed name; an empty name in the list matches empty text.
bool OneOfNoCase(const DualString& text, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (text.compareNoCase(name) == 0) return true;
    }
    return false;
}

// The system's address parser decides; a ':' asks for an IPv6 address.
bool IsIpAddress(const DualString& text) {
    // 16 bytes hold an IPv6 address; length goes in as the buffer size. Empty text is refused
    // before the parser is asked.
    std::uint8_t bytes[16];
    std::uint16_t length = sizeof bytes;
    return !text.empty() && Utilities::Network::IpToBytes(text, bytes, length);
}

}  // namespace

// Every setting is copied under one hold of the config lock so the reply is consistent; the local
// addresses are gathered after it is released.
bool GetAgentPropertiesMethod::executeImpl(JsonValue&, JsonValue& output) {
    DualString bindIp, loggingLevel, userQueryMethodsOrder, sharedApiKey;
    std::uint32_t port = 0, syncPort = 0, protocolVersion = 0, threadMaxCount = 0, cacheDuration = 0;
    std::uint32_t scanUsersInterval = 0, prefixNameType = 0;
    bool saveUsers = false, scanUsers = false;
    {
        SyncLock lock(gVeldrakeConfig);
        bindIp = gVeldrakeConfig.BindIp;
        port = gVeldrakeConfig.Port;
        syncPort = gVeldrakeConfig.SyncPort;
        protocolVersion = gVeldrakeConfig.CurrentProtocolVersion;
        loggingLevel = gVeldrakeConfig.LoggingLevel;
        threadMaxCount = gVeldrakeConfig.ThreadMaxCount;
        cacheDuration = gVeldrakeConfig.CacheDuration;
        saveUsers = gVeldrakeConfig.SaveUsers;
        scanUsers = gVeldrakeConfig.ScanUsers;
        scanUsersInterval = gVeldrakeConfig.ScanUsersInterval;
        userQueryMethodsOrder = gVeldrakeConfig.UserQueryMethodsOrder;
        prefixNameType = gVeldrakeConfig.PrefixNameType;
        sharedApiKey = gVeldrakeConfig.SharedAPIKey;
    }

    JsonValue ips;
    ips.makeArray();
    // IPv4 addresses are listed first, then IPv6.
    AppendLocalAddresses(ips, Utilities::kFamilyIPv4, "0.0.0.0", "127.0.0.1");
    AppendLocalAddresses(ips, Utilities::kFamilyIPv6, "::", "::1");

    output.clear();
    output["Ips"] = std::move(ips);
    output["BindIp"] = bindIp.str();
    output["Port"] = port;
    output["SyncPort"] = syncPort;
    output["CurrentProtocolVersion"] = protocolVersion;
    output["LoggingLevel"] = loggingLevel.str();
    output["ThreadMaxCount"] = threadMaxCount;
    output["CacheDuration"] = cacheDuration;
    output["SaveUsers"] = saveUsers;
    output["ScanUsers"] = scanUsers;
    output["ScanUsersInterval"] = scanUsersInterval;
    output["UserQueryMethodsOrder"] = userQueryMethodsOrder.str();
    output["PrefixNameType"] = prefixNameType;
    // An administrator copies the key into the command-line client.
    output["SharedAPIKey"] = sharedApiKey.str();
    return true;
}

bool UpdateAgentPropertiesMethod::executeImpl(JsonValue& input, JsonValue& output) {
    MethodInput in(input);
    const DualString bindIp = in.text("BindIp");
    const std::uint32_t port = in.number("Port");
    const std::uint32_t syncPort = in.number("SyncPort");
    const std::uint32_t protocolVersion = in.number("CurrentProtocolVersion");
    const DualString loggingLevel = in.text("LoggingLevel");
    const std::uint32_t threadMaxCount = in.number("ThreadMaxCount");
    const std::uint32_t cacheDuration = in.number("CacheDuration");
    const bool saveUsers = in.flag("SaveUsers");
    const bool scanUsers = in.flag("ScanUsers");
    const std::uint32_t scanUsersInterval = in.number("ScanUsersInterval");
    const DualString userQueryMethodsOrder = in.text("UserQueryMethodsOrder");
    const std::uint32_t prefixNameType = in.number("PrefixNameType");

    // Every check runs, so one reply names each bad field. Example: Port 0 and ThreadMaxCount 20
    // give "Port number is invalid. Max Thread Count is invalid. ".
    InputChecks checks;
    checks.expect(IsIpAddress(bindIp), "Host IP is invalid. ");
    checks.expect(InRange(port, 1, 65535), "Port number is invalid. ");
    checks.expect(InRange(syncPort, 1, 65535), "SyncPort number is invalid. ");
    checks.expect(OneOfNoCase(loggingLevel, {"Debug", "Info", "Notice", "Warning", "Error"}),
                  "Logging Level is invalid. ");
    checks.expect(InRange(threadMaxCount, 50, 999), "Max Thread Count is invalid. ");
    checks.expect(InRange(cacheDuration, 1800, 21600), "Cache Duration is invalid. ");
    checks.expect(InRange(scanUsersInterval, 10, 1800), "Scan Interval is invalid. ");
    // Accepted orders: none, either method alone, or both in either order; compared
    // case-insensitively.
    checks.expect(OneOfNoCase(userQueryMethodsOrder, {"", "1", "2", "1,2", "2,1"}),
                  "Client Probing Method is invalid. ");
    // Only 1 and 2 are accepted.
    checks.expect(InRange(prefixNameType, 1, 2), "Donmain Name Type is invalid. ");
    if (checks.refuse(output)) return false;

    {
        // One hold for the change: no reader sees half of it. The file is
        // written after it, as the lock is taken for every datagram.
        SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.BindIp = bindIp;
        // Both ports passed the 1..65535 check, so the 16-bit fields keep the whole value.
        gVeldrakeConfig.Port = static_cast<std::uint16_t>(port);
        gVeldrakeConfig.SyncPort = static_cast<std::uint16_t>(syncPort);
        gVeldrakeConfig.CurrentProtocolVersion = protocolVersion;
        gVeldrakeConfig.LoggingLevel = loggingLevel;
        gVeldrakeConfig.ThreadMaxCount = threadMaxCount;
        gVeldrakeConfig.CacheDuration = cacheDuration;
        gVeldrakeConfig.SaveUsers = saveUsers;
        gVeldrakeConfig.ScanUsers = scanUsers;
        gVeldrakeConfig.ScanUsersInterval = scanUsersInterval;
        // Set through the config's setter rather than assigned like the other fields.
        gVeldrakeConfig.setUserQueryMethodsOrder(userQueryMethodsOrder);
        gVeldrakeConfig.PrefixNameType = prefixNameType;
    }
    const bool saved = SaveConfigAfterChange(output);

    // Applied whether or not the save succeeded, so the running agent follows the change even when
    // config.xml could not be written; the result reports only the save.
    ApplyThreadCapAndLogLevel(GetAgentHost(), threadMaxCount, loggingLevel);
    return saved;
}

bool SaveAgentConfigMethod::executeImpl(JsonValue&, JsonValue&) {
    // A failed save is only logged here: no message and no output are set.
    if (gVeldrakeConfig.save(DualString())) return true;
    QLOG_ERROR(gAgentLog.load(), "Failed to save agent config");
    return false;
}

// ---------------------------------------------------------------------------
// Version, feedback, platform and the command-line client's tunnel

bool GetSSOVersionMethod::executeImpl(JsonValue&, JsonValue& output) {
    DualString version;
    // A version that cannot be read is replied as empty text.
    if (!Utilities::ProductInfo::GetProductVersion(version)) version = DualString();
    output.clear();
    output["Version"] = version.str();
    return true;
}

bool SendFeedbackMethod::executeImpl(JsonValue& input, JsonValue& output) {
    MethodInput in(input);
    const DualString subject = in.text("Subject");
    const DualString email = in.text("Email");
    const DualString name = in.text("Name");
    const DualString comment = in.text("Comment");

    // Without a host no job is queued; the reply is Success either way.
    VeldrakePlugin* plugin = gPlugin.load();
    PluginHostInterface* host = HostOf(plugin);
    if (host != nullptr) {
        SubmitJob(host, &PluginHostInterface::addDelayJob,
                  new (std::nothrow)
                      FeedbackSendingJob(plugin, host->nextJobId(), 0, subject, email, name, comment));
    }
    output.clear();
    output["Result"] = "Success";
    return true;
}

bool IsLinuxMethod::executeImpl(JsonValue&, JsonValue& output) {
    output.clear();
    // This method always answers false.
    output["Result"] = false;
    return true;
}

// Every byte of given is compared: a length difference sets a bit up front, and bytes past the
// expected text are compared with 0, so the loop's length depends on given only. Example: "abc"
// against "abd" leaves a non-zero difference.
bool SameKey(const std::string& given, const std::string& expected) {
    // Every byte of the given text is looked at, whatever matched before.
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    for (size_t i = 0; i < given.size(); ++i) {
        const unsigned char want = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0u;
        difference |= static_cast<unsigned char>(given[i]) ^ want;
    }
    return difference == 0;
}

namespace {

// Makes a method from the management table row of that name; an unknown name, or a row with a null
// factory, gives null.
RpcMethod* CreateManagementRow(const char* name) {
    for (const ManagementMethodEntry& entry : kManagementMethods) {
        if (std::string_view(entry.name) == name) return entry.create != nullptr ? entry.create() : nullptr;
    }
    return nullptr;
}

// The four methods the client may call, in the order they are matched; the
// management ones are made from their rows of the method table.
struct TunnelMethod {
    const char* name;
    RpcMethod* (*create)();
};
// Matched in this order by exact, case-sensitive name; each call makes a fresh method and destroys
// it after the call.
const TunnelMethod kTunnelMethods[] = {
    {"AddStaticUser", [] { return CreateManagementRow("AddStaticUser"); }},
    {"RemoveUsers", [] { return CreateManagementRow("RemoveUsers"); }},
    {"GetSSOVersion", [] { return CreateManagementRow("GetSSOVersion"); }},
    {"VeldrakeSyncPing", &CreateManagementMethod<VeldrakeSyncPingMethod>},
};

}  // namespace

// Base64-decodes APIInput, parses it as JSON, checks the shared API key, runs the named tunnel
// method on its MethodInput and replies with that method's output Base64-encoded under APIOutput,
// passing on its result and message.
bool ForwardTamrixMethod::executeImpl(JsonValue& input, JsonValue& output) {
    const std::string apiInput = input["APIInput"].asCString();
    std::vector<std::uint8_t> bytes;
    Utilities::Base64::Decode(apiInput, bytes);
    JsonValue inner;
    inner.fromString(std::string(bytes.begin(), bytes.end()));
    // Anything other than a JSON object is answered by throwing the type mismatch, as a bad
    // request key would be.
    if (inner.kind() != JsonValue::kObject) throw Utilities::JsonTypeMismatch();

    const std::string key = inner["SharedAPIKey"].asCString();
    std::string expected;
    {
        SyncLock lock(gVeldrakeConfig);
        // The key is copied under the lock; expected stays empty whenever UnreadSharedAPIKey holds
        // anything.
        if (gVeldrakeConfig.UnreadSharedAPIKey.empty()) expected = gVeldrakeConfig.SharedAPIKey.str();
    }
    // A stored key that did not decipher, or none at all, admits nobody.
    if (expected.empty() || !SameKey(key, expected)) {
        setMessage("Invalid API key");
        return false;
    }

    const std::string methodName = inner["MethodName"].asCString();
    std::unique_ptr<RpcMethod> method;
    for (const TunnelMethod& candidate : kTunnelMethods) {
        if (methodName == candidate.name) {
            method.reset(candidate.create());
            break;
        }
    }
    if (method == nullptr) {
        setMessage("Unsupported API");
        return false;
    }

    JsonValue innerOutput;
    // execute, not executeImpl, so the inner method runs through its own full handling.
    const bool result = method->execute(inner["MethodInput"], innerOutput);
    // The message is read before the method is destroyed.
    const DualString message = method->getMessage();
    method.reset();

    std::string text;
    innerOutput.toString(text);
    output.clear();
    output["APIOutput"] =
        Utilities::Base64::Encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    setMessage(message);
    return result;
}

// ---------------------------------------------------------------------------
// Server lists

DualString ShownPassword(const DualString& stored) {
    // A stored password is never listed: the placeholder when one is stored, empty text when none
    // is.
    return stored.empty() ? DualString() : DualString(kPasswordPlaceholder);
}

// The placeholder sent back keeps the stored password; any other text, empty included, replaces
// it.
DualString KeptPassword(const DualString& sent, const DualString& stored) {
    return sent == kPasswordPlaceholder ? stored : sent;
}

namespace {

// How a field of a server entry travels between MethodInput, the entry and
// a listing.
enum class FieldRole {
    // Copied as read, listed as stored.
    Plain,
    Name,      // stored escaped by Update and Add
    DN,        // stored escaped by Update, as given by Add; listed escaped
    Password,  // listed as the placeholder
    Listed,    // listed only, never read from MethodInput
};

template <class Record>
struct ServerField {
    const char* key;
    // One pointer-to-member per field; std::visit picks the read, store and list code by the
    // member's type.
    std::variant<DualString Record::*, std::uint32_t Record::*, std::uint16_t Record::*, bool Record::*> member;
    FieldRole role = FieldRole::Plain;
};

// Which validation RunCheck performs for a row of a kind's checks.
enum class CheckKind { Ip, FriendlyName, Port, SharedKey, Credentials, DN, Password, Interval, MonitorCode };

struct ServerCheck {
    CheckKind kind;
    const char* key = nullptr;       // the value checked
    const char* sentence = nullptr;  // for the checks whose wording differs by kind
    std::uint32_t codes = 0;         // MonitorCode: bit n set lets code n pass
};

// Everything in which one kind of server list differs from the others.
template <class Record>
struct ServerListKind {
    // Indexed by static_cast<int>(ServerListOp): Get, Update, Add, Remove; ServerListMethod's
    // constructor takes its wire name from here.
    const char* names[4];  // wire names, by ServerListOp
    std::vector<ServerField<Record>> fields;  // MethodInput keys in reading order
    std::vector<ServerCheck> checks;          // in the order of their sentences
    // The reply key under which each entry's HealthStatus is listed.
    const char* statusKey;
    // Hint set when an Update turns Disabled on.
    const char* disabledHint;
    // Error records; {Index} is the Index of MethodInput, {Key} that value.
    const char* missingRecord;
    const char* updateRefusedRecord;
    const char* addRefusedRecord;
    const char* removeMissingRecord;
    // The number of positions Get walks.
    std::uint32_t (*count)();
    // at reads by position 0..count-1 for Get; byIndex reads by the Index sent with Update.
    bool (VeldrakeConfig::*at)(std::uint32_t, Record&);
    bool (VeldrakeConfig::*byIndex)(std::uint32_t, Record&);
    // add, update and remove change the stored list; false means refused, answered by the matching
    // error record.
    bool (VeldrakeConfig::*add)(Record&);
    bool (VeldrakeConfig::*update)(const Record&, const Record&);
    bool (VeldrakeConfig::*remove)(std::uint32_t);
    // The job that makes the running agent follow a change of the list.
    bool (*queueChanged)();
    // Whether an Update or Add also checks the server's audit policy.
    bool validatesGroupPolicy = false;
};

using FieldValue = std::variant<DualString, std::uint32_t, bool>;

// The keys of one call, read before any check runs.
class ServerInput {
public:
    // Listed fields are skipped; the type read follows the member's type: text for DualString,
    // flag for bool, number for every integer member.
    template <class Record>
    void read(MethodInput& in, const std::vector<ServerField<Record>>& fields) {
        for (const ServerField<Record>& field : fields) {
            if (field.role == FieldRole::Listed) continue;
            FieldValue value;
            std::visit(
                [&](auto member) {
                    using Value = std::remove_cvref_t<decltype(std::declval<Record&>().*member)>;
                    if constexpr (std::is_same_v<Value, DualString>) {
                        value = in.text(field.key);
                    } else if constexpr (std::is_same_v<Value, bool>) {
                        value = in.flag(field.key);
                    } else {
                        value = in.number(field.key);
                    }
                },
                field.member);
            // The view points at the field's key text, which lives in the kind's static
            // description.
            values_.emplace_back(field.key, std::move(value));
        }
    }

    // Linear search by key. A key never read yields a static default variant, which holds an empty
    // DualString, so text gives "" and number gives 0.
    const FieldValue& operator[](std::string_view key) const {
        for (const auto& [name, value] : values_) {
            if (name == key) return value;
        }
        static const FieldValue none;
        return none;
    }
    const DualString& text(std::string_view key) const {
        static const DualString none;
        // A value of another type reads as empty text.
        const DualString* value = std::get_if<DualString>(&(*this)[key]);
        return value != nullptr ? *value : none;
    }
    std::uint32_t number(std::string_view key) const {
        const std::uint32_t* value = std::get_if<std::uint32_t>(&(*this)[key]);
        return value != nullptr ? *value : 0;
    }
    // Only a key already read is changed; no key is added.
    void setText(std::string_view key, const DualString& text) {
        for (auto& [name, value] : values_) {
            if (name == key) value = text;
        }
    }

private:
    std::vector<std::pair<std::string_view, FieldValue>> values_;
};

// The limit is in bytes, as FitsBytes measures.
constexpr const char* kTooLongPassword = "The length of Service Logon Password should not be more than 10240. ";
// A stored name holding CR, LF or another control character would not read
// back the same from config.xml.
constexpr const char* kControlInFriendlyName = "Friendly Name should not contain control characters. ";
constexpr const char* kControlInUserName = "User Name should not contain control characters. ";
constexpr const char* kControlInDN = "DN should not contain control characters. ";

// Counts bytes of the text, not characters.
bool FitsBytes(const DualString& text, std::size_t limit) {
    return text.str().size() <= limit;
}

// When both are given the account is checked; otherwise the service logon
// credential stands in for both.
void CredentialsStep(ServerInput& input, InputChecks& checks) {
    // Only when both are sent are they checked; otherwise both are replaced by the service logon
    // credential, even when one of them was sent, and nothing about that credential is checked.
    const DualString& userName = input.text("UserName");
    const DualString& passwd = input.text("Passwd");
    if (!userName.empty() && !passwd.empty()) {
        DualString message;
        if (!Utilities::ValidateDomainUserName(userName, message)) checks.append(message);
        checks.expect(!HasControlCharacter(userName), kControlInUserName);
        checks.expect(FitsBytes(passwd, 10240), kTooLongPassword);
        return;
    }
    DualString serviceUser, servicePasswd;
    gVeldrakeConfig.getServiceLogonCredential(serviceUser, servicePasswd);
    input.setText("UserName", serviceUser);
    input.setText("Passwd", servicePasswd);
}

// Adds the check's sentences to checks when its value fails; the Credentials step may also change
// the input values.
void RunCheck(const ServerCheck& check, ServerInput& input, InputChecks& checks) {
    switch (check.kind) {
        case CheckKind::Ip:
            // The sentence comes from the kind's check row, as the wording differs by kind.
            checks.expect(IsIpAddress(input.text(check.key)), check.sentence);
            break;
        case CheckKind::FriendlyName: {
            const DualString& name = input.text("FriendlyName");
            checks.expect(!name.empty(), "Friendly Name should not be empty. ");
            checks.expect(FitsBytes(name, 1024), "Friendly Name's length should not be more than 1024. ");
            checks.expect(!HasControlCharacter(name), kControlInFriendlyName);
            break;
        }
        case CheckKind::Port:
            // The number read is unsigned, so a negative port reads as a huge value and fails.
            checks.expect(InRange(input.number(check.key), 1, 65535), "Port is invalid. ");
            break;
        case CheckKind::SharedKey: {
            DualString message;
            // The validator's own message is used as the sentence.
            if (!Utilities::ValidateSharedKey(input.text(check.key), message)) checks.append(message);
            break;
        }
        case CheckKind::Credentials:
            CredentialsStep(input, checks);
            break;
        case CheckKind::DN: {
            const DualString& dn = input.text(check.key);
            checks.expect(!dn.empty(), "DN should not be empty. ");
            checks.expect(FitsBytes(dn, 4096), "The length of DN should not be more than 4096. ");
            checks.expect(!HasControlCharacter(dn), kControlInDN);
            break;
        }
        case CheckKind::Password: {
            const DualString& passwd = input.text(check.key);
            checks.expect(!passwd.empty(), "Service Logon Password should not be empty. ");
            checks.expect(FitsBytes(passwd, 10240), kTooLongPassword);
            break;
        }
        case CheckKind::Interval:
            checks.expect(InRange(input.number(check.key), 1, 60), check.sentence);
            break;
        case CheckKind::MonitorCode: {
            const std::uint32_t code = input.number(check.key);
            // code < 32 keeps the shift in range. Example: DC codes 1u<<1|1u<<2|1u<<4 = 22 let 1,
            // 2 and 4 pass; code 3 gives 22>>3 = 2, whose low bit is 0, so it is refused.
            checks.expect(code < 32 && (check.codes >> code & 1u) != 0, check.sentence);
            break;
        }
    }
}

// An error record of the list: {Index} and {Key} filled from the call.
void WriteListRecord(const char* pattern, std::uint32_t index, const ServerInput& input) {
    std::string text;
    for (const char* at = pattern; *at != '\0'; ++at) {
        const char* close = *at == '{' ? std::strchr(at, '}') : nullptr;
        if (close == nullptr) {
            text += *at;
            continue;
        }
        const std::string_view key(at + 1, static_cast<std::size_t>(close - at - 1));
        // {Index} comes from the argument; any other key from the call's values, as text when held
        // as text, else as a number.
        if (key == "Index") {
            text += std::to_string(index);
        } else if (const DualString* value = std::get_if<DualString>(&input[key])) {
            text += value->str();
        } else {
            text += std::to_string(input.number(key));
        }
        // Jumping to the '}' lets the loop's increment step past it.
        at = close;
    }
    QLOG_ERROR(gAgentLog.load(), "%s", text.c_str());
}

// Sets the entry's fields from the call. An Update keeps the stored password
// when the placeholder comes back.
template <class Record>
void ApplyInput(const ServerListKind<Record>& kind, const ServerInput& input, ServerListOp op, Record& entry) {
    // Name fields are XML-escaped in both Update and Add, DN fields only in Update. On Update
    // target holds the old value, so KeptPassword keeps the stored password when the placeholder
    // comes back.
    for (const ServerField<Record>& field : kind.fields) {
        if (field.role == FieldRole::Listed) continue;
        std::visit(
            [&](auto member) {
                auto& target = entry.*member;
                using Value = std::remove_cvref_t<decltype(target)>;
                if constexpr (std::is_same_v<Value, DualString>) {
                    DualString text = input.text(field.key);
                    if (field.role == FieldRole::Name ||
                        (field.role == FieldRole::DN && op == ServerListOp::Update))
                        text = Utilities::Xml::Escape(text);
                    if (field.role == FieldRole::Password) text = KeptPassword(text, target);
                    target = std::move(text);
                } else if constexpr (std::is_same_v<Value, bool>) {
                    // A bool member was read with flag, so the value read holds a bool.
                    target = std::get<bool>(input[field.key]);
                } else {
                    // A 16-bit member takes the low 16 bits, which keep the whole value of a Port
                    // that passed its 1..65535 check.
                    target = static_cast<Value>(input.number(field.key));
                }
            },
            field.member);
    }
}

template <class Record>
void ListEntry(const ServerListKind<Record>& kind, const Record& entry, JsonValue& out) {
    // Index, status and Hint come first, then every field, Listed ones included.
    out["Index"] = entry.Index;
    out[kind.statusKey] = entry.HealthStatus;
    out["Hint"] = entry.Hint.str();
    for (const ServerField<Record>& field : kind.fields) {
        std::visit(
            [&](auto member) {
                const auto& value = entry.*member;
                using Value = std::remove_cvref_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, DualString>) {
                    // Passwords are listed only as ShownPassword gives them; DN fields are escaped
                    // on every listing.
                    if (field.role == FieldRole::Password)
                        out[field.key] = ShownPassword(value).str();
                    else if (field.role == FieldRole::DN)
                        out[field.key] = Utilities::Xml::Escape(value).str();
                    else
                        out[field.key] = value.str();
                } else if constexpr (std::is_same_v<Value, bool>) {
                    out[field.key] = value;
                } else {
                    out[field.key] = static_cast<std::uint32_t>(value);
                }
            },
            field.member);
    }
}

// The change job is always queued; the audit policy job only for a kind that asks for it and when
// an address is given, which Remove never passes.
void QueueListFollowUp(bool (*queueChanged)(), bool validatesGroupPolicy, const DualString* ip) {
    queueChanged();
    if (validatesGroupPolicy && ip != nullptr) QueueConfigFollowUp<ValidateDCGroupPolicyJob>(*ip, gVeldrakeConfig);
}

template <class Record>
bool RunServerListMethod(const ServerListKind<Record>& kind, ServerListOp op, JsonValue& input, JsonValue& output) {
    // Positions whose read fails are skipped, so the array may hold fewer entries than count.
    if (op == ServerListOp::Get) {
        output.makeArray();
        const std::uint32_t count = kind.count();
        for (std::uint32_t position = 0; position < count; ++position) {
            Record entry;
            if (!(gVeldrakeConfig.*kind.at)(position, entry)) continue;
            JsonValue listed;
            ListEntry(kind, entry, listed);
            output[output.size()] = std::move(listed);
        }
        return true;
    }

    MethodInput in(input);
    ServerInput values;
    // Add takes no Index from the request; 0 stands in its error records.
    const std::uint32_t index = op == ServerListOp::Add ? 0 : in.number("Index");
    // Remove reads nothing but Index; a refused removal writes its record and returns false with
    // no message.
    if (op == ServerListOp::Remove) {
        if (!(gVeldrakeConfig.*kind.remove)(index)) {
            WriteListRecord(kind.removeMissingRecord, index, values);
            return false;
        }
        const bool saved = SaveConfigAfterChange(output);
        QueueListFollowUp(kind.queueChanged, false, nullptr);
        return saved;
    }

    // All keys are read before any check, so the Credentials step can replace values that
    // ApplyInput then stores.
    values.read(in, kind.fields);
    // In an Add the placeholder names no stored password.
    if (op == ServerListOp::Add && values.text("Passwd") == kPasswordPlaceholder) values.setText("Passwd", "");
    InputChecks checks;
    // Every check runs in the kind's order, so the Message lists the sentences in that order.
    for (const ServerCheck& check : kind.checks) RunCheck(check, values, checks);
    if (checks.refuse(output)) return false;

    Record entry;
    // The stored entry is copied and overwritten field by field, so fields the request does not
    // carry keep their stored values.
    if (op == ServerListOp::Update) {
        Record old;
        if (!(gVeldrakeConfig.*kind.byIndex)(index, old)) {
            WriteListRecord(kind.missingRecord, index, values);
            return false;
        }
        entry = old;
        ApplyInput(kind, values, op, entry);
        // Example: turning Disabled on sets the kind's disabledHint ("Disabled" for appliances,
        // "Disabling" for the others); turning it off sets "Connecting"; no change keeps the old
        // Hint.
        if (entry.Disabled && !old.Disabled) entry.Hint = kind.disabledHint;
        if (!entry.Disabled && old.Disabled) entry.Hint = "Connecting";
        if (!(gVeldrakeConfig.*kind.update)(old, entry)) {
            WriteListRecord(kind.updateRefusedRecord, index, values);
            return false;
        }
    } else {
        // An Add starts from a default-constructed entry.
        ApplyInput(kind, values, op, entry);
        if (!(gVeldrakeConfig.*kind.add)(entry)) {
            WriteListRecord(kind.addRefusedRecord, index, values);
            return false;
        }
    }
    // The follow-up is queued even when the save failed; the result reports the save.
    const bool saved = SaveConfigAfterChange(output);
    QueueListFollowUp(kind.queueChanged, kind.validatesGroupPolicy, &values.text("Ip"));
    return saved;
}

// A field only listed, never read from the request.
template <class Record>
ServerField<Record> Listed(const char* key, DualString Record::*member) {
    return {key, member, FieldRole::Listed};
}

}  // namespace

// The six kinds.

struct ApplianceList {
    // Built once, on the first call; the check rows' order is the order of a refusal's sentences.
    static const ServerListKind<ApplianceInfo>& kind() {
        using R = ApplianceInfo;
        // Appliances take a shared key and list their status under "HealthStatus".
        static const ServerListKind<R> described{
            {"GetApplianceList", "UpdateAppliance", "AddAppliance", "RemoveAppliance"},
            {{"Ip", &R::Ip},
             {"Port", &R::Port},
             {"SharedKey", &R::SharedKey},
             {"FriendlyName", &R::FriendlyName, FieldRole::Name},
             {"Disabled", &R::Disabled}},
            {{CheckKind::Ip, "Ip", "Ip Address is invalid. "},
             {CheckKind::FriendlyName},
             {CheckKind::Port, "Port"},
             {CheckKind::SharedKey, "SharedKey"}},
            "HealthStatus",
            "Disabled",
            "Failed to get appliance info, index({Index})",
            "Failed to update appliance info, index({Index}), ip({Ip})",
            // The shared key stays out of the record.
            "Failed to add appliance info, ip({Ip}), port({Port}), friendlyName({FriendlyName})",
            "Failed to remove appliance info, index({Index})",
            [] { return gVeldrakeConfig.getApplianceCount(); },
            &VeldrakeConfig::getApplianceAt,
            &VeldrakeConfig::getApplianceByIndex,
            &VeldrakeConfig::addAppliance,
            &VeldrakeConfig::updateAppliance,
            &VeldrakeConfig::removeAppliance,
            &QueueConfigFollowUp<ApplianceConfigChangedJob>,
        };
        return described;
    }
};

struct DCList {
    static const ServerListKind<DCInfo>& kind() {
        using R = DCInfo;
        // Only this kind lets monitor codes 1, 2 and 4 pass and asks for the audit policy check
        // after an Update or Add.
        static const ServerListKind<R> described{
            {"GetDCList", "UpdateDC", "AddDC", "RemoveDC"},
            {{"Ip", &R::Ip},
             {"FriendlyName", &R::FriendlyName, FieldRole::Name},
             {"UserName", &R::UserName},
             {"Passwd", &R::Passwd, FieldRole::Password},
             {"MonitorMethods", &R::MonitorMethods},
             {"EventPollingInterval", &R::EventPollingInterval},
             {"SessionTablePollingInterval", &R::SessionTablePollingInterval},
             {"Disabled", &R::Disabled},
             Listed("DomainName", &R::DomainName),
             Listed("NetBIOSName", &R::NetBIOSName)},
            {{CheckKind::Ip, "Ip", "IP Address is invalid. "},
             {CheckKind::FriendlyName},
             {CheckKind::Credentials},
             {CheckKind::Interval, "EventPollingInterval", "Security Polling Interval is invalid. "},
             {CheckKind::Interval, "SessionTablePollingInterval", "Server Session Polling Interval is invalid. "},
             {CheckKind::MonitorCode, "MonitorMethods", "Server Monitor Method is invalid. ", 1u << 1 | 1u << 2 | 1u << 4}},
            "HealtuStatus",
            "Disabling",
            "Failed to get DC info, index({Index})",
            "Failed to update DC info, index({Index})",
            "Failed to add DC info, ip({Ip})",
            "Failed to remove DC info, index({Index})",
            [] { return gVeldrakeConfig.getDCCount(false); },
            &VeldrakeConfig::getDCAt,
            &VeldrakeConfig::getDCByIndex,
            &VeldrakeConfig::addDC,
            &VeldrakeConfig::updateDC,
            &VeldrakeConfig::removeDC,
            &QueueConfigFollowUp<DCConfigChangedJob>,
            true,
        };
        return described;
    }
};

struct TerminalServerList {
    static const ServerListKind<TerminalServerInfo>& kind() {
        using R = TerminalServerInfo;
        // Monitor codes 1 and 2 pass; credentials follow the same rule as DCs.
        static const ServerListKind<R> described{
            {"GetTerminalServerList", "UpdateTerminalServer", "AddTerminalServer", "RemoveTerminalServer"},
            {{"Ip", &R::Ip},
             {"FriendlyName", &R::FriendlyName, FieldRole::Name},
             {"UserName", &R::UserName},
             {"Passwd", &R::Passwd, FieldRole::Password},
             {"MonitorMethods", &R::MonitorMethods},
             {"EventPollingInterval", &R::EventPollingInterval},
             {"Disabled", &R::Disabled},
             Listed("DomainName", &R::DomainName),
             Listed("NetBIOSName", &R::NetBIOSName)},
            {{CheckKind::Ip, "Ip", "Ip Address is invalud. "},
             {CheckKind::FriendlyName},
             {CheckKind::Credentials},
             {CheckKind::Interval, "EventPollingInterval", "Security Polling Interval is invalid. "},
             {CheckKind::MonitorCode, "MonitorMethods", "Server Monitoring Method is invalid. ", 1u << 1 | 1u << 2}},
            "HealthStatus",
            "Disabling",
            "Failed to get DC info, index({Index})",
            "Failed to update DC info, index({Index})",
            "Failed to add Terminal Server info, ip({Ip})",
            "Failed to remove TerminalServer info, index({Index})",
            [] { return gVeldrakeConfig.getTerminalServerCount(false); },
            &VeldrakeConfig::getTerminalServerAt,
            &VeldrakeConfig::getTerminalServerByIndex,
            &VeldrakeConfig::addTerminalServer,
            &VeldrakeConfig::updateTerminalServer,
            &VeldrakeConfig::removeTerminalServer,
            &QueueConfigFollowUp<TerminalServerConfigChangedJob>,
        };
        return described;
    }
};

struct eDirectoryList {
    static const ServerListKind<eDirectoryInfo>& kind() {
        using R = eDirectoryInfo;
        // Both DNs are checked for length and control characters; the password must be sent, as no
        // service credential stands in.
        static const ServerListKind<R> described{
            {"GeteDirectoryList", "UpdateDirectory", "AddeDirectory", "RemoveDirectory"},
            {{"Ip", &R::Ip},
             {"Port", &R::Port},
             {"UserDN", &R::UserDN, FieldRole::DN},
             {"Passwd", &R::Passwd, FieldRole::Password},
             {"BaseDN", &R::BaseDN, FieldRole::DN},
             {"PollingInterval", &R::PollingInterval},
             {"UsingSSL", &R::UsingSSL},
             {"Disabled", &R::Disabled}},
            {{CheckKind::Ip, "Ip", "IP Address is invalid. "},
             {CheckKind::Port, "Port"},
             {CheckKind::DN, "UserDN"},
             {CheckKind::DN, "BaseDN"},
             {CheckKind::Password, "Passwd"},
             {CheckKind::Interval, "PollingInterval", "Security Polling Interval is invalid. "}},
            "HealthStatus",
            "Disabling",
            "Failed to get eDirectory info, index({Index})",
            "Failed to update eDirectory info, index({Index})",
            "Failed to add eDirectory info",
            "Failed to remove eDirectory, index({Index})",
            [] { return gVeldrakeConfig.geteDirectoryCount(false); },
            &VeldrakeConfig::geteDirectoryAt,
            &VeldrakeConfig::geteDirectoryByIndex,
            &VeldrakeConfig::addeDirectory,
            &VeldrakeConfig::updateeDirectory,
            &VeldrakeConfig::removeeDirectory,
            &QueueConfigFollowUp<eDirectoryConfigChangedJob>,
        };
        return described;
    }
};

struct RemoteAgentList {
    static const ServerListKind<RemoteAgentInfo>& kind() {
        using R = RemoteAgentInfo;
        // No credentials: only the address, name and port are checked.
        static const ServerListKind<R> described{
            {"GetRemoteAgentList", "UpdateRemoteAgent", "AddRemoteAgent", "RemoveRemoteAgent"},
            {{"FriendlyName", &R::FriendlyName, FieldRole::Name},
             {"Ip", &R::Ip},
             {"Port", &R::Port},
             {"Disabled", &R::Disabled}},
            {{CheckKind::Ip, "Ip", "IP Address is invalid. "}, {CheckKind::FriendlyName}, {CheckKind::Port, "Port"}},
            "HealthStatus",
            "Disabling",
            "Failed to get remote agent info, index({Index})",
            "Failed to update remote agent info, index({Index})",
            "Failed to add remote agent info",
            "Failed to remove remote agent info, index({Index})",
            [] { return gVeldrakeConfig.getRemoteAgentCount(false); },
            &VeldrakeConfig::getRemoteAgentAt,
            &VeldrakeConfig::getRemoteAgentByIndex,
            &VeldrakeConfig::addRemoteAgent,
            &VeldrakeConfig::updateRemoteAgent,
            &VeldrakeConfig::removeRemoteAgent,
            &QueueConfigFollowUp<RemoteAgentConfigChangedJob>,
        };
        return described;
    }
};

struct ExchangeServerList {
    static const ServerListKind<ExchangeServerInfo>& kind() {
        using R = ExchangeServerInfo;
        // Monitor codes 1 and 2 pass; the monitor check runs before the interval check, so its
        // sentence comes first.
        static const ServerListKind<R> described{
            {"GetExchangeServerList", "UpdateExchangeServer", "AddExchangeServer", "RemoveExchangeServer"},
            {{"Ip", &R::Ip},
             {"FriendlyName", &R::FriendlyName, FieldRole::Name},
             {"UserName", &R::UserName},
             {"Passwd", &R::Passwd, FieldRole::Password},
             {"MonitorMethod", &R::MonitorMethod},
             {"EventPollingInterval", &R::EventPollingInterval},
             {"Disabled", &R::Disabled}},
            {{CheckKind::Ip, "Ip", "IP Address is invalid. "},
             {CheckKind::FriendlyName},
             {CheckKind::Credentials},
             {CheckKind::MonitorCode, "MonitorMethod", "Server Monitoring Method is invalid. ", 1u << 1 | 1u << 2},
             {CheckKind::Interval, "EventPollingInterval", "Security Polling Interval is invalid. "}},
            "HealthStatus",
            "Disabling",
            "Failed to get exchange info, index({Index})",
            "Failed to update exchange server",
            "Failed to add exchange server",
            "Failed to remove exchange server, index({Index})",
            [] { return gVeldrakeConfig.getExchangeServerCount(false); },
            &VeldrakeConfig::getExchangeServerAt,
            &VeldrakeConfig::getExchangeServerByIndex,
            &VeldrakeConfig::addExchangeServer,
            &VeldrakeConfig::updateExchangeServer,
            &VeldrakeConfig::removeExchangeServer,
            &QueueConfigFollowUp<ExchangeConfigChangedJob>,
        };
        return described;
    }
};

// The wire name is the kind's name for this operation.
template <class Kind, ServerListOp Op>
ServerListMethod<Kind, Op>::ServerListMethod() : RpcMethod(Kind::kind().names[static_cast<int>(Op)]) {}

template <class Kind, ServerListOp Op>
bool ServerListMethod<Kind, Op>::executeImpl(JsonValue& input, JsonValue& output) {
    // Every list method is one call of the shared routine with its kind and operation.
    return RunServerListMethod(Kind::kind(), Op, input, output);
}

// Instantiates all four operations of a kind, so the definitions in this file serve every server
// list method.
#define QM_SERVER_LIST_METHODS(Kind)                               \
    template class ServerListMethod<Kind, ServerListOp::Get>;    \
    template class ServerListMethod<Kind, ServerListOp::Update>; \
    template class ServerListMethod<Kind, ServerListOp::Add>;    \
    template class ServerListMethod<Kind, ServerListOp::Remove>;
QM_SERVER_LIST_METHODS(ApplianceList)
QM_SERVER_LIST_METHODS(DCList)
QM_SERVER_LIST_METHODS(TerminalServerList)
QM_SERVER_LIST_METHODS(eDirectoryList)
QM_SERVER_LIST_METHODS(RemoteAgentList)
QM_SERVER_LIST_METHODS(ExchangeServerList)
#undef QM_SERVER_LIST_METHODS

// ---------------------------------------------------------------------------
// Queries and connection tests

namespace {

// One entry of a query's reply; TimeSpent from a clock that never steps back.
JsonValue QueryEntry(const DualString& ip, const DualString& result, std::chrono::steady_clock::time_point start) {
    // Milliseconds since start written as seconds with two decimals. Example: 1234 ms gives
    // "1.23".
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(spent.count()) / 1000.0);
    JsonValue entry;
    entry["Ip"] = ip.str();
    entry["Result"] = result.str();
    entry["TimeSpent"] = seconds;
    return entry;
}

// A placeholder sent for a test names the password stored for that server,
// else the service logon password.
template <class Record>
DualString TestPassword(const DualString& sent, const DualString& ip,
                        bool (VeldrakeConfig::*byIp)(const DualString&, Record&)) {
    // Text other than the placeholder is used as sent; a placeholder uses the stored password for
    // that address when it is not empty, else the service logon password.
    if (sent != kPasswordPlaceholder) return sent;
    Record entry;
    if ((gVeldrakeConfig.*byIp)(ip, entry) && !entry.Passwd.empty()) return entry.Passwd;
    DualString user, password;
    gVeldrakeConfig.getServiceLogonCredential(user, password);
    return password;
}

void TestResult(JsonValue& output, bool passed, const DualString& message) {
    output.clear();
    output["Result"] = passed;
    // A passed test replies an empty Message.
    output["Message"] = passed ? std::string() : message.str();
}

}  // namespace

// A busy server replies as a failed test carrying the busy message, and the call itself succeeds.
bool ConnectionTestMethod::executeBusy(JsonValue&, JsonValue& output) {
    TestResult(output, false, kRpcBusyMessage);
    return true;
}

template <UserQueryKind Kind>
QueryUserMethod<Kind>::QueryUserMethod()
    : RpcMethod(Kind == UserQueryKind::NetAPI ? "QueryUserByNetAPI" : "QueryUserByWMI") {}

template <UserQueryKind Kind>
bool QueryUserMethod<Kind>::executeImpl(JsonValue& input, JsonValue& output) {
    constexpr const char* kBy = Kind == UserQueryKind::NetAPI ? "NetAPI" : "WMI";
    DualString user, password;
    gVeldrakeConfig.getServiceLogonCredential(user, password);
    MethodInput in(input);
    const DualString startIp = in.text("StartIp");
    const std::uint32_t range = in.number("Range");
    std::uint8_t bytes[16];
    std::uint16_t length = sizeof bytes;
    // Only IPv4: text with ':' is refused before parsing, and the parsed address must be 4 bytes.
    if (startIp.str().find(':') != std::string::npos || !Utilities::Network::IpToBytes(startIp, bytes, length) ||
        length != 4) {
        QLOG_ERROR(gAgentLog.load(), "Invalid startIp(%s)", startIp.c_str());
        return false;
    }
    // Consecutive addresses from StartIp, never past its .255.
    const std::uint32_t passes = std::min<std::uint32_t>(range, 256u - bytes[3]);
    for (std::uint32_t pass = 0; pass < passes; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        std::uint8_t address[4] = {bytes[0], bytes[1], bytes[2], static_cast<std::uint8_t>(bytes[3] + pass)};
        DualString ip;
        // An address that cannot be written back as text is skipped without an entry.
        if (!Utilities::Network::BytesToIp(address, sizeof address, ip)) continue;
        QLOG_DEBUG(gAgentLog.load(), "Querying user by %s, ip(%s)", kBy, ip.c_str());
        int errorCode = 0;
        DualString errorText, userName;
        bool found = false;
        if constexpr (Kind == UserQueryKind::NetAPI) {
            NetAPIUserQueryImpl query(user, password, ip, gVeldrakeConfig);
            found = query.execute(errorCode, errorText);
            userName = query.getUserName();
        } else {
            WMIUserQueryImpl query(user, password, ip, gVeldrakeConfig);
            found = query.execute(errorCode, errorText);
            userName = query.getUserName();
        }
        if (found) {
            QLOG_DEBUG(gAgentLog.load(), "Succeeded in querying user by %s, ip(%s), result(%s)", kBy, ip.c_str(),
                       userName.c_str());
        } else if (Kind == UserQueryKind::NetAPI) {
            QLOG_ERROR(gAgentLog.load(), "Failed to query user by NetAPI, ip(%s)", ip.c_str());
        } else {
            QLOG_ERROR(gAgentLog.load(), "Failed to query user by WMI, ip(%s), result(%s)", ip.c_str(),
                       errorText.c_str());
        }
        // Result holds the user name when found, else the error text.
        output[output.size()] = QueryEntry(ip, found ? userName : errorText, start);
    }
    return true;
}

template class QueryUserMethod<UserQueryKind::NetAPI>;
template class QueryUserMethod<UserQueryKind::WMI>;

// One entry for the target: "domain\computer" on success, the error text otherwise.
bool QueryWorkstationMethod::executeImpl(JsonValue& input, JsonValue& output) {
    const auto start = std::chrono::steady_clock::now();
    const DualString target = MethodInput(input).text("StartIp");
    DualString user, password;
    gVeldrakeConfig.getServiceLogonCredential(user, password);
    NetAPIWorkstationQueryImpl query(user, password, target);
    int errorCode = 0;
    DualString errorText, result;
    if (query.execute(errorCode, errorText)) {
        result = query.getDomainName().str() + "\\" + query.getComputerName().str();
        QLOG_DEBUG(gAgentLog.load(), "Succeeded in querying workstation info, ip(%s), result(%s)", target.c_str(),
                   result.c_str());
    } else {
        result = errorText;
        QLOG_ERROR(gAgentLog.load(), "Failed to query workstation info, ip(%s), errCode(%u), errMsg(%s)",
                   target.c_str(), static_cast<unsigned>(errorCode), errorText.c_str());
    }
    output.clear();
    output[std::size_t{0}] = QueryEntry(target, result, start);
    return true;
}

// Same shape as a real reply, with the busy message as Result.
bool QueryWorkstationMethod::executeBusy(JsonValue& input, JsonValue& output) {
    const auto start = std::chrono::steady_clock::now();
    const DualString target = MethodInput(input).text("StartIp");
    output.clear();
    output[std::size_t{0}] = QueryEntry(target, kRpcBusyMessage, start);
    return true;
}

template <ServerTestKind Kind>
TestServerConnectionMethod<Kind>::TestServerConnectionMethod()
    : ConnectionTestMethod(Kind == ServerTestKind::DC ? "TestDCConnection" : "TestTSConnection") {}

template <ServerTestKind Kind>
bool TestServerConnectionMethod<Kind>::executeImpl(JsonValue& input, JsonValue& output) {
    MethodInput in(input);
    // The address key differs by kind: DCIp or TSIp.
    const DualString server = in.text(Kind == ServerTestKind::DC ? "DCIp" : "TSIp");
    DualString user = in.text("UserName");
    DualString password = in.text("Passwd");
    if constexpr (Kind == ServerTestKind::DC) {
        password = TestPassword(password, server, &VeldrakeConfig::getDCByIp);
    } else {
        password = TestPassword(password, server, &VeldrakeConfig::getTerminalServerByIp);
    }
    // When either is empty both are replaced by the service logon credential, the sent user name
    // included.
    if (user.empty() || password.empty()) gVeldrakeConfig.getServiceLogonCredential(user, password);

    int errorCode = 0;
    DualString errorText;
    bool passed = false;
    if constexpr (Kind == ServerTestKind::DC) {
        WMIValidateDCQueryImpl query(user, password, server);
        // A DC test passes only when the query succeeds and the target reports being a domain
        // controller; a terminal server test needs isVirtualIPEnabled.
        passed = query.execute(errorCode, errorText) && query.isDomainController();
    } else {
        WMIValidateTSQueryImpl query(user, password, server);
        passed = query.execute(errorCode, errorText) && query.isVirtualIPEnabled();
    }
    if (passed) {
        QLOG_DEBUG(gAgentLog.load(), "Connected to %s", server.c_str());
    } else {
        QLOG_DEBUG(gAgentLog.load(), "Failed to connect to %s: %s", server.c_str(), errorText.c_str());
    }
    // A failed test replies whatever errorText holds as its message.
    TestResult(output, passed, errorText);
    return true;
}

template class TestServerConnectionMethod<ServerTestKind::DC>;
template class TestServerConnectionMethod<ServerTestKind::TerminalServer>;

bool TesteDirectoryConnectionMethod::executeImpl(JsonValue& input, JsonValue& output) {
    MethodInput in(input);
    const DualString ip = in.text("Ip");
    const std::uint32_t port = in.number("Port");
    const DualString userDn = in.text("UserDN");
    const DualString password = TestPassword(in.text("Passwd"), ip, &VeldrakeConfig::geteDirectoryByIp);
    const DualString baseDn = in.text("BaseDN");
    const bool usingSsl = in.flag("UsingSSL");

    DualString error;
    // Connects with the eDirectory polling job's own timeouts; the test passes when the connection
    // and a subtree search for persons with a network address both succeed, whatever the search
    // returns.
    std::unique_ptr<Utilities::LDAPConnection> connection = Utilities::LDAPConnection::Connect(
        ip, port, userDn, password, usingSsl ? Utilities::LDAPConnection::kFlagSsl : 0, error,
        eDirectoryPollingJob::kConnectSeconds, eDirectoryPollingJob::kOperationSeconds);
    bool passed = false;
    if (connection) {
        Utilities::LDAPConnection::SearchResult result;
        passed = connection->search(baseDn, Utilities::LDAPConnection::Scope::Subtree,
                                    "(&(objectclass=Person)(networkAddress=*))", {"networkAddress"}, result, error);
    }
    if (passed) {
        QLOG_DEBUG(gAgentLog.load(), "Connected to eDirectory server(%s:%u)", ip.c_str(), port);
    } else {
        QLOG_DEBUG(gAgentLog.load(), "Failed to connect to eDirectory server(%s:%u), errMsg(%s)", ip.c_str(), port,
                   error.c_str());
    }
    TestResult(output, passed, error);
    return true;
}

// ---------------------------------------------------------------------------
// Administration

bool GetExcludedUserNamesMethod::executeImpl(JsonValue&, JsonValue& output) {
    std::vector<DualString> names;
    {
        SyncLock lock(gVeldrakeConfig);
        names = gVeldrakeConfig.ExcludedUserNames;
    }
    output.makeArray();
    // Names are listed XML-escaped.
    for (const DualString& name : names) output[output.size()] = Utilities::Xml::Escape(name).str();
    return true;
}

bool SetExcludedUserNamesMethod::executeImpl(JsonValue& input, JsonValue& output) {
    std::vector<DualString> names;
    // A null input clears the list; anything but null or an array throws the type mismatch.
    if (input.kind() != JsonValue::kNull) {
        if (input.kind() != JsonValue::kArray) throw Utilities::JsonTypeMismatch();
        for (std::size_t i = 0; i < input.size(); ++i) names.emplace_back(input[i].asCString());
    }
    InputChecks checks;
    // One sentence covers every name that holds a control character.
    checks.expect(std::none_of(names.begin(), names.end(), HasControlCharacter),
                  "Excluded User Name should not contain control characters. ");
    if (checks.refuse(output)) return false;
    {
        SyncLock lock(gVeldrakeConfig);
        // The whole list is replaced under the lock; config.xml is written after it is released.
        gVeldrakeConfig.ExcludedUserNames = std::move(names);
    }
    return SaveConfigAfterChange(output);
}

bool DCAutoDiscoveryMethod::executeImpl(JsonValue&, JsonValue& output) {
    output.makeArray();
    std::unique_ptr<Utilities::DirectoryServices::DomainControllerInfo> answer;
    // A failed or empty lookup replies an empty array and succeeds.
    if (Utilities::DirectoryServices::GetDcName(DualString(), answer) != 0 || !answer) return true;
    std::vector<DualString> controllers;
    Utilities::ActiveDirectory::GetDomainControllers(std::move(answer), controllers);
    for (const DualString& name : controllers) {
        std::set<DualString> ips;
        // A controller whose addresses cannot be found, or that has none, is logged and left out.
        if (!Utilities::Network::GetHostIPs(name, ips)) {
            QLOG_ERROR(gAgentLog.load(), "Failed to get %s's ip", name.c_str());
            continue;
        }
        if (ips.empty()) {
            QLOG_ERROR(gAgentLog.load(), "No valid ipv4 address for hostname(%s)", name.c_str());
            continue;
        }
        JsonValue controller;
        controller["FriendlyName"] = name.str();
        // The set's first address, the one whose text sorts first.
        controller["Ip"] = ips.begin()->str();
        output[output.size()] = std::move(controller);
    }
    return true;
}

bool RestartServiceMethod::executeImpl(JsonValue&, JsonValue&) {
    DualString program;
    // Starts a detached copy of this program with --restart-service; false when its path cannot be
    // found or it cannot be started.
    if (!Utilities::System::GetModulePath(program) ||
        !Utilities::System::StartDetachedProcess(program, {"--restart-service"})) {
        QLOG_ERROR(gAgentLog.load(), "::CreateProcess failed, lastError(%d)",
                   static_cast<int>(Utilities::System::GetLastError()));
        return false;
    }
    return true;
}

bool GetServiceLogonCredentialMethod::executeImpl(JsonValue&, JsonValue& output) {
    DualString user, password;
    gVeldrakeConfig.getServiceLogonCredential(user, password);
    output.clear();
    output["ServiceLogonUserName"] = user.str();
    // The stored password is listed only as ShownPassword gives it.
    output["ServiceLogonPasswd"] = ShownPassword(password).str();
    return true;
}

bool SetServiceLogonCredentialMethod::executeImpl(JsonValue& input, JsonValue& output) {
    MethodInput in(input);
    const DualString user = in.text("ServiceLogonUserName");
    DualString password = in.text("ServiceLogonPasswd");
    DualString storedUser, stored;
    gVeldrakeConfig.getServiceLogonCredential(storedUser, stored);
    // The placeholder keeps the stored password, so only an empty sent password fails the empty
    // check.
    password = KeptPassword(password, stored);

    InputChecks checks;
    DualString message;
    if (!Utilities::ValidateDomainUserName(user, message)) checks.append(message);
    checks.expect(!HasControlCharacter(user), kControlInUserName);
    checks.expect(!password.empty(), "Service Logon Password should not be empty. ");
    checks.expect(FitsBytes(password, 10240), kTooLongPassword);
    if (checks.refuse(output)) return false;

    {
        SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.ServiceLogonUserName = user;
        gVeldrakeConfig.ServiceLogonPasswd = password;
        // UnreadServiceLogonPasswd is cleared along with the new password.
        gVeldrakeConfig.UnreadServiceLogonPasswd = DualString();
    }
    return SaveConfigAfterChange(output);
}

// ---------------------------------------------------------------------------
// Paging

PageSpan SpanOfPage(std::uint64_t count, std::uint64_t size, std::uint64_t page) {
    // Ceiling division; size must not be 0, which every caller here ensures. An empty list returns
    // the span as default-constructed.
    PageSpan span;
    span.totalPage = count / size + (count % size != 0 ? 1 : 0);
    if (span.totalPage == 0) return span;
    // A page past the end becomes the last page.
    if (page >= span.totalPage) page = span.totalPage - 1;
    span.page = static_cast<std::int64_t>(page);
    // page < totalPage, so begin < count: no product overflows.
    span.begin = page * size;
    // end is min(count, begin + size), written so that begin + size is never formed when it would
    // pass count. Example: size UINT64_MAX with begin 0 gives end = count.
    span.end = count - span.begin <= size ? count : span.begin + size;
    return span;
}

// Returns one page of the sorted table with its span; the table's return value is taken as the
// user count.
UserPage GetSortedUserPage(bool staticOnly, const DualString& category, int ascending, std::uint64_t size,
                           std::uint64_t page) {
    UserLookupTable& table = UserLookupTable::getInstance();
    const UserInfoComparator order(ascending, category);
    // A page past the end shows the last one, which needs the count: the
    // count of this call, so a second call only when the page was past it.
    UserPage result;
    std::deque<UserInfo> users;
    auto fetch = [&](std::uint64_t known) {
        result.span = SpanOfPage(known, size, page);
        users.clear();
        return static_cast<std::uint64_t>(table.getSortedUsers(order, result.span.begin,
                                                               result.span.end - result.span.begin, users,
                                                               staticOnly));
    };
    // The first fetch assumes a huge count, so the requested page is not clamped. Example: 25
    // users, size 10, page 7 fetch from 70 and learn 25; SpanOfPage(25, 10, 7) begins at 20, so a
    // second fetch reads positions 20 to 25.
    std::uint64_t total = fetch(static_cast<std::uint64_t>(-1) / 2);
    // Refetched, up to three more times, while the count just learned puts the page elsewhere, as
    // the table can change between fetches.
    for (int attempt = 0; attempt < 3 && SpanOfPage(total, size, page).begin != result.span.begin; ++attempt)
        total = fetch(total);
    // The span is recomputed from the last count learned.
    result.span = SpanOfPage(total, size, page);
    // Users are moved, not copied, from the deque into the result.
    result.users.assign(std::make_move_iterator(users.begin()), std::make_move_iterator(users.end()));
    return result;
}

// ---------------------------------------------------------------------------
// User table, static users, import and export

namespace {

// The paging keys of the two user lists; false when the values are refused.
bool ReadUserPaging(JsonValue& input, DualString& category, std::uint32_t& size, std::uint32_t& page,
                    std::uint32_t& order) {
    MethodInput in(input);
    category = in.text("SortCategory");
    // The unsigned number is turned back into a signed one, so a negative Size or Page is seen.
    // Example: Size -5 is refused; Page 0 is accepted.
    const auto signedSize = static_cast<std::int32_t>(in.number("Size"));
    const auto signedPage = static_cast<std::int32_t>(in.number("Page"));
    order = in.number("Order");
    // Order is only 0 or 1; size must be at least 1.
    if (signedSize <= 0 || signedPage < 0 || order > 1) return false;
    size = static_cast<std::uint32_t>(signedSize);
    page = static_cast<std::uint32_t>(signedPage);
    return true;
}

// Both user lists: one sorted page, or false without output when the paging
// values are refused. The page number goes under currentKey (-1 for an empty
// list), the entries, made by fill, under arrayKey.
bool ListUserPage(JsonValue& input, JsonValue& output, bool staticOnly, const char* currentKey,
                  const char* arrayKey, void (*fill)(const UserInfo& user, JsonValue& entry)) {
    DualString category;
    std::uint32_t size = 0, page = 0, order = 0;
    if (!ReadUserPaging(input, category, size, page, order)) return false;
    // One page, sorted by the category in the order given.
    const UserPage result = GetSortedUserPage(staticOnly, category, static_cast<int>(order), size, page);
    output.clear();
    output["TotalPage"] = static_cast<long long>(result.span.totalPage);
    output[currentKey] = static_cast<long long>(result.span.page);
    JsonValue& entries = output[arrayKey];
    entries.makeArray();
    for (size_t i = 0; i < result.users.size(); ++i) fill(result.users[i], entries[i]);
    return true;
}

// Static users are listed as the console shows them: escaped for XML.
DualString ListedName(const UserInfo& user) {
    // Other users are listed as stored.
    return user.IdentifyMechanism == kStaticUserMechanism ? Utilities::Xml::Escape(user.UserName) : user.UserName;
}

// static.csv drops line breaks from a name: such a name would not come back.
bool HoldsLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// static.csv could not carry such a pair back: refused before anything changes.
bool RefuseBadStaticUser(const DualString& ip, const DualString& userName, JsonValue& output) {
    InputChecks checks;
    checks.expect(IsIpAddress(ip), "The IP address is invalid. ");
    // An empty name, a name with CR or LF, or an address the parser refuses is refused.
    checks.expect(!userName.empty() && !HoldsLineBreak(userName.str()), "User Name is invalid. ");
    return checks.refuse(output);
}

constexpr const char* kImportIpInvalid = "The IP address is invalid. ";
// The whole user name rule in one sentence, added once per bad line.
constexpr const char* kImportUserNameInvalid =
    "The format of user name should be domain\\username. Domain Name sould not contian special characters of "
    "\\/:*?\"<>| with max length 63.                 User Name should not contian special characters of "
    "\"\\/[]:;|=,+*?<> with max legnth 104.";

constexpr const char* kFailedImportsFolder = "FailedImports";
// The number of newest files kept in the folder after a refused upload is added.
constexpr std::size_t kFailedImportsKept = 10;
std::mutex gFailedImportsLock;

// A refused upload stays for the administrator to mend: moved into one folder
// of the data folder, owner-only, where only the newest few are kept.
void KeepFailedImport(const DualString& upload) {
    namespace fs = std::filesystem;
    // Keeping and trimming run one at a time across concurrent imports.
    std::lock_guard<std::mutex> lock(gFailedImportsLock);
    const fs::path folder = fs::path(Utilities::GetDataFolder().str()) / kFailedImportsFolder;
    // The upload keeps its file name, so an earlier kept file of the same name is replaced.
    const fs::path kept = folder / fs::path(upload.str()).filename();
    std::error_code error;
    fs::create_directories(folder, error);
    fs::permissions(folder, fs::perms::owner_all, error);
    // Each call resets error on success, so after the rename error reflects the rename only.
    fs::rename(upload.str(), kept, error);
    if (error) {
        // Another file system: copied, then removed.
        error.clear();
        // On failure the file is copied over any same-named kept file, then the upload removed.
        if (fs::copy_file(upload.str(), kept, fs::copy_options::overwrite_existing, error)) {
            fs::remove(upload.str(), error);
        }
    }
    // error here means the copy, or the upload's removal after it, failed; the upload is then
    // removed without being kept.
    if (error) {
        QLOG_WARNING(gAgentLog.load(), "Could not keep the refused import file %s in %s, %s", upload.c_str(),
                     folder.c_str(), error.message().c_str());
        fs::remove(upload.str(), error);
        return;
    }
    // The kept file is readable and writable only by its owner.
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write, error);
    QLOG_WARNING(gAgentLog.load(), "The refused import file is kept as %s", kept.c_str());

    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    // Only regular files count; errors while listing are ignored.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file(error)) files.emplace_back(entry.last_write_time(error), entry.path());
    }
    // Ten files or fewer: nothing is removed.
    if (files.size() <= kFailedImportsKept) return;
    // Sorted newest first by write time, ties by path descending; everything past the tenth is
    // removed. Example: 12 files lose the two oldest.
    std::sort(files.begin(), files.end(), std::greater<>());
    for (std::size_t i = kFailedImportsKept; i < files.size(); ++i) fs::remove(files[i].second, error);
}

// The text after the last dot must be exactly "csv", case-sensitively; a name with no dot is
// compared whole. Example: "a.csv" passes, "a.CSV" does not.
bool IsCsvName(const std::string& path) {
    const size_t dot = path.rfind('.');
    return (dot == std::string::npos ? path : path.substr(dot + 1)) == "csv";
}

// A users.csv time: local time of seconds since 1970.
std::string ExportTime(std::uint64_t seconds) {
    // Seconds become 100 ns ticks offset by kFileTimeUnixEpoch, the file time form FromFileTime
    // takes.
    const Utilities::DateTime time =
        Utilities::DateTime::FromFileTime(seconds * 10000000ULL + Utilities::kFileTimeUnixEpoch);
    return time.format("%02d/%02d/%04d %02d:%02d:%02d.%03d").str();
}

// Only CR and LF are removed, so a field cannot split a users.csv row.
void AppendField(std::string& line, const DualString& field) {
    for (char c : field.str()) {
        if (c != '\r' && c != '\n') line += c;
    }
}

}  // namespace

const char* UserSourceName(std::uint32_t identifyMechanism) {
    // Several mechanisms share a name (4 and 16, 8 and 32, 256 and 512); any other value, 0
    // included, reads as static rules.
    switch (identifyMechanism) {
        case 1: return "NetAPI";
        case 2: return "WMI";
        case 4:
        case 16: return "DC Security Log";
        case 8:
        case 32: return "Exchange Security Log";
        case 64: return "DC Server Session";
        case 128: return "Novell eDirectory";
        case 256:
        case 512: return "TS Event Log";
        default: return "Static rules";
    }
}

bool GetServiceUserNameListMethod::executeImpl(JsonValue&, JsonValue& output) {
    std::vector<DualString> names;
    {
        SyncLock lock(gVeldrakeConfig);
        // Copied under the lock; the reply is built after it is released.
        names = gVeldrakeConfig.ServiceUserNames;
    }
    output.clear();
    output.makeArray();
    for (size_t i = 0; i < names.size(); ++i) output[i] = names[i].str();
    return true;
}

bool GetUserListMethod::executeImpl(JsonValue& input, JsonValue& output) {
    return ListUserPage(input, output, false, "CurrentPage", "UserInfos", [](const UserInfo& user, JsonValue& entry) {
        entry["Ip"] = user.Ip.str();
        entry["UserName"] = ListedName(user).str();
        // A user is local when the name starts with "Local:".
        entry["IsLocalUser"] = user.UserName.str().rfind("Local:", 0) == 0;
        entry["SourceIp"] = user.SourceIp.str();
        entry["LoginTime"] = static_cast<long long>(user.LoginTime);
        entry["RefreshTime"] = static_cast<long long>(user.RefreshTime);
        entry["IdentifyMechanism"] = user.IdentifyMechanism;
    });
}

// Removes each listed address from the table and rewrites static.csv once after the loop, also
// when an element throws, but only when a static user was among those removed.
bool RemoveUsersMethod::executeImpl(JsonValue& input, JsonValue&) {
    UserLookupTable& table = UserLookupTable::getInstance();
    StaticCsvRewrite rewrite;
    bool staticGone = false;
    // One rewrite for the whole list, also when a bad element ends it.
    try {
        // A null input is an empty list; a non-array throws the type mismatch.
        for (size_t i = 0; i < input.size(); ++i) {
            const DualString ip(input[i].asCString());
            UserInfo user;
            // Read before removal, so the removed user's mechanism is still known.
            const bool held = table.getUser(ip, user);
            if (!table.removeUser(ip)) QLOG_ERROR(gAgentLog.load(), "Failed to remove user, ip(%s)", ip.c_str());
            if (held && user.IdentifyMechanism == kStaticUserMechanism) staticGone = true;
        }
    } catch (...) {
        if (staticGone) rewrite.write();
        throw;
    }
    if (staticGone) rewrite.write();
    return true;
}

bool AddStaticUserMethod::executeImpl(JsonValue& input, JsonValue& output) {
    MethodInput in(input);
    const DualString ip = in.text("Ip");
    const DualString userName = in.text("UserName");
    if (RefuseBadStaticUser(ip, userName, output)) return false;
    StaticCsvRewrite rewrite;
    // static.csv is written only when PutStaticUser returns true; the reply is Success either way.
    if (PutStaticUser(ip, userName, gVeldrakeConfig.getSaveUsers())) rewrite.write();
    output.clear();
    output["Result"] = "Success";
    return true;
}

bool UpdateStaticUserMethod::executeImpl(JsonValue& input, JsonValue& output) {
    MethodInput in(input);
    const DualString orgIp = in.text("OrgIp");
    const DualString ip = in.text("Ip");
    const DualString userName = in.text("UserName");
    if (RefuseBadStaticUser(ip, userName, output)) return false;
    StaticCsvRewrite rewrite;
    UserLookupTable& table = UserLookupTable::getInstance();
    UserInfo original;
    output.clear();
    // An OrgIp the table does not hold replies "Original IP is invalid" and still succeeds.
    if (!table.getUser(orgIp, original)) {
        output["Result"] = "Original IP is invalid";
        return true;
    }
    // A move removes the old address first; with the same address the entry is updated in place.
    if (orgIp.str() != ip.str()) table.removeUser(orgIp);
    table.addOrUpdateUser(ip, MakeStaticUser(ip, userName, gVeldrakeConfig.getScanUsers()), true);
    rewrite.write();
    output["Result"] = "Success";
    return true;
}

bool GetStaticUserListMethod::executeImpl(JsonValue& input, JsonValue& output) {
    return ListUserPage(input, output, true, "Current", "Users", [](const UserInfo& user, JsonValue& entry) {
        entry["Ip"] = user.Ip.str();
        entry["UserName"] = ListedName(user).str();
    });
}

bool ImportStaticUsersMethod::executeImpl(JsonValue& input, JsonValue&) {
    MethodInput in(input);
    const DualString importFile = in.text("ImportFile");
    // Only the file stored for this very request is read: a path named in a
    // JSON request reads as no file at all.
    if (importFile.str() == "-1" || !IsCsvName(importFile.str()) || !takeStoredFile(importFile)) {
        setMessage("It is not a CSV file.");
        return false;
    }
    // Read once, so every imported line uses the same setting.
    const bool scanUsers = gVeldrakeConfig.getScanUsers();

    // Keyed by address: a later line for the same address replaces the earlier name, and pairs are
    // applied in address text order.
    std::map<std::string, std::string> pairs;
    Utilities::File file(importFile);
    const Utilities::FileHandle handle = file->open(true);
    // A file that cannot be opened yields no pairs: static.csv is still rewritten and the call
    // succeeds.
    if (handle != Utilities::kInvalidFileHandle) {
        Utilities::FileStream stream(handle);
        DualString line;
        std::string ip, userName;
        while (stream.readLine(line)) {
            // Lines that do not split into a pair are skipped without a message.
            if (!SplitStaticUserLine(line.str(), ip, userName)) continue;
            std::string error;
            if (!IsIpAddress(ip)) error += kImportIpInvalid;
            DualString validatorMessage;
            if (!Utilities::ValidateDomainUserName(userName, validatorMessage) || HoldsLineBreak(userName)) {
                error += kImportUserNameInvalid;
            }
            // The first bad line ends the import before any pair is applied: the file is closed
            // and kept aside, and the message names what failed.
            if (!error.empty()) {
                file->close();
                KeepFailedImport(importFile);
                setMessage(error);
                return false;
            }
            pairs[ip] = userName;
        }
    }
    // Applied only after every line passed.
    StaticCsvRewrite rewrite;
    for (const auto& [ip, userName] : pairs) PutStaticUser(ip, userName, scanUsers);
    rewrite.write();
    // The upload is removed once imported.
    file->remove();
    return true;
}

bool ExportStaticUsersMethod::executeImpl(JsonValue&, JsonValue&) {
    StaticCsvRewrite rewrite;
    // The old file is no answer to a rewrite that failed.
    if (!rewrite.write()) {
        setMessage(std::string("Failed to write ") + kStaticUsersFileName);
        return false;
    }
    // The message carries the path of static.csv.
    setMessage(DefaultStaticCsvPath());
    return true;
}

bool ExportUserListMethod::executeImpl(JsonValue& input, JsonValue&) {
    MethodInput in(input);
    const DualString category = in.text("SortCategory");
    const DualString orderText = in.text("Order");
    // Text that does not start with a number reads as 0: larger first.
    const int ascending = std::strtoll(orderText.c_str(), nullptr, 10) != 0 ? 1 : 0;
    // Every user in one page: page 0 with the largest size.
    const UserPage all = GetSortedUserPage(false, category, ascending, UINT64_MAX, 0);

    std::string text;
    // Each row: address, name, login time, refresh time and source name, ended by CRLF.
    for (const UserInfo& user : all.users) {
        AppendField(text, user.Ip);
        text += ',';
        AppendField(text, user.UserName);
        text += ',' + ExportTime(user.LoginTime) + ',' + ExportTime(user.RefreshTime) + ',' +
                UserSourceName(user.IdentifyMechanism) + "\r\n";
    }
    DualString path = Utilities::GetDataFolder();
    Utilities::Path::Append(path, kUserListFileName);
    // A file of this call's own, sent as users.csv and removed once sent: a
    // concurrent export never sends another caller's order.
    DualString written;
    // Created readable and writable by its owner only.
    if (!Utilities::WriteTemporaryFile(path, text, 0600, written)) {
        QLOG_ERROR(gAgentLog.load(), "Failed to write %s, %s", path.c_str(),
                   Utilities::System::GetLastErrorMessage().c_str());
        return false;
    }
    // The written file goes out under the name users.csv.
    setOwnReplyFile(written, kUserListFileName);
    return true;
}

// ---------------------------------------------------------------------------
// Statistics

namespace {

struct StatisticsCounter {
    const char* key;
    // Points at the summary member holding this counter's value.
    std::uint32_t StatisticsSummary::*value;
};
// Each entry gets these keys in this order.
constexpr StatisticsCounter kStatisticsCounters[] = {
    {"WMI", &StatisticsSummary::wmi},
    {"NetAPI", &StatisticsSummary::netAPI},
    {"DCLog", &StatisticsSummary::dcLog},
    {"ExchangeLog", &StatisticsSummary::exchangeLog},
    {"PollingDCLog", &StatisticsSummary::pollingDCLog},
    {"PollingExchangeLog", &StatisticsSummary::pollingExchangeLog},
    {"PollingDCSession", &StatisticsSummary::pollingDCSession},
    {"PollingEDirectory", &StatisticsSummary::pollingEDirectory},
    {"PollingCSVFile", &StatisticsSummary::pollingCSVFile},
};

enum class StatisticsBy { kUser, kIp };

// The message of a refused statistics call.
constexpr const char* kStatisticsRefused = " input data is not valid!";

// Both paged statistics methods: read, check, sort, page, fill. False, with
// the output left alone, when the paging values or the category are refused.
bool ListStatistics(StatisticsBy by, JsonValue& input, JsonValue& output) {
    MethodInput in(input);
    const DualString category = in.text("sortCategory");
    const std::uint32_t size = in.number("size");
    const std::uint32_t page = in.number("page");
    // Read as unsigned: a negative size is huge, not 0, and a negative page is clamped to the last
    // page.
    const std::uint32_t order = in.number("order");
    const bool foreignColumn = by == StatisticsBy::kUser ? category.compareNoCase("ip") == 0
                                                         : OneOfNoCase(category, {"userName", "ips"});
    // A refused call returns before the output is cleared.
    if (size == 0 || order > 1 || foreignColumn) return false;

    std::vector<StatisticsSummary> summaries;
    if (by == StatisticsBy::kUser) {
        gSSOStatistics.getStatisticsByUser(category, static_cast<int>(order), summaries);
    } else {
        gSSOStatistics.getStatisticsByIP(category, static_cast<int>(order), summaries);
    }
    // The page is cut from the full sorted list of summaries.
    const PageSpan span = SpanOfPage(summaries.size(), size, page);

    output.clear();
    output["totalPage"] = static_cast<long long>(span.totalPage);
    // An empty list replies page 0, not a negative page.
    output["current"] = static_cast<long long>(span.page < 0 ? 0 : span.page);
    JsonValue& data = output["Data"];
    data.makeArray();
    for (std::uint64_t position = span.begin; position < span.end; ++position) {
        const StatisticsSummary& summary = summaries[position];
        // Data is indexed from the page's start, so it begins at 0.
        JsonValue& entry = data[position - span.begin];
        entry[by == StatisticsBy::kUser ? "userName" : "ip"] = summary.key.str();
        for (const StatisticsCounter& counter : kStatisticsCounters) entry[counter.key] = summary.*counter.value;
        if (by == StatisticsBy::kUser) {
            // The user's addresses as one joined text.
            entry["ips"] = SSOStatistics::joinIps(gSSOStatistics.getUserIps(summary.key)).str();
        }
    }
    return true;
}

}  // namespace

bool GetStatisticsByUserMethod::executeImpl(JsonValue& input, JsonValue& output) {
    if (ListStatistics(StatisticsBy::kUser, input, output)) return true;
    setMessage(kStatisticsRefused);
    return false;
}

bool GetStatisticsByIPMethod::executeImpl(JsonValue& input, JsonValue& output) {
    if (ListStatistics(StatisticsBy::kIp, input, output)) return true;
    setMessage(kStatisticsRefused);
    return false;
}

bool GetUTMStatisticsMethod::executeImpl(JsonValue&, JsonValue& output) {
    std::vector<UTMStatisticsBucket> history;
    {
        // The history is copied under the lock and listed after its release.
        SyncLock lock(gSSOStatistics);
        // The map's first entry by key; with no entry Data stays an empty array.
        if (!gSSOStatistics.utmStatistics.empty()) history = gSSOStatistics.utmStatistics.begin()->second;
    }
    output.clear();
    JsonValue& data = output["Data"];
    data.makeArray();
    for (size_t i = 0; i < history.size(); ++i) {
        JsonValue& bucket = data[i];
        // One key per UTM counter, then the bucket's start time.
        for (std::uint32_t n = 0; n < kUTMCounterCount; ++n) bucket[kUTMCounterNames[n]] = history[i].counters[n];
        bucket["time"] = static_cast<long long>(history[i].startTime);
    }
    return true;
}
