/*
 * Frames and unframes RPC messages in an HTTP-like wire format, in both directions. ReadFrame
 * finds the header block and Content-Length. The two read overloads then decode the body into an
 * RpcRequest (from JSON, a URL-encoded form or a multipart form) or into an RpcResponse (from
 * JSON). The write overloads build a JSON envelope behind a fixed 200 OK header, or, for a file
 * response, send the file's lines as an attachment. MultipartParser moves one shared position
 * cursor through the body: boundary, header lines, attributes, content, apply. storeFile writes
 * file parts to disk and records them in storedFiles or failedStores, which read takes over and
 * removes again when the request fails.
 */
#include "Rpc/RpcProtocol.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "Rpc/RpcLog.h"
#include "Utilities/DateTime.h"
#include "Utilities/File.h"
#include "Utilities/Log.h"
#include "Utilities/Path.h"
#include "Utilities/System.h"

using Utilities::DualString;
using Utilities::JsonValue;

namespace {

// Every frame written here, request or response alike, starts with this status line and server
// header.
constexpr std::string_view kFrameStart = "HTTP/1.1 200 OK\r\nServer: RPC\r\n";

// header holds the bytes before the blank line and body the Content-Length bytes after it. length
// is the whole frame (header, separator and body) and is set as soon as the length is known, even
// while the body is incomplete.
struct Frame {
    std::string_view header;
    std::string_view body;
    size_t length = 0;
};

// As a 32-bit strtol in base 10 reads it: leading white space and a sign,
// no digits read as 0, out-of-range values saturate.
std::int32_t ParseLong(std::string_view text) {
    // Example: "  -12abc" skips the blanks, takes the sign and stops at 'a', giving -12.
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    long long value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        // Clamping at INT_MAX+1 keeps value*10 within long long and lets "-2147483648" come out as
        // INT_MIN, while a positive value is cut to INT_MAX.
        value = std::min(value * 10 + (text[pos] - '0'), static_cast<long long>(INT_MAX) + 1);
    }
    if (negative) return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(std::min(value, static_cast<long long>(INT_MAX)));
}

// The first frame of `bytes`. Only the header block is searched, so a header
// text inside a body or a later frame is never taken for this frame's. `why`
// names what is wrong with an invalid frame, or one that can never complete.
RpcReadResult ReadFrame(std::string_view bytes, Frame& frame, size_t maxBody, const char*& why) {
    // The four extra bytes let a separator that directly follows a header of the largest allowed
    // size still be found.
    const std::string_view head = bytes.substr(0, kRpcMaxHeaderBlock + 4);
    const size_t crlf = head.find("\r\n\r\n");
    const size_t lf = head.find("\n\n");
    size_t headerEnd;
    size_t bodyStart;
    // Whichever separator comes first wins. For "A\n\nB\r\n\r\n" the LF pair at 1 is taken, and
    // the body starts at 3.
    if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
        headerEnd = crlf;
        bodyStart = crlf + 4;
    } else if (lf != std::string_view::npos) {
        headerEnd = lf;
        bodyStart = lf + 2;
    } else {
        // With no separator yet, more bytes may still bring one, until more than the cap is
        // buffered.
        if (bytes.size() <= kRpcMaxHeaderBlock) return RpcReadResult::kNeedMore;
        why = "header block past 64 KiB";
        return RpcReadResult::kInvalid;
    }
    // The search window lets a separator be found slightly past the cap (up to cap+2 for the LF
    // pair), so the header length is checked again here.
    if (headerEnd > kRpcMaxHeaderBlock) {
        why = "header block past 64 KiB";
        return RpcReadResult::kInvalid;
    }

    frame.header = bytes.substr(0, headerEnd);
    const size_t field = frame.header.find("Content-Length: ");
    if (field == std::string_view::npos) {
        // Such a frame never completes; the cap ends the wait, or the caller
        // that is told so.
        why = "no Content-Length in the header";
        // why is set even when more is needed, which is how frameLength reports such a frame as
        // never completing.
        return bytes.size() > kRpcMaxHeaderBlock ? RpcReadResult::kInvalid : RpcReadResult::kNeedMore;
    }
    // 16 is the length of "Content-Length: ". The number is read from right behind it, and parsing
    // stops at the first non-digit.
    const std::int32_t length = ParseLong(frame.header.substr(field + 16));
    // Refused as soon as the header is whole: nothing of such a body is parsed.
    if (length < 0) {
        why = "negative Content-Length";
        return RpcReadResult::kInvalid;
    }
    // Example: with maxBody 1000, a header announcing 2000 is refused before any of the body
    // arrives.
    if (static_cast<size_t>(length) > std::min(maxBody, kRpcMaxBody)) {
        why = "body longer than this server takes";
        return RpcReadResult::kInvalid;
    }
    // Known from here on, whole or not.
    frame.length = bodyStart + static_cast<size_t>(length);
    // bodyStart never exceeds bytes.size(), because the separator lies inside bytes, so this
    // subtraction cannot wrap.
    if (bytes.size() - bodyStart < static_cast<size_t>(length)) return RpcReadResult::kNeedMore;
    frame.body = bytes.substr(bodyStart, static_cast<size_t>(length));
    return RpcReadResult::kFrame;
}

