#include "Veldrake/VeldrakeRpcMethods.h"

#include <initializer_list>
#include <iterator>
#include <memory>
#include <string_view>

#include "SSOCore/AgentLog.h"
#include "Utilities/Base64.h"
#include "Utilities/DateTime.h"
#include "Utilities/Log.h"
#include "Utilities/Network.h"
#include "Utilities/ProductInfo.h"
#include "Utilities/Socket.h"
#include "Veldrake/VeldrakeConfig.h"
#include "Veldrake/VeldrakeJobs.h"
#include "Veldrake/VeldrakeSync.h"

using Utilities::DualString;
using Utilities::JsonValue;
using Utilities::SyncLock;

// ---------------------------------------------------------------------------
// Method table

const ManagementMethodEntry kManagementMethods[] = {
    {"GetApplianceList", nullptr},
    {"UpdateAppliance", nullptr},
    {"AddAppliance", nullptr},
    {"RemoveAppliance", nullptr},
    {"GetDCList", nullptr},
    {"UpdateDC", nullptr},
    {"AddDC", nullptr},
    {"RemoveDC", nullptr},
    {"GetTerminalServerList", nullptr},
    {"UpdateTerminalServer", nullptr},
    {"AddTerminalServer", nullptr},
    {"RemoveTerminalServer", nullptr},
    {"GeteDirectoryList", nullptr},
    {"UpdateDirectory", nullptr},
    {"AddeDirectory", nullptr},
    {"RemoveDirectory", nullptr},
    {"GetRemoteAgentList", nullptr},
    {"UpdateRemoteAgent", nullptr},
    {"AddRemoteAgent", nullptr},
    {"RemoveRemoteAgent", nullptr},
    {"GetExchangeServerList", nullptr},
    {"UpdateExchangeServer", nullptr},
    {"AddExchangeServer", nullptr},
    {"RemoveExchangeServer", nullptr},
    {"GetAgentProperties", &CreateManagementMethod<GetAgentPropertiesMethod>},
    {"UpdateAgentProperties", &CreateManagementMethod<UpdateAgentPropertiesMethod>},
    {"SaveAgentConfig", &CreateManagementMethod<SaveAgentConfigMethod>},
    {"GetServiceUserNameList", nullptr},
    {"GetUserList", nullptr},
    {"RemoveUsers", nullptr},
    {"QueryUserByNetAPI", nullptr},
    {"QueryUserByWMI", nullptr},
    {"QueryWorkstation", nullptr},
    {"TestDCConnection", nullptr},
    {"TestTSConnection", nullptr},
    {"TesteDirectoryConnection", nullptr},
    {"GetExcludedUserNames", nullptr},
    {"SetExcludedUserNames", nullptr},
    {"DCAutoDiscovery", nullptr},
    {"RestartService", nullptr},
    {"GetServiceLogonCredential", nullptr},
    {"SetServiceLogonCredential", nullptr},
    {"GetStatisticsByUser", nullptr},
    {"GetStatisticsByIP", nullptr},
    {"GetUTMStatistics", nullptr},
    {"GetSSOVersion", &CreateManagementMethod<GetSSOVersionMethod>},
    {"SendFeedback", &CreateManagementMethod<SendFeedbackMethod>},
    {"AddStaticUser", nullptr},
    {"UpdateStaticUser", nullptr},
    {"GetStaticUser", nullptr},
    {"IsLinux", &CreateManagementMethod<IsLinuxMethod>},
    {"ImportStaticUsers", nullptr},
    {"ExportStaticUsers", nullptr},
    {"ExportUserList", nullptr},
    {"ForwardTamrix", &CreateManagementMethod<ForwardTamrixMethod>},
};

const std::size_t kManagementMethodCount = std::size(kManagementMethods);

void RegisterManagementMethods(RpcServer& server) {
    for (const ManagementMethodEntry& entry : kManagementMethods) {
        if (entry.create == nullptr) continue;
        std::unique_ptr<RpcMethod> method(entry.create());
        // A refused method stays ours to delete.
        if (server.addMethod(method.get())) method.release();
    }
}

// ---------------------------------------------------------------------------
// Shared routines

DualString MethodInput::text(const char* key) {
    return DualString(input_[key].asCString());
}

std::uint32_t MethodInput::number(const char* key) {
    // Checked as unsigned, so a negative number is out of every range.
    return static_cast<std::uint32_t>(input_[key].asInt());
}

bool MethodInput::flag(const char* key) {
    return input_[key].asBool();
}

bool InputChecks::expect(bool ok, const char* sentence) {
    if (!ok) text_ += sentence;
    return ok;
}

void InputChecks::append(const DualString& text) {
    text_ += text.str();
}

bool InputChecks::refuse(JsonValue& output) const {
    if (text_.empty()) return false;
    output.clear();
    output["Message"] = text_;
    return true;
}

bool SaveConfigAfterChange() {
    if (gVeldrakeConfig.save(DualString())) return true;
    // The record names no source: the failure is the file's, not a line's.
    Utilities::Log* log = gAgentLog.load();
    if (Utilities::ShouldLog(log, Utilities::kLogWarning)) {
        log->write(Utilities::LogRecord(Utilities::kLogWarning, "Failed to save config",
                                        Utilities::CurrentFileTime(), DualString(), 0));
    }
    return false;
}

// ---------------------------------------------------------------------------
// Agent settings

