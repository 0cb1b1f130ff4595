#pragma once

#include <set>

#include "Rpc/RpcEndPoint.h"
#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"

// ---------------------------------------------------------------------------
// Agent settings.

// The general settings and the addresses the agent could bind to.
class GetAgentPropertiesMethod : public RpcMethod {
public:
    GetAgentPropertiesMethod() : RpcMethod("GetAgentProperties") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Checks and stores the general settings, writes config.xml and applies the
// thread cap and the log level at once.
class UpdateAgentPropertiesMethod : public RpcMethod {
public:
    UpdateAgentPropertiesMethod() : RpcMethod("UpdateAgentProperties") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Writes config.xml from the current settings.
class SaveAgentConfigMethod : public RpcMethod {
public:
    SaveAgentConfigMethod() : RpcMethod("SaveAgentConfig") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Appends one address family's part of the "Ips" list: nothing when only
// the wildcard and loopback addresses were found; otherwise the wildcard,
// the loopback, then the others in byte-wise text order.
void AppendBindableAddresses(Utilities::JsonValue& ips, std::set<Utilities::DualString> found,
                             const char* any, const char* loopback);
