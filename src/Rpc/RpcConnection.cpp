#include "Rpc/RpcConnection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Plugin/PluginJob.h"
#include "Rpc/RpcEndPoint.h"
#include "Rpc/RpcSocket.h"
#include "Utilities/Log.h"

using Utilities::DualString;

namespace {

constexpr std::size_t kChunk = 4096;

std::atomic<std::uint64_t> gProgressCounter{0};

std::uint64_t NextProgress() {
    return gProgressCounter.fetch_add(1) + 1;
}

void LogCodecException(const char* operation, const char* text) {
    if (text != nullptr) {
        ULOG_ERROR("RpcProtocol::%s threw an exception(%s)", operation, text);
    } else {
        ULOG_ERROR("RpcProtocol::%s threw an exception", operation);
    }
}

// Runs a codec step; whatever it throws is logged and makes it fail.
template <typename Step>
bool Guarded(const char* operation, Step&& step) {
    try {
        return step();
    } catch (const std::exception& e) {
        LogCodecException(operation, e.what());
    } catch (const char* text) {
        LogCodecException(operation, text != nullptr ? text : "");
    } catch (...) {
        LogCodecException(operation, nullptr);
    }
    return false;
}

}  // namespace

std::string RpcLogSafe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// What a drop of calls says of each, and of the rest (what they are, what
// became of them).
struct DropTexts {
    const char* each;
    const char* restAre;
    const char* restWere;
};
constexpr DropTexts kNotRun{"not run", "requests", "not run"};
constexpr DropTexts kReachedNobody{"ran, but its reply reached nobody", "calls",
                                   "ran, but their replies reached nobody"};

// Named one by one up to a few, so a flood of requests or replies dropped
// at once writes a bounded number of records; the rest are counted. `drop`
// drops them, naming the first it is asked to; the count.
template <typename Drop>
void TellDrops(RpcConnection& connection, const DropTexts& texts, const char* why, Drop&& drop) {
    constexpr std::size_t kNamedDrops = 8;
    std::vector<RpcConnection::Unrun> names;
    const std::size_t count = drop(names, kNamedDrops);
    const std::string peer = RpcLogSafe(connection.getPeerIp().str());
    for (const RpcConnection::Unrun& unrun : names) {
        ULOG_WARNING("%s(%d) rpc call from %s %s: %s", RpcLogSafe(unrun.methodName.str()).c_str(),
                     static_cast<int>(unrun.stub), peer.c_str(), texts.each, why);
    }
    if (count > names.size()) {
        ULOG_WARNING("%zu more rpc %s from %s %s: %s", count - names.size(), texts.restAre, peer.c_str(),
                     texts.restWere, why);
    }
}

}  // namespace

void RpcDropRequestsNotTaken(RpcConnection& connection, const char* why) {
    TellDrops(connection, kNotRun, why, [&](std::vector<RpcConnection::Unrun>& names, std::size_t named) {
        const char* invalid = nullptr;
        const std::size_t count = connection.dropWholeRequests(names, named, invalid);
        if (invalid != nullptr) {
            const std::string peer = RpcLogSafe(connection.getPeerIp().str());
            ULOG_ERROR("Invalid rpc request from %s", peer.c_str());
            ULOG_ERROR("Rpc connection from %s closed: %s", peer.c_str(), invalid);
        }
        return count;
    });
}

void RpcDropRepliesNotTaken(RpcConnection& connection, const char* why) {
    TellDrops(connection, kReachedNobody, why, [&](std::vector<RpcConnection::Unrun>& names, std::size_t named) {
        return connection.dropUnsentReplies(names, named);
    });
}

RpcConnection::RpcConnection(std::unique_ptr<Utilities::TcpSocket> socket) : socket(std::move(socket)) {
    if (this->socket) RpcSocket::GetPeer(*this->socket, peerIp, peerPort);
    markFrame();
    markPeerProgress();
}

