#include "Rpc/RpcGiveWay.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>

#include "Plugin/PluginJob.h"
#include "Rpc/RpcEndPoint.h"
#include "Rpc/RpcJobs.h"
#include "Utilities/Log.h"

using Utilities::DualString;

void RpcLogGaveWay(const RpcConnection& connection, RpcBound bound, std::size_t limit) {
    const bool replies = bound == RpcBound::kReplyBytes;
    ULOG_ERROR("Rpc connection from %s closed: %s held the most of the %zu bytes the server holds%s, so they gave "
               "way to another caller",
               RpcLogSafe(connection.getPeerIp().str()).c_str(),
               replies ? "its replies not taken" : "its unfinished requests", limit, replies ? " for replies" : "");
}

bool RpcServer::placeConnection(const std::shared_ptr<RpcConnection>& connection,
                                std::shared_ptr<RpcConnection>& displaced) {
    if (!connection) return false;
    const DualString ip = connection->getPeerIp();
    const bool listed = connection->isListed();
    Utilities::SyncLock lock(this);
    if (stopping) return false;
    const auto fromAddress = static_cast<std::size_t>(std::count_if(
        connections.begin(), connections.end(), [&](const auto& other) { return other->getPeerIp() == ip; }));
    const bool addressFull = fromAddress >= maxConnectionsPerAddress;
    if (!addressFull && connections.size() < maxConnections) {
        connections.push_back(connection);
        return true;
    }
    // A peer at its own cap displaces one of its own connections; otherwise
    // any unlisted one, and a listed peer a listed one only when nothing
    // else is left. Among those: idle before busy, then the one whose last
    // progress (a frame, request bytes read or reply bytes sent) lies
    // furthest back, so a slow upload or download still under way is not
    // taken for an idle connection.
    const auto order = RpcGiveWayOrder(connections, listed, [&](const RpcConnection& other) {
        using Key = std::tuple<bool, bool, std::uint64_t>;
        if (addressFull && other.getPeerIp() != ip) return std::optional<Key>();
        return std::optional<Key>(Key(other.isListed(), other.isBusy(), other.getLastProgress()));
    });
    if (order.empty()) return false;
    const auto candidate = std::find(connections.begin(), connections.end(), order.front().second);
    displaced = std::move(*candidate);
    *candidate = connection;
    // Keeps the table in the order the connections came.
    std::rotate(candidate, candidate + 1, connections.end());
    return true;
}

void RpcServer::makeRoomForReplies(const RpcConnection* writer) {
    makeRoomForReplies(writer, clock());
}

void RpcServer::makeRoomForReplies(const RpcConnection* writer, std::int64_t now) {
    if (!replyBudget->isOver()) return;
    std::vector<std::shared_ptr<RpcConnection>> all;
    {
        Utilities::SyncLock lock(this);
        all = connections;
    }
    // Each connection's own lock is taken outside the table's.
    const bool writerListed = writer != nullptr && writer->isListed();
    // Every peer that took nothing for the slice before any that takes its
    // bytes under the floor, whatever their times; within each, stalled
    // longest first, then holding the most.
    const auto order = RpcGiveWayOrder(all, writerListed, [&](RpcConnection& connection) {
        using Key = std::tuple<bool, std::int64_t, std::size_t>;
        if (&connection == writer) return std::optional<Key>();
        std::int64_t since = 0;
        const RpcReplyPace pace =
            connection.replyPace(now, replyStallMs, minReplyRate, replyRateWindowMs, true, since);
        // One taking its bytes above the floor keeps them.
        if (pace == RpcReplyPace::kTaking) return std::optional<Key>();
        return std::optional<Key>(
            Key(pace != RpcReplyPace::kStalled, since, SIZE_MAX - connection.getUnsentBytes()));
    });
    for (const auto& [rank, holder] : order) {
        if (!replyBudget->isOver()) break;
        // Two writers may pick the same one: the one that closes it tells.
        if (!holder->shutdownFirst()) continue;
        RpcLogGaveWay(*holder, RpcBound::kReplyBytes, replyBudget->limit.load());
        RpcTellWhatIsLeft(*this, *holder);
    }
}

