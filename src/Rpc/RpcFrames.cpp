/*
 * Measures the frames at the front of a receive buffer, and tracks one connection's share of a
 * server's request byte budget. The front frame's measurement is cached by the queue's front-move
 * count and the body limit, so a frame whose header is whole is parsed once until the front moves.
 * Share bytes go from read to answering on take, and back to the budget when dropped, answered,
 * rebound or destroyed.
 */
#include "Rpc/RpcFrames.h"

#include <algorithm>

#include "Rpc/RpcBuffers.h"
#include "Rpc/RpcProtocol.h"

RpcFrameWalker::Frame RpcFrameWalker::Measure(std::string_view bytes, std::size_t maxBody) {
    Frame frame;
    frame.length = RpcProtocol::frameLength(bytes, maxBody, frame.never);
    // A length of 40 with 30 bytes buffered is not whole; a length of 0 never is.
    frame.whole = frame.length > 0 && frame.length <= bytes.size();
    return frame;
}

std::string_view RpcFrameWalker::viewOf(const RpcByteQueue& buffer) const {
    return buffer.view();
}

RpcFrameWalker::Frame RpcFrameWalker::front(const RpcByteQueue& buffer, std::size_t maxBody) {
    const std::string_view bytes = buffer.view();
    if (knownFront == buffer.frontMoves() && knownMaxBody == maxBody) {
        // Only its wholeness changes as bytes arrive.
        Frame frame = known;
        frame.whole = frame.length > 0 && frame.length <= bytes.size();
        return frame;
    }
    const Frame frame = Measure(bytes, maxBody);
    // Once its header is whole, what it says stays until the front moves.
    if (frame.length > 0 || frame.never) {
        knownFront = buffer.frontMoves();
        knownMaxBody = maxBody;
        known = frame;
    }
    return frame;
}

bool RpcRequestShare::bind(const std::shared_ptr<RpcRequestBudget>& value) {
    // The old budget gets back everything counted before the counts move to the new one.
    giveAll();
    budget = value;
    if (!budget || budget->take(readCount + answeringCount)) return true;
    // The counts stay in the new budget even past its limit, matching what the destructor later
    // gives back.
    budget->add(readCount + answeringCount);
    return false;
}

bool RpcRequestShare::read(std::size_t bytes) {
    if (budget && !budget->take(bytes)) return false;
    readCount += bytes;
    return true;
}

void RpcRequestShare::readPastLimit(std::size_t bytes) {
    if (budget) budget->add(bytes);
    readCount += bytes;
}

void RpcRequestShare::dropRead(std::size_t bytes) {
    // Clamping keeps a drop larger than what was read from underflowing the count.
    const std::size_t dropped = std::min(bytes, readCount);
    readCount -= dropped;
    if (budget) budget->give(dropped);
}

void RpcRequestShare::take(std::size_t bytes) {
    // The budget is untouched: the bytes stay counted until answered.
    const std::size_t taken = std::min(bytes, readCount);
    readCount -= taken;
    answeringCount += taken;
}

void RpcRequestShare::answered(std::size_t bytes) {
    const std::size_t done = std::min(bytes, answeringCount);
    answeringCount -= done;
    if (budget) budget->give(done);
}

void RpcRequestShare::dropAllRead() {
    dropRead(readCount);
}

void RpcRequestShare::giveAll() {
    if (budget) budget->give(readCount + answeringCount);
}