RpcConnection::RpcConnection(std::unique_ptr<Utilities::TcpSocket> socket, const DualString& peerIp,
                             std::uint32_t peerPort)
    : socket(std::move(socket)), peerIp(peerIp), peerPort(peerPort), serverSide(true) {
    markFrame();
    markPeerProgress();
}

std::int64_t RpcConnection::Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RpcConnection::markFrame() {
    activity.lastFrame.store(activity.clock.load()());
    activity.order.store(NextProgress());
}

void RpcConnection::markPeerProgress() {
    activity.lastPeer.store(activity.clock.load()());
    activity.order.store(NextProgress());
}

void RpcConnection::setClock(Clock value) {
    if (value == nullptr) return;
    activity.clock.store(value);
    markFrame();
    markPeerProgress();
}

RpcConnection::~RpcConnection() {
    // The request share gives back what it still counts; what gave way went
    // back then.
    if (outgoing.budget) outgoing.budget->give(outgoing.buffer.size());
}

void RpcConnection::setReplyBudget(const std::shared_ptr<RpcRequestBudget>& value) {
    Utilities::SyncLock lock(this);
    if (outgoing.budget == value) return;
    if (outgoing.budget) outgoing.budget->give(outgoing.buffer.size());
    outgoing.budget = value;
    if (outgoing.budget) outgoing.budget->add(outgoing.buffer.size());
}

// Caller holds the lock.
void RpcConnection::Outgoing::leave(std::size_t count, bool sent) {
    if (budget) budget->give(count);
    if (sent) sentBytes += count;
    leftBytes += count;
    while (!marks.empty() && marks.front().end <= leftBytes) marks.pop_front();
}

void RpcConnection::setBudget(const std::shared_ptr<RpcRequestBudget>& value) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    if (!incoming.share.bind(value)) incoming.overBudget = true;
}

#ifdef QM_RPC_INVARIANTS
void RpcConnection::checkInvariants(Moment moment) {
    Utilities::SyncLock lock(this);
    auto expect = [&](bool holds, const char* rule) {
        if (holds) return;
        std::fprintf(stderr, "Rpc connection from %s:%u breaks a rule: %s\n", RpcLogSafe(peerIp.str()).c_str(),
                     static_cast<unsigned>(peerPort), rule);
        std::abort();
    };
    expect(incoming.unfinished.load() == incoming.buffer.size(), "what giving way would free is what is read");
    expect(incoming.share.readBytes() == (link.displaced ? 0 : incoming.buffer.size()),
           "the read bytes counted in the budget are those read, none once it gave way");
    expect(incoming.heldBack.empty() || incoming.roomWanted, "a read held back asks for room");
    expect(outgoing.pending.load() == !outgoing.buffer.empty(), "a reply is pending while bytes wait to be sent");
    expect(outgoing.leftBytes + outgoing.buffer.size() == outgoing.writtenBytes,
           "every byte written is sent, dropped or waiting");
    gate.check(expect);
    if (moment == Moment::kChange) return;
    expect(outgoing.buffer.empty() || link.writerRegistered || link.sendFailed || link.shut || link.ended,
           "a reply waiting to be sent has a registered writer or a failed send");
    if (moment != Moment::kJobsRan) return;
    gate.checkParked(expect, link.state == kStateOpen && !link.displaced);
}
#else
void RpcConnection::checkInvariants(Moment) {}
#endif

bool RpcConnection::IsWouldBlock(std::uint32_t code) {
    return code == 4 || code == 11 || code == Utilities::SocketError::kWouldBlock ||
           code == Utilities::SocketError::kInProgress;
}

