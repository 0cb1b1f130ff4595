#include "Rpc/RpcConnection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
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

void RpcConnection::observeTaken() {
    if (!socket || !outgoing.mayHaveTaken()) return;
    std::optional<std::uint64_t> unacknowledged;
    if (std::uint64_t bytes = 0; RpcSocket::UnacknowledgedBytes(*socket, link.endOfStreamQueued, bytes))
        unacknowledged = bytes;
    // Reply bytes taken by a peer that reads, however slowly, are its
    // progress, as request bytes read are.
    if (outgoing.took(unacknowledged, activity.clock.load()())) markPeerProgress();
}

void RpcConnection::observePeer() {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    observeTaken();
}

bool RpcConnection::hasUntakenReplies() {
    Utilities::SyncLock lock(this);
    return outgoing.holdsUntaken();
}

void RpcConnection::setClock(Clock value) {
    if (value == nullptr) return;
    activity.clock.store(value);
    markFrame();
    markPeerProgress();
}

// The request share and the reply side give back what they still count;
// what gave way went back then.
RpcConnection::~RpcConnection() {
    // A reader left parked would have held its requests untold.
    checkReaderEnded();
}

void RpcConnection::setReplyBudget(const std::shared_ptr<RpcRequestBudget>& value) {
    Utilities::SyncLock lock(this);
    outgoing.setBudget(value);
}

void RpcConnection::setBudget(const std::shared_ptr<RpcRequestBudget>& value) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    incoming.setBudget(value);
}

void RpcConnection::breaks(const char* rule) const {
    std::fprintf(stderr, "Rpc connection from %s:%u breaks a rule: %s\n", RpcLogSafe(peerIp.str()).c_str(),
                 static_cast<unsigned>(peerPort), rule);
    std::abort();
}

#ifdef QM_RPC_INVARIANTS
void RpcConnection::checkInvariants(Moment moment) {
    Utilities::SyncLock lock(this);
    auto expect = [&](bool holds, const char* rule) {
        if (!holds) breaks(rule);
    };
    // Each part's own rules, then those that hold only at a moment.
    for (const char* broken :
         {incoming.brokenRule(link.state.hasGone(RpcLinkState::kGaveWay)), outgoing.brokenRule(), gate.brokenRule()})
        expect(broken == nullptr, broken);
    if (moment == Moment::kChange) return;
    expect(!outgoing.hasUnsent() || link.writerRegistered ||
               link.state.hasGone(RpcLinkState::kSendFailed | RpcLinkState::kShut | RpcLinkState::kEnded),
           "a reply waiting to be sent has a registered writer or a failed send");
    if (moment == Moment::kJobsRan) checkReaderEnded();
}

void RpcConnection::checkReaderEnded() {
    Utilities::SyncLock lock(this);
    // Gone as its jobs see it: a reset its reader never read counts.
    if (const char* parked = gate.brokenParkedRule(!isGone())) breaks(parked);
}
#else
void RpcConnection::checkInvariants(Moment) {}
void RpcConnection::checkReaderEnded() {}
#endif

bool RpcConnection::IsWouldBlock(std::uint32_t code) {
    return code == 4 || code == 11 || code == Utilities::SocketError::kWouldBlock ||
           code == Utilities::SocketError::kInProgress;
}

void RpcConnection::receive(std::uint32_t& code) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    if (link.state.hasGone(RpcLinkState::kGaveWay)) {
        // It gave way: nothing more is read.
        code = Utilities::SocketError::kNoBufferSpace;
        return;
    }
    if (endedByStop()) {
        // The stop dropped what had arrived; nothing more is read.
        code = Utilities::SocketError::kShutdown;
        return;
    }
    char chunk[kChunk];
    // Appends what the budget has room for; otherwise keeps it back and asks
    // for room.
    auto keep = [&](std::string_view bytes) {
        if (!incoming.keep(bytes, activity.clock.load())) {
            code = Utilities::SocketError::kNoBufferSpace;
            return false;
        }
        // While a reply waits untaken, here or in the kernel, only taking it
        // is progress: a trickle of requests never keeps a peer that reads
        // nothing.
        if (!outgoing.holdsUntaken()) markPeerProgress();
        return true;
    };
    // A read held back comes first; kept, nothing waits for room.
    if (!incoming.heldBackBytes().empty() && !keep(incoming.heldBackBytes())) return;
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
            if (!IsWouldBlock(error)) link.state.go(RpcLinkState::kReadFailed);
            return;
        }
        if (received == 0) {
            // A reset whose error the socket's watcher has taken reads as an
            // end too: it is gone, not merely ended.
            if (RpcSocket::IsBroken(*socket)) {
                link.state.go(RpcLinkState::kReadFailed);
                code = Utilities::SocketError::kConnectionReset;
                return;
            }
            // The peer ended its input; a connection already failed or shut
            // stays so. Only replies sent from now on can show it still reads.
            if (link.state.endInput()) outgoing.markEndOfInput();
            code = 0;
            return;
        }
        if (!keep(std::string_view(chunk, received))) return;
    }
}

