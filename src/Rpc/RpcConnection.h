#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Rpc/RpcProtocol.h"
#include "Utilities/DualString.h"
#include "Utilities/Socket.h"
#include "Utilities/Sync.h"

class RpcResponseHandler;

// The request bytes one server holds for all its connections: read and not
// yet answered. Shared by the server and its connections, which give their
// bytes back when they end.
class RpcRequestBudget {
public:
    explicit RpcRequestBudget(std::size_t limit) : limit(limit) {}
    // False, taking nothing, when the bytes would pass the limit.
    bool take(std::size_t bytes);
    void give(std::size_t bytes);
    std::size_t used() const { return usedBytes.load(); }

    std::atomic<std::size_t> limit;

private:
    std::atomic<std::size_t> usedBytes{0};
};

// One TCP connection of the RPC framework, server or client side. The IO jobs
// read into it and finish its sends; processing jobs and callers write frames
// into it. Everything but frame encoding runs under the connection's lock.
class RpcConnection : public Utilities::SyncResource {
public:
    enum State : std::uint32_t {
        kStateOpen = 0,
        // The peer closed its sending side. On a server the whole requests
        // that came before are still answered, then the connection closes.
        kStateClosed = 2,
        kStateFailed = 3,  // a receive or send failed, or a frame was invalid
    };

    // Takes a connected, non-blocking socket.
    explicit RpcConnection(std::unique_ptr<Utilities::TcpSocket> socket);
    ~RpcConnection() override;

    // Read once when the connection is made, so it is still known after the
    // peer has gone.
    Utilities::DualString getPeerIp() const { return peerIp; }
    std::uint32_t getPeerPort() const { return peerPort; }
    Utilities::SocketHandle getHandle() const { return socket->getHandle(); }
    std::uint32_t getState() const { return state.load(); }

    // Drains the socket, up to one largest frame ahead of what was taken.
    // code: 0 when the peer closed, a would-block code when everything
    // available was read, else the socket error.
    void receive(std::uint32_t& code);
    // True when the send buffer is empty afterwards.
    bool send(std::uint32_t& code);
    // A send for whoever wrote a frame. When the socket is full and nobody
    // waits for write room yet, `needWriter` asks the caller to register the
    // one sending job of the connection (and releaseWriter if it cannot).
    bool send(std::uint32_t& code, bool& needWriter);
    // The sending job's send: true while it must wait for more room; false
    // when it is done (the connection then has no writer).
    bool sendFromWriter();
    void releaseWriter();
    // False also for a frame that can never be read; the connection is then
    // failed and hasInvalidFrame() tells it apart.
    bool nextRequest(std::unique_ptr<RpcRequest>& request);
    bool nextResponse(std::unique_ptr<RpcResponse>& response);
    bool writeRequest(const RpcRequest* request);
    bool writeResponse(const RpcResponse* response);
    bool hasInvalidFrame() const { return invalidFrame.load(); }
    // What was wrong with the frame that failed the connection (or null).
    const char* getInvalidReason() const { return invalidReason.load(); }

    // How this connection's requests may carry files (server side).
    void setUploads(const RpcUploads& value);
    // The longest request body this connection takes now (server side).
    void setMaxBody(std::size_t value) { maxBody.store(value); }
    // Server side: what is read counts against the server's budget until it
    // is answered. A read that does not fit is held back and needsRoom() asks
    // the server to make room (giveWay on another connection); refuseRoom
    // fails this one instead.
    void setBudget(const std::shared_ptr<RpcRequestBudget>& value);
    bool isOverBudget() const { return overBudget.load() && !displaced.load(); }
    bool needsRoom() const { return roomWanted.load(); }
    void refuseRoom();
    // While a read waits for room: the bytes the reader still needs for the
    // request it is reading (the rest of its frame once the header is whole;
    // before that, the read held back).
    std::size_t getRoomNeeded();
    // Bytes read of requests not yet taken: what giving way would free.
    std::size_t getUnfinishedBytes() const { return unfinished.load(); }
    // Drops what is read and not taken, gives it back to the budget and
    // closes the connection. False when it had already ended or given way.
    bool giveWay();
    bool hasGivenWay() const { return displaced.load(); }
    // Server side: true when a request under way has arrived at less than
    // `bytesPerSecond` over the last `windowMs` (the window starts again
    // whenever nothing is under way, or the connection waits on the server).
    // Only an `enforced` floor says so; otherwise each window just starts
    // the next, so a floor enforced later judges recent bytes only. A
    // request whose frame is not known to reach `smallestJudged` bytes is
    // never judged: closing it would free next to nothing.
    bool isBelowRate(std::int64_t now, std::uint32_t bytesPerSecond, std::int64_t windowMs, bool enforced = true,
                     std::size_t smallestJudged = 0);
    // Server side: whether the peer is one the server keeps room for.
    void setListed(bool value) { listed.store(value); }
    bool isListed() const { return listed.load(); }
    // Server side: the connection takes one request and closes once its
    // reply is out.
    void setSingleRequest(bool value) { singleRequest.store(value); }

