#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Rpc/RpcEndPoint.h"
#include "Utilities/Sync.h"

// The agent-sync RPC server, on BindIp:SyncPort.
class VeldrakeSyncRpcServer : public RpcServer {
public:
    // A batch of changes takes a few hundred KiB at most.
    static constexpr std::size_t kMaxSyncBody = 4 * 1024 * 1024;
    // Anyone may ping; only configured remote agents send changes, so a
    // larger frame from anyone else is refused before it is read.
    static constexpr std::size_t kMaxUnlistedBody = 4096;

    // The server listens on every interface by default: one address may
    // hold this many connections, and a caller that is not a configured
    // remote agent gets one reply per connection.
    static constexpr std::uint32_t kMaxConnectionsPerAddress = 16;

    static std::shared_ptr<VeldrakeSyncRpcServer> getInstance();
    void init();
    std::size_t maxBodyFor(const Utilities::DualString& peerIp) const override;
    // Configured remote agents, disabled ones included.
    bool isListed(const Utilities::DualString& peerIp) const override;
    void listenFailed(std::uint32_t error) override;
};

// The client through which the sync jobs call the remote agents.
class VeldrakeSyncRpcClient : public RpcClient {
public:
    // A remote agent that does not answer a call within this holds up the
    // sync no longer.
    static constexpr std::uint32_t kSyncResponseTimeoutMs = 60000;

    VeldrakeSyncRpcClient() { setTimeouts(kConnectTimeoutMs, kSyncResponseTimeoutMs); }

    // For the stop, with a peer that may never answer: every call waiting
    // for an answer returns at once, and a call made later gives up at once.
    void releaseCalls();

    Utilities::SyncMutex mutex;
};

extern VeldrakeSyncRpcClient gVeldrakeSyncRpcClient;
