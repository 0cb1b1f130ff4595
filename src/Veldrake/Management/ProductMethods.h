#pragma once

#include "Rpc/RpcEndPoint.h"
#include "Utilities/JsonValue.h"

// ---------------------------------------------------------------------------
// Version, feedback, platform and the command-line client's tunnel.

// {"Version": "x.y.z"} of the running program; "" when it cannot be read.
class GetSSOVersionMethod : public RpcMethod {
public:
    GetSSOVersionMethod() : RpcMethod("GetSSOVersion") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Queues the feedback for posting; "Success" means queued, not posted.
class SendFeedbackMethod : public RpcMethod {
public:
    SendFeedbackMethod() : RpcMethod("SendFeedback") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// Tells the console the agent's platform family, as it has always known it.
class IsLinuxMethod : public RpcMethod {
public:
    IsLinuxMethod() : RpcMethod("IsLinux") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};