    // Server side: the next whole request, unless `limit` taken requests are
    // still unanswered or the connection failed or was closed; after the end
    // of input those that came before it are still taken. Each one taken is
    // done with, answered or not, by finishRequest with the size of its frame.
    bool takeRequest(std::unique_ptr<RpcRequest>& request, std::uint32_t limit);
    void finishRequest(std::size_t frameSize);
    // Server side, at the end of input: drops what follows the last whole
    // request (a request cut short) and gives its bytes back; the count.
    std::size_t dropUnfinishedRequest();
    // Server side: after the end of input, closes the connection once every
    // request taken is done with and every reply sent (never before).
    void closeIfAnswered();
    // Gives a taken request's bytes back to the budget before it is
    // answered (it gave way while it waited); its finishRequest then names
    // no bytes.
    void releaseRequestBytes(std::size_t frameSize);
    // The connection failed (the peer reset it, or a read or send failed),
    // was shut or gave way, or nothing reads it any more: a reply would reach
    // nobody. The peer's end of input alone is not gone, except for a call
    // that `waitedTurn`: a caller that closed its side before its turn came
    // has given up.
    bool isGone(bool waitedTurn = false);
    // Whether a call taken now may wait its turn: the peer still sends and
    // nothing ended the connection. Takes no lock.
    bool mayWait() const { return state.load() == kStateOpen && !displaced.load(); }
    // Server side, when its reading job ends: an open connection is failed;
    // one whose peer ended its input goes on answering what it took.
    void stopReading();
    // Nothing in hand, and for this long no request frame completed, none
    // answered, no reply sent whole, no bytes of a request under way read and
    // no reply bytes sent: a steady request or reader, however slow, is never
    // idle; a stalled one is.
    bool isIdleFor(std::int64_t milliseconds, std::int64_t now = Now()) const;
    // When the last frame was completed either way (at first: when the
    // connection was made), in steady milliseconds.
    std::int64_t getLastFrame() const { return lastFrame.load(); }
    // Orders connections by their last progress (a frame either way, request
    // bytes read or reply bytes sent): larger is more recent. Unlike a clock
    // it never ties.
    std::uint64_t getLastProgress() const { return progress.load(); }
    // Steady milliseconds, the clock of the idle limit and the rate floor.
    static std::int64_t Now();
    using Clock = std::int64_t (*)();
    // Server side: the clock this connection stamps its progress with (the
    // server's, which tests may drive); Now until set.
    void setClock(Clock value);
    // A request in hand or a reply not yet sent whole.
    bool isBusy() const { return inFlight.load() > 0 || sendPending.load(); }
    // Closes the connection under its jobs: their socket reports the close,
    // and nothing more is taken or read.
    void shutdown();
    // Client side. A handler added after the connection ended is cancelled at
    // once and the result is false.
    bool addHandler(const std::shared_ptr<RpcResponseHandler>& handler);
    bool deliver(std::unique_ptr<RpcResponse> response);
    bool takeResponse(std::int32_t stub, std::unique_ptr<RpcResponse>& response);
    // Client side. Nothing will be read any more: marks the connection
    // failed and releases every waiting caller.
    void end();

    static bool IsWouldBlock(std::uint32_t code);

private:
    template <typename Read>
    bool nextFrame(Read&& read, bool keepForAnswer);
    template <typename Record>
    bool writeFrame(const Record* record);

    void touch();
    void setUnfinished();

    std::unique_ptr<Utilities::TcpSocket> socket;
    std::string receiveBuffer;
    std::string sendBuffer;
    std::atomic<std::uint32_t> state{kStateOpen};
    std::vector<std::unique_ptr<RpcResponse>> responses;
    std::vector<std::weak_ptr<RpcResponseHandler>> handlers;

    Utilities::DualString peerIp;
    std::uint32_t peerPort = 0;
    RpcUploads uploads;
    bool ended = false;
    // Shut by this side: it stays failed whatever is read after.
    bool shut = false;
    std::atomic<bool> invalidFrame{false};
    std::atomic<const char*> invalidReason{nullptr};
    std::atomic<std::size_t> maxBody{kRpcMaxBody};
    std::atomic<std::uint32_t> inFlight{0};
    std::atomic<Clock> clock{&RpcConnection::Now};
    std::atomic<std::int64_t> lastFrame{0};  // steady milliseconds
    // When request bytes were last read or reply bytes sent, or the last
    // frame if later.
    std::atomic<std::int64_t> lastActivity{0};
    std::atomic<bool> sendPending{false};
    bool writerRegistered = false;
    std::shared_ptr<RpcRequestBudget> budget;
    // Bytes of taken requests not yet answered, still counted in the budget.
    std::size_t answeringBytes = 0;
    std::atomic<bool> overBudget{false};
    // A chunk read that the budget had no room for, kept until room is made.
    std::string heldBack;
    std::atomic<bool> roomWanted{false};
    std::atomic<bool> displaced{false};
    std::atomic<std::size_t> unfinished{0};
    std::atomic<std::uint64_t> progress{0};
    // The rate floor's window: since when, and the request bytes read in it.
    std::int64_t windowStart = 0;
    std::size_t windowBytes = 0;
    std::atomic<bool> listed{false};
    std::atomic<bool> singleRequest{false};
    std::uint32_t requestsTaken = 0;
};

// The text with control bytes written as \xNN, for log records that carry
// what a peer sent.
std::string RpcLogSafe(const std::string& text);
