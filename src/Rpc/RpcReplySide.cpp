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
    if (buffer.empty()) {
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

void RpcReplySide::sent(std::size_t count, std::int64_t now) {
    buffer.consume(count);
    leave(count, true);
    stallSince = now;
    rateWindow.add(count);
    pending = !buffer.empty();
}

void RpcReplySide::leave(std::size_t count, bool sent) {
    if (budget) budget->give(count);
    if (sent) sentBytes += count;
    leftBytes += count;
    while (!marks.empty() && marks.front().end <= leftBytes) marks.pop_front();
}

void RpcReplySide::dropAll() {
    leave(buffer.size(), false);
    buffer.release();
    pending = false;
}

bool RpcReplySide::takesNoReplies(std::int64_t now, std::int64_t stallMs, std::uint32_t bytesPerSecond,
                                  std::int64_t windowMs, bool enforced, std::int64_t& since) {
    since = stallSince;
    if (buffer.empty()) return false;
    if (now - stallSince >= stallMs) return true;
    return rateWindow.isBelow(now, bytesPerSecond, windowMs, enforced);
}

bool RpcReplySide::mayYetShowItReads(bool gone, bool moreToAnswer) const {
    if (readsShown) return true;
    if (readsRefuted || gone) return false;
    return sentBytes > sentAtEnd || !buffer.empty() || moreToAnswer;
}

const char* RpcReplySide::brokenRule() const {
    if (pending.load() != !buffer.empty()) return "a reply is pending while bytes wait to be sent";
    if (leftBytes + buffer.size() != writtenBytes) return "every byte written is sent, dropped or waiting";
    return nullptr;
}
