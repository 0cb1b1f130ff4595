// The statistics methods of the agent under the real host, called over
// loopback as the management console calls them.
#include <gtest/gtest.h>

#include <string>

#include "AgentInstallation.h"

using namespace SystemTest;

namespace {

// Builds the exact response expected from the agent for a given body. Content-Length is the body's
// byte count, so a 10-byte body gives "Content-Length: 10". The test compares whole responses, so
// every header here must match byte for byte.
std::string Reply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nServer: RPC\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(AgentTest, StatisticsOfAFreshAgentAreEmpty) {
    writeConfig();
    const int pid = startAgent();
    callUnknownMethod();
    // The same paging object is sent to both by-user and by-IP statistics, so the two methods are
    // checked on identical input.
    const std::string paging = R"({"sortCategory":"userName","size":10,"page":0,"order":1})";
    EXPECT_EQ(RpcExchange(rpcPort_, R"({"Stub":3,"MethodName":"GetStatisticsByUser","MethodInput":)" + paging + "}"),
              Reply(R"({"Message":"success","MethodName":"GetStatisticsByUser",)"
                    R"("MethodOutput":{"Data":[],"current":0,"totalPage":0},"Result":true,"Stub":3})"));
    // GetStatisticsByIP refuses the sortCategory "userName" that GetStatisticsByUser accepts:
    // Result false and a null output. The message keeps its leading space, and the comparison
    // needs it.
    EXPECT_EQ(RpcExchange(rpcPort_, R"({"Stub":4,"MethodName":"GetStatisticsByIP","MethodInput":)" + paging + "}"),
              Reply(R"({"Message":" input data is not valid!","MethodName":"GetStatisticsByIP",)"
                    R"("MethodOutput":null,"Result":false,"Stub":4})"));
    // With sortCategory "ip" and order 0 the by-IP call succeeds, with the same empty page shape
    // as the by-user one.
    EXPECT_EQ(RpcExchange(rpcPort_,
                          R"({"Stub":5,"MethodName":"GetStatisticsByIP","MethodInput":{"sortCategory":"ip",)"
                          R"("size":10,"page":0,"order":0}})"),
              Reply(R"({"Message":"success","MethodName":"GetStatisticsByIP",)"
                    R"("MethodOutput":{"Data":[],"current":0,"totalPage":0},"Result":true,"Stub":5})"));
    // GetUTMStatistics takes a null input, and its empty output holds only a Data array, with no
    // current or totalPage fields.
    EXPECT_EQ(RpcExchange(rpcPort_, R"({"Stub":6,"MethodName":"GetUTMStatistics","MethodInput":null})"),
              Reply(R"({"Message":"success","MethodName":"GetUTMStatistics","MethodOutput":{"Data":[]},)"
                    R"("Result":true,"Stub":6})"));
    EXPECT_TRUE(stop(pid)) << host_.agentLog();
}

}  // namespace
