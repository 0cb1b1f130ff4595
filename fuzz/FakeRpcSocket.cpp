// The RPC framework's socket calls over the scripted peers of
// FakeRpcSocket.h. Errors are reported as the platform's calls report them:
// the Windows socket code, also left as the thread's last error.
#include "FakeRpcSocket.h"

#include <algorithm>
#include <utility>

#include "Rpc/RpcSocket.h"
#include "Utilities/Posix/SocketError.h"

namespace FakeRpcSocket {

namespace {

std::uint64_t gChanges = 0;

std::uint32_t Fail(std::uint32_t code) {
    return static_cast<std::uint32_t>(Utilities::FailWith(code));
}

void DropUnread(Peer& peer) {
    peer.unread.clear();
    peer.unreadAt = 0;
    peer.pieceEnds.clear();
    peer.piece = 0;
}

}  // namespace

std::map<int, Peer>& Peers() {
    static std::map<int, Peer> peers;
    return peers;
}

Peer* Find(int handle) {
    const auto found = Peers().find(handle);
    return found == Peers().end() || !found->second.open ? nullptr : &found->second;
}

Peer& Open(int handle) {
    Peer& peer = Peers()[handle];
    // A fresh peer with the old buffers, emptied: they keep their capacity.
    Peer fresh;
    fresh.unread.swap(peer.unread);
    fresh.pieceEnds.swap(peer.pieceEnds);
    fresh.received.swap(peer.received);
    fresh.sent.swap(peer.sent);
    peer = std::move(fresh);
    DropUnread(peer);
    peer.received.clear();
    peer.sent.clear();
    peer.open = true;
    return peer;
}

void CloseAll() {
    for (auto& [handle, peer] : Peers()) peer.open = false;
}

std::uint64_t Changes() {
    return gChanges;
}

void NoteChange() {
    ++gChanges;
}

void Deliver(Peer& peer, std::string_view piece) {
    if (piece.empty() || peer.ended || peer.reset) return;
    peer.unread += piece;
    peer.pieceEnds.push_back(peer.unread.size());
    NoteChange();
}

void End(Peer& peer) {
    if (peer.ended || peer.reset) return;
    peer.ended = true;
    NoteChange();
}

void Reset(Peer& peer, bool discardUnread) {
    if (peer.reset) return;
    peer.reset = true;
    peer.resetErrorPending = true;
    if (discardUnread) DropUnread(peer);
    NoteChange();
}

// No watcher of the socket sees it: it is no change.
void Acknowledge(Peer& peer, std::size_t bytes) {
    if (peer.reset) return;
    peer.acknowledged += std::min(bytes, peer.sent.size() - peer.acknowledged);
}

void Shut(Peer& peer) {
    if (peer.shut) return;
    peer.shut = true;
    peer.shutWhileThere = !peer.reset && !peer.endRead;
    NoteChange();
}

}  // namespace FakeRpcSocket

using FakeRpcSocket::Find;
using FakeRpcSocket::Peer;
using Utilities::TcpSocket;
namespace Code = Utilities::SocketError;

