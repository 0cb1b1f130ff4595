#include "Rpc/RpcTurns.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "Plugin/PluginJob.h"

RpcTurns::RpcTurns(const std::uint32_t& maxRunning, const std::uint32_t& maxWaiting,
                   const std::uint32_t& maxWaitingPerAddress)
    : maxRunning(maxRunning), maxWaiting(maxWaiting), maxWaitingPerAddress(maxWaitingPerAddress) {}

RpcTurns::~RpcTurns() = default;

RpcTurns::Turn RpcTurns::take(std::unique_ptr<PluginJob>& job,
                              const std::shared_ptr<RpcConnection>& connection, std::size_t bytes,
                              bool again) {
    const std::string ip = connection ? connection->getPeerIp().str() : std::string();
    // Asked before the lock, which is never held with a connection's. A
    // caller that only ended its input is judged when its turn comes.
    const bool gone = connection && connection->isGone();
    std::lock_guard<std::mutex> lock(turnsLock);
    // Once the stop has begun no call starts, nor waits.
    if (turnsStopped) return Turn::kStops;
    if (running < maxRunning) {
        ++running;
        return Turn::kRun;
    }
    if (gone) return Turn::kGone;
    std::deque<WaitingTurn>& queue = waiting[ip];
    if (!again && (waitingTotal >= maxWaiting || queue.size() >= maxWaitingPerAddress)) {
        if (queue.empty()) waiting.erase(ip);
        return Turn::kRefused;
    }
    WaitingTurn turn{++lastTicket, std::move(job), connection, bytes};
    if (again) {
        // It had its turn and gave its place back only to wait for its
        // caller: it goes first, ahead of that caller's later calls.
        if (queue.empty()) {
            std::erase(order, ip);
            order.push_front(ip);
        }
        queue.push_front(std::move(turn));
    } else {
        // A newcomer address takes its turn after those already waiting.
        if (queue.empty()) order.push_back(ip);
        queue.push_back(std::move(turn));
    }
    ++waitingTotal;
    if (connection) connection->noteWaitingTurn(1);
    checkLocked();
    return Turn::kWait;
}

std::unique_ptr<PluginJob> RpcTurns::release() {
    return pass(true);
}

std::unique_ptr<PluginJob> RpcTurns::startWaiting() {
    return pass(false);
}

std::unique_ptr<PluginJob> RpcTurns::pass(bool release) {
    WaitingTurn next;
    {
        std::lock_guard<std::mutex> lock(turnsLock);
        // A place freed while the next calls were passed over goes to them.
        if (!release) {
            if (turnsStopped || running >= maxRunning) return nullptr;
            ++running;
        }
        // The place passes on to the first call of the address whose turn
        // it is; that address, if it has more, goes to the back. An address
        // whose next call's caller is awaited keeps its place in the order.
        const auto address = std::find_if(order.begin(), order.end(), [&](const std::string& ip) {
            const std::shared_ptr<RpcConnection>& connection = waiting.at(ip).front().connection;
            return !connection || !connection->isAwaitingAcknowledgement();
        });
        if (address == order.end()) {
            if (running > 0) --running;
            return nullptr;
        }
        const std::string ip = std::move(*address);
        order.erase(address);
        const auto found = waiting.find(ip);
        next = std::move(found->second.front());
        found->second.pop_front();
        if (found->second.empty()) {
            waiting.erase(found);
        } else {
            order.push_back(ip);
        }
        --waitingTotal;
        if (next.connection) next.connection->noteWaitingTurn(-1);
        checkLocked();
    }
    // The connection is let go outside the lock.
    return std::move(next.job);
}

std::unique_ptr<PluginJob> RpcTurns::takeWaitingLocked(std::uint64_t ticket) {
    for (auto address = waiting.begin(); address != waiting.end(); ++address) {
        std::deque<WaitingTurn>& queue = address->second;
        const auto found = std::find_if(queue.begin(), queue.end(),
                                        [&](const WaitingTurn& turn) { return turn.ticket == ticket; });
        if (found == queue.end()) continue;
        std::unique_ptr<PluginJob> job = std::move(found->job);
        if (found->connection) found->connection->noteWaitingTurn(-1);
        queue.erase(found);
        --waitingTotal;
        if (queue.empty()) {
            std::erase(order, address->first);
            waiting.erase(address);
        }
        checkLocked();
        return job;
    }
    return nullptr;
}

std::vector<std::unique_ptr<PluginJob>> RpcTurns::takeWaitingOf(const RpcConnection& connection) {
    std::vector<std::unique_ptr<PluginJob>> taken;
    const std::string ip = connection.getPeerIp().str();
    std::lock_guard<std::mutex> lock(turnsLock);
    const auto found = waiting.find(ip);
    if (found == waiting.end()) return taken;
    std::vector<std::uint64_t> tickets;
    for (const WaitingTurn& turn : found->second) {
        if (turn.connection.get() == &connection) tickets.push_back(turn.ticket);
    }
    // Its own references to the connection go with the jobs, outside the lock.
    for (const std::uint64_t ticket : tickets) taken.push_back(takeWaitingLocked(ticket));
    return taken;
}

std::vector<RpcTurns::Waiting> RpcTurns::listWaiting() {
    std::vector<Waiting> list;
    std::lock_guard<std::mutex> lock(turnsLock);
    for (const auto& [ip, queue] : waiting) {
        for (const WaitingTurn& turn : queue)
            list.push_back(
                Waiting{ip, turn.ticket, turn.bytes, turn.connection && turn.connection->isListed()});
    }
    return list;
}

