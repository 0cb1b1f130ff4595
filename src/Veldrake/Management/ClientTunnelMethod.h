#pragma once

#include <string>

#include "Rpc/RpcEndPoint.h"
#include "Utilities/JsonValue.h"

// Runs one of four methods for the command-line client, once the shared API
// key matches: the inner request and the inner output travel as Base64 of
// their JSON text.
class ForwardTamrixMethod : public RpcMethod {
public:
    ForwardTamrixMethod() : RpcMethod("ForwardTamrix") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
    // The kind of the inner method's calls.
    RpcCallKind kindOf(Utilities::JsonValue& input) const override;
};

// Byte-wise equality whose time depends only on the length of `given`, so
// the answer tells nothing of how much of the key matched.
bool SameKey(const std::string& given, const std::string& expected);