void RpcConnection::receive(std::uint32_t& code) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    if (link.displaced) {
        // It gave way: nothing more is read.
        code = Utilities::SocketError::kNoBufferSpace;
        return;
    }
    char chunk[kChunk];
    // Appends what the budget has room for; otherwise keeps it back and asks
    // for room.
    auto keep = [&](const char* bytes, std::size_t count) {
        if (!incoming.share.read(count)) {
            if (bytes != incoming.heldBack.data()) incoming.heldBack.assign(bytes, count);
            incoming.roomWanted = true;
            code = Utilities::SocketError::kNoBufferSpace;
            return false;
        }
        const std::int64_t now = activity.clock.load()();
        if (incoming.buffer.empty()) {
            // A request begins: the rate floor measures it from here.
            incoming.rateWindow.restart(now);
        }
        incoming.buffer.append(std::string_view(bytes, count));
        incoming.rateWindow.add(count);
        incoming.noteUnfinished();
        // While a reply waits untaken, only taking it is progress: a trickle
        // of requests never keeps a peer that reads nothing.
        if (outgoing.buffer.empty()) markPeerProgress();
        return true;
    };
    if (!incoming.heldBack.empty()) {
        if (!keep(incoming.heldBack.data(), incoming.heldBack.size())) return;
        incoming.heldBack.clear();
    }
    incoming.roomWanted = false;
    for (;;) {
        const std::size_t allowance = readAllowance();
        if (allowance == 0) {
            // The rest stays in the socket until the requests read are taken.
            code = Utilities::SocketError::kWouldBlock;
            return;
        }
        std::size_t received = 0;
        const std::uint32_t error = RpcSocket::Receive(*socket, chunk, std::min(sizeof chunk, allowance), received);
        if (error != 0) {
            code = error;
            if (!IsWouldBlock(error)) link.state = kStateFailed;
            return;
        }
        if (received == 0) {
            // A reset whose error the socket's watcher has taken reads as an
            // end too: it is gone, not merely ended.
            if (RpcSocket::IsBroken(*socket)) {
                link.state = kStateFailed;
                code = Utilities::SocketError::kConnectionReset;
                return;
            }
            // The peer ended its input; a connection already failed or shut
            // stays so. Only replies sent from now on can show it still reads.
            std::uint32_t open = kStateOpen;
            if (link.state.compare_exchange_strong(open, kStateClosed)) outgoing.sentAtEnd = outgoing.sentBytes;
            code = 0;
            return;
        }
        if (!keep(chunk, received)) return;
        if (!link.invalidFrame && !link.ended && !incoming.overBudget && !link.shut) link.state = kStateOpen;
    }
}

void RpcConnection::refuseRoom() {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    incoming.roomWanted = false;
    // The chunk that did not fit stays only until its whole requests are
    // told with the others; it counts until then, a chunk past the budget.
    incoming.share.readPastLimit(incoming.heldBack.size());
    incoming.buffer.append(incoming.heldBack);
    incoming.heldBack.clear();
    incoming.heldBack.shrink_to_fit();
    incoming.noteUnfinished();
    // Past the server's budget: this connection gives way, not the memory
    // of the process.
    incoming.overBudget = true;
    link.state = kStateFailed;
}

std::size_t RpcConnection::getRoomNeeded() {
    Utilities::SyncLock lock(this);
    std::size_t frame = incoming.frames.front(incoming.buffer, incoming.maxBody.load()).length;
    // The header may end in the bytes held back.
    if (frame == 0 && !incoming.heldBack.empty() && incoming.buffer.size() <= kRpcMaxHeaderBlock + 4)
        frame = RpcFrameWalker::Measure(std::string(incoming.buffer.view()) + incoming.heldBack,
                                        incoming.maxBody.load())
                    .length;
    const std::size_t rest = frame > incoming.buffer.size() ? frame - incoming.buffer.size() : 0;
    return std::max(incoming.heldBack.size(), rest);
}

bool RpcConnection::giveWay() {
    {
        Utilities::SyncLock lock(this);
        CheckOnExit check(*this);
        if (link.displaced || link.state != kStateOpen) return false;
        // Its bytes are the reader's at once; its whole requests are told by
        // its own jobs, which see the close, never inside the reader's read.
        link.displaced = true;
        incoming.roomWanted = false;
        incoming.share.dropAllRead();
        incoming.heldBack.clear();
        incoming.noteUnfinished();
    }
    shutdown();
    return true;
}