// A header without Content-Type counts as JSON. Otherwise the rest of that line is returned
// without its CR, parameters included, e.g. "multipart/form-data; boundary=xyz".
std::string_view ContentType(std::string_view header) {
    const size_t field = header.find("Content-Type: ");
    if (field == std::string_view::npos) return "application/json";
    std::string_view type = header.substr(field + 14);
    type = type.substr(0, type.find('\n'));
    if (!type.empty() && type.back() == '\r') type.remove_suffix(1);
    return type;
}

bool Contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Records are cut at the log's buffer anyway; this spares formatting a copy
// of a large body.
void LogBody(const char* format, std::string_view body) {
    // The %.*s length lets a view that is not null-terminated be logged without a copy.
    QLOG_DEBUG(gRpcLog.load(), format, static_cast<int>(std::min(body.size(), Utilities::kLogMessageSize)),
               body.data());
}

void LogEnvelope(const char* format, const JsonValue& envelope) {
    Utilities::Log* log = gRpcLog.load();
    // Skips serialising the envelope when ShouldLog rejects debug records for this log.
    if (!Utilities::ShouldLog(log, Utilities::kLogDebug)) return;
    std::string text;
    envelope.toString(text);
    LogBody(format, text);
}

// extra goes between Content-Type and Content-Length and must end with its own CRLF. The header
// ends with the blank line.
std::string FrameHeader(std::string_view type, size_t length, std::string_view extra = {}) {
    std::string header(kFrameStart);
    header += "Content-Type: ";
    header += type;
    header += "\r\n";
    header += extra;
    header += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    return header;
}

// The cast keeps bytes from 0x80 upward out of the control range on platforms where char is
// signed.
bool IsControl(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

}  // namespace

// Clears the list after removing the files, so a second call removes nothing twice.
void RpcRequest::removeStoredFiles() {
    for (const DualString& path : StoredFiles) Utilities::FileImpl(path).remove();
    StoredFiles.clear();
}

