#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class PluginJob;

// What a server connection has in hand and why the rest waits: requests
// taken and not yet done with, requests held back, the parked reader and its
// watcher, calls kept until a reply is taken, and the calls waiting their
// turn or their caller's acknowledgement. Used under the connection's lock;
// the atomics are counted and read without it.
class RpcCallGate {
public:
    // What the connection's link and reply side say of taking more now.
    struct Room {
        bool live = false;           // open or half-closed
        bool gaveWay = false;
        bool singleRequest = false;  // it is let in for one request
        bool backlogged = false;     // its unsent replies pass its bound
        bool replyWaits = false;     // a reply waits untaken
    };
    // How many more requests may be taken now. A peer that takes no
    // replies gets no more work done for it: while a reply waits untaken,
    // one call in hand at most.
    std::uint32_t takeable(const Room& room) const;
    // A take asked with `limit` requests in hand at most: false when none
    // may be taken now, and the requests are held until resume asks again.
    bool mayTake(const Room& room, std::uint32_t limit);
    // A request taken is in hand until it is done with.
    void taken();
    void finished();
    // A caller let in for one request had it taken, and nothing is in hand.
    bool hadItsRequest() const { return requestsTaken > 0 && inHand.load() == 0; }
    bool hasNothingInHand() const { return inHand.load() == 0; }

    // The reading job leaves the socket (`readable`: the read-ahead has no
    // room) until requests can be taken again.
    bool park(bool open, bool readAhead);
    // After replies went out or calls ended: true once the held requests
    // may be taken again.
    bool takeHeld(const Room& room);
    // True when a reading job is to watch the socket again (`open`: the
    // connection is still read).
    bool unpark(bool readAhead, bool open);
    bool isHeldBack() const { return heldByBacklog || readerParked; }
    bool isReaderParked() const { return readerParked; }
    // True, once, when the reader was parked.
    bool dropParkedReader();
    std::uint32_t swapParkWatcher(std::uint32_t id) { return parkWatcher.exchange(id); }

    // A call about to run while a reply waits untaken is kept here.
    void defer(std::unique_ptr<PluginJob> job);
    std::vector<std::unique_ptr<PluginJob>> takeDeferred();
    bool hasDeferred() const { return !deferredCalls.empty(); }
    std::uint32_t getDeferredCount() const { return deferredCount.load(); }

    void noteAwaitingAcknowledgement(int delta) { callsAwaiting.fetch_add(static_cast<std::uint32_t>(delta)); }
    void noteWaitingTurn(int delta) { waitingTurns.fetch_add(static_cast<std::uint32_t>(delta)); }
    bool isAwaitingAcknowledgement() const { return callsAwaiting.load() > 0; }
    std::uint32_t getWaitingTurns() const { return waitingTurns.load(); }
    // Besides the asking call, one in hand that is not waiting its turn
    // behind it: its reply is still to come.
    bool hasOtherCallsToAnswer() const { return inHand.load() > 1 + waitingTurns.load(); }
    // Nothing in hand but calls kept until the peer takes a reply.
    bool holdsOnlyKeptCalls() const { return inHand.load() <= deferredCount.load(); }
    bool isBusy() const { return inHand.load() > 0; }

    // The first rule of what it has in hand that does not hold (null: all hold).
    const char* brokenRule() const;
    // The same for the rule that holds once every job that could see the
    // end ran (`open`: the connection is still read).
    const char* brokenParkedRule(bool open) const;

private:
    std::atomic<std::uint32_t> inHand{0};
    std::uint32_t requestsTaken = 0;
    // Requests in hand that may be unanswered at once, as the last take asked.
    std::uint32_t takeLimit = 8;
    // Requests were held back (a whole one waited that could not be taken),
    // or the reading job left the socket (parked) until they can be.
    bool heldByBacklog = false;
    bool readerParked = false;
    std::atomic<std::uint32_t> parkWatcher{0};
    std::vector<std::unique_ptr<PluginJob>> deferredCalls;
    std::atomic<std::uint32_t> deferredCount{0};
    std::atomic<std::uint32_t> callsAwaiting{0};
    std::atomic<std::uint32_t> waitingTurns{0};
};
