#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Rpc/RpcBuffers.h"
#include "Utilities/DualString.h"

class RpcResponse;

// How a peer takes the replies waiting for it, as the server's reply bound
// judges it: taking them (or nothing waits here), taking them under the
// reply floor, or none taken for the stall slice. A peer that takes nothing
// always goes before one taking its bytes, however slowly.
enum class RpcReplyPace : std::uint8_t { kTaking, kUnderFloor, kStalled };

// The reply side of a connection: what is written and not yet sent, what it
// counts in the server's reply budget, whose replies wait (so those that
// reach nobody are told), how the peer takes them, and whether replies sent
// after its end of input show it still reads. The socket and the link stay
// the connection's; what they tell is passed in. Used under the connection's
// lock; the atomics are read without it.
//
// What the peer took is what left this side and the kernel both: bytes
// handed to the socket that the kernel no longer holds for the peer. The
// kernel takes bytes in steps of its own (it wakes a writer only once a
// third of its buffer drained, and grows that buffer as it likes), so bytes
// handed to it say nothing of a peer's pace.
class RpcReplySide {
public:
    // `maxUnsent`: the water mark of unsent bytes until one is set.
    explicit RpcReplySide(std::size_t maxUnsent) : maxUnsent(maxUnsent) {}
    // Gives back to the budget what it still counts.
    ~RpcReplySide();
    RpcReplySide(const RpcReplySide&) = delete;
    RpcReplySide& operator=(const RpcReplySide&) = delete;

    // Server side: what its unsent bytes count against from now on.
    void setBudget(const std::shared_ptr<RpcRequestBudget>& value);
    // Server side: unsent bytes past which the connection is backlogged
    // (atomic, set by admit).
    void setMaxUnsent(std::size_t value) { maxUnsent.store(value); }
    bool isBacklogged() const { return buffer.size() > maxUnsent.load(); }

    // A frame made at `now`; a reply (`reply`, else null) is marked with
    // whose it is. Ask what the peer took first: a reply made when the peer
    // had taken everything starts the stall and the floor's window afresh.
    void write(std::string_view frame, std::int64_t now, const RpcResponse* reply);
    // The front of what waits, at most `most` bytes, for the socket.
    std::string_view front(std::size_t most) const { return buffer.view().substr(0, most); }
    // The socket took `count` bytes from the front; the kernel holds them
    // for the peer until it takes them.
    void sent(std::size_t count);
    // Whether bytes handed to the socket may still be held by the kernel,
    // so that asking it what the peer took may show progress.
    bool mayHaveTaken() const { return takenBytes < sentBytes; }
    // The kernel holds `unacknowledged` of the bytes handed to it (nothing:
    // it cannot tell, and nothing is known taken); true when the peer took
    // more than it had at the last look, `now`.
    bool took(std::optional<std::uint64_t> unacknowledged, std::int64_t now);
    // A reply made or bytes handed to the kernel that the peer has not
    // taken, as of the last look.
    bool holdsUntaken() const { return !buffer.empty() || kernelHoldsUntaken(); }
    // Bytes handed to the kernel that the peer has not taken, as of the
    // last look.
    bool kernelHoldsUntaken() const { return takenBytes < sentBytes; }
    // The connection was reset with bytes the kernel still held: the peer
    // takes none of them any more, and the replies among them are told
    // with those that wait here.
    void abandonKernelHeld() { kernelHeldLost = true; }
    // Once nothing will take them: drops what waits, names the first
    // `named` replies not taken whole in `names` (each an Unrun of the
    // connection's), those the kernel held first once they are abandoned;
    // the count.
    template <typename Unrun>
    std::size_t dropUnsent(std::vector<Unrun>& names, std::size_t named);

    std::size_t unsentBytes() const { return buffer.size(); }
    bool hasUnsent() const { return !buffer.empty(); }
    // Bytes wait to be sent; read without the lock.
    bool isPending() const { return pending.load(); }