// Unless a whole valid frame is decoded, neither taken nor request is touched. why is written only
// when the caller passed one.
RpcReadResult RpcProtocol::read(std::string_view bytes, size_t& taken, std::unique_ptr<RpcRequest>& request,
                                const RpcUploads& uploads, size_t maxBody, const char** why) {
    Frame frame;
    const char* reason = nullptr;
    const RpcReadResult framing = ReadFrame(bytes, frame, maxBody, reason);
    // A reason is passed on even for kNeedMore, e.g. a header still lacking Content-Length.
    if (why != nullptr && reason != nullptr) *why = reason;
    if (framing != RpcReadResult::kFrame) return framing;

    auto decoded = std::make_unique<RpcRequest>();
    bool ok = false;
    // Names the step that failed, for the server's record.
    reason = "unsupported Content-Type";
    bool form = false;
    try {
        const std::string_view type = ContentType(frame.header);
        JsonValue envelope;
        if (Contains(type, "multipart/form-data")) {
            reason = "broken multipart body";
            const size_t boundary = type.find("boundary=");
            // When the type has no "boundary=", an empty boundary is passed, which parse refuses
            // at once.
            MultipartParser parser(
                frame.body,
                boundary == std::string_view::npos ? std::string_view() : type.substr(boundary + 9), uploads);
            try {
                // Exceptions from parse are caught here rather than by the outer handler, so the
                // lines below still take over the files stored so far.
                ok = parser.parse(envelope);
            } catch (const std::exception&) {
                ok = false;
            }
            // Taken over before anything else can throw, so no stored file is lost track of.
            decoded->StoredFiles = std::move(parser.storedFiles);
            decoded->FailedStores = std::move(parser.failedStores);
            // Form bodies are logged decoded, where their secrets can be masked.
            if (ok) LogEnvelope("RPC request: %.*s", envelope);
        } else if (Contains(type, "application/json")) {
            reason = "body is not JSON";
            ok = envelope.fromString(std::string(frame.body));
            // Logged as read and written again by our writer, so that a member
            // name spelt with escapes is masked under the name it is read as.
            if (ok) {
                LogEnvelope("RPC request: %.*s", envelope);
            } else {
                LogBody("RPC request: %.*s", frame.body);
            }
            // Valid JSON that is an array or a scalar still fails here.
            if (ok && envelope.kind() != JsonValue::kObject) {
                reason = "body is not a JSON object";
                ok = false;
            }
        } else if (Contains(type, "application/x-www-form-urlencoded")) {
            readFormUrlEncoded(frame.body, envelope);
            LogEnvelope("RPC request: %.*s", envelope);
            ok = true;
            form = true;
        }
        if (ok) {
            // A form's Stub is always a number: missing is the one way to lack
            // it, and what `curl -d` makes of a JSON body sent without a type.
            reason = form ? "no Stub field in the form body (a JSON body needs Content-Type: application/json)"
                          : "Stub missing or not an integer";
            // A throw from these accessors lands in the catch below, with reason naming the field
            // being read.
            decoded->Stub = envelope["Stub"].asInt();
            reason = "MethodName missing or not a string";
            decoded->MethodName = envelope["MethodName"].asCString();
            // MethodInput is moved out of the envelope, which is discarded after this block.
            decoded->MethodInput = std::move(envelope["MethodInput"]);
        }
    } catch (const std::exception&) {
        ok = false;
    }
    // The files stored for a refused request are removed at once. request and taken stay
    // unchanged.
    if (!ok) {
        decoded->removeStoredFiles();
        if (why != nullptr) *why = reason;
        return RpcReadResult::kInvalid;
    }
    // The frame size counts the header too, e.g. a 100-byte header block with its separator plus a
    // 50-byte body gives 150.
    decoded->FrameSize = frame.length;
    request = std::move(decoded);
    taken = frame.length;
    return RpcReadResult::kFrame;
}

size_t RpcProtocol::frameLength(std::string_view bytes, size_t maxBody) {
    bool never = false;
    return frameLength(bytes, maxBody, never);
}

// never is true for an invalid frame and also for one still waiting but already doomed by a
// missing Content-Length. The result is 0 when invalid and also while the header is incomplete,
// since frame.length is set only once the length is read.
size_t RpcProtocol::frameLength(std::string_view bytes, size_t maxBody, bool& never) {
    Frame frame;
    const char* why = nullptr;
    const RpcReadResult result = ReadFrame(bytes, frame, maxBody, why);
    never = result == RpcReadResult::kInvalid || why != nullptr;
    return result == RpcReadResult::kInvalid ? 0 : frame.length;
}

RpcReadResult RpcProtocol::read(std::string_view bytes, size_t& taken, std::unique_ptr<RpcResponse>& response,
                                const char** why) {
    Frame frame;
    const char* reason = nullptr;
    // Responses are held only to the protocol's own body cap, with no per-server limit.
    const RpcReadResult framing = ReadFrame(bytes, frame, kRpcMaxBody, reason);
    if (why != nullptr && reason != nullptr) *why = reason;
    if (framing != RpcReadResult::kFrame) return framing;

    // The raw body is logged before parsing, so a response that fails to decode is still recorded.
    LogBody("RPC response: %.*s", frame.body);
    auto decoded = std::make_unique<RpcResponse>();
    try {
        JsonValue envelope;
        reason = "body is not a JSON response";
        // Throwing sends a parse failure to the same handler as an accessor that throws.
        if (!envelope.fromString(std::string(frame.body))) throw std::runtime_error(reason);
        decoded->Stub = envelope["Stub"].asInt();
        decoded->Result = envelope["Result"].asBool();
        decoded->Message = envelope["Message"].asCString();
        decoded->MethodName = envelope["MethodName"].asCString();
        decoded->MethodOutput = std::move(envelope["MethodOutput"]);
    } catch (const std::exception&) {
        if (why != nullptr) *why = reason;
        return RpcReadResult::kInvalid;
    }
    response = std::move(decoded);
    taken = frame.length;
    return RpcReadResult::kFrame;
}

