#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Plugin/PluginJob.h"
#include "Rpc/RpcConnection.h"
#include "Rpc/RpcTurns.h"

namespace {

class Call : public PluginJob {
public:
    explicit Call(std::uint32_t number) : PluginJob(nullptr, number, "Call", 0) {}
    bool runImpl() override { return true; }
};

// One call asking for a place: from the peer at `ip`, taking its turn again
// or not, and how it fares.
struct Ask {
    std::string ip;
    std::uint32_t number;
    bool again;
    RpcTurns::Turn expected;
};

struct Case {
    const char* name;
    std::uint32_t maxWaitingPerAddress;
    std::vector<Ask> asks;
    // The peer whose acknowledgement is awaited meanwhile, if any.
    std::string awaited;
    // The calls handed a place, one by one as places are given back; 0
    // where none is, and the awaited peer's wait ends.
    std::vector<std::uint32_t> order;
};

// One place, held by a call of a peer of its own; the others wait and are
// handed the place as it is given back.
TEST(RpcTurnsTest, PlacesPassByAddressInTurn) {
    using Turn = RpcTurns::Turn;
    const Case cases[] = {
        {"one call of each address in turn, each address's in order of arrival",
         8,
         {{"a", 1, false, Turn::kWait},
          {"a", 2, false, Turn::kWait},
          {"a", 3, false, Turn::kWait},
          {"b", 4, false, Turn::kWait},
          {"c", 5, false, Turn::kWait}},
         "",
         {1, 4, 5, 2, 3}},
        {"a call taking its turn again goes first among its address's, past the bound",
         2,
         {{"a", 1, false, Turn::kWait},
          {"a", 2, false, Turn::kWait},
          {"a", 3, false, Turn::kRefused},
          {"b", 4, false, Turn::kWait},
          {"a", 9, true, Turn::kWait}},
         "",
         {9, 4, 1, 2}},
        {"a call taking its turn again puts its address first",
         2,
         {{"a", 1, false, Turn::kWait}, {"a", 2, false, Turn::kWait}, {"b", 9, true, Turn::kWait}},
         "",
         {9, 1, 2}},
        {"a peer whose acknowledgement is awaited is passed over until the wait ends",
         8,
         {{"a", 1, false, Turn::kWait}, {"b", 2, false, Turn::kWait}, {"a", 3, false, Turn::kWait}},
         "a",
         {2, 0, 1, 3}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::uint32_t maxRunning = 1;
        std::uint32_t maxWaiting = 64;
        const std::uint32_t maxPerAddress = row.maxWaitingPerAddress;
        RpcTurns turns(maxRunning, maxWaiting, maxPerAddress);
        std::map<std::string, std::shared_ptr<RpcConnection>> peers;
        auto peer = [&](const std::string& ip) {
            std::shared_ptr<RpcConnection>& connection = peers[ip];
            if (!connection)
                connection = std::make_shared<RpcConnection>(nullptr, Utilities::DualString(ip), 1);
            return connection;
        };
        std::unique_ptr<PluginJob> holder = std::make_unique<Call>(100);
        ASSERT_EQ(turns.take(holder, peer("z"), 10), Turn::kRun);
        for (const Ask& ask : row.asks) {
            std::unique_ptr<PluginJob> job = std::make_unique<Call>(ask.number);
            EXPECT_EQ(static_cast<int>(turns.take(job, peer(ask.ip), 10, ask.again)),
                      static_cast<int>(ask.expected))
                << ask.number;
        }
        if (!row.awaited.empty()) peer(row.awaited)->noteAwaitingAcknowledgement(1);

        std::vector<std::uint32_t> order;
        while (std::unique_ptr<PluginJob> next = turns.release()) order.push_back(next->id);
        if (!row.awaited.empty()) {
            order.push_back(0);
            peer(row.awaited)->noteAwaitingAcknowledgement(-1);
            if (std::unique_ptr<PluginJob> next = turns.startWaiting()) order.push_back(next->id);
            while (std::unique_ptr<PluginJob> next = turns.release()) order.push_back(next->id);
        }
        EXPECT_EQ(order, row.order);
        EXPECT_EQ(turns.waitingCount(), 0u);
        turns.checkInvariants({});
    }
}

}  // namespace
