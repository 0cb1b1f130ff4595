#pragma once

#include <atomic>
#include <cstdint>

// Whether a connection is open, half-closed (its peer ended its input) or
// gone, and each reason it went. Gone is final: nothing opens it again.
// Written under the connection's lock; read without it.
class RpcLinkState {
public:
    enum State : std::uint32_t {
        kOpen = 0,
        // The peer closed its sending side. On a server the whole requests
        // that came before are still answered, then the connection closes.
        kHalfClosed = 2,
        kGone = 3,
    };
    // Why it went; it may go for several in turn.
    enum Reason : std::uint32_t {
        kReadFailed = 1u << 0,    // a read failed, or the peer reset it
        kReaderEnded = 1u << 1,   // its reading job ended while it was open
        kInvalidFrame = 1u << 2,  // it sent a frame that can never be read
        kOverBudget = 1u << 3,    // a read of it passed the server's budget
        kShut = 1u << 4,          // shut by this side
        kGaveWay = 1u << 5,       // it gave way to another connection
        kSendFailed = 1u << 6,
        kEnded = 1u << 7,         // client side: nothing will be read any more
        kStopped = 1u << 8,       // ended by the server's stop (shut too)
    };

    State state() const {
        const std::uint32_t now = bits.load();
        if ((now & kReasons) != 0) return kGone;
        return (now & kInputEnded) != 0 ? kHalfClosed : kOpen;
    }
    bool isOpen() const { return state() == kOpen; }
    bool hasEndedInput() const { return state() == kHalfClosed; }
    // The one question of whether it is gone: a reply would reach nobody,
    // or nothing will be read. The peer's end of input alone is not gone.
    bool isGone() const { return (bits.load() & kReasons) != 0; }
    // Gone for one of `reasons`.
    bool hasGone(std::uint32_t reasons) const { return (bits.load() & reasons) != 0; }
    // Gone for a reason that closed the way to the peer: no reply can reach
    // it any more (a read that failed, or a frame refused, leaves the way
    // open until the connection is shut).
    bool closesReplies() const { return hasGone(kShut | kGaveWay | kSendFailed | kEnded | kStopped); }

    // The peer ended its input: true when it was open, and it is half-closed now.
    bool endInput() {
        if (!isOpen()) return false;
        bits.fetch_or(kInputEnded);
        return true;
    }
    // It goes for `why`, whatever it was.
    void go(Reason why) { bits.fetch_or(why); }
    // It goes for a frame that can never be read, and says what was wrong
    // with it (a text that lives for the program's life).
    void refuseFrame(const char* why) {
        // Told before it goes, so whoever sees the frame refused reads why.
        refusedFrame.store(why);
        go(kInvalidFrame);
    }
    // What was wrong with the frame refused (null: none was).
    const char* frameRefused() const { return refusedFrame.load(); }
    // It goes for `why` only when it was open: true then.
    bool goIfOpen(Reason why) {
        if (!isOpen()) return false;
        go(why);
        return true;
    }

private:
    static constexpr std::uint32_t kInputEnded = 1u << 31;
    static constexpr std::uint32_t kReasons = ~kInputEnded;

    std::atomic<std::uint32_t> bits{0};
    std::atomic<const char*> refusedFrame{nullptr};
};
