#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Rpc/RpcBuffers.h"
#include "Rpc/RpcFrames.h"
#include "Rpc/RpcProtocol.h"

// The receive side of a connection: what is read and not yet taken, its
// frames, what it counts in the server's budget, a read the budget had no
// room for, and the rate floor's window of the request bytes read. Used
// under the connection's lock; the atomics are written under it and read
// without it. The connection's own state (open, ended, failed) is its
// caller's: what a step finds wrong is returned for the connection to act on.
class RpcReceiveSide {
public:
    using Clock = std::int64_t (*)();
    // A request named when it is dropped is read whole only up to this body;
    // a larger one is counted by its frame length.
    static constexpr std::size_t kNamedBodyBytes = 64 * 1024;

    // Counts what is read in `value` from now on; past its limit the side is
    // over budget (counted all the same).
    void setBudget(const std::shared_ptr<RpcRequestBudget>& value);
    void setUploads(const RpcUploads& value) { uploads = value; }
    void setMaxBody(std::size_t value) { maxBody.store(value); }
    bool isOverBudget() const { return overBudget.load(); }
    bool needsRoom() const { return roomWanted.load(); }
    std::size_t getUnfinishedBytes() const { return unfinished.load(); }
    bool isEmpty() const { return buffer.empty(); }

    // Appends bytes read when the budget has room for them (true); otherwise
    // keeps them back and asks for room. `bytes` may be the read held back:
    // kept, nothing is held back or wants room any more. `clock` stamps a
    // request's beginning for the rate floor.
    bool keep(std::string_view bytes, Clock clock);
    // The read held back until room is made (empty: none).
    std::string_view heldBackBytes() const { return heldBack; }
    // How many more bytes may be read now (0: a whole request waits that
    // cannot be taken). A server reads the `takeable` requests whole, the
    // one behind them only as far as its frame goes; a client reads on.
    std::size_t readAllowance(bool serverSide, std::uint32_t takeable) const;
    // While a read waits for room: the bytes still needed for the request
    // being read (the rest of its frame once the header is whole; before
    // that, the read held back).
    std::size_t roomNeeded() const;
    // No room is made: the read held back is kept past the budget until its
    // whole requests are told, and the side is over budget.
    void refuseRoom();
    // Every byte read goes back to the budget at once (the connection gave
    // way); nothing is held back.
    void giveWay();
    // Whether the request under way came at less than the floor over the
    // window (see RpcConnection::isBelowRate). While `serverHolds` (the
    // server keeps the peer waiting), nothing is under way, the side waits
    // for room or the request is too small to judge, the window starts again.
    bool isBelowRate(std::int64_t now, std::uint32_t bytesPerSecond, std::int64_t windowMs, bool enforced,
                     std::size_t smallestJudged, bool serverHolds);

    // The frame at the front, read as this connection reads requests
    // (responses on a client).
    RpcReadResult readRequest(std::size_t& taken, std::unique_ptr<RpcRequest>& request, const char** why) const;
    RpcReadResult readResponse(std::size_t& taken, std::unique_ptr<RpcResponse>& response, const char** why) const;
    // The front frame of `taken` bytes was read: kept in the budget until it
    // is answered (`keepForAnswer`), else given back now.
    void take(std::size_t taken, bool keepForAnswer);
    // A taken request of `frameSize` bytes is done with (or gave way while it
    // waited): its bytes go back to the budget.
    void answered(std::size_t frameSize) { share.answered(frameSize); }
    // The front frame can never be read: nothing behind it ever is, and its
    // bytes go back at once.
    void dropAll();
    // At the end of input: drops what follows the whole requests at the
    // front; the count of bytes. A frame that can never be read is told in
    // `invalid`.
    std::size_t dropUnfinished(const char*& invalid);
    // Drops the whole requests at the front, `name`s the first `named` (a
    // file one carried is removed) and counts the rest by their frame
    // lengths; the count. A frame found unreadable is told in `invalid`,
    // and it and all behind it go too.
    std::size_t dropWholeRequests(std::size_t named, const char*& invalid,
                                  const std::function<void(const RpcRequest&)>& name);

    // The first of the side's rules that does not hold (null: all hold);
    // `displaced`: the connection gave way.
    const char* brokenRule(bool displaced) const;

private:
    // What giving way would free, after the buffer changed.
    void noteUnfinished() { unfinished.store(buffer.size()); }

    RpcByteQueue buffer;
    // Mutable: the walker remembers the front frame for const questions.
    mutable RpcFrameWalker frames;
    // What the buffer and the taken requests not yet answered count in the
    // server's budget.
    RpcRequestShare share;
    std::atomic<bool> overBudget{false};
    // A chunk read that the budget had no room for, kept until room is made.
    std::string heldBack;
    std::atomic<bool> roomWanted{false};
    std::atomic<std::size_t> unfinished{0};
    RpcRateWindow rateWindow;
    std::atomic<std::size_t> maxBody{kRpcMaxBody};
    RpcUploads uploads;
};