namespace RpcSocket {

std::uint32_t SetNonBlocking(TcpSocket&) {
    return 0;
}

std::uint32_t SetReuseAddress(TcpSocket&) {
    return 0;
}

std::uint32_t SetKeepAlive(TcpSocket&) {
    return 0;
}

std::uint32_t SetNoDelay(TcpSocket&) {
    return 0;
}

// Nothing listens or connects here: the target hands the server its
// connections itself.
std::uint32_t Listen(TcpSocket&, int) {
    return FakeRpcSocket::Fail(Code::kOperationNotSupported);
}

std::uint32_t Accept(TcpSocket&, std::unique_ptr<TcpSocket>&, Utilities::DualString&, std::uint32_t&) {
    return FakeRpcSocket::Fail(Code::kOperationNotSupported);
}

std::uint32_t ConnectWithin(TcpSocket&, const Utilities::DualString&, std::uint16_t, std::uint32_t) {
    return FakeRpcSocket::Fail(Code::kOperationNotSupported);
}

std::uint32_t Receive(TcpSocket& socket, char* buffer, std::size_t length, std::size_t& received) {
    received = 0;
    Peer* peer = Find(socket.getHandle());
    if (peer == nullptr) return FakeRpcSocket::Fail(Code::kNotASocket);
    // A socket shut on this side reads as closed, whatever came.
    if (peer->shut) return 0;
    if (peer->hasUnread() && length > 0) {
        const std::size_t end = peer->pieceEnds[peer->piece];
        received = std::min(length, end - peer->unreadAt);
        std::copy_n(peer->unread.data() + peer->unreadAt, received, buffer);
        peer->received.append(peer->unread, peer->unreadAt, received);
        peer->unreadAt += received;
        if (peer->unreadAt == end) ++peer->piece;
        if (!peer->hasUnread()) FakeRpcSocket::DropUnread(*peer);
        FakeRpcSocket::NoteChange();
        return 0;
    }
    if (peer->reset) {
        // Reported once; after that a read sees the end, and the socket is broken.
        if (!peer->resetErrorPending) return 0;
        peer->resetErrorPending = false;
        FakeRpcSocket::NoteChange();
        return FakeRpcSocket::Fail(Code::kConnectionReset);
    }
    if (peer->ended) {
        if (!peer->endRead) {
            peer->endRead = true;
            peer->sentAtEndRead = peer->sent.size();
            FakeRpcSocket::NoteChange();
        }
        return 0;
    }
    return FakeRpcSocket::Fail(Code::kWouldBlock);
}

std::uint32_t Send(TcpSocket& socket, const char* data, std::size_t length, std::size_t& sent) {
    sent = 0;
    Peer* peer = Find(socket.getHandle());
    if (peer == nullptr) return FakeRpcSocket::Fail(Code::kNotASocket);
    if (peer->reset) return FakeRpcSocket::Fail(Code::kConnectionReset);
    if (peer->shut) return FakeRpcSocket::Fail(Code::kShutdown);
    if (length == 0) return 0;
    if (peer->window == 0) return FakeRpcSocket::Fail(Code::kWouldBlock);
    sent = std::min({length, peer->window, peer->sendPiece});
    if (peer->window != SIZE_MAX) peer->window -= sent;
    peer->sent.append(data, sent);
    FakeRpcSocket::NoteChange();
    return 0;
}

// No end of stream is queued on a connection that had closed.
bool Shutdown(TcpSocket& socket) {
    Peer* peer = Find(socket.getHandle());
    if (peer == nullptr) return false;
    const bool queued = !peer->reset && !peer->aborted;
    FakeRpcSocket::Shut(*peer);
    return queued;
}

std::size_t Discard(TcpSocket& socket, std::size_t most) {
    Peer* peer = Find(socket.getHandle());
    if (peer == nullptr || peer->shut) return 0;
    const std::size_t dropped = std::min(most, peer->unread.size() - peer->unreadAt);
    if (dropped == 0) return 0;
    peer->unreadAt += dropped;
    while (peer->piece < peer->pieceEnds.size() && peer->pieceEnds[peer->piece] <= peer->unreadAt)
        ++peer->piece;
    if (!peer->hasUnread()) FakeRpcSocket::DropUnread(*peer);
    FakeRpcSocket::NoteChange();
    return dropped;
}

// Nothing more is read or sent here: as a shut socket, but the peer still
// reads what it was sent.
bool EndSending(TcpSocket& socket) {
    return Shutdown(socket);
}

// The peer gets what it acknowledged, never the rest.
void Abort(TcpSocket& socket) {
    Peer* peer = Find(socket.getHandle());
    if (peer == nullptr) return;
    FakeRpcSocket::Shut(*peer);
    peer->aborted = true;
    peer->sent.resize(std::min(peer->sent.size(), peer->acknowledged));
}

bool IsBroken(const TcpSocket& socket) {
    const Peer* peer = Find(socket.getHandle());
    return peer == nullptr || peer->reset || peer->shut;
}

// A peer that reset acknowledges nothing more; what it had stays known. The
// end of stream is never counted here.
bool UnacknowledgedBytes(const TcpSocket& socket, bool, std::uint64_t& bytes) {
    const Peer* peer = Find(socket.getHandle());
    if (peer == nullptr) return false;
    bytes = peer->sent.size() - std::min<std::uint64_t>(peer->acknowledged, peer->sent.size());
    return true;
}

// Neither a peer that reset nor one this side reset acknowledges more.
bool MayYetAcknowledge(const TcpSocket& socket) {
    const Peer* peer = Find(socket.getHandle());
    return peer != nullptr && !peer->reset && !peer->aborted;
}

bool IsResourceShortage(std::uint32_t code) {
    return code == Code::kTooManyOpenSockets || code == Code::kNoBufferSpace;
}

void ReleaseFreeMemory() {}

std::uint32_t GetPeer(const TcpSocket& socket, Utilities::DualString& ip, std::uint32_t& port) {
    const Peer* peer = Find(socket.getHandle());
    if (peer == nullptr) return FakeRpcSocket::Fail(Code::kNotConnected);
    ip = peer->ip;
    port = peer->port;
    return 0;
}

}  // namespace RpcSocket
