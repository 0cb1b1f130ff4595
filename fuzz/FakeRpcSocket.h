#pragma once

// A scripted peer behind every socket of the RPC framework, in place of the
// platform's socket calls, so that a fuzz target decides what arrives, in
// which pieces, and when the peer ends its input or resets. No descriptor
// carries any traffic: the socket's handle only keys its peer.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "Utilities/DualString.h"

namespace FakeRpcSocket {

struct Peer {
    Utilities::DualString ip;
    std::uint32_t port = 0;

    // What has arrived and not been read, one piece a receive at most.
    std::deque<std::string> pieces;
    bool ended = false;  // the end of input comes behind the pieces
    bool reset = false;
    // A reset's error not yet taken: the next receive reports it once.
    bool resetErrorPending = false;
    // This side shut the socket: nothing more is read or sent.
    bool shut = false;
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
};

// By socket handle; the target makes and clears them.
std::map<int, Peer>& Peers();
Peer* Find(int handle);

// Counts every change a socket saw (bytes read or sent, an end or a reset
// reported, a shutdown), so a driver can tell a run that did nothing.
std::uint64_t Changes();
void NoteChange();

// The peer's side.
void Deliver(Peer& peer, const std::string& piece);
void End(Peer& peer);
// The peer resets now; with `discardUnread` what it sent and was not yet
// read is lost, as some stacks do.
void Reset(Peer& peer, bool discardUnread);
// The peer acknowledges up to `bytes` more of what it was sent; a peer that
// reset acknowledges nothing.
void Acknowledge(Peer& peer, std::size_t bytes = SIZE_MAX);

}  // namespace FakeRpcSocket