bool RpcConnection::isBelowRate(std::int64_t now, std::uint32_t bytesPerSecond, std::int64_t windowMs,
                                bool enforced, std::size_t smallestJudged) {
    Utilities::SyncLock lock(this);
    // Nothing under way, the server is the one keeping it waiting, or the
    // request is too small to be worth closing.
    if (incoming.buffer.empty() || gate.isBusy() || outgoing.pending || incoming.roomWanted ||
        link.state != kStateOpen ||
        (smallestJudged > 0 &&
         incoming.frames.front(incoming.buffer, incoming.maxBody.load()).length < smallestJudged)) {
        incoming.rateWindow.restart(now);
        return false;
    }
    return incoming.rateWindow.isBelow(now, bytesPerSecond, windowMs, enforced);
}

bool RpcConnection::takesNoReplies(std::int64_t now, std::int64_t stallMs, std::uint32_t bytesPerSecond,
                                   std::int64_t windowMs, bool enforced, std::int64_t& since) {
    Utilities::SyncLock lock(this);
    since = outgoing.stallSince;
    if (outgoing.buffer.empty()) return false;
    if (now - outgoing.stallSince >= stallMs) return true;
    return outgoing.rateWindow.isBelow(now, bytesPerSecond, windowMs, enforced);
}

bool RpcConnection::send(std::uint32_t& code) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    code = 0;
    bool sentAny = false;
    while (!outgoing.buffer.empty()) {
        std::size_t sent = 0;
        const std::uint32_t error =
            RpcSocket::Send(*socket, outgoing.buffer.data(), std::min(outgoing.buffer.size(), kChunk), sent);
        if (error != 0) {
            code = error;
            if (!IsWouldBlock(error)) {
                link.state = kStateFailed;
                link.sendFailed = true;
            }
            break;
        }
        outgoing.buffer.consume(sent);
        outgoing.leave(sent, true);
        if (sent > 0) {
            // Reply bytes taken by a peer that reads, however slowly, are
            // its progress, as request bytes read are.
            markPeerProgress();
            outgoing.stallSince = activity.clock.load()();
            outgoing.rateWindow.add(sent);
            sentAny = true;
        }
    }
    // A reply sent whole counts as a frame; a trickle of it only as progress.
    if (sentAny && outgoing.buffer.empty()) markFrame();
    outgoing.pending = !outgoing.buffer.empty();
    // A caller let in for one request is done once its reply is out.
    if (outgoing.buffer.empty() && link.singleRequest && gate.hadItsRequest()) shutdown();
    closeIfAnswered();
    return outgoing.buffer.empty();
}

bool RpcConnection::send(std::uint32_t& code, bool& needWriter) {
    Utilities::SyncLock lock(this);
    needWriter = false;
    if (send(code)) return true;
    if (IsWouldBlock(code) && !link.writerRegistered) {
        link.writerRegistered = true;
        needWriter = true;
    }
    checkInvariants(Moment::kSendDecided);
    return false;
}

bool RpcConnection::sendFromWriter() {
    Utilities::SyncLock lock(this);
    std::uint32_t code = 0;
    const bool waits = !send(code) && IsWouldBlock(code);
    if (!waits) link.writerRegistered = false;
    checkInvariants(Moment::kSendDecided);
    return waits;
}

void RpcConnection::releaseWriter() {
    Utilities::SyncLock lock(this);
    link.writerRegistered = false;
}

