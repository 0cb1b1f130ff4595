#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Utilities/DualString.h"
#include "Utilities/JsonValue.h"

// Caps on outside input: a header block and a body larger than these are refused.
constexpr size_t kRpcMaxHeaderBlock = 64 * 1024;
constexpr size_t kRpcMaxBody = 64 * 1024 * 1024;

// An upload part that parsed but could not be stored: its field holds the
// path it was meant for, under which nothing was written.
struct RpcStoreFailure {
    Utilities::DualString path;
    Utilities::DualString cause;
};

class RpcRequest {
public:
    std::int32_t Stub = 0;
    Utilities::DualString MethodName;
    Utilities::JsonValue MethodInput;
    // Full paths of the files stored from this request's upload parts. Whoever
    // ends the request without handing it to a method removes them.
    std::vector<Utilities::DualString> StoredFiles;
    // Upload parts that could not be stored, for the method to answer.
    std::vector<RpcStoreFailure> FailedStores;
    // Bytes of the frame it came in.
    size_t FrameSize = 0;

    Utilities::DualString getMethodName() const { return MethodName; }
    Utilities::JsonValue getMethodInput() const { return MethodInput; }
    std::vector<Utilities::DualString> getStoredFiles() const { return StoredFiles; }
    // Deletes the stored files and forgets them.
    void removeStoredFiles();
};

class RpcResponse {
public:
    std::int32_t Stub = 0;
    bool Result = false;
    // Message then holds the path of the file that is the reply.
    bool isFile = false;
    // The name the file is sent under; empty: its own.
    Utilities::DualString FileName;
    Utilities::DualString Message;
    Utilities::DualString MethodName;
    Utilities::JsonValue MethodOutput;

    Utilities::DualString getMessage() const { return Message; }
    Utilities::DualString getMethodName() const { return MethodName; }
    Utilities::JsonValue getMethodOutput() const { return MethodOutput; }
};

// What a request reader does with the file parts of a multipart form.
struct RpcUploads {
    // Servers that take no files refuse requests that carry one.
    bool accept = false;
    // Where files go; empty: the folder of the running program's executable.
    Utilities::DualString folder;
};

enum class RpcReadResult {
    kFrame,     // one whole frame was decoded; `taken` holds its length
    kNeedMore,  // the frame is not complete yet
    kInvalid,   // the bytes can never become a frame: drop the connection
};

// Framing and envelope of every RPC exchange; keeps no state between calls.
class RpcProtocol {
public:
    // Decodes the frame at the start of `bytes`. Only on kFrame are `taken`
    // and the record set. Files stored for a request that turns out invalid
    // are removed before returning. A body longer than maxBody (never more
    // than kRpcMaxBody) makes the frame invalid once its header is whole.
    // `why`, when given, names what is wrong with an invalid frame; with
    // kNeedMore it is set only when the frame can never complete (a whole
    // header without the length field), so that a server need not wait.
    static RpcReadResult read(std::string_view bytes, size_t& taken, std::unique_ptr<RpcRequest>& request,
                              const RpcUploads& uploads = RpcUploads(), size_t maxBody = kRpcMaxBody,
                              const char** why = nullptr);
    static RpcReadResult read(std::string_view bytes, size_t& taken, std::unique_ptr<RpcResponse>& response,
                              const char** why = nullptr);

    // The length of the frame at the start of `bytes` once its header is
    // whole, before its body has arrived; 0 while that is not known, or for
    // a frame that can never be taken.
    static size_t frameLength(std::string_view bytes, size_t maxBody = kRpcMaxBody);
    // The same; `never` tells a frame that can never be taken from one whose
    // header is not whole yet.
    static size_t frameLength(std::string_view bytes, size_t maxBody, bool& never);

    static bool write(const RpcRequest& request, std::string& frame);
    static bool write(const RpcResponse& response, std::string& frame);

    // Decodes a form-urlencoded body into the JSON envelope; bytes are taken
    // as they are (no '+' or %-decoding).
    static void readFormUrlEncoded(std::string_view body, Utilities::JsonValue& envelope);
    // "MethodName" and "Stub" go to the envelope, any other field into its
    // "MethodInput"; a later field replaces an earlier one.
    static void setFormField(Utilities::JsonValue& envelope, const std::string& name,
                             const std::string& value);
};

namespace RpcProtocolGuard {
// Writes the error record of a codec step that threw (`text`: what, or null).
void LogException(const char* operation, const char* text);
}  // namespace RpcProtocolGuard

// Runs a codec step; whatever it throws is logged and makes it fail.
template <typename Step>
bool RpcGuarded(const char* operation, Step&& step) {
    try {
        return step();
    } catch (const std::exception& e) {
        RpcProtocolGuard::LogException(operation, e.what());
    } catch (const char* text) {
        RpcProtocolGuard::LogException(operation, text != nullptr ? text : "");
    } catch (...) {
        RpcProtocolGuard::LogException(operation, nullptr);
    }
    return false;
}

// Decodes one multipart/form-data body into the JSON envelope.
class MultipartParser {
public:
    MultipartParser(std::string_view body, std::string_view boundary, const RpcUploads& uploads);

    // False when the body breaks the layout or carries a file the server does
    // not take; the files stored so far are then listed in `storedFiles`. A
    // file that cannot be stored (a full or read-only folder, a file-size
    // limit) fails no parse: it is listed in `failedStores`.
    bool parse(Utilities::JsonValue& envelope);

    bool failed = false;
    std::string_view body;
    std::string_view boundary;
    std::string_view lineBreak;
    size_t position = 0;
    size_t lineEnd = 0;
    std::vector<Utilities::DualString> storedFiles;
    std::vector<RpcStoreFailure> failedStores;

private:
    using Attributes = std::map<std::string, std::string>;
    using Headers = std::map<std::string, Attributes>;

    bool detectLineBreak();
    // 1: a part follows, 0: the closing boundary, -1: broken layout.
    int nextBoundary();
    // False at the blank line that ends the headers (or on a broken line).
    bool readHeaderLine(Headers& headers);
    bool readAttribute(Attributes& attributes);
    bool readContent(std::string_view& content);
    bool applyPart(const Headers& headers, std::string_view content, Utilities::JsonValue& envelope);
    // False only for a file that may not be stored at all; one that could
    // not be stored is listed in failedStores, its meant path in `path`.
    bool storeFile(const std::string& fileName, std::string_view content, Utilities::DualString& path);

    const RpcUploads& uploads_;
};
