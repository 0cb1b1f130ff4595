#include "Rpc/RpcBuffers.h"

#include <algorithm>

namespace {

// A buffer that held a large frame gives its memory back once it is this
// much larger than what it holds.
constexpr std::size_t kShrinkAbove = 1024 * 1024;

void ShrinkAfterUse(std::string& buffer) {
    if (buffer.capacity() > kShrinkAbove && buffer.size() < buffer.capacity() / 4) buffer.shrink_to_fit();
}

}  // namespace

void RpcByteQueue::consume(std::size_t count) {
    ++moves;
    start += std::min(count, size());
    if (start == bytes.size()) {
        bytes.clear();
        start = 0;
    } else if (start >= bytes.size() - start) {
        // Moved down once what was taken outgrows the rest: each byte moves
        // a bounded number of times however many frames it is taken in.
        bytes.erase(0, start);
        start = 0;
    }
    ShrinkAfterUse(bytes);
}

void RpcByteQueue::truncate(std::size_t count) {
    // Cut to nothing, the next byte begins a new front.
    ++moves;
    bytes.resize(start + std::min(count, size()));
    ShrinkAfterUse(bytes);
}

void RpcByteQueue::release() {
    ++moves;
    bytes.clear();
    bytes.shrink_to_fit();
    start = 0;
}

bool RpcRequestBudget::take(std::size_t bytes) {
    std::size_t used = usedBytes.load();
    do {
        if (bytes > limit.load() || used > limit.load() - bytes) return false;
    } while (!usedBytes.compare_exchange_weak(used, used + bytes));
    return true;
}

void RpcRequestBudget::give(std::size_t bytes) {
    std::size_t used = usedBytes.load();
    while (!usedBytes.compare_exchange_weak(used, used - std::min(bytes, used))) {
    }
}
