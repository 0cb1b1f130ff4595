#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Bytes read or written in order and taken from the front: the front is an
// offset, and the rest moves down only once what was taken outgrows it, so
// taking many small frames costs no copy of what remains each time.
class RpcByteQueue {
public:
    std::string_view view() const { return std::string_view(bytes).substr(start); }
    const char* data() const { return bytes.data() + start; }
    std::size_t size() const { return bytes.size() - start; }
    bool empty() const { return size() == 0; }
    void append(std::string_view more) { bytes.append(more); }
    // Takes `count` bytes (at most all) from the front.
    void consume(std::size_t count);
    // Keeps the first `count` bytes.
    void truncate(std::size_t count);
    // Empties it and gives its memory back.
    void release();
    // Counts the moves of its front: a frame measured at the front stays
    // measured while this stays the same.
    std::uint64_t frontMoves() const { return moves; }

private:
    std::string bytes;
    std::size_t start = 0;
    std::uint64_t moves = 0;
};

// The bytes one server holds for all its connections: request bytes read and
// not yet answered, or reply bytes made and not yet sent. Shared by the
// server and its connections, which give their bytes back when they end.
class RpcRequestBudget {
public:
    explicit RpcRequestBudget(std::size_t limit) : limit(limit) {}
    // False, taking nothing, when the bytes would pass the limit.
    bool take(std::size_t bytes);
    // Counts bytes already made, whatever the limit (a reply).
    void add(std::size_t bytes) { usedBytes.fetch_add(bytes); }
    bool isOver() const { return usedBytes.load() > limit.load(); }
    void give(std::size_t bytes);
    std::size_t used() const { return usedBytes.load(); }

    std::atomic<std::size_t> limit;

private:
    std::atomic<std::size_t> usedBytes{0};
};

// The bytes a peer moved over a window of time, judged against a floor.
class RpcRateWindow {
public:
    void restart(std::int64_t now) {
        start = now;
        bytes = 0;
    }
    void add(std::size_t count) { bytes += count; }
    // Once the window has lasted `windowMs`: true when its bytes came at
    // less than `bytesPerSecond` and the floor is `enforced`; otherwise the
    // window starts again, so a floor enforced later judges recent bytes.
    bool isBelow(std::int64_t now, std::uint32_t bytesPerSecond, std::int64_t windowMs, bool enforced) {
        const std::int64_t elapsed = now - start;
        if (elapsed < windowMs) return false;
        const bool below =
            static_cast<double>(bytes) * 1000.0 < static_cast<double>(bytesPerSecond) * static_cast<double>(elapsed);
        if (below && enforced) return true;
        restart(now);
        return false;
    }

private:
    std::int64_t start = 0;
    std::size_t bytes = 0;
};
