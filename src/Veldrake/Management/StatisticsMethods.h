#pragma once

#include "Rpc/RpcEndPoint.h"
#include "Utilities/JsonValue.h"

// ---------------------------------------------------------------------------
// Statistics.

// One sorted page of the login counts per user, with each user's addresses.
class GetStatisticsByUserMethod : public RpcMethod {
public:
    GetStatisticsByUserMethod() : RpcMethod("GetStatisticsByUser") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// One sorted page of the login counts per address.
class GetStatisticsByIPMethod : public RpcMethod {
public:
    GetStatisticsByIPMethod() : RpcMethod("GetStatisticsByIP") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};

// The hourly history of the appliance whose address text sorts first.
class GetUTMStatisticsMethod : public RpcMethod {
public:
    GetUTMStatisticsMethod() : RpcMethod("GetUTMStatistics") {}
    bool executeImpl(Utilities::JsonValue& input, Utilities::JsonValue& output) override;
};
