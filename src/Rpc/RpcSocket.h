#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Utilities/DualString.h"
#include "Utilities/Socket.h"

// The few socket calls of the RPC framework. Each returns 0 or the Windows
// socket code of its failure (also left as the thread's last error); an
// interrupted call is retried, never reported.
namespace RpcSocket {

std::uint32_t SetNonBlocking(Utilities::TcpSocket& socket);
std::uint32_t SetReuseAddress(Utilities::TcpSocket& socket);
std::uint32_t SetKeepAlive(Utilities::TcpSocket& socket);
// Frames go out in pieces; without this the last small piece of each waits
// for the peer's delayed acknowledgement (about 40 ms a call).
std::uint32_t SetNoDelay(Utilities::TcpSocket& socket);
std::uint32_t Listen(Utilities::TcpSocket& socket, int backlog);
// The new socket is close-on-exec and of the listener's family, with the
// peer's address as accept gave it: asked later, a peer that has reset
// meanwhile has none. Lack of memory reports as lack of buffers, like the
// other shortages.
std::uint32_t Accept(Utilities::TcpSocket& listener, std::unique_ptr<Utilities::TcpSocket>& accepted,
                     Utilities::DualString& peerIp, std::uint32_t& peerPort);
// `received` 0 with result 0 means the peer closed the connection.
std::uint32_t Receive(Utilities::TcpSocket& socket, char* buffer, std::size_t length, std::size_t& received);
// Never raises SIGPIPE.
std::uint32_t Send(Utilities::TcpSocket& socket, const char* data, std::size_t length, std::size_t& sent);
// Ends both directions at once; whoever waits on the socket hears its close.
// True when this side's end of stream is queued (now or before): false once
// the connection had closed, when there is none to send.
[[nodiscard]] bool Shutdown(Utilities::TcpSocket& socket);
// Reads and drops what has arrived, at most `most` bytes, without waiting;
// the count. A socket closed with bytes unread resets its peer, losing what
// the kernel still held for it.
std::size_t Discard(Utilities::TcpSocket& socket, std::size_t most);
// Ends the sending side: the peer reads what was sent, then the end. True as
// for Shutdown.
[[nodiscard]] bool EndSending(Utilities::TcpSocket& socket);
// Resets the connection now, dropping what the kernel holds for the peer;
// whoever watches the socket hears its end, and the descriptor stays the
// socket's until the object closes it.
void Abort(Utilities::TcpSocket& socket);
// True once neither direction carries anything (the peer reset the
// connection, or both ends closed): a reply would reach nobody. A peer that
// only ended its input is not broken.
bool IsBroken(const Utilities::TcpSocket& socket);
// Bytes handed to the socket that the peer has not acknowledged yet, sent
// or still queued; this side's end of stream, once Shutdown or EndSending
// said it is queued (`endOfStreamQueued`), is not one of them, whatever
// became of the connection since. False when the system cannot tell. Once
// the peer closed the connection it tells what the peer had acknowledged by
// then; after this side's own abort the queue counts more than was sent, and
// nothing reads it then.
bool UnacknowledgedBytes(const Utilities::TcpSocket& socket, bool endOfStreamQueued, std::uint64_t& bytes);
// False once the connection closed (the peer reset it, or this side
// dissolved it): nothing more will be acknowledged.
bool MayYetAcknowledge(const Utilities::TcpSocket& socket);
// A connect bounded in time: 0, or the failure (a time-out included).
std::uint32_t ConnectWithin(Utilities::TcpSocket& socket, const Utilities::DualString& ip, std::uint16_t port,
                            std::uint32_t milliseconds);
// True for failures from a shortage of descriptors, buffers or memory, which
// last until something else lets go.
bool IsResourceShortage(std::uint32_t code);
// Hands memory freed after a large request back to the system.
void ReleaseFreeMemory();
// The peer of a connected socket (client side: the address connected to).
std::uint32_t GetPeer(const Utilities::TcpSocket& socket, Utilities::DualString& ip, std::uint32_t& port);

}  // namespace RpcSocket