void RpcConnection::refuseRoom() {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    incoming.refuseRoom();
    link.state.go(RpcLinkState::kOverBudget);
}

std::size_t RpcConnection::getRoomNeeded() {
    Utilities::SyncLock lock(this);
    return incoming.roomNeeded();
}

bool RpcConnection::giveWay() {
    {
        Utilities::SyncLock lock(this);
        CheckOnExit check(*this);
        if (!link.state.isOpen()) return false;
        // Its bytes are the reader's at once; its whole requests are told by
        // its own jobs, which see the close, never inside the reader's read.
        link.state.go(RpcLinkState::kGaveWay);
        incoming.giveWay();
    }
    shutdown();
    return true;
}

bool RpcConnection::isBelowRate(std::int64_t now, std::uint32_t bytesPerSecond, std::int64_t windowMs,
                                bool enforced, std::size_t smallestJudged) {
    Utilities::SyncLock lock(this);
    return incoming.isBelowRate(now, bytesPerSecond, windowMs, enforced, smallestJudged,
                                gate.isBusy() || outgoing.hasUnsent() || !link.state.isOpen());
}

RpcReplyPace RpcConnection::replyPace(std::int64_t now, std::int64_t stallMs, std::uint32_t bytesPerSecond,
                                      std::int64_t windowMs, bool enforced, std::int64_t& since) {
    Utilities::SyncLock lock(this);
    observeTaken();
    return outgoing.replyPace(now, stallMs, bytesPerSecond, windowMs, enforced, since);
}

bool RpcConnection::send(std::uint32_t& code) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    code = 0;
    if (endedByStop()) {
        // The stop ended the socket: what waits reaches nobody, and is told.
        if (outgoing.hasUnsent()) code = Utilities::SocketError::kShutdown;
        return !outgoing.hasUnsent();
    }
    bool sentAny = false;
    while (outgoing.hasUnsent()) {
        std::size_t sent = 0;
        const std::string_view chunk = outgoing.front(kChunk);
        const std::uint32_t error = RpcSocket::Send(*socket, chunk.data(), chunk.size(), sent);
        if (error != 0) {
            code = error;
            if (!IsWouldBlock(error)) {
                link.state.go(RpcLinkState::kSendFailed);
            }
            break;
        }
        if (sent > 0) {
            outgoing.sent(sent);
            sentAny = true;
        }
    }
    // What the kernel passed on meanwhile is the peer's progress; what it
    // just took from here is not.
    observeTaken();
    // A reply sent whole counts as a frame; a trickle of it only as progress.
    if (sentAny && !outgoing.hasUnsent()) markFrame();
    // A caller let in for one request is done once its reply is out.
    if (!outgoing.hasUnsent() && link.singleRequest && gate.hadItsRequest()) shutdown();
    closeIfAnswered();
    return !outgoing.hasUnsent();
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
    if (link.state.hasGone(RpcLinkState::kInvalidFrame)) return false;
    RpcReadResult result = RpcReadResult::kNeedMore;
    size_t taken = 0;
    const char* why = nullptr;
    const bool ok = RpcGuarded("read", [&] {
        result = read(taken, &why);
        return result == RpcReadResult::kFrame;
    });
    if (ok) {
        incoming.take(taken, keepForAnswer);
        markFrame();
        return true;
    }
    // A whole header without a length can never become a frame: waiting for
    // the rest would only hold the connection until the idle limit.
    if (result == RpcReadResult::kInvalid || why != nullptr) {
        link.state.refuseFrame(why != nullptr ? why : "the reader failed");
        incoming.dropAll();
    }
    return false;
}

bool RpcConnection::nextRequest(std::unique_ptr<RpcRequest>& request) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    return nextFrame(
        [&](size_t& taken, const char** why) { return incoming.readRequest(taken, request, why); }, false);
}

