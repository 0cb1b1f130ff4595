// Feeds arbitrary bytes to the RPC frame readers (JSON, urlencoded and
// multipart requests, responses). Beyond crashes it checks that a frame never
// claims more bytes than it was given, and that no uploaded file outlives its
// request; every logged body also goes through the Rpc.log masking.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Rpc/RpcLog.h"
#include "Rpc/RpcProtocol.h"

namespace {

class MaskingStorage : public Utilities::LogStorage {
public:
    bool write(const Utilities::LogRecord& record) override {
        std::string message = record.getMessage().str();
        MaskRpcSecrets(message);
        return true;
    }
};

struct Setup {
    Setup() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qmfuzz.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) __builtin_trap();
        uploads.accept = true;
        uploads.folder = pattern;
        log.addStorage(new MaskingStorage);
        gRpcLog.store(&log);
        Utilities::gLogLevel.store(8);
    }
    ~Setup() { std::filesystem::remove_all(uploads.folder.str()); }

    RpcUploads uploads;
    RpcLog log;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static Setup setup;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    size_t taken = 0;
    std::unique_ptr<RpcRequest> request;
    if (RpcProtocol::read(bytes, taken, request, setup.uploads) == RpcReadResult::kFrame) {
        if (taken > size) __builtin_trap();
        request->removeStoredFiles();
    }
    if (!std::filesystem::is_empty(setup.uploads.folder.str())) __builtin_trap();
    std::unique_ptr<RpcResponse> response;
    if (RpcProtocol::read(bytes, taken, response) == RpcReadResult::kFrame && taken > size) __builtin_trap();
    return 0;
}