// Always succeeds, and the body is always sent as application/json.
bool RpcProtocol::write(const RpcRequest& request, std::string& frame) {
    JsonValue envelope;
    envelope["Stub"] = static_cast<int>(request.Stub);
    envelope["MethodName"] = request.MethodName.str();
    envelope["MethodInput"] = request.MethodInput;
    std::string body;
    envelope.toString(body);
    LogBody("RPC request: %.*s", body);
    frame = FrameHeader("application/json", body.size()) + body;
    return true;
}

bool RpcProtocol::write(const RpcResponse& response, std::string& frame) {
    JsonValue envelope;
    envelope["Stub"] = static_cast<int>(response.Stub);
    envelope["Result"] = response.Result;
    envelope["MethodName"] = response.MethodName.str();
    envelope["MethodOutput"] = response.MethodOutput;
    // For a file response, Message holds the file's path, so the envelope's Message is sent empty.
    envelope["Message"] = response.isFile ? std::string() : response.Message.str();
    std::string text;
    envelope.toString(text);
    LogBody("RPC response: %.*s", text);
    if (!response.isFile) {
        frame = FrameHeader("text/html", text.size()) + text;
        return true;
    }

    std::string body;
    Utilities::FileImpl file(response.Message);
    // Each line readLine returns is followed by CRLF. If the file does not open, the attachment is
    // still sent, with an empty body.
    if (file.open(true) != Utilities::kInvalidFileHandle) {
        Utilities::FileStream stream(file.getHandle());
        DualString line;
        while (stream.readLine(line)) {
            body += line.str();
            body += "\r\n";
        }
        file.close();
    }
    // A control byte in the name would end the header line early.
    std::string name =
        (response.FileName.empty() ? Utilities::Path::GetFileName(response.Message) : response.FileName).str();
    std::erase_if(name, IsControl);
    frame =
        FrameHeader("application/octet-stream", body.size(),
                    "Content-Transfer-Encoding: binary\r\nContent-Disposition: attachment; filename=" + name +
                        "\r\n") +
        body;
    return true;
}

// Splits at '&'. A piece without '=' serves as both name and value, so
// "Stub=5&MethodName=Get&x=1&flag" gives Stub 5, MethodName "Get" and MethodInput
// {"x":"1","flag":"flag"}. An empty body yields a single empty member.
void RpcProtocol::readFormUrlEncoded(std::string_view body, JsonValue& envelope) {
    // MethodInput is made an object first, so it exists even when the form carries no input field.
    envelope["MethodInput"].makeObject();
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(body.find('&', start), body.size());
        const std::string_view piece = body.substr(start, end - start);
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            setFormField(envelope, std::string(piece), std::string(piece));
        } else {
            setFormField(envelope, std::string(piece.substr(0, equals)),
                         std::string(piece.substr(equals + 1)));
        }
        if (end == body.size()) break;
        start = end + 1;
    }
}

// Routes the two envelope fields to the top level and every other name into MethodInput. A
// repeated name keeps the last value. A non-numeric Stub reads as 0, e.g. "abc".
void RpcProtocol::setFormField(JsonValue& envelope, const std::string& name, const std::string& value) {
    if (name == "MethodName") {
        envelope["MethodName"] = value;
    } else if (name == "Stub") {
        envelope["Stub"] = static_cast<int>(ParseLong(value));
    } else {
        envelope["MethodInput"][name.c_str()] = value;
    }
}

// Only views are kept, so the body and boundary must outlive the parser.
MultipartParser::MultipartParser(std::string_view body, std::string_view boundary, const RpcUploads& uploads)
    : body(body), boundary(boundary), uploads_(uploads) {}

// Returns true only on reaching a closing boundary (one followed by "--"). Any earlier end of
// input sets failed and returns false.
bool MultipartParser::parse(JsonValue& envelope) {
    // An empty boundary is found everywhere and would never move the parser on.
    if (boundary.empty() || !detectLineBreak()) {
        failed = true;
        return false;
    }
    for (;;) {
        const int next = nextBoundary();
        // 0 is the closing boundary (success) and -1 means no boundary was found (failure).
        if (next <= 0) return next == 0;
        Headers headers;
        // Header lines are read until the blank line. A false caused by an error is told apart by
        // failed, checked right after.
        while (readHeaderLine(headers)) {
        }
        std::string_view content;
        if (failed || !readContent(content) || !applyPart(headers, content, envelope)) {
            failed = true;
            return false;
        }
    }
}