namespace {

// What may give way: a connection's unfinished request bytes, or a whole
// request waiting its turn (by its ticket). Neither: the reader.
struct Holding {
    std::shared_ptr<RpcConnection> connection;
    std::uint64_t ticket = 0;
    std::size_t bytes = 0;
    bool isReader() const { return !connection && ticket == 0; }
};

// One peer address's request bytes in what may give way, largest first.
struct Holder {
    DualString ip;
    std::size_t bytes = 0;
    bool reader = false;  // the reader's own address
    std::vector<Holding> holdings;
};

}  // namespace

bool RpcServer::makeRoomFor(RpcConnection& reader, std::vector<std::shared_ptr<RpcConnection>>& gone,
                            std::vector<std::unique_ptr<PluginJob>>& turns) {
    gone.clear();
    turns.clear();
    // Asked before the table's lock: no operation holds both.
    const std::size_t need = reader.getRoomNeeded();
    const std::size_t used = requestBudget->used();
    const std::size_t limit = requestBudget->limit.load();
    const std::size_t room = used < limit ? limit - used : 0;
    // Room came back meanwhile: the reader tries again.
    if (need <= room) return true;
    const std::size_t shortfall = need - room;

    // The reader stands in its address's list as neither.
    std::vector<Holder> holders(1, Holder{reader.getPeerIp(), reader.getUnfinishedBytes(), true, {}});
    holders.front().holdings.push_back(Holding{nullptr, 0, holders.front().bytes});
    auto holderOf = [&](const DualString& ip) {
        auto holder = std::find_if(holders.begin(), holders.end(), [&](const Holder& h) { return h.ip == ip; });
        return holder != holders.end() ? holder : holders.insert(holders.end(), Holder{ip, 0, false, {}});
    };
    {
        Utilities::SyncLock lock(this);
        for (const auto& other : connections) {
            if (other.get() == &reader || other->hasGivenWay() || other->getState() != RpcConnection::kStateOpen)
                continue;
            if (!RpcMayGiveWay(other->isListed(), reader.isListed())) continue;
            const std::size_t bytes = other->getUnfinishedBytes();
            const auto holder = holderOf(other->getPeerIp());
            holder->bytes += bytes;
            holder->holdings.push_back(Holding{other, 0, bytes});
        }
    }
    // A whole request waiting its turn holds its bytes as an unfinished one
    // does, and gives way as one does. Looked at apart from the table, as
    // no lock is held with another.
    for (const RpcTurns::Waiting& turn : this->turns.listWaiting()) {
        if (!RpcMayGiveWay(turn.listed, reader.isListed())) continue;
        const auto holder = holderOf(DualString(turn.ip));
        holder->bytes += turn.bytes;
        holder->holdings.push_back(Holding{nullptr, turn.ticket, turn.bytes});
    }
    // Largest first; among equals the reader, which another must pass to be
    // taken before it, then table order and order of arrival.
    for (Holder& holder : holders) {
        std::stable_sort(holder.holdings.begin(), holder.holdings.end(), [](const Holding& a, const Holding& b) {
            if (a.bytes != b.bytes) return a.bytes > b.bytes;
            return a.isReader() && !b.isReader();
        });
    }

    // Planned in full before anyone gives way, so nobody does in vain.
    std::vector<Holding> planned;
    std::size_t freed = 0;
    while (freed < shortfall) {
        // The address holding the most; the reader's own among equals.
        auto most = holders.end();
        for (auto it = holders.begin(); it != holders.end(); ++it) {
            if (it->holdings.empty()) continue;
            if (most == holders.end() || it->bytes > most->bytes || (it->bytes == most->bytes && it->reader))
                most = it;
        }
        if (most == holders.end()) return false;
        Holding next = std::move(most->holdings.front());
        most->holdings.erase(most->holdings.begin());
        // The reader's turn: it is the one to give way.
        if (next.isReader()) return false;
        most->bytes -= next.bytes;
        freed += next.bytes;
        planned.push_back(std::move(next));
    }
    // One that ended or started meanwhile gives its bytes back by itself, or
    // soon will; the reader's next read finds out.
    std::vector<std::uint64_t> tickets;
    for (const Holding& holding : planned) {
        if (holding.ticket != 0) tickets.push_back(holding.ticket);
    }
    turns = this->turns.takeWaiting(tickets);
    for (const Holding& holding : planned) {
        if (holding.connection && holding.connection->giveWay()) gone.push_back(holding.connection);
    }
    return true;
}
