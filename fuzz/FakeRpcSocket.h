#pragma once

// A scripted peer behind every socket of the RPC framework, in place of the
// platform's socket calls, so that a fuzz target decides what arrives, in
// which pieces, and when the peer ends its input or resets. No descriptor
// carries any traffic: the socket's handle only keys its peer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Utilities/DualString.h"

namespace FakeRpcSocket {

struct Peer {
    Utilities::DualString ip;
    std::uint32_t port = 0;

    // What has arrived and not been read, from `unreadAt`, one piece a
    // receive at most: `pieceEnds` from `piece` on are where each ends.
    // Kept from run to run, so that a fuzzing run allocates nothing large.
    std::string unread;
    std::size_t unreadAt = 0;
    std::vector<std::size_t> pieceEnds;
    std::size_t piece = 0;
    bool ended = false;  // the end of input comes behind the pieces
    bool reset = false;
    // A reset's error not yet taken: the next receive reports it once.
    bool resetErrorPending = false;
    // This side shut the socket: nothing more is read or sent.
    bool shut = false;
    // This side reset it: the peer acknowledges nothing more.
    bool aborted = false;
    // It shut it while the peer had neither reset nor had its end of input
    // read: the server closed a connection whose caller was still there.
    bool shutWhileThere = false;

    std::string received;  // every byte a receive handed out
    std::string sent;      // every byte a send took
    // The receive that reported the end, and what had been sent by then.
    bool endRead = false;
    std::size_t sentAtEndRead = 0;
    // Bytes sent that the peer has acknowledged.
    std::size_t acknowledged = 0;
    // Bytes a send may still put into the peer's full receive window.
    std::size_t window = SIZE_MAX;
    // At most this many bytes a send.
    std::size_t sendPiece = SIZE_MAX;
    // Closed peers stay in the table only for their buffers: no socket finds them.
    bool open = false;

    bool hasUnread() const { return unreadAt < unread.size(); }
};

// By socket handle, open or closed; the target opens and closes them.
std::map<int, Peer>& Peers();
Peer* Find(int handle);
// A peer as new for `handle`, reusing the buffers of one it had before.
Peer& Open(int handle);
// Every peer closed, its buffers kept for the next run.
void CloseAll();

// Counts every change a socket saw (bytes read or sent, an end or a reset
// reported, a shutdown), so a driver can tell a run that did nothing.
std::uint64_t Changes();
void NoteChange();

// The peer's side.
void Deliver(Peer& peer, std::string_view piece);
void End(Peer& peer);
// The peer resets now; with `discardUnread` what it sent and was not yet
// read is lost, as some stacks do.
void Reset(Peer& peer, bool discardUnread);
// The peer acknowledges up to `bytes` more of what it was sent; a peer that
// reset acknowledges nothing.
void Acknowledge(Peer& peer, std::size_t bytes = SIZE_MAX);

// This side's: the socket is shut (nothing more is read or sent), as a
// shutdown or the host's end of the sockets its IO jobs watch does.
void Shut(Peer& peer);

}  // namespace FakeRpcSocket