// The line break that follows the first boundary is taken as the one used throughout the body.
bool MultipartParser::detectLineBreak() {
    const size_t found = body.find(boundary);
    if (found == std::string_view::npos) return false;
    const std::string_view after = body.substr(found + boundary.size());
    if (after.starts_with("\r\n")) {
        lineBreak = "\r\n";
    } else if (after.starts_with("\n")) {
        lineBreak = "\n";
    } else {
        return false;
    }
    return true;
}

int MultipartParser::nextBoundary() {
    const size_t found = body.find(boundary, position);
    if (found == std::string_view::npos) {
        failed = true;
        return -1;
    }
    const size_t after = found + boundary.size();
    if (body.substr(after).starts_with("--")) return 0;
    // The cursor moves past the boundary and its line break, onto the part's first header line.
    position = std::min(after + lineBreak.size(), body.size());
    return 1;
}

// Returns false both at the blank line ending the headers (the cursor then moves past it) and on
// error (with failed set).
bool MultipartParser::readHeaderLine(Headers& headers) {
    if (position >= body.size()) {
        failed = true;
        return false;
    }
    // Only the first byte is compared, so any line starting with it counts as the blank line.
    if (body[position] == lineBreak[0]) {
        position = std::min(position + lineBreak.size(), body.size());
        return false;
    }
    lineEnd = body.find(lineBreak, position);
    if (lineEnd == std::string_view::npos) {
        failed = true;
        return false;
    }
    const std::string_view line = body.substr(position, lineEnd - position);
    if (!Contains(line, ": ")) {
        failed = true;
        return false;
    }
    // Text before the first ';' becomes the key. "Content-Disposition: form-data; name=\"f\";
    // filename=\"a.txt\"" gives the key "Content-Disposition: form-data" and the attributes name=f
    // and filename=a.txt.
    const size_t semicolon = line.find(';');
    std::string text;
    if (semicolon == std::string_view::npos) {
        text = line;
        // With the cursor already at the line end, readAttribute stops at once and steps past the
        // line break.
        position = lineEnd;
    } else {
        text = line.substr(0, semicolon);
        position += semicolon + 1;
        if (position < lineEnd && body[position] == ' ') ++position;
    }
    Attributes attributes;
    while (readAttribute(attributes)) {
    }
    headers.emplace(std::move(text), std::move(attributes));
    return true;
}

// Reads one "key=value" up to the next ';', skipping one blank after it. It returns false once the
// line is used up, leaving the cursor on the next line.
bool MultipartParser::readAttribute(Attributes& attributes) {
    // Ends at the line end found for this line, not at any byte that merely
    // looks like the start of a line break.
    if (position >= lineEnd) {
        position = std::min(lineEnd + lineBreak.size(), body.size());
        return false;
    }
    const std::string_view rest = body.substr(position, lineEnd - position);
    const size_t semicolon = rest.find(';');
    const std::string_view attribute = rest.substr(0, semicolon);
    if (semicolon == std::string_view::npos) {
        position = lineEnd;
    } else {
        position += semicolon + 1;
        if (position < lineEnd && body[position] == ' ') ++position;
    }
    const size_t equals = attribute.find('=');
    if (equals == std::string_view::npos) {
        attributes.emplace(std::string(attribute), std::string());
        return true;
    }
    std::string_view value = attribute.substr(equals + 1);
    // Quotes are stripped only when both ends carry one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    attributes.emplace(std::string(attribute.substr(0, equals)), std::string(value));
    return true;
}

// Example: with the cursor on "data\r\n--XYZ" and boundary "XYZ", the dashes are stepped back over
// to index 6, the CRLF is dropped, and content is "data".
bool MultipartParser::readContent(std::string_view& content) {
    const size_t found = body.find(boundary, position);
    // Without a further boundary the body has no closing one: the request
    // fails, so nothing of this part is applied or stored.
    if (found == std::string_view::npos) return false;
    size_t dashes = found;
    while (dashes > position && body[dashes - 1] == '-') --dashes;
    size_t end = dashes;
    if (end - position >= lineBreak.size() &&
        body.substr(end - lineBreak.size(), lineBreak.size()) == lineBreak) {
        end -= lineBreak.size();
    }
    content = body.substr(position, end - position);
    // The cursor is left at the dashes, so the next nextBoundary finds this same boundary.
    position = dashes;
    return true;
}

