#include "Rpc/RpcReplySide.h"

#include "Rpc/RpcProtocol.h"

RpcReplySide::~RpcReplySide() {
    if (budget) budget->give(buffer.size());
}

void RpcReplySide::setBudget(const std::shared_ptr<RpcRequestBudget>& value) {
    if (budget == value) return;
    if (budget) budget->give(buffer.size());
    budget = value;
    if (budget) budget->add(buffer.size());
}

void RpcReplySide::write(std::string_view frame, std::int64_t now, const RpcResponse* reply) {
    if (!holdsUntaken()) {
        // A reply that waits is judged from when it was made, not from the
        // request that asked for it.
        stallSince = now;
        rateWindow.restart(now);
    }
    buffer.append(frame);
    writtenBytes += frame.size();
    if (budget) budget->add(frame.size());
    if (reply != nullptr) marks.push_back(ReplyMark{writtenBytes, reply->MethodName, reply->Stub});
    pending = true;
}

void RpcReplySide::sent(std::size_t count) {
    buffer.consume(count);
    leave(count, true);
    pending = !buffer.empty();
}

bool RpcReplySide::took(std::optional<std::uint64_t> unacknowledged, std::int64_t now) {
    // What the kernel held is gone with the reset: nothing more is taken.
    if (!unacknowledged || kernelHeldLost) return false;
    const std::uint64_t taken = sentBytes - std::min(*unacknowledged, sentBytes);
    if (taken <= takenBytes) return false;
    rateWindow.add(static_cast<std::size_t>(taken - takenBytes));
    takenBytes = taken;
    stallSince = now;
    while (!kernelMarks.empty() && kernelMarks.front().end <= takenBytes) kernelMarks.pop_front();
    return true;
}

void RpcReplySide::leave(std::size_t count, bool sent) {
    if (budget) budget->give(count);
    if (sent) sentBytes += count;
    leftBytes += count;
    while (!marks.empty() && marks.front().end <= leftBytes) {
        // Handed whole to the kernel: the peer has yet to take it. The bytes
        // just sent end at sentBytes, as they end at leftBytes here.
        if (sent) {
            ReplyMark& mark = marks.front();
            mark.end = sentBytes - (leftBytes - mark.end);
            kernelMarks.push_back(std::move(mark));
        }
        marks.pop_front();
    }
}

void RpcReplySide::dropAll() {
    leave(buffer.size(), false);
    buffer.release();
    pending = false;
}

RpcReplyPace RpcReplySide::replyPace(std::int64_t now, std::int64_t stallMs, std::uint32_t bytesPerSecond,
                                     std::int64_t windowMs, bool enforced, std::int64_t& since) {
    since = stallSince;
    if (!holdsUntaken()) return RpcReplyPace::kTaking;
    // The window is judged whenever it has run, also while the kernel alone
    // holds what the peer has not taken: a reply made then is judged with it.
    const bool below = rateWindow.isBelow(now, bytesPerSecond, windowMs, enforced);
    // Only bytes held here count against the server's bound.
    if (buffer.empty()) return RpcReplyPace::kTaking;
    if (now - stallSince >= stallMs) return RpcReplyPace::kStalled;
    return below ? RpcReplyPace::kUnderFloor : RpcReplyPace::kTaking;
}

bool RpcReplySide::mayYetShowItReads(bool gone, bool moreToAnswer) const {
    if (readsShown) return true;
    if (readsRefuted || gone) return false;
    return sentBytes > sentAtEnd || !buffer.empty() || moreToAnswer;
}

const char* RpcReplySide::brokenRule() const {
    if (pending.load() != !buffer.empty()) return "a reply is pending while bytes wait to be sent";
    if (leftBytes + buffer.size() != writtenBytes) return "every byte written is sent, dropped or waiting";
    if (takenBytes > sentBytes) return "the peer took no more bytes than were sent";
    if (!kernelMarks.empty() && (kernelMarks.front().end <= takenBytes || kernelMarks.back().end > sentBytes))
        return "a reply the kernel holds was sent whole and not taken";
    return nullptr;
}
