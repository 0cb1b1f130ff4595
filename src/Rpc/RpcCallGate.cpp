#include "Rpc/RpcCallGate.h"

#include <utility>

#include "Plugin/PluginJob.h"

std::uint32_t RpcCallGate::takeable(const Room& room) const {
    // Whole requests that came before the end of input are taken as any other.
    if (room.gaveWay || !room.live) return 0;
    if (room.singleRequest && requestsTaken > 0) return 0;
    if (room.backlogged) return 0;
    const std::uint32_t held = inHand.load();
    if (room.replyWaits) return held == 0 ? 1 : 0;
    return held < takeLimit ? takeLimit - held : 0;
}

bool RpcCallGate::mayTake(const Room& room, std::uint32_t limit) {
    takeLimit = limit;
    if (takeable(room) > 0) return true;
    // Asked again once replies go out or calls end.
    if (room.live) heldByBacklog = true;
    return false;
}

void RpcCallGate::taken() {
    ++inHand;
    ++requestsTaken;
}

void RpcCallGate::finished() {
    if (inHand.load() > 0) --inHand;
}

bool RpcCallGate::park(bool open, bool readAhead) {
    if (!open || readAhead) return false;
    readerParked = true;
    heldByBacklog = true;
    return true;
}

bool RpcCallGate::takeHeld(const Room& room) {
    if (!heldByBacklog || takeable(room) == 0) return false;
    heldByBacklog = false;
    return true;
}

bool RpcCallGate::unpark(bool readAhead, bool open) {
    if (!readerParked || !readAhead) return false;
    readerParked = false;
    return open;
}

bool RpcCallGate::dropParkedReader() {
    return std::exchange(readerParked, false);
}

void RpcCallGate::defer(std::unique_ptr<PluginJob> job) {
    deferredCalls.push_back(std::move(job));
    deferredCount = static_cast<std::uint32_t>(deferredCalls.size());
}

std::vector<std::unique_ptr<PluginJob>> RpcCallGate::takeDeferred() {
    std::vector<std::unique_ptr<PluginJob>> taken;
    taken.swap(deferredCalls);
    deferredCount = 0;
    return taken;
}

const char* RpcCallGate::brokenRule() const {
    if (deferredCount.load() != deferredCalls.size()) return "the count of kept calls is theirs";
    // Each of these calls is in hand: taken, and not yet finished.
    if (deferredCalls.size() > inHand.load()) return "a call kept until a reply is taken is in hand";
    if (callsAwaiting.load() > inHand.load()) return "a call awaiting its acknowledgement is in hand";
    if (waitingTurns.load() > inHand.load()) return "a call waiting its turn is in hand";
    return nullptr;
}

const char* RpcCallGate::brokenParkedRule(bool open) const {
    // Its watcher, or the resume of a job, ends a parked reader once the
    // connection is gone.
    if (readerParked && !open) return "a parked reader's connection is open";
    return nullptr;
}
