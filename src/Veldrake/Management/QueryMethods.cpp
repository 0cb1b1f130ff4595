/*
 * Runs on-demand remote queries and connection tests for the console without changing the
 * configuration. QueryUserMethod walks consecutive IPv4 addresses and appends one QueryEntry per
 * address, holding the user name or the error text and the time spent. QueryWorkstationMethod
 * answers the same way for a single target. The server tests and the LDAP test read their keys
 * through MethodInput, let TestPassword turn a returned placeholder into a stored password, and
 * answer through TestResult. ConnectionTestMethod and QueryWorkstationMethod give a busy refusal
 * the same shape as a real reply.
 */
#include "Veldrake/Management/QueryMethods.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Rpc/RpcEndPoint.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"
#include "Utilities/LDAPConnection.h"
#include "Utilities/Log.h"
#include "Utilities/Network.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Management/MethodSupport.h"
#include "Veldrake/Remote/Posix/NetAPIQueryImpl.h"
#include "Veldrake/Remote/Posix/WMIQueryImpl.h"
#include "Veldrake/Sources/ServerPollingJobs.h"

using Utilities::DualString;
using Utilities::JsonValue;

// ---------------------------------------------------------------------------
// Queries and connection tests

namespace {

// One entry of a query's reply; TimeSpent from a clock that never steps back.
JsonValue QueryEntry(const DualString& ip, const DualString& result, std::chrono::steady_clock::time_point start) {
    // The elapsed milliseconds are printed as seconds with two decimals. Example: 1234 ms gives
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
    // Any other text, the empty one included, is used exactly as sent.
    if (sent != kPasswordPlaceholder) return sent;
    Record entry;
    // The stored entry is found by the server's address, not by its index. When no entry matches,
    // or the entry's password is empty, the service logon password is used.
    if ((gVeldrakeConfig.*byIp)(ip, entry) && !entry.Passwd.empty()) return entry.Passwd;
    DualString user, password;
    gVeldrakeConfig.getServiceLogonCredential(user, password);
    return password;
}

void TestResult(JsonValue& output, bool passed, const DualString& message) {
    output.clear();
    output["Result"] = passed;
    // Message is empty on success, whatever text was passed in.
    output["Message"] = passed ? std::string() : message.str();
}

}  // namespace

// Ignores the input and answers a failed test whose Message is the busy text.
bool ConnectionTestMethod::executeBusy(JsonValue&, JsonValue& output) {
    TestResult(output, false, kRpcBusyMessage);
    return true;
}

template <UserQueryKind Kind>
QueryUserMethod<Kind>::QueryUserMethod()
    : RpcMethod(Kind == UserQueryKind::NetAPI ? "QueryUserByNetAPI" : "QueryUserByWMI") {}