// Takes the frame at the front of the receive buffer, if whole; `read` is
// the protocol's reader for the record. A frame kept for its answer stays in
// the budget until finishRequest. Caller holds the lock.
template <typename Read>
bool RpcConnection::nextFrame(Read&& read, bool keepForAnswer) {
    if (link.invalidFrame) return false;
    RpcReadResult result = RpcReadResult::kNeedMore;
    size_t taken = 0;
    const char* why = nullptr;
    const bool ok = Guarded("read", [&] {
        result = read(taken, &why);
        return result == RpcReadResult::kFrame;
    });
    if (ok) {
        incoming.buffer.consume(taken);
        incoming.noteUnfinished();
        if (keepForAnswer) {
            incoming.share.take(taken);
        } else {
            incoming.share.dropRead(taken);
        }
        markFrame();
        return true;
    }
    // A whole header without a length can never become a frame: waiting for
    // the rest would only hold the connection until the idle limit.
    if (result == RpcReadResult::kInvalid || why != nullptr) {
        link.invalidReason = why != nullptr ? why : "the reader failed";
        link.invalidFrame = true;
        link.state = kStateFailed;
        // Nothing behind it is ever read: its bytes go back at once.
        incoming.share.dropRead(incoming.buffer.size());
        incoming.buffer.release();
        incoming.noteUnfinished();
    }
    return false;
}

bool RpcConnection::nextRequest(std::unique_ptr<RpcRequest>& request) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    return nextFrame(
        [&](size_t& taken, const char** why) {
            return RpcProtocol::read(incoming.buffer.view(), taken, request, incoming.uploads,
                                     incoming.maxBody.load(), why);
        },
        false);
}

RpcCallGate::Room RpcConnection::roomNow() const {
    RpcCallGate::Room room;
    room.live = link.state == kStateOpen || link.state == kStateClosed;
    room.gaveWay = link.displaced;
    room.singleRequest = link.singleRequest;
    room.backlogged = isBacklogged();
    room.replyWaits = !outgoing.buffer.empty();
    return room;
}

std::size_t RpcConnection::readAllowance() const {
    constexpr std::size_t kHeaderCap = kRpcMaxHeaderBlock + 4;
    // Past this much any frame at the front is either whole or refused.
    const std::size_t cap = kHeaderCap + std::min(incoming.maxBody.load(), kRpcMaxBody);
    const std::size_t size = incoming.buffer.size();
    if (size >= cap) return 0;
    const std::size_t headroom = std::min(kChunk, cap - size);
    // A client delivers every response it reads at once.
    if (!serverSide) return headroom;
    // The requests that may be taken now are read whole; the one behind
    // them only as far as its frame goes.
    const std::uint32_t takeable = takeableNow();
    std::uint32_t index = 0;
    std::size_t allowance = 0;
    incoming.frames.walk(incoming.buffer, incoming.maxBody.load(), [&](const RpcFrameWalker::Frame& frame) {
        // A frame that can never be taken waits for nothing more.
        if (frame.never) {
            allowance = 0;
        } else if (frame.length == 0) {
            allowance = size - frame.at >= kHeaderCap ? 0 : headroom;
        } else if (!frame.whole) {
            allowance = index < takeable ? headroom : std::min(headroom, frame.at + frame.length - size);
        } else {
            // Whole: read on behind it only while it may be taken now.
            allowance = 0;
            return index++ < takeable;
        }
        return false;
    });
    return allowance;
}

bool RpcConnection::takeRequest(std::unique_ptr<RpcRequest>& request, std::uint32_t limit) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    if (!gate.mayTake(roomNow(), limit)) return false;
    const bool taken = nextFrame(
        [&](size_t& frame, const char** why) {
            return RpcProtocol::read(incoming.buffer.view(), frame, request, incoming.uploads,
                                     incoming.maxBody.load(), why);
        },
        true);
    if (!taken) return false;
    gate.taken();
    return true;
}

void RpcConnection::finishRequest(std::size_t frameSize) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    gate.finished();
    incoming.share.answered(frameSize);
    markFrame();
    closeIfAnswered();
}

