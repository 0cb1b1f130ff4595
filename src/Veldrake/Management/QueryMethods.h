#pragma once

#include "Rpc/RpcEndPoint.h"
#include "Utilities/JsonValue.h"

// ---------------------------------------------------------------------------
// Queries and connection tests: they run the agent's remote questions on
// demand and change nothing.

enum class UserQueryKind { NetAPI, WMI };

// {"StartIp","Range"}: the logged-on user of consecutive addresses from
// StartIp (an IPv4 address) on, up to its .255.
template <UserQueryKind Kind>
class QueryUserMethod : public RpcMethod {
public:
    QueryUserMethod();
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};
using QueryUserByNetAPIMethod = QueryUserMethod<UserQueryKind::NetAPI>;
using QueryUserByWMIMethod = QueryUserMethod<UserQueryKind::WMI>;

// {"StartIp"}: the workstation's LAN group and computer name.
class QueryWorkstationMethod : public RpcMethod {
public:
    QueryWorkstationMethod() : RpcMethod("QueryWorkstation") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
    // The one entry, with the busy text as its Result.
    bool executeBusy(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// The connection tests answer a refused call as a failed test.
class ConnectionTestMethod : public RpcMethod {
public:
    using RpcMethod::RpcMethod;
    bool executeBusy(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

enum class ServerTestKind { DC, TerminalServer };

// {"DCIp" or "TSIp", "UserName", "Passwd"} -> {"Result", "Message"}.
template <ServerTestKind Kind>
class TestServerConnectionMethod : public ConnectionTestMethod {
public:
    TestServerConnectionMethod();
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};
using TestDCConnectionMethod = TestServerConnectionMethod<ServerTestKind::DC>;
using TestTSConnectionMethod = TestServerConnectionMethod<ServerTestKind::TerminalServer>;

// {"Ip","Port","UserDN","Passwd","BaseDN","UsingSSL"} -> {"Result", "Message"}:
// a bind and a search of the users the poller reads.
class TesteDirectoryConnectionMethod : public ConnectionTestMethod {
public:
    TesteDirectoryConnectionMethod() : ConnectionTestMethod("TesteDirectoryConnection") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};
