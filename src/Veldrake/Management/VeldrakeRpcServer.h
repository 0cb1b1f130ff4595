#pragma once

#include <cstdint>
#include <memory>

#include "Rpc/RpcEndPoint.h"
#include "Utilities/DualString.h"
#include "Utilities/File.h"

// The management RPC server, on RpcIp:RpcPort.
class VeldrakeRpcServer : public RpcServer {
public:
    static std::shared_ptr<VeldrakeRpcServer> getInstance();
    // Takes the address and port from the configuration and registers the
    // management methods; called once, by the agent's start.
    void init();
    // Where the files uploaded with management calls are stored: a folder of
    // the agent's data folder that holds nothing else, so that what a kill
    // left there is known for a leftover.
    static Utilities::DualString uploadFolder();
    // Empties the upload folder of what the agent stored there, making it
    // (owner-only) when missing; called by the start, before the server takes
    // a call. False when the folder is not the agent's own (a link, a file,
    // another user's): it is left as it is, `why` says what it is, and
    // uploads are refused with that cause until it is mended.
    static bool removeStaleUploads(Utilities::SweepReport& report, Utilities::DualString& why);
    // Tells the host, which shows it on a terminal.
    void listenFailed(std::uint32_t error) override;
};
