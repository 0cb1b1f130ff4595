#include "Rpc/RpcConnection.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "Rpc/RpcEndPoint.h"
#include "Rpc/RpcSocket.h"
#include "Utilities/Log.h"

using Utilities::DualString;

namespace {

constexpr std::size_t kChunk = 4096;
// Past this much unread input any frame at the front is either whole or
// refused, so reading further would only pile up memory.
constexpr std::size_t kMaxReceiveBuffer = kRpcMaxHeaderBlock + 4 + kRpcMaxBody;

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

RpcConnection::RpcConnection(std::unique_ptr<Utilities::TcpSocket> socket) : socket(std::move(socket)) {
    if (this->socket) RpcSocket::GetPeer(*this->socket, peerIp, peerPort);
}

RpcConnection::~RpcConnection() = default;

bool RpcConnection::IsWouldBlock(std::uint32_t code) {
    return code == 4 || code == 11 || code == Utilities::SocketError::kWouldBlock ||
           code == Utilities::SocketError::kInProgress;
}

void RpcConnection::receive(std::uint32_t& code) {
    Utilities::SyncLock lock(this);
    char chunk[kChunk];
    for (;;) {
        if (receiveBuffer.size() > kMaxReceiveBuffer) {
            // The rest stays in the socket until the frame at the front is gone.
            code = Utilities::SocketError::kWouldBlock;
            return;
        }
        std::size_t received = 0;
        const std::uint32_t error = RpcSocket::Receive(*socket, chunk, sizeof chunk, received);
        if (error != 0) {
            code = error;
            if (!IsWouldBlock(error)) state = kStateFailed;
            return;
        }
        if (received == 0) {
            state = kStateClosed;
            code = 0;
            return;
        }
        if (!invalidFrame && !ended) state = kStateOpen;
        receiveBuffer.append(chunk, received);
    }
}

bool RpcConnection::send(std::uint32_t& code) {
    Utilities::SyncLock lock(this);
    code = 0;
    while (!sendBuffer.empty()) {
        std::size_t sent = 0;
        const std::uint32_t error =
            RpcSocket::Send(*socket, sendBuffer.data(), std::min(sendBuffer.size(), kChunk), sent);
        if (error != 0) {
            code = error;
            if (!IsWouldBlock(error)) state = kStateFailed;
            return false;
        }
        sendBuffer.erase(0, sent);
    }
    return true;
}

// Takes the frame at the front of the receive buffer, if whole. Caller holds the lock.
template <typename Record, typename... Options>
bool RpcConnection::nextFrame(std::unique_ptr<Record>& record, const Options&... options) {
    if (invalidFrame) return false;
    RpcReadResult result = RpcReadResult::kNeedMore;
    size_t taken = 0;
    const bool ok = Guarded("read", [&] {
        result = RpcProtocol::read(receiveBuffer, taken, record, options...);
        return result == RpcReadResult::kFrame;
    });
    if (ok) {
        receiveBuffer.erase(0, taken);
        return true;
    }
    if (result == RpcReadResult::kInvalid) {
        invalidFrame = true;
        state = kStateFailed;
    }
    return false;
}

bool RpcConnection::nextRequest(std::unique_ptr<RpcRequest>& request) {
    Utilities::SyncLock lock(this);
    return nextFrame(request, uploads);
}

bool RpcConnection::nextResponse(std::unique_ptr<RpcResponse>& response) {
    Utilities::SyncLock lock(this);
    return nextFrame(response);
}

// Encodes outside the lock, appends under it.
template <typename Record>
bool RpcConnection::writeFrame(const Record* record) {
    if (record == nullptr) return false;
    std::string frame;
    if (!Guarded("write", [&] { return RpcProtocol::write(*record, frame); })) return false;
    Utilities::SyncLock lock(this);
    sendBuffer += frame;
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
    uploads = value;
}

bool RpcConnection::addHandler(const std::shared_ptr<RpcResponseHandler>& handler) {
    if (!handler) return false;
    Utilities::SyncLock lock(this);
    if (ended) {
        handler->cancel();
        return false;
    }
    handlers.push_back(handler);
    return true;
}

bool RpcConnection::deliver(std::unique_ptr<RpcResponse> response) {
    if (!response) return false;
    Utilities::SyncLock lock(this);
    responses.push_back(std::move(response));
    const RpcResponse& stored = *responses.back();
    std::erase_if(handlers, [&](const std::weak_ptr<RpcResponseHandler>& weak) {
        const std::shared_ptr<RpcResponseHandler> handler = weak.lock();
        if (!handler) return true;
        handler->onResponse(&stored);
        return false;
    });
    return true;
}

bool RpcConnection::takeResponse(std::int32_t stub, std::unique_ptr<RpcResponse>& response) {
    Utilities::SyncLock lock(this);
    const auto found = std::find_if(responses.begin(), responses.end(),
                                    [&](const auto& stored) { return stored->Stub == stub; });
    if (found == responses.end()) return false;
    response = std::move(*found);
    responses.erase(found);
    return true;
}

void RpcConnection::end() {
    Utilities::SyncLock lock(this);
    ended = true;
    std::uint32_t open = kStateOpen;
    state.compare_exchange_strong(open, kStateFailed);
    for (const auto& weak : handlers) {
        if (const std::shared_ptr<RpcResponseHandler> handler = weak.lock()) handler->cancel();
    }
    handlers.clear();
}
