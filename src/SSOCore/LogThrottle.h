#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Utilities/Log.h"

// Keeps records that any host can provoke from flooding a log: per key (a
// record's kind and the sender's address) the first record of a minute is
// written in full; the rest of that minute are counted and written as one
// summary, "<summary text>, repeated(<count>)", once the minute is over.
// Lines are written after its lock is let go, so a writer that waits on the
// log file holds up no other record.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kWindow = std::chrono::seconds(60);
    // Past this many keys in one minute, new keys share one overflow window,
    // so the throttle's own memory stays bounded.
    static constexpr std::size_t kMaxKeys = 1024;

    // Writes the summaries that are due, then the record or its count. The
    // summary text names what the record leaves out (the sender); empty: the
    // record's own text. `times` counts that many occurrences at once.
    void write(Utilities::Log* log, int level, const std::string& key, const std::string& text,
               const std::string& summary = {}, Clock::time_point now = Clock::now(), std::uint64_t times = 1);
    // Writes the summaries of the minutes that have ended by then; cheap when
    // none has.
    void flush(Utilities::Log* log, Clock::time_point now = Clock::now());
    // Writes every summary, ended or not (at stop).
    void flushAll(Utilities::Log* log);

private:
    struct Window {
        Clock::time_point end;
        int level = 0;
        std::string text;
        std::uint64_t repeated = 0;
    };

    // A summary to write once the lock is let go.
    struct Line {
        int level;
        std::string text;
    };
    // Under the lock: ends the windows that have ended by then, keeping their
    // summaries for the caller to write.
    void takeDue(Clock::time_point now, std::vector<Line>& due);

    std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;
    // The earliest end of a window: flush() looks no further before it.
    std::atomic<Clock::rep> nextEnd_{Clock::time_point::max().time_since_epoch().count()};
};

// The throttle of the appliance transport's records.
extern LogThrottle gPacketLogThrottle;
