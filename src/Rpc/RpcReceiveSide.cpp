#include "Rpc/RpcReceiveSide.h"

#include <algorithm>

void RpcReceiveSide::setBudget(const std::shared_ptr<RpcRequestBudget>& value) {
    if (!share.bind(value)) overBudget = true;
}

bool RpcReceiveSide::keep(std::string_view bytes, Clock clock) {
    const bool wasHeldBack = !heldBack.empty() && bytes.data() == heldBack.data();
    if (!share.read(bytes.size())) {
        if (!wasHeldBack) heldBack.assign(bytes);
        roomWanted = true;
        return false;
    }
    const std::int64_t now = clock();
    if (buffer.empty()) {
        // A request begins: the rate floor measures it from here.
        rateWindow.restart(now);
    }
    buffer.append(bytes);
    rateWindow.add(bytes.size());
    noteUnfinished();
    if (wasHeldBack) {
        heldBack.clear();
        roomWanted = false;
    }
    return true;
}

std::size_t RpcReceiveSide::readAllowance(bool serverSide, std::uint32_t takeable) const {
    constexpr std::size_t kHeaderCap = kRpcMaxHeaderBlock + 4;
    // Past this much any frame at the front is either whole or refused.
    const std::size_t cap = kHeaderCap + std::min(maxBody.load(), kRpcMaxBody);
    const std::size_t size = buffer.size();
    if (size >= cap) return 0;
    // The reader reads it a chunk at a time.
    const std::size_t headroom = cap - size;
    // A client delivers every response it reads at once.
    if (!serverSide) return headroom;
    // The requests that may be taken now are read whole; the one behind
    // them only as far as its frame goes.
    std::uint32_t index = 0;
    std::size_t allowance = 0;
    frames.walk(buffer, maxBody.load(), [&](const RpcFrameWalker::Frame& frame) {
        // A frame that can never be taken waits for nothing more.
        if (frame.never) {
            allowance = 0;
        } else if (frame.length == 0) {
            allowance = size - frame.at >= kHeaderCap ? 0 : headroom;
        } else if (!frame.whole) {
            allowance = index < takeable ? headroom : std::min(headroom, frame.at + frame.length - size);
        } else {
            // Whole: read on behind it only while it may be taken now.
            allowance = 0;
            return index++ < takeable;
        }
        return false;
    });
    return allowance;
}

std::size_t RpcReceiveSide::roomNeeded() const {
    std::size_t frame = frames.front(buffer, maxBody.load()).length;
    // The header may end in the bytes held back.
    if (frame == 0 && !heldBack.empty() && buffer.size() <= kRpcMaxHeaderBlock + 4)
        frame = RpcFrameWalker::Measure(std::string(buffer.view()) + heldBack, maxBody.load()).length;
    const std::size_t rest = frame > buffer.size() ? frame - buffer.size() : 0;
    return std::max(heldBack.size(), rest);
}

void RpcReceiveSide::refuseRoom() {
    roomWanted = false;
    // The chunk that did not fit stays only until its whole requests are
    // told with the others; it counts until then, a chunk past the budget.
    share.readPastLimit(heldBack.size());
    buffer.append(heldBack);
    heldBack.clear();
    heldBack.shrink_to_fit();
    noteUnfinished();
    // Past the server's budget: this connection gives way, not the memory
    // of the process.
    overBudget = true;
}

void RpcReceiveSide::giveWay() {
    roomWanted = false;
    share.dropAllRead();
    heldBack.clear();
    noteUnfinished();
}

bool RpcReceiveSide::isBelowRate(std::int64_t now, std::uint32_t bytesPerSecond, std::int64_t windowMs, bool enforced,
                                 std::size_t smallestJudged, bool serverHolds) {
    // Nothing under way, the server is the one keeping it waiting, or the
    // request is too small to be worth closing.
    if (buffer.empty() || serverHolds || roomWanted ||
        (smallestJudged > 0 && frames.front(buffer, maxBody.load()).length < smallestJudged)) {
        rateWindow.restart(now);
        return false;
    }
    return rateWindow.isBelow(now, bytesPerSecond, windowMs, enforced);
}

RpcReadResult RpcReceiveSide::readRequest(std::size_t& taken, std::unique_ptr<RpcRequest>& request,
                                          const char** why) const {
    return RpcProtocol::read(buffer.view(), taken, request, uploads, maxBody.load(), why);
}

