#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Rpc/RpcConnection.h"

class PluginJob;

// A server's calls that wait their turn, and the judgement of a caller when
// a call's turn comes. The queue's state is guarded by turnsLock, which is
// never held with the server's table's lock or a connection's, nor while a
// job or a connection is deleted: the jobs taken out are handed back for the
// caller to run or drop. The bounds are the server's, read under turnsLock.
class RpcTurns {
public:
    // How a call asking for a place fares: kRun when a place is free (it is
    // taken for the call); kGone when it would have to wait but its caller
    // has gone (a caller that only ended its input is judged when its turn
    // comes); kWait when the queue keeps the job (`job` is then empty) until
    // a place is handed to it; kRefused past the bound of waiting calls in
    // all or from the connection's address; kStops once the stop has begun.
    enum class Turn { kRun, kWait, kRefused, kGone, kStops };

    // A call's verdict when its place comes.
    enum class Verdict {
        // Its caller is there: it runs.
        kThere,
        // No reply would reach anybody: it is dropped unrun.
        kGone,
        // The server stops: it is dropped unrun.
        kStops,
        // Its caller ended its input before the place came, and a reply may
        // yet show it still reads: it gives its place back and waits for
        // that (awaitAcknowledgement). Its caller counts as awaited from
        // now on, so none of its later calls takes the place meanwhile.
        kAwaits,
        // The sign came: the call takes its turn again (takeTurnAgain),
        // ahead of its caller's later calls.
        kTakesItsTurnAgain,
    };

    // A waiting call as the give-way choice sees it.
    struct Waiting {
        std::string ip;
        std::uint64_t ticket = 0;
        std::size_t bytes = 0;
        bool listed = false;
    };

    // One step of the wait for an acknowledgement, kReadsShownPollMs long.
    using Pause = void (*)(std::uint32_t milliseconds);
    // Submits a waiting call that was handed a place.
    using Start = void (*)(std::unique_ptr<PluginJob> job);

    // How long a call whose place came after its caller ended its input
    // waits, without its place, for a reply sent since to be acknowledged
    // (or reset): longer than a delayed acknowledgement and a round trip.
    static constexpr std::uint32_t kReadsShownWaitMs = 3000;
    static constexpr std::uint32_t kReadsShownPollMs = 5;

    // The bounds: calls running at once, waiting in all, waiting from one
    // address. They are read, never copied, as the server's owner may set
    // them until it starts.
    RpcTurns(const std::uint32_t& maxRunning, const std::uint32_t& maxWaiting,
             const std::uint32_t& maxWaitingPerAddress);
    ~RpcTurns();
    RpcTurns(const RpcTurns&) = delete;
    RpcTurns& operator=(const RpcTurns&) = delete;

    // For a call on `connection` whose request holds `bytes` of the budget.
    // A call taking its turn again (`again`) goes first, bound or not.
    Turn take(std::unique_ptr<PluginJob>& job, const std::shared_ptr<RpcConnection>& connection,
              std::size_t bytes, bool again = false);
    // Gives a place back: the job of the next waiting call, which now holds
    // the place, or null once none waits. Addresses take turns, one call
    // each, and each address's calls go in order of arrival. Calls of a
    // connection whose caller's acknowledgement is awaited are passed over.
    std::unique_ptr<PluginJob> release();
    // The job of a waiting call that now holds a place that was free, if any.
    std::unique_ptr<PluginJob> startWaiting();
    // The waiting calls of a connection, out of the queue.
    std::vector<std::unique_ptr<PluginJob>> takeWaitingOf(const RpcConnection& connection);
    // The waiting calls, for the give-way choice to rank.
    std::vector<Waiting> listWaiting();
    // Those of `tickets` that still wait, out of the queue.
    std::vector<std::unique_ptr<PluginJob>> takeWaiting(const std::vector<std::uint64_t>& tickets);
    // At the stop: no call waits or starts any more; the calls that waited,
    // out of the queue, in the order of their addresses, for the caller to drop.
    std::vector<std::unique_ptr<PluginJob>> stop();
    bool stopped();
    std::size_t waitingCount();

    // Whether a place handed to a call of this caller must be earned: one
    // that came after the caller ended its input runs only once a reply
    // shows the caller still reads; one that came before is as good as a
    // free one.
    static bool MustShowItReads(const RpcConnection& caller) { return caller.hasEndedInput(); }
    // Judges the caller of a call whose place came: kThere, kGone, kStops or
    // kAwaits (see Verdict).
    Verdict judge(RpcConnection& caller, bool mustShowItReads);
    // For a call that gave its place back on kAwaits: waits, one `pause` at
    // a time, for a reply sent since its caller ended its input to be
    // acknowledged. kTakesItsTurnAgain when it was, the caller still
    // awaited until takeTurnAgain; otherwise nothing shows any more that
    // the caller reads, it is no longer awaited, the calls passed over
    // meanwhile go to `start` with the places left free, and the verdict is
    // kGone, or kStops once the stop has begun.
    Verdict awaitAcknowledgement(RpcConnection& caller, Pause pause, Start start);
    // After kTakesItsTurnAgain: the call, as `job`, takes its turn again
    // first; then its caller is no longer awaited and the calls passed over
    // meanwhile go to `start` with the places left free.
    Turn takeTurnAgain(std::unique_ptr<PluginJob>& job, const std::shared_ptr<RpcConnection>& caller,
                       std::size_t bytes, Start start);

    // Aborts with what broke when a rule of the queue does not hold, also
    // for `connections` (a snapshot of the server's table), in builds that
    // define QM_RPC_INVARIANTS; nothing otherwise.
    void checkInvariants(const std::vector<std::shared_ptr<RpcConnection>>& connections);

private:
    // A call waiting its turn, and what the give-way choice needs of it.
    struct WaitingTurn {
        std::uint64_t ticket = 0;
        std::unique_ptr<PluginJob> job;
        std::shared_ptr<RpcConnection> connection;
        std::size_t bytes = 0;
    };
    // Takes the waiting call with this ticket out of the queue, if it still
    // waits. Caller holds turnsLock.
    std::unique_ptr<PluginJob> takeWaitingLocked(std::uint64_t ticket);
    // Hands a place (given back, or a free one taken) to the next call that
    // may have it.
    std::unique_ptr<PluginJob> pass(bool release);
    // The caller is no longer awaited: the calls passed over meanwhile take
    // the places left free.
    void endAwaiting(RpcConnection& caller, Start start);
    // checkInvariants; caller holds turnsLock.
    void checkLocked();

    const std::uint32_t& maxRunning;
    const std::uint32_t& maxWaiting;
    const std::uint32_t& maxWaitingPerAddress;

    std::mutex turnsLock;
    // All under turnsLock.
    std::uint32_t running = 0;
    std::map<std::string, std::deque<WaitingTurn>> waiting;  // by peer address
    std::deque<std::string> order;  // the addresses with calls waiting, the next to run first
    std::size_t waitingTotal = 0;
    std::uint64_t lastTicket = 0;
    bool turnsStopped = false;
};