std::size_t RpcConnection::dropUnfinishedRequest(const char*& invalid) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    invalid = nullptr;
    if (link.state != kStateClosed) return 0;
    // The whole requests at the front are still taken; what follows them
    // can never become one.
    const std::string_view bytes = incoming.buffer.view();
    const std::size_t whole = incoming.frames.wholeFrames(incoming.buffer, incoming.maxBody.load());
    const std::size_t dropped = incoming.buffer.size() - whole;
    if (dropped > 0) {
        // A request the server could never take is told as such, as it is
        // on an open connection, not as one the end cut short.
        const char* why = nullptr;
        std::unique_ptr<RpcRequest> never;
        std::size_t taken = 0;
        const bool unreadable = Guarded("read", [&] {
            return RpcProtocol::read(bytes.substr(whole), taken, never, RpcUploads(), incoming.maxBody.load(), &why) ==
                   RpcReadResult::kInvalid;
        });
        if (unreadable || why != nullptr) invalid = why != nullptr ? why : "the reader failed";
        incoming.buffer.truncate(whole);
        incoming.share.dropRead(dropped);
        incoming.noteUnfinished();
    }
    closeIfAnswered();
    return dropped;
}

std::size_t RpcConnection::dropWholeRequests(std::vector<Unrun>& names, std::size_t named, const char*& invalid) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    invalid = nullptr;
    // A frame found unreadable before had its record then; nothing behind
    // it was ever a request.
    if (link.invalidFrame) return 0;
    constexpr std::size_t kNamedFrame = kRpcMaxHeaderBlock + 4 + kNamedBodyBytes;
    std::size_t count = 0;
    const std::string_view bytes = incoming.buffer.view();
    std::size_t whole = incoming.frames.walk(
        incoming.buffer, incoming.maxBody.load(), [&](const RpcFrameWalker::Frame& frame) {
            const std::string_view rest = bytes.substr(frame.at);
            if (frame.length == 0) {
                // A frame that can never be read: nothing behind it can be told apart.
                if (frame.never) {
                    const char* why = nullptr;
                    std::unique_ptr<RpcRequest> none;
                    std::size_t taken = 0;
                    Guarded("read", [&] {
                        return RpcProtocol::read(rest, taken, none, RpcUploads(), incoming.maxBody.load(),
                                                 &why) == RpcReadResult::kFrame;
                    });
                    invalid = why != nullptr ? why : "the reader failed";
                }
                return false;
            }
            // One cut short was never a request.
            if (!frame.whole) return false;
            // Named as a reader would take it (a file it carried goes at once);
            // past the named ones, or with a large body, counted by its length.
            if (names.size() < named && frame.length <= kNamedFrame) {
                std::unique_ptr<RpcRequest> request;
                std::size_t taken = 0;
                const char* why = nullptr;
                const bool read = Guarded("read", [&] {
                    return RpcProtocol::read(rest.substr(0, frame.length), taken, request, incoming.uploads,
                                             incoming.maxBody.load(), &why) == RpcReadResult::kFrame;
                });
                if (!read) {
                    // Whole but unreadable: told as such, and nothing behind it is
                    // a request, as on an open connection.
                    invalid = why != nullptr ? why : "the reader failed";
                    return false;
                }
                request->removeStoredFiles();
                names.push_back(Unrun{request->MethodName, request->Stub});
            }
            ++count;
            return true;
        });
    if (invalid != nullptr) {
        // Told once: the frame and all behind it go, as on an open connection.
        link.invalidReason = invalid;
        link.invalidFrame = true;
        link.state = kStateFailed;
        whole = bytes.size();
    }
    if (whole > 0) {
        incoming.buffer.consume(whole);
        incoming.share.dropRead(whole);
        incoming.noteUnfinished();
    }
    return count;
}

std::size_t RpcConnection::dropUnsentReplies(std::vector<Unrun>& names, std::size_t named) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    std::size_t count = 0;
    for (Outgoing::ReplyMark& mark : outgoing.marks) {
        if (mark.end <= outgoing.leftBytes) continue;
        if (names.size() < named) names.push_back(Unrun{std::move(mark.methodName), mark.stub});
        ++count;
    }
    outgoing.leave(outgoing.buffer.size(), false);
    outgoing.buffer.release();
    outgoing.pending = false;
    return count;
}