RpcCallGate::Room RpcConnection::roomNow() const {
    RpcCallGate::Room room;
    room.live = !link.state.isGone();
    room.gaveWay = link.state.hasGone(RpcLinkState::kGaveWay);
    room.singleRequest = link.singleRequest;
    room.backlogged = isBacklogged();
    room.replyWaits = outgoing.hasUnsent();
    return room;
}

std::size_t RpcConnection::readAllowance() const {
    return incoming.readAllowance(serverSide, takeableNow());
}

bool RpcConnection::takeRequest(std::unique_ptr<RpcRequest>& request, std::uint32_t limit) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    if (!gate.mayTake(roomNow(), limit)) return false;
    const bool taken = nextFrame(
        [&](size_t& frame, const char** why) { return incoming.readRequest(frame, request, why); }, true);
    if (!taken) return false;
    gate.taken();
    return true;
}

void RpcConnection::finishRequest(std::size_t frameSize) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    gate.finished();
    incoming.answered(frameSize);
    markFrame();
    closeIfAnswered();
}

std::size_t RpcConnection::dropUnfinishedRequest(const char*& invalid) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    invalid = nullptr;
    if (!link.state.hasEndedInput()) return 0;
    const std::size_t dropped = incoming.dropUnfinished(invalid);
    closeIfAnswered();
    return dropped;
}

std::size_t RpcConnection::dropWholeRequests(std::vector<Unrun>& names, std::size_t named, const char*& invalid) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    invalid = nullptr;
    // A frame found unreadable before had its record then; nothing behind
    // it was ever a request.
    if (link.state.hasGone(RpcLinkState::kInvalidFrame)) return 0;
    const std::size_t count = incoming.dropWholeRequests(named, invalid, [&](const RpcRequest& request) {
        names.push_back(Unrun{request.MethodName, request.Stub});
    });
    if (invalid != nullptr) {
        // Told once, as on an open connection.
        link.state.refuseFrame(invalid);
    }
    return count;
}

std::size_t RpcConnection::dropUnsentReplies(std::vector<Unrun>& names, std::size_t named) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    link.stopTells = false;
    return outgoing.dropUnsent(names, named);
}

void RpcConnection::closeIfAnswered() {
    Utilities::SyncLock lock(this);
    if (link.state.hasEndedInput() && gate.hasNothingInHand() && incoming.isEmpty() && !outgoing.hasUnsent())
        shutdown();
}

void RpcConnection::releaseRequestBytes(std::size_t frameSize) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    incoming.answered(frameSize);
}

bool RpcConnection::isGone() {
    Utilities::SyncLock lock(this);
    if (link.state.isGone()) return true;
    // A reset that came after the end of input, which nothing reads any more.
    return socket && RpcSocket::IsBroken(*socket);
}

bool RpcConnection::repliesReachNobody() {
    Utilities::SyncLock lock(this);
    return link.state.closesReplies() || (socket && RpcSocket::IsBroken(*socket));
}

bool RpcConnection::hasUnsentReplies() {
    Utilities::SyncLock lock(this);
    return outgoing.hasUnsent();
}

bool RpcConnection::showsItReads() {
    Utilities::SyncLock lock(this);
    return outgoing.showsItReads([&]() -> std::optional<std::uint64_t> {
        if (!link.state.hasEndedInput() || !socket || RpcSocket::IsBroken(*socket)) return std::nullopt;
        // A peer that closed its socket answers what arrives with a reset; one
        // that only ended its input acknowledges it.
        std::uint64_t unacknowledged = 0;
        if (!RpcSocket::UnacknowledgedBytes(*socket, link.endOfStreamQueued, unacknowledged)) return std::nullopt;
        return unacknowledged;
    });
}

bool RpcConnection::mayYetShowItReads() {
    Utilities::SyncLock lock(this);
    // The asking call is in hand itself; the replies of the others that are
    // not waiting their turn behind it are still to come.
    return outgoing.mayYetShowItReads(isGone(), gate.hasOtherCallsToAnswer());
}

void RpcConnection::refuteReads() {
    Utilities::SyncLock lock(this);
    outgoing.refuteReads();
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
    return outgoing.unsentBytes();
}

bool RpcConnection::parkReader() {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    return gate.park(link.state.isOpen(), readAllowance() > 0);
}

