#pragma once

#include "Rpc/RpcEndPoint.h"
#include "Utilities/JsonValue.h"

// ---------------------------------------------------------------------------
// Administration.

class GetExcludedUserNamesMethod : public RpcMethod {
public:
    GetExcludedUserNamesMethod() : RpcMethod("GetExcludedUserNames") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// The input itself is the new list (null: empty), stored as given.
class SetExcludedUserNamesMethod : public RpcMethod {
public:
    SetExcludedUserNamesMethod() : RpcMethod("SetExcludedUserNames") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// The controllers of this machine's domain, each with its first IPv4 address.
class DCAutoDiscoveryMethod : public RpcMethod {
public:
    DCAutoDiscoveryMethod() : RpcMethod("DCAutoDiscovery") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Starts the host program with "--restart-service", detached, and returns at
// once; that program stops and starts the service, this agent with it.
class RestartServiceMethod : public RpcMethod {
public:
    RestartServiceMethod() : RpcMethod("RestartService") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

class GetServiceLogonCredentialMethod : public RpcMethod {
public:
    GetServiceLogonCredentialMethod() : RpcMethod("GetServiceLogonCredential") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

class SetServiceLogonCredentialMethod : public RpcMethod {
public:
    SetServiceLogonCredentialMethod() : RpcMethod("SetServiceLogonCredential") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};