void RpcConnection::closeIfAnswered() {
    Utilities::SyncLock lock(this);
    if (link.state == kStateClosed && gate.hasNothingInHand() && incoming.buffer.empty() && outgoing.buffer.empty())
        shutdown();
}

void RpcConnection::releaseRequestBytes(std::size_t frameSize) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    incoming.share.answered(frameSize);
}

bool RpcConnection::isGone() {
    Utilities::SyncLock lock(this);
    if (link.ended || link.displaced || link.state == kStateFailed) return true;
    // A reset that came after the end of input, which nothing reads any more.
    return socket && RpcSocket::IsBroken(*socket);
}

bool RpcConnection::repliesReachNobody() {
    Utilities::SyncLock lock(this);
    return link.shut || link.displaced || link.ended || link.sendFailed || (socket && RpcSocket::IsBroken(*socket));
}

bool RpcConnection::hasUnsentReplies() {
    Utilities::SyncLock lock(this);
    return !outgoing.buffer.empty();
}

bool RpcConnection::showsItReads() {
    Utilities::SyncLock lock(this);
    if (outgoing.readsShown) return true;
    if (link.state != kStateClosed || outgoing.sentBytes <= outgoing.sentAtEnd || !socket ||
        RpcSocket::IsBroken(*socket))
        return false;
    // A peer that closed its socket answers what arrives with a reset; one
    // that only ended its input acknowledges it.
    std::uint64_t unacknowledged = 0;
    if (!RpcSocket::UnacknowledgedBytes(*socket, unacknowledged)) return false;
    if (outgoing.sentBytes - std::min(unacknowledged, outgoing.sentBytes) <= outgoing.sentAtEnd) return false;
    outgoing.readsShown = true;
    return true;
}

bool RpcConnection::mayYetShowItReads() {
    Utilities::SyncLock lock(this);
    if (outgoing.readsShown) return true;
    if (outgoing.readsRefuted || isGone()) return false;
    // The asking call is in hand itself; the replies of the others that are
    // not waiting their turn behind it are still to come.
    return outgoing.sentBytes > outgoing.sentAtEnd || !outgoing.buffer.empty() ||
           gate.hasOtherCallsToAnswer();
}

void RpcConnection::refuteReads() {
    Utilities::SyncLock lock(this);
    if (!outgoing.readsShown) outgoing.readsRefuted = true;
}

bool RpcConnection::isHeldBack() {
    Utilities::SyncLock lock(this);
    return gate.isHeldBack();
}

bool RpcConnection::isReaderParked() {
    Utilities::SyncLock lock(this);
    return gate.isReaderParked();
}

bool RpcConnection::dropParkedReader() {
    Utilities::SyncLock lock(this);
    return gate.dropParkedReader();
}

std::size_t RpcConnection::getUnsentBytes() {
    Utilities::SyncLock lock(this);
    return outgoing.buffer.size();
}

bool RpcConnection::parkReader() {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    return gate.park(link.state == kStateOpen && !link.displaced, readAllowance() > 0);
}

bool RpcConnection::takeHeldRequests() {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    return gate.takeHeld(roomNow());
}

bool RpcConnection::unparkReader() {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    return gate.unpark(readAllowance() > 0, link.state == kStateOpen && !link.displaced);
}

bool RpcConnection::deferCall(std::unique_ptr<PluginJob>& job) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    if (!job || outgoing.buffer.empty() || isGone()) return false;
    gate.defer(std::move(job));
    return true;
}

std::vector<std::unique_ptr<PluginJob>> RpcConnection::takeDeferredCalls(bool all) {
    std::vector<std::unique_ptr<PluginJob>> taken;
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    if (!gate.hasDeferred() || (!all && !outgoing.buffer.empty() && !isGone())) return taken;
    return gate.takeDeferred();
}

