#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "Rpc/RpcConnection.h"

// The server's byte bounds at which a connection gives way to another
// caller's (at the bound of its table, one is closed without a record). One
// choice serves every bound; only the ranking differs.
enum class RpcBound { kRequestBytes, kReplyBytes };

// A configured (listed) peer's connection gives way only to another
// configured peer's; an unlisted one to anybody's.
inline bool RpcMayGiveWay(bool holderListed, bool forListed) {
    return !holderListed || forListed;
}

// The connections that may give way for a peer (`forListed`: a configured
// one), the first to go first. `rank` gives each its key, smaller first, or
// nothing for one that keeps its place; equal keys keep the table's order.
template <typename Rank>
auto RpcGiveWayOrder(const std::vector<std::shared_ptr<RpcConnection>>& connections, bool forListed, Rank&& rank) {
    using Key = typename std::invoke_result_t<Rank&, RpcConnection&>::value_type;
    std::vector<std::pair<Key, std::shared_ptr<RpcConnection>>> order;
    for (const std::shared_ptr<RpcConnection>& connection : connections) {
        if (!RpcMayGiveWay(connection->isListed(), forListed)) continue;
        if (std::optional<Key> key = rank(*connection)) order.emplace_back(std::move(*key), connection);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return order;
}

// The record of a connection closed as it gave way at a bound of `limit` bytes.
void RpcLogGaveWay(const RpcConnection& connection, RpcBound bound, std::size_t limit);
