#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Rpc/RpcProtocol.h"
#include "Utilities/DualString.h"
#include "Utilities/Socket.h"
#include "Utilities/Sync.h"

class RpcResponseHandler;

// One TCP connection of the RPC framework, server or client side. The IO jobs
// read into it and finish its sends; processing jobs and callers write frames
// into it. Everything but frame encoding runs under the connection's lock.
class RpcConnection : public Utilities::SyncResource {
public:
    enum State : std::uint32_t {
        kStateOpen = 0,
        kStateClosed = 2,  // the peer closed the connection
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

    // Drains the socket. code: 0 when the peer closed, a would-block code when
    // everything available was read, else the socket error.
    void receive(std::uint32_t& code);
    // True when the send buffer is empty afterwards.
    bool send(std::uint32_t& code);
    // False also for a frame that can never be read; the connection is then
    // failed and hasInvalidFrame() tells it apart.
    bool nextRequest(std::unique_ptr<RpcRequest>& request);
    bool nextResponse(std::unique_ptr<RpcResponse>& response);
    bool writeRequest(const RpcRequest* request);
    bool writeResponse(const RpcResponse* response);
    bool hasInvalidFrame() const { return invalidFrame.load(); }

    // How this connection's requests may carry files (server side).
    void setUploads(const RpcUploads& value);

    // Client side. A handler added after the connection ended is cancelled at
    // once and the result is false.
    bool addHandler(const std::shared_ptr<RpcResponseHandler>& handler);
    bool deliver(std::unique_ptr<RpcResponse> response);
    bool takeResponse(std::int32_t stub, std::unique_ptr<RpcResponse>& response);
    // Nothing will be read any more: marks an open connection failed and
    // releases every waiting caller.
    void end();

    static bool IsWouldBlock(std::uint32_t code);

private:
    template <typename Record, typename... Options>
    bool nextFrame(std::unique_ptr<Record>& record, const Options&... options);
    template <typename Record>
    bool writeFrame(const Record* record);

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
    std::atomic<bool> invalidFrame{false};
};

// The text with control bytes written as \xNN, for log records that carry
// what a peer sent.
std::string RpcLogSafe(const std::string& text);
