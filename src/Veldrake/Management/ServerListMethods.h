/*
 * Declares the RPC handler family for six kinds of server lists, each served by get, update, add
 * and remove. One class template takes a kind tag and an operation value, and the twenty-four
 * aliases below name every pairing of the six kinds with the four operations. Each alias is a
 * distinct class, so which list and which action a handler serves are fixed at compile time rather
 * than read from the request.
 */
#pragma once

#include "Rpc/RpcEndPoint.h"
#include "Utilities/JsonValue.h"

// ---------------------------------------------------------------------------
// Server lists: appliances, domain controllers, terminal servers, eDirectory
// servers, remote agents and Exchange servers. One family of four methods per
// kind; what differs by kind (keys, checks, texts, jobs) is described once per
// kind in the source.

enum class ServerListOp { Get, Update, Add, Remove };

// The kind tags are only declared here; in this header they appear solely as template arguments,
// so no definition is needed.
struct ApplianceList;
struct DCList;
struct TerminalServerList;
struct eDirectoryList;
struct RemoteAgentList;
struct ExchangeServerList;

// Kind selects the list and Op selects the action, giving one RpcMethod subclass per pairing
// instead of twenty-four hand-written classes.
template <class Kind, ServerListOp Op>
class ServerListMethod : public RpcMethod {
public:
    // Each instantiation gets its own constructor, so per-kind and per-operation setup can differ.
    ServerListMethod();
    // Overrides the RpcMethod hook with the same signature the settings handlers use: the request
    // JSON comes in through input, the reply is written to output, and the bool reports success.
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

using GetApplianceListMethod = ServerListMethod<ApplianceList, ServerListOp::Get>;
using UpdateApplianceMethod = ServerListMethod<ApplianceList, ServerListOp::Update>;
using AddApplianceMethod = ServerListMethod<ApplianceList, ServerListOp::Add>;
using RemoveApplianceMethod = ServerListMethod<ApplianceList, ServerListOp::Remove>;
using GetDCListMethod = ServerListMethod<DCList, ServerListOp::Get>;
using UpdateDCMethod = ServerListMethod<DCList, ServerListOp::Update>;
using AddDCMethod = ServerListMethod<DCList, ServerListOp::Add>;
using RemoveDCMethod = ServerListMethod<DCList, ServerListOp::Remove>;
using GetTerminalServerListMethod = ServerListMethod<TerminalServerList, ServerListOp::Get>;
using UpdateTerminalServerMethod = ServerListMethod<TerminalServerList, ServerListOp::Update>;
using AddTerminalServerMethod = ServerListMethod<TerminalServerList, ServerListOp::Add>;
using RemoveTerminalServerMethod = ServerListMethod<TerminalServerList, ServerListOp::Remove>;
using GeteDirectoryListMethod = ServerListMethod<eDirectoryList, ServerListOp::Get>;
using UpdateDirectoryMethod = ServerListMethod<eDirectoryList, ServerListOp::Update>;
using AddeDirectoryMethod = ServerListMethod<eDirectoryList, ServerListOp::Add>;
using RemoveDirectoryMethod = ServerListMethod<eDirectoryList, ServerListOp::Remove>;
using GetRemoteAgentListMethod = ServerListMethod<RemoteAgentList, ServerListOp::Get>;
using UpdateRemoteAgentMethod = ServerListMethod<RemoteAgentList, ServerListOp::Update>;
using AddRemoteAgentMethod = ServerListMethod<RemoteAgentList, ServerListOp::Add>;
using RemoveRemoteAgentMethod = ServerListMethod<RemoteAgentList, ServerListOp::Remove>;
using GetExchangeServerListMethod = ServerListMethod<ExchangeServerList, ServerListOp::Get>;
using UpdateExchangeServerMethod = ServerListMethod<ExchangeServerList, ServerListOp::Update>;
using AddExchangeServerMethod = ServerListMethod<ExchangeServerList, ServerListOp::Add>;
using RemoveExchangeServerMethod = ServerListMethod<ExchangeServerList, ServerListOp::Remove>;
