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
        plan.lost = true;
        position.next = window;
        position.historicalUpTo = 0;
    } else {
        const std::uint32_t from = std::max(position.next, window);
        // Only records that would have been announced count as lost.
        plan.lost = from > position.next && from - 1 > position.historicalUpTo;
        position.next = from;
    }
    plan.first = position.next;
    plan.historicalUpTo = position.historicalUpTo;
    plan.resumed = !first;
    return plan;
}

void ClassicReadPositions::advance(const std::string& key, std::uint32_t next) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = positions_.find(key);
    if (found != positions_.end()) found->second.next = std::max(found->second.next, next);
}

void ClassicReadPositions::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    positions_.clear();
}
