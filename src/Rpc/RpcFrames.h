#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

class RpcByteQueue;
class RpcRequestBudget;

// The frames of a receive buffer, walked from its front. The front frame's
// length is remembered until the front moves, so a question asked at every
// read of a large request parses its header once. Every question about what
// the buffer holds (how much more to read, what is whole, what to drop)
// walks it here. Used under the connection's lock.
class RpcFrameWalker {
public:
    struct Frame {
        std::size_t at = 0;      // where it starts in the buffer
        std::size_t length = 0;  // 0: its header is not whole yet, or it can never be taken
        bool never = false;      // it can never be taken
        bool whole = false;      // all of it is in the buffer
    };
    // The frame at the start of `bytes`, measured afresh.
    static Frame Measure(std::string_view bytes, std::size_t maxBody);
    // The front frame of `buffer`.
    Frame front(const RpcByteQueue& buffer, std::size_t maxBody);
    // Visits the frames from the front, each whole one and then the first
    // that is not (maybe empty), while `visit` returns true; the offset past
    // the whole frames it took.
    template <typename Visit>
    std::size_t walk(const RpcByteQueue& buffer, std::size_t maxBody, Visit&& visit);
    // The offset past the whole frames at the front.
    std::size_t wholeFrames(const RpcByteQueue& buffer, std::size_t maxBody) {
        return walk(buffer, maxBody, [](const Frame&) { return true; });
    }

private:
    std::string_view viewOf(const RpcByteQueue& buffer) const;

    // The front frame as last measured, while the front has not moved and
    // the longest body taken is the same; kept once its header is whole.
    std::uint64_t knownFront = UINT64_MAX;
    std::size_t knownMaxBody = 0;
    Frame known;
};

// The bytes one connection counts in its server's budget: those read and not
// yet taken, and those of taken requests not yet answered. Each byte counted
// is given back once, whichever way it leaves. Used under the connection's
// lock.
class RpcRequestShare {
public:
    ~RpcRequestShare() { giveAll(); }
    // Counts what it holds in `value` instead; false when that passes its
    // limit (it is counted all the same).
    bool bind(const std::shared_ptr<RpcRequestBudget>& value);
    // Bytes read: false, counting nothing, when they do not fit.
    bool read(std::size_t bytes);
    // Bytes read past the limit, counted whatever it is.
    void readPastLimit(std::size_t bytes);
    // Read bytes that go (dropped, or taken without an answer to wait for).
    void dropRead(std::size_t bytes);
    // Read bytes of a request taken: counted until it is answered.
    void take(std::size_t bytes);
    // A taken request done with (or given way while it waited).
    void answered(std::size_t bytes);
    // Every read byte goes back at once (the connection gave way).
    void dropAllRead();
    std::size_t readBytes() const { return readCount; }

private:
    void giveAll();

    std::shared_ptr<RpcRequestBudget> budget;
    std::size_t readCount = 0;
    std::size_t answeringCount = 0;
};

template <typename Visit>
std::size_t RpcFrameWalker::walk(const RpcByteQueue& buffer, std::size_t maxBody, Visit&& visit) {
    const std::string_view bytes = viewOf(buffer);
    std::size_t at = 0;
    for (Frame frame = front(buffer, maxBody);; frame = Measure(bytes.substr(at), maxBody)) {
        frame.at = at;
        if (!visit(static_cast<const Frame&>(frame)) || !frame.whole) return at;
        at += frame.length;
    }
}