    // How the peer takes what waits here: stalled when it took none of it
    // for `stallMs` since the oldest untaken reply was made or bytes were
    // last taken; otherwise under the floor when (only while `enforced`) it
    // took under `bytesPerSecond` over the last `windowMs`. A window that has
    // run is judged before it starts again. `since`: when it last took bytes
    // or was handed a reply.
    RpcReplyPace replyPace(std::int64_t now, std::int64_t stallMs, std::uint32_t bytesPerSecond,
                           std::int64_t windowMs, bool enforced, std::int64_t& since);

    // The peer ended its input: only bytes sent from now on can show it
    // still reads.
    void markEndOfInput() { sentAtEnd = sentBytes; }
    // Whether the peer acknowledged bytes sent after its end of input. Kept
    // once shown. `unacknowledged` tells the bytes handed to the socket and
    // not acknowledged, or nothing when that shows nothing (asked only once
    // bytes went out after the end).
    template <typename Ask>
    bool showsItReads(Ask&& unacknowledged);
    // Whether a reply may yet show it: one sent since the end and not yet
    // acknowledged, one still to be sent, or `moreToAnswer` (calls in hand
    // whose replies are to come); never once `gone` or refuted.
    bool mayYetShowItReads(bool gone, bool moreToAnswer) const;
    // A wait for an acknowledgement ran out.
    void refuteReads() {
        if (!readsShown) readsRefuted = true;
    }

    // The rule that does not hold, or null.
    const char* brokenRule() const;

private:
    // Bytes that left the front of the buffer, `sent` or dropped: out of the
    // budget, and the replies that left whole are no longer told.
    void leave(std::size_t count, bool sent);
    void dropAll();

    RpcByteQueue buffer;
    std::atomic<bool> pending{false};
    std::shared_ptr<RpcRequestBudget> budget;
    // The replies in the buffer: where each ends (in bytes ever written) and
    // whose it is.
    struct ReplyMark {
        std::uint64_t end = 0;
        Utilities::DualString methodName;
        std::int32_t stub = 0;
    };
    std::deque<ReplyMark> marks;
    // The replies handed whole to the kernel that the peer has not taken:
    // where each ends in bytes handed to the socket (sentBytes). Bounded by
    // what the kernel holds.
    std::deque<ReplyMark> kernelMarks;
    bool kernelHeldLost = false;
    // Bytes ever written into the buffer, and those that left it (sent, or
    // dropped once nobody would take them).
    std::uint64_t writtenBytes = 0;
    std::uint64_t leftBytes = 0;
    // Bytes handed to the socket in all, and when the end of input was seen;
    // a peer that acknowledges bytes sent after that reads.
    std::uint64_t sentBytes = 0;
    // Of those, the bytes the peer took, as of the last look.
    std::uint64_t takenBytes = 0;
    std::uint64_t sentAtEnd = 0;
    bool readsShown = false;
    bool readsRefuted = false;
    // Since when replies waited untaken, or bytes of them were last taken;
    // and the window of the bytes taken, both by what the peer took.
    std::int64_t stallSince = 0;
    RpcRateWindow rateWindow;
    std::atomic<std::size_t> maxUnsent;
};

template <typename Unrun>
std::size_t RpcReplySide::dropUnsent(std::vector<Unrun>& names, std::size_t named) {
    std::size_t count = 0;
    if (kernelHeldLost) {
        for (ReplyMark& mark : kernelMarks) {
            if (names.size() < named) names.push_back(Unrun{std::move(mark.methodName), mark.stub});
            ++count;
        }
        kernelMarks.clear();
    }
    for (ReplyMark& mark : marks) {
        if (mark.end <= leftBytes) continue;
        if (names.size() < named) names.push_back(Unrun{std::move(mark.methodName), mark.stub});
        ++count;
    }
    dropAll();
    return count;
}

template <typename Ask>
bool RpcReplySide::showsItReads(Ask&& unacknowledged) {
    if (readsShown) return true;
    if (sentBytes <= sentAtEnd) return false;
    const std::optional<std::uint64_t> waiting = unacknowledged();
    if (!waiting || sentBytes - std::min(*waiting, sentBytes) <= sentAtEnd) return false;
    readsShown = true;
    return true;
}
