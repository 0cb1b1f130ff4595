/*
 * Collapses repeated log records per key: the first record of a key is written, later ones within
 * kWindow are only counted, and when the window ends one line with the count follows if any
 * repeated. write records; flush and flushAll drain ended windows. nextEnd_ holds the earliest
 * window end so flush can skip the lock. Lines are gathered under mutex_ and written after it is
 * released.
 */
#include "SSOCore/LogThrottle.h"

#include <algorithm>
#include <vector>

LogThrottle gPacketLogThrottle;

namespace {

// Key of the one window shared by every new key that arrives while the table holds kMaxKeys
// windows.
const std::string kOverflowKey = "\x01overflow";

void Emit(Utilities::Log* log, int level, const std::string& text) {
    QLOG(log, level, "%s", text.c_str());
}

template <typename Lines>
void Emit(Utilities::Log* log, const Lines& lines) {
    for (const auto& line : lines) Emit(log, line.level, line.text);
}

}  // namespace

void LogThrottle::write(Utilities::Log* log, int level, const std::string& key, const std::string& text,
                        const std::string& summary, Clock::time_point now, std::uint64_t times) {
    // Zero occurrences open no window and write nothing.
    if (times == 0) return;
    bool full = false;
    std::vector<Line> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ended windows go first, so an ended window for this key is gone and this record opens a
        // fresh one.
        takeDue(now, due);
        auto it = windows_.find(key);
        if (it == windows_.end() && windows_.size() >= kMaxKeys) it = windows_.find(kOverflowKey);
        if (it != windows_.end()) {
            it->second.repeated += times;
        } else {
            const bool overflow = windows_.size() >= kMaxKeys;
            const std::string& counted = summary.empty() ? text : summary;
            windows_.emplace(overflow ? kOverflowKey : key,
                             Window{now + kWindow, level, overflow ? counted + " and other senders" : counted, times - 1});
            nextEnd_ = std::min(nextEnd_.load(), (now + kWindow).time_since_epoch().count());
            full = true;
        }
    }
    // Written once the lock is let go: a slow log file holds up only the
    // thread that writes, never another datagram's record.
    Emit(log, due);
    if (full) Emit(log, level, text);
}

void LogThrottle::flush(Utilities::Log* log, Clock::time_point now) {
    // Unlocked early exit: no window can have ended before nextEnd_.
    if (now.time_since_epoch().count() < nextEnd_.load(std::memory_order_relaxed)) return;
    std::vector<Line> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        takeDue(now, due);
    }
    Emit(log, due);
}

void LogThrottle::flushAll(Utilities::Log* log) {
    std::vector<Line> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The largest time point ends every window, so all pending summaries are written and the
        // table empties.
        takeDue(Clock::time_point::max(), due);
    }
    Emit(log, due);
}

void LogThrottle::takeDue(Clock::time_point now, std::vector<Line>& due) {
    if (now.time_since_epoch().count() < nextEnd_.load()) return;
    Clock::rep next = Clock::time_point::max().time_since_epoch().count();
    for (auto it = windows_.begin(); it != windows_.end();) {
        const Window& window = it->second;
        if (window.end > now) {
            next = std::min(next, window.end.time_since_epoch().count());
            ++it;
            continue;
        }
        // A window with no repeats already wrote its only record and is dropped silently.
        if (window.repeated > 0) {
            due.push_back({window.level, window.text + ", repeated(" + std::to_string(window.repeated) + ")"});
        }
        it = windows_.erase(it);
    }
    // With no window left, next stays at the largest time point, so flush returns early until a
    // window opens.
    nextEnd_ = next;
}