std::vector<std::unique_ptr<PluginJob>> RpcTurns::takeWaiting(const std::vector<std::uint64_t>& tickets) {
    std::vector<std::unique_ptr<PluginJob>> taken;
    std::lock_guard<std::mutex> lock(turnsLock);
    for (const std::uint64_t ticket : tickets) {
        if (std::unique_ptr<PluginJob> job = takeWaitingLocked(ticket)) taken.push_back(std::move(job));
    }
    return taken;
}

std::vector<std::unique_ptr<PluginJob>> RpcTurns::stop() {
    std::map<std::string, std::deque<WaitingTurn>> dropped;
    {
        std::lock_guard<std::mutex> lock(turnsLock);
        turnsStopped = true;
        dropped.swap(waiting);
        order.clear();
        waitingTotal = 0;
        // Out of the queue: no longer waiting, before the lock is let go.
        for (const auto& [ip, queue] : dropped) {
            for (const WaitingTurn& turn : queue) {
                if (turn.connection) turn.connection->noteWaitingTurn(-1);
            }
        }
        checkLocked();
    }
    // Outside the lock: the queue's references to the connections go here.
    std::vector<std::unique_ptr<PluginJob>> jobs;
    for (auto& [ip, queue] : dropped) {
        for (WaitingTurn& turn : queue) jobs.push_back(std::move(turn.job));
    }
    return jobs;
}

bool RpcTurns::stopped() {
    std::lock_guard<std::mutex> lock(turnsLock);
    return turnsStopped;
}

std::size_t RpcTurns::waitingCount() {
    std::lock_guard<std::mutex> lock(turnsLock);
    return waitingTotal;
}

RpcTurns::Verdict RpcTurns::judge(RpcConnection& caller, bool mustShowItReads) {
    if (stopped()) return Verdict::kStops;
    if (!mustShowItReads) return caller.isGone() ? Verdict::kGone : Verdict::kThere;
    // Its place came after the caller ended its input: a reply sent since
    // must show it still reads. With none sent nor to come, nobody reads.
    if (caller.showsItReads()) return Verdict::kThere;
    if (!caller.mayYetShowItReads()) return Verdict::kGone;
    // Awaited before the call gives its place back, so the place passes on
    // to another caller's call (none of this caller's goes first).
    caller.noteAwaitingAcknowledgement(1);
    return Verdict::kAwaits;
}

RpcTurns::Verdict RpcTurns::awaitAcknowledgement(RpcConnection& caller, Pause pause, Start start) {
    bool shown = false;
    for (std::uint32_t waited = 0; waited < kReadsShownWaitMs; waited += kReadsShownPollMs) {
        // The stop waits for nobody's acknowledgement.
        if (stopped() || !caller.mayYetShowItReads()) break;
        if ((shown = caller.showsItReads())) break;
        pause(kReadsShownPollMs);
    }
    if (!shown) shown = caller.showsItReads();
    // Still awaited: its call takes its turn again before any later one.
    if (shown) return Verdict::kTakesItsTurnAgain;
    caller.refuteReads();
    endAwaiting(caller, start);
    return stopped() ? Verdict::kStops : Verdict::kGone;
}

RpcTurns::Turn RpcTurns::takeTurnAgain(std::unique_ptr<PluginJob>& job,
                                       const std::shared_ptr<RpcConnection>& caller, std::size_t bytes,
                                       Start start) {
    const Turn turn = take(job, caller, bytes, true);
    endAwaiting(*caller, start);
    return turn;
}

void RpcTurns::endAwaiting(RpcConnection& caller, Start start) {
    caller.noteAwaitingAcknowledgement(-1);
    while (std::unique_ptr<PluginJob> next = startWaiting()) start(std::move(next));
}

void RpcTurns::checkInvariants(
    [[maybe_unused]] const std::vector<std::shared_ptr<RpcConnection>>& connections) {
#ifdef QM_RPC_INVARIANTS
    std::lock_guard<std::mutex> lock(turnsLock);
    checkLocked();
    // A connection with none in the queue counts none.
    for (const auto& connection : connections) {
        const auto queue = waiting.find(connection->getPeerIp().str());
        const bool has = queue != waiting.end() &&
                         std::any_of(queue->second.begin(), queue->second.end(),
                                     [&](const WaitingTurn& turn) { return turn.connection == connection; });
        if (!has && connection->getWaitingTurns() != 0) {
            std::fprintf(stderr,
                         "Rpc server breaks a rule: a connection counts calls waiting that left the queue\n");
            std::abort();
        }
    }
#endif
}

#ifdef QM_RPC_INVARIANTS
void RpcTurns::checkLocked() {
    auto expect = [](bool holds, const char* rule) {
        if (holds) return;
        std::fprintf(stderr, "Rpc server breaks a rule: %s\n", rule);
        std::abort();
    };
    std::size_t count = 0;
    std::map<const RpcConnection*, std::uint32_t> ofConnection;
    for (const auto& [ip, queue] : waiting) {
        expect(!queue.empty(), "an address in the queue has a call waiting");
        expect(std::count(order.begin(), order.end(), ip) == 1, "an address with calls waiting has one turn");
        count += queue.size();
        for (const WaitingTurn& turn : queue) {
            if (turn.connection) ++ofConnection[turn.connection.get()];
        }
    }
    expect(order.size() == waiting.size(), "only addresses with calls waiting take turns");
    expect(count == waitingTotal, "the count of waiting calls is theirs");
    // Every exit from the queue lowered its connection's count.
    for (const auto& [connection, calls] : ofConnection)
        expect(connection->getWaitingTurns() == calls, "a connection counts its calls waiting their turn");
}
#else
void RpcTurns::checkLocked() {}
#endif
