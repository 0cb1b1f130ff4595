#include "Veldrake/Sources/ClassicReadPositions.h"

#include <algorithm>

ClassicReadPositions::Plan ClassicReadPositions::begin(const std::string& key, std::uint32_t oldest,
                                                       std::uint32_t count, std::uint32_t seekBack) {
    // The number the next record written will get.
    const std::uint32_t end = oldest + count;
    const std::uint32_t window = seekBack < count ? end - seekBack : oldest;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto [found, first] = positions_.try_emplace(key);
    Position& position = found->second;
    Plan plan;
    plan.lostFrom = position.next;
    if (first) {
        position.next = window;
        position.historicalUpTo = end == 0 ? 0 : end - 1;
    } else if (position.next > end) {
        // Cleared: everything it holds now was written after our last read.
        // What followed our last look before the clear is lost only when
        // that look had left records unread.
        plan.cleared = true;
        plan.lost = !position.atEnd;
        position.next = window;
        position.historicalUpTo = 0;
        position.lastTime = 0;
    } else {
        const std::uint32_t from = std::max(position.next, window);
        // Only records that would have been announced count as lost.
        plan.lost = from > position.next && from - 1 > position.historicalUpTo;
        position.next = from;
    }
    position.atEnd = false;
    plan.first = position.next;
    plan.historicalUpTo = position.historicalUpTo;
    plan.resumed = !first;
    return plan;
}

void ClassicReadPositions::advance(const std::string& key, std::uint32_t next, std::uint64_t time) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = positions_.find(key);
    if (found == positions_.end()) return;
    found->second.next = std::max(found->second.next, next);
    found->second.lastTime = std::max(found->second.lastTime, time);
    found->second.atEnd = false;
}

void ClassicReadPositions::reachedEnd(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = positions_.find(key);
    if (found != positions_.end()) found->second.atEnd = true;
}

std::uint64_t ClassicReadPositions::lastTime(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = positions_.find(key);
    return found != positions_.end() ? found->second.lastTime : 0;
}

ClassicReadPositions::Delivery ClassicReadPositions::deliver(const std::string& key, std::uint32_t number,
                                                             std::uint64_t time) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto [found, first] = positions_.try_emplace(key);
    Position& position = found->second;
    // A subscription starts at a whole second, so it delivers again what a
    // catch-up read in that second; a log cleared since numbers anew, but
    // later.
    if (!first && number < position.next && time <= position.lastTime) return Delivery::kAgain;
    position.next = std::max(position.next, number + 1);
    position.lastTime = std::max(position.lastTime, time);
    // Delivered as written: nothing before it is left unread.
    position.atEnd = true;
    return first ? Delivery::kFirst : Delivery::kNew;
}

std::string ClassicReadPositions::serverKey(const std::string& server, std::uint32_t logKind) {
    return server + '\n' + std::to_string(logKind);
}

void ClassicReadPositions::readFailed(const std::string& server, std::uint32_t logKind) {
    const std::string key = serverKey(server, logKind);
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_.count(key) == 0) unread_.insert(key);
}

bool ClassicReadPositions::firstRead(const std::string& server, std::uint32_t logKind) {
    const std::string key = serverKey(server, logKind);
    std::lock_guard<std::mutex> lock(mutex_);
    read_.insert(key);
    return unread_.count(key) != 0;
}

void ClassicReadPositions::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    positions_.clear();
    read_.clear();
    unread_.clear();
}