RpcReadResult RpcReceiveSide::readResponse(std::size_t& taken, std::unique_ptr<RpcResponse>& response,
                                           const char** why) const {
    return RpcProtocol::read(buffer.view(), taken, response, why);
}

void RpcReceiveSide::take(std::size_t taken, bool keepForAnswer) {
    buffer.consume(taken);
    noteUnfinished();
    if (keepForAnswer) {
        share.take(taken);
    } else {
        share.dropRead(taken);
    }
}

void RpcReceiveSide::dropAll() {
    share.dropRead(buffer.size());
    buffer.release();
    noteUnfinished();
}

std::size_t RpcReceiveSide::dropUnfinished(const char*& invalid) {
    invalid = nullptr;
    // The whole requests at the front are still taken; what follows them
    // can never become one.
    const std::string_view bytes = buffer.view();
    const std::size_t whole = frames.wholeFrames(buffer, maxBody.load());
    const std::size_t dropped = buffer.size() - whole;
    if (dropped == 0) return 0;
    // A request the server could never take is told as such, as it is on an
    // open connection, not as one the end cut short.
    const char* why = nullptr;
    std::unique_ptr<RpcRequest> never;
    std::size_t taken = 0;
    const bool unreadable = RpcGuarded("read", [&] {
        return RpcProtocol::read(bytes.substr(whole), taken, never, RpcUploads(), maxBody.load(), &why) ==
               RpcReadResult::kInvalid;
    });
    if (unreadable || why != nullptr) invalid = why != nullptr ? why : "the reader failed";
    buffer.truncate(whole);
    share.dropRead(dropped);
    noteUnfinished();
    return dropped;
}

std::size_t RpcReceiveSide::dropWholeRequests(std::size_t named, const char*& invalid,
                                              const std::function<void(const RpcRequest&)>& name) {
    invalid = nullptr;
    constexpr std::size_t kNamedFrame = kRpcMaxHeaderBlock + 4 + kNamedBodyBytes;
    std::size_t count = 0;
    std::size_t namedCount = 0;
    const std::string_view bytes = buffer.view();
    std::size_t whole = frames.walk(buffer, maxBody.load(), [&](const RpcFrameWalker::Frame& frame) {
        const std::string_view rest = bytes.substr(frame.at);
        if (frame.length == 0) {
            // A frame that can never be read: nothing behind it can be told apart.
            if (frame.never) {
                const char* why = nullptr;
                std::unique_ptr<RpcRequest> none;
                std::size_t taken = 0;
                RpcGuarded("read", [&] {
                    return RpcProtocol::read(rest, taken, none, RpcUploads(), maxBody.load(), &why) ==
                           RpcReadResult::kFrame;
                });
                invalid = why != nullptr ? why : "the reader failed";
            }
            return false;
        }
        // One cut short was never a request.
        if (!frame.whole) return false;
        // Named as a reader would take it (a file it carried goes at once);
        // past the named ones, or with a large body, counted by its length.
        if (namedCount < named && frame.length <= kNamedFrame) {
            std::unique_ptr<RpcRequest> request;
            std::size_t taken = 0;
            const char* why = nullptr;
            const bool read = RpcGuarded("read", [&] {
                return RpcProtocol::read(rest.substr(0, frame.length), taken, request, uploads, maxBody.load(),
                                         &why) == RpcReadResult::kFrame;
            });
            if (!read) {
                // Whole but unreadable: told as such, and nothing behind it is
                // a request, as on an open connection.
                invalid = why != nullptr ? why : "the reader failed";
                return false;
            }
            request->removeStoredFiles();
            name(*request);
            ++namedCount;
        }
        ++count;
        return true;
    });
    // Told once: the frame and all behind it go, as on an open connection.
    if (invalid != nullptr) whole = bytes.size();
    if (whole > 0) {
        buffer.consume(whole);
        share.dropRead(whole);
        noteUnfinished();
    }
    return count;
}

const char* RpcReceiveSide::brokenRule(bool displaced) const {
    if (unfinished.load() != buffer.size()) return "what giving way would free is what is read";
    if (share.readBytes() != (displaced ? 0 : buffer.size()))
        return "the read bytes counted in the budget are those read, none once it gave way";
    if (!heldBack.empty() && !roomWanted) return "a read held back asks for room";
    return nullptr;
}