// Only "Content-Disposition: form-data" headers count. Plain fields go through setFormField, so
// parts named Stub or MethodName fill the envelope's top level. It fails only when storeFile
// refuses a file.
bool MultipartParser::applyPart(const Headers& headers, std::string_view content, JsonValue& envelope) {
    for (const auto& [text, attributes] : headers) {
        if (text != "Content-Disposition: form-data") continue;
        const auto name = attributes.find("name");
        const auto fileName = attributes.find("filename");
        if (fileName == attributes.end()) {
            if (name != attributes.end())
                RpcProtocol::setFormField(envelope, name->second, std::string(content));
            continue;
        }
        DualString path;
        if (!storeFile(fileName->second, content, path)) return false;
        // A file part without a name goes under the empty name.
        const std::string member = name != attributes.end() ? name->second : std::string();
        // The member holds the stored file's path, or the intended path when storing failed.
        envelope["MethodInput"][member.c_str()] = path.str();
    }
    return true;
}

// Returns false, failing the whole request, only when uploads are refused or the name has control
// bytes. Other failures return true with an entry in failedStores.
bool MultipartParser::storeFile(const std::string& fileName, std::string_view content, DualString& path) {
    if (!uploads_.accept) {
        ULOG_ERROR("File upload refused: fileName(%s)", fileName.c_str());
        return false;
    }
    if (std::any_of(fileName.begin(), fileName.end(), IsControl)) {
        ULOG_ERROR("Invalid upload file name");
        return false;
    }
    const size_t separator = fileName.find_last_of("\\/");
    // Only the last path component is kept, and the stamp goes before the extension, e.g.
    // "C:\\x\\report.pdf" becomes "report_YYYYMMDDhhmmss.pdf".
    const std::string name = separator == std::string::npos ? fileName : fileName.substr(separator + 1);
    // Without a dot, substr(0, npos) keeps the whole name as the stem, and the extension is empty.
    const size_t dot = name.rfind('.');
    const std::string stem = name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);

    const Utilities::DateTime now = Utilities::DateTime::LocalNow();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "_%04d%02d%02d%02d%02d%02d", int(now.year), int(now.month),
                  int(now.day), int(now.hour), int(now.minute), int(now.second));

    // Not storing the file fails only the call that needs it: the method is
    // told why and answers, instead of the connection being dropped.
    const auto notStored = [&](const DualString& meant, const DualString& cause) {
        ULOG_ERROR("Failed to store uploaded file(%s): %s", name.c_str(), cause.c_str());
        failedStores.push_back(RpcStoreFailure{meant, cause});
        // path gets the intended location, so the method can tell which file it lacks.
        path = meant;
        return true;
    };
    DualString folder = uploads_.folder;
    // An empty folder setting means the program's own directory, used without the own-folder
    // checks.
    if (folder.empty()) {
        DualString module;
        if (!Utilities::System::GetModulePath(module))
            return notStored(DualString(stem + stamp + extension), "the program's folder is unknown");
        folder = Utilities::Path::GetDirectory(module);
    } else {
        // A folder of the server's own: made again (owner-only) when someone
        // removed it, and never written through a link or into someone
        // else's folder, whose files the start's sweep would not take.
        DualString why;
        if (!Utilities::MakeOwnFolder(folder, why)) {
            DualString meant = folder;
            Utilities::Path::Append(meant, stem + stamp + extension);
            return notStored(meant, why);
        }
    }

    // Created exclusively: an earlier upload of the same name and second is
    // never replaced, the new one gets a counter instead.
    const std::string data(content);
    DualString full;
    const auto create = [&data](const DualString& candidate) {
        return Utilities::CreateWholeFile(candidate, data);
    };
    if (Utilities::MakeUnderNewName(folder, stem + stamp + extension, create, full)) {
        storedFiles.push_back(full);
        path = full;
        return true;
    }
    return notStored(full, Utilities::System::GetLastErrorMessage());
}

// A null text logs the operation alone, without detail.
void RpcProtocolGuard::LogException(const char* operation, const char* text) {
    if (text != nullptr) {
        ULOG_ERROR("RpcProtocol::%s threw an exception(%s)", operation, text);
    } else {
        ULOG_ERROR("RpcProtocol::%s threw an exception", operation);
    }
}