void RpcConnection::stopReading() {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    std::uint32_t open = kStateOpen;
    link.state.compare_exchange_strong(open, kStateFailed);
}

bool RpcConnection::isIdleFor(std::int64_t milliseconds, std::int64_t now) const {
    return gate.holdsOnlyKeptCalls() && now - activity.lastPeer.load() >= milliseconds;
}

bool RpcConnection::shutdownFirst() {
    Utilities::SyncLock lock(this);
    if (link.shut || link.state == kStateFailed) return false;
    shutdown();
    return true;
}

void RpcConnection::shutdown() {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    link.shut = true;
    link.state = kStateFailed;
    if (socket) RpcSocket::Shutdown(*socket);
}

bool RpcConnection::nextResponse(std::unique_ptr<RpcResponse>& response) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    return nextFrame(
        [&](size_t& taken, const char** why) {
            return RpcProtocol::read(incoming.buffer.view(), taken, response, why);
        },
        false);
}

// Encodes outside the lock, appends under it.
template <typename Record>
bool RpcConnection::writeFrame(const Record* record) {
    if (record == nullptr) return false;
    std::string frame;
    if (!Guarded("write", [&] { return RpcProtocol::write(*record, frame); })) return false;
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    if (outgoing.buffer.empty()) {
        // A reply that waits is judged from when it was made, not from the
        // request that asked for it.
        outgoing.stallSince = activity.clock.load()();
        outgoing.rateWindow.restart(outgoing.stallSince);
    }
    outgoing.buffer.append(frame);
    outgoing.writtenBytes += frame.size();
    if (outgoing.budget) outgoing.budget->add(frame.size());
    if constexpr (std::is_same_v<Record, RpcResponse>) {
        outgoing.marks.push_back(Outgoing::ReplyMark{outgoing.writtenBytes, record->MethodName, record->Stub});
    }
    outgoing.pending = true;
    return true;
}

bool RpcConnection::writeRequest(const RpcRequest* request) {
    return writeFrame(request);
}

bool RpcConnection::writeResponse(const RpcResponse* response) {
    return writeFrame(response);
}

void RpcConnection::setUploads(const RpcUploads& value) {
    Utilities::SyncLock lock(this);
    incoming.uploads = value;
}

bool RpcConnection::addHandler(const std::shared_ptr<RpcResponseHandler>& handler) {
    if (!handler) return false;
    Utilities::SyncLock lock(this);
    if (link.ended) {
        handler->cancel();
        return false;
    }
    client.handlers.push_back(handler);
    return true;
}

bool RpcConnection::deliver(std::unique_ptr<RpcResponse> response) {
    if (!response) return false;
    Utilities::SyncLock lock(this);
    // Kept only for a caller that waits for it; nobody would ever take any other.
    bool claimed = false;
    std::erase_if(client.handlers, [&](const std::weak_ptr<RpcResponseHandler>& weak) {
        const std::shared_ptr<RpcResponseHandler> handler = weak.lock();
        if (!handler) return true;
        if (handler->waitsFor(response->Stub)) claimed = true;
        handler->onResponse(response.get());
        return false;
    });
    if (claimed) client.responses.push_back(std::move(response));
    return true;
}

bool RpcConnection::takeResponse(std::int32_t stub, std::unique_ptr<RpcResponse>& response) {
    Utilities::SyncLock lock(this);
    const auto found = std::find_if(client.responses.begin(), client.responses.end(),
                                    [&](const auto& stored) { return stored->Stub == stub; });
    if (found == client.responses.end()) return false;
    response = std::move(*found);
    client.responses.erase(found);
    return true;
}

void RpcConnection::end() {
    Utilities::SyncLock lock(this);
    link.ended = true;
    // Also after the peer's close, so the connection is never used again.
    link.state = kStateFailed;
    for (const auto& weak : client.handlers) {
        if (const std::shared_ptr<RpcResponseHandler> handler = weak.lock()) handler->cancel();
    }
    client.handlers.clear();
}
