/*
 * Implements the RPC handlers that read, change and save the agent's own settings. The read
 * handler copies every setting from the shared gVeldrakeConfig under its SyncLock, then builds the
 * reply outside the lock, including the local addresses the agent could bind to. The update
 * handler parses the request and runs every range and value check before touching anything; only
 * when all pass does it write the fields in one locked step, save the file, and push the new
 * thread cap and log level to the running host. The save handler writes the current configuration
 * as it stands.
 */
#include "Veldrake/Management/SettingsMethods.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include "SSOCore/AgentLog.h"
#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"
#include "Utilities/Log.h"
#include "Utilities/Network.h"
#include "Utilities/Socket.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/MethodChecks.h"
#include "Veldrake/Management/MethodSupport.h"
#include "Veldrake/VeldrakeHost.h"

using Utilities::DualString;
using namespace MethodChecks;
using Utilities::JsonValue;
using Utilities::SyncLock;

// ---------------------------------------------------------------------------
// Agent settings

void AppendBindableAddresses(JsonValue& ips, std::set<DualString> found, const char* any,
                             const char* loopback) {
    // found is taken by value, so these erasures leave the caller's set untouched; they stop the
    // wildcard and loopback from being listed twice.
    found.erase(DualString(any));
    found.erase(DualString(loopback));
    if (found.empty()) return;
    // Indexing at size() appends to the end of the array.
    ips[ips.size()] = any;
    ips[ips.size()] = loopback;
    for (const DualString& ip : found) ips[ips.size()] = ip.str();
}

namespace {

void AppendLocalAddresses(JsonValue& ips, int family, const char* any, const char* loopback) {
    std::set<DualString> found;
    // A failed lookup is logged but not fatal; whatever found holds is still passed on, and an
    // empty set contributes nothing for this family.
    if (!Utilities::Network::GetLocalIPs(family, found)) {
        QLOG_ERROR(gAgentLog.load(), "Network::GetLocalIPs failed");
    }
    AppendBindableAddresses(ips, std::move(found), any, loopback);
}

}  // namespace
bool GetAgentPropertiesMethod::executeImpl(JsonValue&, JsonValue& output) {
    DualString bindIp, loggingLevel, userQueryMethodsOrder, sharedApiKey;
    std::uint32_t port = 0, syncPort = 0, protocolVersion = 0, threadMaxCount = 0, cacheDuration = 0;
    std::uint32_t scanUsersInterval = 0, prefixNameType = 0;
    bool saveUsers = false, scanUsers = false;
    {
        // Snapshot every field in one hold so the reply is consistent, and so the address lookups
        // below run without keeping the lock.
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
    // Made an array up front so Ips is an empty array, not a missing value, when no address
    // qualifies.
    ips.makeArray();
    // IPv4 entries are listed before IPv6 ones.
    AppendLocalAddresses(ips, Utilities::kFamilyIPv4, "0.0.0.0", "127.0.0.1");
    AppendLocalAddresses(ips, Utilities::kFamilyIPv6, "::", "::1");

    // Clears anything already in output, so the reply holds only the fields set below.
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

    // Every check runs before refuse, so one reply can carry all the failure texts; refuse writes
    // to output, and its true result makes the method fail with nothing changed.
    InputChecks checks;
    checks.expect(IsIpAddress(bindIp), "Host IP is invalid. ");
    // The 65535 upper bound keeps the later uint16 narrowing exact.
    checks.expect(InRange(port, 1, 65535), "Port number is invalid. ");
    checks.expect(InRange(syncPort, 1, 65535), "SyncPort number is invalid. ");
    // The match ignores case, and the value is stored as the client sent it.
    checks.expect(OneOfNoCase(loggingLevel, {"Debug", "Info", "Notice", "Warning", "Error"}),
                  "Logging Level is invalid. ");
    checks.expect(InRange(threadMaxCount, 50, 999), "Max Thread Count is invalid. ");
    checks.expect(InRange(cacheDuration, 1800, 21600), "Cache Duration is invalid. ");
    checks.expect(InRange(scanUsersInterval, 10, 1800), "Scan Interval is invalid. ");
    // The empty string is accepted, and only these exact spellings pass, so "1, 2" with a space is
    // refused.
    checks.expect(OneOfNoCase(userQueryMethodsOrder, {"", "1", "2", "1,2", "2,1"}),
                  "Client Probing Method is invalid. ");
    checks.expect(InRange(prefixNameType, 1, 2), "Donmain Name Type is invalid. ");
    if (checks.refuse(output)) return false;

    {
        // One hold for the change: no reader sees half of it. The file is
        // written after it, as the lock is taken for every datagram.
        SyncLock lock(gVeldrakeConfig);
        gVeldrakeConfig.BindIp = bindIp;
        // Narrowing is exact here, because the check above limited both ports to 1..65535.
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
    }
    // The save result is kept rather than returned at once, so the host still receives the new
    // thread cap and log level even if writing the file fails. The caller then gets false,
    // although the in-memory settings have already changed.
    const bool saved = SaveConfigAfterChange(output);

    // Uses the checked local values rather than reading the shared config again.
    ApplyThreadCapAndLogLevel(GetAgentHost(), threadMaxCount, loggingLevel);
    return saved;
}

bool SaveAgentConfigMethod::executeImpl(JsonValue&, JsonValue& output) {
    DualString failure;
    // On success output is left untouched.
    if (gVeldrakeConfig.save(DualString(), failure)) return true;
    // The failure is logged here and also reported to the caller through output.
    QLOG_ERROR(gAgentLog.load(), "Failed to save agent config");
    // Told with the cause, as every other failed save is.
    return AnswerConfigNotSaved("The running configuration", failure, output);
}