bool RpcConnection::takeHeldRequests() {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    return gate.takeHeld(roomNow());
}

bool RpcConnection::unparkReader() {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    return gate.unpark(readAllowance() > 0, link.state.isOpen());
}

bool RpcConnection::deferCall(std::unique_ptr<PluginJob>& job) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    if (!job || !outgoing.hasUnsent() || isGone()) return false;
    gate.defer(std::move(job));
    return true;
}

std::vector<std::unique_ptr<PluginJob>> RpcConnection::takeDeferredCalls(bool all) {
    std::vector<std::unique_ptr<PluginJob>> taken;
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    if (!gate.hasDeferred() || (!all && outgoing.hasUnsent() && !isGone())) return taken;
    return gate.takeDeferred();
}

void RpcConnection::stopReading() {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    link.state.goIfOpen(RpcLinkState::kReaderEnded);
}

bool RpcConnection::isIdleFor(std::int64_t milliseconds, std::int64_t now) const {
    return gate.holdsOnlyKeptCalls() && now - activity.lastPeer.load() >= milliseconds;
}

bool RpcConnection::shutdownFirst() {
    Utilities::SyncLock lock(this);
    if (link.state.isGone()) return false;
    shutdown();
    return true;
}

void RpcConnection::shutdown() {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    link.state.go(RpcLinkState::kShut);
    // The stop ended the socket its own way: a read side shut now would
    // reset a peer whose last bytes are still on the way.
    if (socket && !endedByStop() && RpcSocket::Shutdown(*socket)) link.endOfStreamQueued = true;
}

void RpcConnection::endSendingAtStop() {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    // Told first, so whoever tells what it leaves from now on tells why.
    link.state.go(RpcLinkState::kStopped);
    link.state.go(RpcLinkState::kShut);
    link.stopTells = true;
    if (!socket) return;
    RpcSocket::Discard(*socket, kStopDiscardBytes);
    if (RpcSocket::EndSending(*socket)) link.endOfStreamQueued = true;
}

bool RpcConnection::awaitsAcknowledgement() {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    if (!link.stopTells || !socket) return false;
    observeTaken();
    // A closed connection takes nothing more, however long the stop waits.
    return outgoing.kernelHoldsUntaken() && RpcSocket::MayYetAcknowledge(*socket);
}

bool RpcConnection::isLeftForTheStop() {
    Utilities::SyncLock lock(this);
    return link.stopTells;
}

void RpcConnection::finishStop() {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    if (!link.stopTells || !socket) return;
    // What arrived while the stop waited is not read either.
    RpcSocket::Discard(*socket, kStopDiscardBytes);
    observeTaken();
    if (outgoing.kernelHoldsUntaken()) {
        RpcSocket::Abort(*socket);
        outgoing.abandonKernelHeld();
    }
}

bool RpcConnection::nextResponse(std::unique_ptr<RpcResponse>& response) {
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    return nextFrame(
        [&](size_t& taken, const char** why) { return incoming.readResponse(taken, response, why); }, false);
}

// Encodes outside the lock, appends under it.
template <typename Record>
bool RpcConnection::writeFrame(const Record* record) {
    if (record == nullptr) return false;
    std::string frame;
    if (!RpcGuarded("write", [&] { return RpcProtocol::write(*record, frame); })) return false;
    Utilities::SyncLock lock(this);
    CheckOnExit check(*this);
    // A reply is marked with whose it is, so it is told if it reaches nobody.
    const RpcResponse* reply = nullptr;
    if constexpr (std::is_same_v<Record, RpcResponse>) reply = record;
    // Whether the peer had taken everything decides where its stall begins;
    // with bytes still waiting here it had not, and the send that follows asks.
    if (!outgoing.hasUnsent()) observeTaken();
    outgoing.write(frame, activity.clock.load()(), reply);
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
    incoming.setUploads(value);
}

bool RpcConnection::addHandler(const std::shared_ptr<RpcResponseHandler>& handler) {
    if (!handler) return false;
    Utilities::SyncLock lock(this);
    if (link.state.hasGone(RpcLinkState::kEnded)) {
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
    // Also after the peer's close, so the connection is never used again.
    link.state.go(RpcLinkState::kEnded);
    for (const auto& weak : client.handlers) {
        if (const std::shared_ptr<RpcResponseHandler> handler = weak.lock()) handler->cancel();
    }
    client.handlers.clear();
}