template <UserQueryKind Kind>
bool QueryUserMethod<Kind>::executeImpl(JsonValue& input, JsonValue& output) {
    // Names the query kind in the log lines only.
    constexpr const char* kBy = Kind == UserQueryKind::NetAPI ? "NetAPI" : "WMI";
    DualString user, password;
    // Every query uses the service logon credential; the call supplies only the addresses.
    gVeldrakeConfig.getServiceLogonCredential(user, password);
    MethodInput in(input);
    // Both keys are read before the address is parsed, so a missing key throws before any query
    // runs.
    const DualString startIp = in.text("StartIp");
    const std::uint32_t range = in.number("Range");
    std::uint8_t bytes[16];
    std::uint16_t length = sizeof bytes;
    // A ':' rules out IPv6 text before parsing, and the address must yield exactly 4 bytes. An
    // invalid start returns false with no entry written.
    if (startIp.str().find(':') != std::string::npos || !Utilities::Network::IpToBytes(startIp, bytes, length) ||
        length != 4) {
        QLOG_ERROR(gAgentLog.load(), "Invalid startIp(%s)", startIp.c_str());
        return false;
    }
    // Consecutive addresses from StartIp, never past its .255.
    const std::uint32_t passes = std::min<std::uint32_t>(range, 256u - bytes[3]);
    for (std::uint32_t pass = 0; pass < passes; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        // The clamp keeps bytes[3] + pass at 255 or below, so the cast never wraps.
        std::uint8_t address[4] = {bytes[0], bytes[1], bytes[2], static_cast<std::uint8_t>(bytes[3] + pass)};
        DualString ip;
        // An address that cannot be turned back into text is skipped and gets no entry.
        if (!Utilities::Network::BytesToIp(address, sizeof address, ip)) continue;
        QLOG_DEBUG(gAgentLog.load(), "Querying user by %s, ip(%s)", kBy, ip.c_str());
        int errorCode = 0;
        DualString errorText, userName;
        bool found = false;
        if constexpr (Kind == UserQueryKind::NetAPI) {
            NetAPIUserQueryImpl query(user, password, ip, gVeldrakeConfig);
            // Each address gets its own query object, built with the credential, the address and
            // the configuration.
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
        // Appends at the current size, so the entries follow address order.
        output[output.size()] = QueryEntry(ip, found ? userName : errorText, start);
    }
    return true;
}

// Both kinds are instantiated here because the template's members are defined only in this file.
template class QueryUserMethod<UserQueryKind::NetAPI>;
template class QueryUserMethod<UserQueryKind::WMI>;

bool QueryWorkstationMethod::executeImpl(JsonValue& input, JsonValue& output) {
    // The clock starts before StartIp is read, so TimeSpent covers the whole call.
    const auto start = std::chrono::steady_clock::now();
    const DualString target = MethodInput(input).text("StartIp");
    DualString user, password;
    gVeldrakeConfig.getServiceLogonCredential(user, password);
    // Uses only the target and the service logon credential. Unlike the user query, this method
    // does not check StartIp as an IPv4 address.
    NetAPIWorkstationQueryImpl query(user, password, target);
    int errorCode = 0;
    DualString errorText, result;
    if (query.execute(errorCode, errorText)) {
        // A success is shown as the domain name and the computer name joined by a backslash, for
        // example CORP\PC1.
        result = query.getDomainName().str() + "\\" + query.getComputerName().str();
        QLOG_DEBUG(gAgentLog.load(), "Succeeded in querying workstation info, ip(%s), result(%s)", target.c_str(),
                   result.c_str());
    } else {
        result = errorText;
        QLOG_ERROR(gAgentLog.load(), "Failed to query workstation info, ip(%s), errCode(%u), errMsg(%s)",
                   target.c_str(), static_cast<unsigned>(errorCode), errorText.c_str());
    }
    output.clear();
    // The reply is always an array of one entry, at index 0.
    output[std::size_t{0}] = QueryEntry(target, result, start);
    return true;
}

bool QueryWorkstationMethod::executeBusy(JsonValue& input, JsonValue& output) {
    const auto start = std::chrono::steady_clock::now();
    // StartIp is still read, so a busy call without it throws just like a normal call.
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
    // The address key depends on the kind: DCIp for a domain controller, TSIp for a terminal
    // server.
    const DualString server = in.text(Kind == ServerTestKind::DC ? "DCIp" : "TSIp");
    DualString user = in.text("UserName");
    DualString password = in.text("Passwd");
    if constexpr (Kind == ServerTestKind::DC) {
        // The placeholder is resolved against the entry stored under this address in the matching
        // list.
        password = TestPassword(password, server, &VeldrakeConfig::getDCByIp);
    } else {
        password = TestPassword(password, server, &VeldrakeConfig::getTerminalServerByIp);
    }
    // When either the user name or the resolved password is empty, both are replaced by the
    // service logon credential, so a user name that was sent is overwritten.
    if (user.empty() || password.empty()) gVeldrakeConfig.getServiceLogonCredential(user, password);

    int errorCode = 0;
    DualString errorText;
    bool passed = false;
    if constexpr (Kind == ServerTestKind::DC) {
        WMIValidateDCQueryImpl query(user, password, server);
        // A DC passes only when the query succeeds and the host reports itself as a domain
        // controller. A terminal server passes only when the query succeeds and the virtual IP
        // setting is enabled.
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
    // On failure, Message is whatever error text the query left. It can be empty when the query
    // ran but the role check failed.
    TestResult(output, passed, errorText);
    return true;
}

template class TestServerConnectionMethod<ServerTestKind::DC>;
template class TestServerConnectionMethod<ServerTestKind::TerminalServer>;

bool TesteDirectoryConnectionMethod::executeImpl(JsonValue& input, JsonValue& output) {
    MethodInput in(input);
    const DualString ip = in.text("Ip");
    // Port is the 32-bit reading of the key and is passed on without a range check.
    const std::uint32_t port = in.number("Port");
    const DualString userDn = in.text("UserDN");
    // The placeholder is resolved against the LDAP entry stored under the same address.
    const DualString password = TestPassword(in.text("Passwd"), ip, &VeldrakeConfig::geteDirectoryByIp);
    const DualString baseDn = in.text("BaseDN");
    const bool usingSsl = in.flag("UsingSSL");

    DualString error;
    // Connects with the LDAP poller's own connect and operation timeouts, so the test waits as
    // long as a poll would.
    std::unique_ptr<Utilities::LDAPConnection> connection = Utilities::LDAPConnection::Connect(
        ip, port, userDn, password, usingSsl ? Utilities::LDAPConnection::kFlagSsl : 0, error,
        eDirectoryPollingJob::kConnectSeconds, eDirectoryPollingJob::kOperationSeconds);
    bool passed = false;
    if (connection) {
        Utilities::LDAPConnection::SearchResult result;
        // Searches the whole subtree below the base DN for persons that have a networkAddress,
        // asking for that attribute only. The test passes only when both the bind and this search
        // succeed.
        passed = connection->search(baseDn, Utilities::LDAPConnection::Scope::Subtree,
                                    "(&(objectclass=Person)(networkAddress=*))", {"networkAddress"}, result, error);
    }
    if (passed) {
        QLOG_DEBUG(gAgentLog.load(), "Connected to eDirectory server(%s:%u)", ip.c_str(), port);
    } else {
        QLOG_DEBUG(gAgentLog.load(), "Failed to connect to eDirectory server(%s:%u), errMsg(%s)", ip.c_str(), port,
                   error.c_str());
    }
    // On a failed connect, Message carries the error that Connect left.
    TestResult(output, passed, error);
    return true;
}