void AppendBindableAddresses(JsonValue& ips, std::set<DualString> found, const char* any,
                             const char* loopback) {
    found.erase(DualString(any));
    found.erase(DualString(loopback));
    if (found.empty()) return;
    ips[ips.size()] = any;
    ips[ips.size()] = loopback;
    for (const DualString& ip : found) ips[ips.size()] = ip.str();
}

namespace {

void AppendLocalAddresses(JsonValue& ips, int family, const char* any, const char* loopback) {
    std::set<DualString> found;
    if (!Utilities::Network::GetLocalIPs(family, found)) {
        QLOG_ERROR(gAgentLog.load(), "Network::GetLocalIPs failed");
    }
    AppendBindableAddresses(ips, std::move(found), any, loopback);
}

bool InRange(std::uint32_t value, std::uint32_t low, std::uint32_t high) {
    return value >= low && value <= high;
}

bool OneOfNoCase(const DualString& text, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (text.compareNoCase(name) == 0) return true;
    }
    return false;
}

// The system's address parser decides; a ':' asks for an IPv6 address.
bool IsIpAddress(const DualString& text) {
    std::uint8_t bytes[16];
    std::uint16_t length = sizeof bytes;
    return !text.empty() && Utilities::Network::IpToBytes(text, bytes, length);
}

}  // namespace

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

    InputChecks checks;
    checks.expect(IsIpAddress(bindIp), "Host IP is invalid. ");
    checks.expect(InRange(port, 1, 65535), "Port number is invalid. ");
    checks.expect(InRange(syncPort, 1, 65535), "SyncPort number is invalid. ");
    checks.expect(OneOfNoCase(loggingLevel, {"Debug", "Info", "Notice", "Warning", "Error"}),
                  "Logging Level is invalid. ");
    checks.expect(InRange(threadMaxCount, 50, 999), "Max Thread Count is invalid. ");
    checks.expect(InRange(cacheDuration, 1800, 21600), "Cache Duration is invalid. ");
    checks.expect(InRange(scanUsersInterval, 10, 1800), "Scan Interval is invalid. ");
    checks.expect(OneOfNoCase(userQueryMethodsOrder, {"", "1", "2", "1,2", "2,1"}),
                  "Client Probing Method is invalid. ");
    checks.expect(InRange(prefixNameType, 1, 2), "Donmain Name Type is invalid. ");
    if (checks.refuse(output)) return false;

    {
        // One hold for the change and its write: no reader sees half of it
        // and config.xml holds exactly this change.
        SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.BindIp = bindIp;
        gVeldrakeConfig.Port = static_cast<std::uint16_t>(port);
        gVeldrakeConfig.SyncPort = static_cast<std::uint16_t>(syncPort);
        gVeldrakeConfig.CurrentProtocolVersion = protocolVersion;
        gVeldrakeConfig.LoggingLevel = loggingLevel;
        gVeldrakeConfig.ThreadMaxCount = threadMaxCount;
        gVeldrakeConfig.CacheDuration = cacheDuration;
        gVeldrakeConfig.SaveUsers = saveUsers;
        gVeldrakeConfig.ScanUsers = scanUsers;
        gVeldrakeConfig.ScanUsersInterval = scanUsersInterval;
        gVeldrakeConfig.setUserQueryMethodsOrder(userQueryMethodsOrder);
        gVeldrakeConfig.PrefixNameType = prefixNameType;
        SaveConfigAfterChange();
    }

    ApplyThreadCapAndLogLevel(GetAgentHost(), threadMaxCount, loggingLevel);
    return true;
}

bool SaveAgentConfigMethod::executeImpl(JsonValue&, JsonValue&) {
    if (gVeldrakeConfig.save(DualString())) return true;
    QLOG_ERROR(gAgentLog.load(), "Failed to save agent config");
    return false;
}

// ---------------------------------------------------------------------------
// Version, feedback, platform and the command-line client's tunnel

bool GetSSOVersionMethod::executeImpl(JsonValue&, JsonValue& output) {
    DualString version;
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

    VeldrakePlugin* plugin = gPlugin.load();
    PluginHostInterface* host = plugin != nullptr ? plugin->getHostInterface() : nullptr;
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
    output["Result"] = false;
    return true;
}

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
const TunnelMethod kTunnelMethods[] = {
    {"AddStaticUser", [] { return CreateManagementRow("AddStaticUser"); }},
    {"RemoveUsers", [] { return CreateManagementRow("RemoveUsers"); }},
    {"GetSSOVersion", [] { return CreateManagementRow("GetSSOVersion"); }},
    {"VeldrakeSyncPing", &CreateManagementMethod<VeldrakeSyncPingMethod>},
};

}  // namespace

bool ForwardTamrixMethod::executeImpl(JsonValue& input, JsonValue& output) {
    const std::string apiInput = input["APIInput"].asCString();
    std::vector<std::uint8_t> bytes;
    Utilities::Base64::Decode(apiInput, bytes);
    JsonValue inner;
    inner.fromString(std::string(bytes.begin(), bytes.end()));
    if (inner.kind() != JsonValue::kObject) throw Utilities::JsonTypeMismatch();

    const std::string key = inner["SharedAPIKey"].asCString();
    std::string expected;
    {
        SyncLock lock(gVeldrakeConfig);
        expected = gVeldrakeConfig.SharedAPIKey.str();
    }
    if (!SameKey(key, expected)) {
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
    const bool result = method->execute(inner["MethodInput"], innerOutput);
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
