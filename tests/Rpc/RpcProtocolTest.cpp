/*
 * Exercises RpcProtocol framing. read parses an HTTP-style frame holding a request or a response
 * and returns kFrame with the bytes it consumed, kNeedMore, or kInvalid; write builds such frames.
 * A request body may be JSON, URL-encoded form or multipart form data, and multipart file parts
 * are stored in the RpcUploads folder, with their stored paths taking the place of the field
 * values. Helpers build frames with an exact Content-Length, render JSON as text and list a
 * folder's files. Tables cover size and depth limits, exact round trips, file replies, storing and
 * refusing uploads, and a random mutation run that watches bounds and stored-file cleanup.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>

#include "../Utilities/TempFolder.h"
#include "Rpc/RpcProtocol.h"

using Utilities::JsonValue;
namespace fs = std::filesystem;

namespace {

// toString appends to the string it is given, so a fresh string is used; the expected texts show
// compact output with sorted keys.
std::string Text(const JsonValue& value) {
    std::string out;
    value.toString(out);
    return out;
}

// Builds a frame with the same Server header and header order that write produces, so hand-made
// frames and written frames look alike.
std::string Frame(const std::string& body, const std::string& type = "application/json") {
    return "HTTP/1.1 200 OK\r\nServer: RPC\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sorted, so comparisons do not depend on the order of directory iteration.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const std::string kCall = R"({"MethodInput":{"Ip":"192.0.2.7"},"MethodName":"GetUser","Stub":9})";

// For rows that expect kFrame, taken is the full frame length and stub, method and input are the
// decoded fields; the other rows keep the zero defaults.
TEST(RpcProtocolTest, RequestFramingTable) {
    struct Case {
        const char* name;
        std::string bytes;
        RpcReadResult result;
        size_t taken = 0;
        std::int32_t stub = 0;
        std::string method{};
        std::string input{};
    };
    const std::string full = Frame(kCall);
    const std::string lfOnly =
        "HTTP/1.1 200 OK\nContent-Length: " + std::to_string(kCall.size()) + "\n\n" + kCall;
    // Six hundred bytes of arrays nested 300 deep, more than read accepts inside MethodInput.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    // The content-length match is case-sensitive, so the lower-case row never finds its length and
    // keeps waiting. The cap row shows that 67108864 is accepted and one byte more is refused. In
    // the row without a Content-Type, taken is 72: a 39-byte header plus a 33-byte body. That row
    // also shows Stub true read as 1 and a missing MethodInput read as null.
    const Case cases[] = {
        {"whole frame", full, RpcReadResult::kFrame, full.size(), 9, "GetUser", R"({"Ip":"192.0.2.7"})"},
        {"LF-only header", lfOnly, RpcReadResult::kFrame, lfOnly.size(), 9, "GetUser",
         R"({"Ip":"192.0.2.7"})"},
        {"one and a half frames", full + full.substr(0, 40), RpcReadResult::kFrame, full.size(), 9, "GetUser",
         R"({"Ip":"192.0.2.7"})"},
        {"body not complete", full.substr(0, full.size() - 1), RpcReadResult::kNeedMore},
        {"header not complete", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", RpcReadResult::kNeedMore},
        {"lower-case length", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}", RpcReadResult::kNeedMore},
        {"length only in the body", "HTTP/1.1 200 OK\r\n\r\nContent-Length: 2\r\n\r\n{}",
         RpcReadResult::kNeedMore},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n{}", RpcReadResult::kInvalid},
        {"length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n{}",
         RpcReadResult::kInvalid},
        {"length at the cap", "HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n{}",
         RpcReadResult::kNeedMore},
        // 2^32 + 2 must saturate, not wrap to 2.
        {"length past 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 4294967298\r\n\r\n{}",
         RpcReadResult::kInvalid},
        {"no Content-Type is JSON",
         "HTTP/1.1 200 OK\r\nContent-Length: 33\r\n\r\n{\"MethodName\":\"Ping\",\"Stub\":true}",
         RpcReadResult::kFrame, 72, 1, "Ping", "null"},
        {"Stub as text", Frame(R"({"MethodName":"Ping","Stub":"7"})"), RpcReadResult::kInvalid},
        {"Stub missing", Frame(R"({"MethodName":"Ping"})"), RpcReadResult::kInvalid},
        {"MethodName not a string", Frame(R"({"MethodName":5,"Stub":1})"), RpcReadResult::kInvalid},
        {"body not JSON", Frame("Stub=1"), RpcReadResult::kInvalid},
        {"body an array", Frame("[1]"), RpcReadResult::kInvalid},
        {"repeated key of another kind", Frame(R"({"MethodName":"P","Stub":1,"Stub":{"a":1}})"),
         RpcReadResult::kInvalid},
        {"nested too deep", Frame(R"({"MethodName":"P","Stub":1,"MethodInput":)" + deep + "}"),
         RpcReadResult::kInvalid},
        {"other Content-Type", Frame(kCall, "text/plain"), RpcReadResult::kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // taken starts at a sentinel value to prove that read writes it, and sets the request,
        // only when it returns kFrame.
        size_t taken = 12345;
        std::unique_ptr<RpcRequest> request;
        ASSERT_EQ(RpcProtocol::read(c.bytes, taken, request), c.result);
        if (c.result != RpcReadResult::kFrame) {
            EXPECT_EQ(taken, 12345u);
            EXPECT_EQ(request, nullptr);
            continue;
        }
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(request->Stub, c.stub);
        EXPECT_EQ(request->getMethodName(), c.method.c_str());
        EXPECT_EQ(Text(request->getMethodInput()), c.input);
    }
}

TEST(RpcProtocolTest, HeaderBlockCap) {
    // This single header line is already longer than the whole header-block cap.
    const std::string filler = "X-Pad: " + std::string(kRpcMaxHeaderBlock, 'a') + "\r\n";
    size_t taken = 0;
    std::unique_ptr<RpcRequest> request;
    // Still no end of the header block past the cap.
    EXPECT_EQ(RpcProtocol::read("HTTP/1.1 200 OK\r\n" + filler, taken, request), RpcReadResult::kInvalid);
    // A complete block that is too long.
    EXPECT_EQ(
        RpcProtocol::read("HTTP/1.1 200 OK\r\n" + filler + "Content-Length: 2\r\n\r\n{}", taken, request),
        RpcReadResult::kInvalid);
    // A block that never names its length cannot stay pending past the cap.
    const std::string lower =
        "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n" + std::string(kRpcMaxHeaderBlock, '{');
    // With the length name unrecognised, read would wait forever; cap-many body bytes push the
    // total past the cap and force kInvalid instead.
    EXPECT_EQ(RpcProtocol::read(lower, taken, request), RpcReadResult::kInvalid);
}

// Responses go through the read overload that takes an RpcResponse, framed as text/html the way
// write frames them. A numeric Result reads as true, Result given as text is invalid, and Message
// is required.
TEST(RpcProtocolTest, ResponseReading) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        bool result = false;
        std::string message{};
    };
    const Case cases[] = {
        {"whole", R"({"Message":"success","MethodName":"M","MethodOutput":[1],"Result":true,"Stub":4})", true,
         true, "success"},
        {"Result as number", R"({"Message":"m","MethodName":"M","Result":2,"Stub":4})", true, true, "m"},
        {"Result false", R"({"Message":"failed","MethodName":"M","Result":false,"Stub":4})", true, false,
         "failed"},
        {"Message missing", R"({"MethodName":"M","Result":true,"Stub":4})", false},
        {"Result as text", R"({"Message":"m","MethodName":"M","Result":"yes","Stub":4})", false},
        {"not JSON", "<html>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string frame = Frame(c.body, "text/html");
        size_t taken = 0;
        std::unique_ptr<RpcResponse> response;
        // The trailing "HTTP" starts a next frame, so an exact taken proves read stops at the end
        // of the first frame.
        ASSERT_EQ(RpcProtocol::read(frame + "HTTP", taken, response),
                  c.ok ? RpcReadResult::kFrame : RpcReadResult::kInvalid);
        if (!c.ok) continue;
        EXPECT_EQ(taken, frame.size());
        EXPECT_EQ(response->Stub, 4);
        EXPECT_EQ(response->Result, c.result);
        EXPECT_FALSE(response->isFile);
        EXPECT_EQ(response->getMessage(), c.message.c_str());
    }
}

// write must produce these exact bytes: application/json for a request and text/html for a
// response, with Content-Length counted from the body (67 and 98 here).
TEST(RpcProtocolTest, ExactFramesRoundTrip) {
    RpcRequest request;
    request.Stub = -3;
    request.MethodName = "GetUser";
    request.MethodInput["Ip"] = "192.0.2.7";
    std::string frame;
    ASSERT_TRUE(RpcProtocol::write(request, frame));
    EXPECT_EQ(frame,
              "HTTP/1.1 200 OK\r\nServer: RPC\r\nContent-Type: application/json\r\nContent-Length: 67\r\n\r\n"
              R"({"MethodInput":{"Ip":"192.0.2.7"},"MethodName":"GetUser","Stub":-3})");
    size_t taken = 0;
    std::unique_ptr<RpcRequest> read;
    ASSERT_EQ(RpcProtocol::read(frame, taken, read), RpcReadResult::kFrame);
    EXPECT_EQ(taken, frame.size());
    EXPECT_EQ(read->Stub, -3);
    EXPECT_EQ(read->getMethodName(), "GetUser");
    EXPECT_EQ(Text(read->getMethodInput()), R"({"Ip":"192.0.2.7"})");

    RpcResponse response;
    response.Stub = -3;
    response.Result = true;
    response.Message = "success";
    response.MethodName = "GetUser";
    response.MethodOutput["User"] = "bob";
    ASSERT_TRUE(RpcProtocol::write(response, frame));
    EXPECT_EQ(
        frame,
        "HTTP/1.1 200 OK\r\nServer: RPC\r\nContent-Type: text/html\r\nContent-Length: 98\r\n\r\n"
        R"({"Message":"success","MethodName":"GetUser","MethodOutput":{"User":"bob"},"Result":true,"Stub":-3})");
    std::unique_ptr<RpcResponse> readResponse;
    // taken is reused from the request read; the response read must succeed regardless of its old
    // value.
    ASSERT_EQ(RpcProtocol::read(frame, taken, readResponse), RpcReadResult::kFrame);
    EXPECT_EQ(readResponse->Stub, -3);
    EXPECT_TRUE(readResponse->Result);
    EXPECT_EQ(readResponse->getMessage(), "success");
    EXPECT_EQ(readResponse->getMethodName(), "GetUser");
    EXPECT_EQ(Text(readResponse->getMethodOutput()), R"({"User":"bob"})");
}

// With isFile set, Message holds a path, and write sends that file's bytes as a binary attachment
// named by its base name. The five bytes on disk, "a\r\nb\n", go out as six because the lone LF is
// sent as CRLF.
TEST(RpcProtocolTest, FileReply) {
    TempFolder folder;
    WriteFileBytes(folder / "users.csv", "a\r\nb\n");
    RpcResponse response;
    response.isFile = true;
    response.Result = true;
    response.Message = folder / "users.csv";
    std::string frame;
    ASSERT_TRUE(RpcProtocol::write(response, frame));
    EXPECT_EQ(frame,
              "HTTP/1.1 200 OK\r\nServer: RPC\r\nContent-Type: application/octet-stream\r\n"
              "Content-Transfer-Encoding: binary\r\nContent-Disposition: attachment; filename=users.csv\r\n"
              "Content-Length: 6\r\n\r\na\r\nb\r\n");

    // A missing file still answers, with an empty attachment; a name far
    // longer than any fixed header buffer is carried whole.
    const std::string longName = std::string(300, 'n') + ".csv";
    response.Message = folder / longName;
    ASSERT_TRUE(RpcProtocol::write(response, frame));
    EXPECT_NE(frame.find("filename=" + longName + "\r\nContent-Length: 0\r\n\r\n"), std::string::npos);
    EXPECT_TRUE(frame.ends_with("\r\n\r\n"));
}

// readFormUrlEncoded turns a body into an envelope. MethodName and Stub go to the top level and
// every other field into MethodInput, which is always present. No percent or plus decoding is
// done, a field without '=' takes its own name as its value, and the last repeat of a field wins.
// Stub is read as a leading integer after blanks, is 0 when there are no digits, and saturates at
// the int32 maximum, as 99999999999 does here.
TEST(RpcProtocolTest, FormUrlEncodedTable) {
    struct Case {
        const char* body;
        std::string envelope;
    };
    const Case cases[] = {
        {"", R"({"MethodInput":{"":""}})"},
        {"Ip", R"({"MethodInput":{"Ip":"Ip"}})"},
        {"a%20b=c+d", R"({"MethodInput":{"a%20b":"c+d"}})"},
        {"MethodName=GetUser&Stub=12&Ip=1&Ip=2",
         R"({"MethodInput":{"Ip":"2"},"MethodName":"GetUser","Stub":12})"},
        {"Stub=x&&=v", R"({"MethodInput":{"":"v"},"Stub":0})"},
        {"Stub=99999999999", R"({"MethodInput":{},"Stub":2147483647})"},
        {"Stub= -5z", R"({"MethodInput":{},"Stub":-5})"},
        {"MethodName=GetVersion&Stub=3", R"({"MethodInput":{},"MethodName":"GetVersion","Stub":3})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        JsonValue envelope;
        RpcProtocol::readFormUrlEncoded(c.body, envelope);
        EXPECT_EQ(Text(envelope), c.envelope);
    }

    size_t taken = 0;
    std::unique_ptr<RpcRequest> request;
    // The same body through read gives a complete request; the next check shows that a form
    // without MethodName is refused.
    ASSERT_EQ(RpcProtocol::read(Frame("MethodName=GetVersion&Stub=3", "application/x-www-form-urlencoded"),
                                taken, request),
              RpcReadResult::kFrame);
    EXPECT_EQ(request->Stub, 3);
    EXPECT_EQ(request->getMethodName(), "GetVersion");
    // No MethodName field: nothing to call.
    EXPECT_EQ(RpcProtocol::read(Frame("Stub=3", "application/x-www-form-urlencoded"), taken, request),
              RpcReadResult::kInvalid);
}

class MultipartTest : public ::testing::Test {
protected:
    // The comma operator sets both fields in one statement, enabling uploads into the temporary
    // folder.
    MultipartTest() { uploads_.accept = true, uploads_.folder = folder_.path(); }

    // Clears taken_ and request_ first, so a failed read cannot leave an earlier request behind
    // for the checks.
    RpcReadResult Read(const std::string& body, const std::string& boundary = "XyZ") {
        taken_ = 0;
        request_.reset();
        return RpcProtocol::read(Frame(body, "multipart/form-data; boundary=" + boundary), taken_, request_,
                                 uploads_);
    }

    TempFolder folder_;
    RpcUploads uploads_;
    size_t taken_ = 0;
    std::unique_ptr<RpcRequest> request_;
};

// Builds one part: delimiter line, Content-Disposition header, blank line, content, line break. lb
// lets the tests use LF-only line breaks.
std::string Part(const std::string& disposition, const std::string& content, const std::string& lb = "\r\n") {
    return "--XyZ" + lb + "Content-Disposition: form-data; " + disposition + lb + lb + content + lb;
}

const std::string kClose = "--XyZ--\r\n";
// The two fields every valid multipart request needs here.
const std::string kCallFields = Part("name=\"MethodName\"", "Import") + Part("name=\"Stub\"", "12");

// Only field parts here, so nothing may be stored. A part without name is dropped, name= without
// quotes runs to the line end, and name=" alone yields a field named by a quote. A trailing ';'
// and extra part headers are ignored. Content ends at the delimiter even without a line break
// before it, and dashes and CRLF inside content are kept as they are.
TEST_F(MultipartTest, FieldTable) {
    struct Case {
        const char* name;
        std::string body;
        std::string envelope;  // Stub, MethodName and MethodInput as read
    };
    const Case cases[] = {
        {"fields", kCallFields + Part("name=\"Ip\"", "192.0.2.7") + kClose,
         R"({"MethodInput":{"Ip":"192.0.2.7"},"MethodName":"Import","Stub":12})"},
        {"Stub not a number", Part("name=\"MethodName\"", "M") + Part("name=\"Stub\"", "x") + kClose,
         R"({"MethodInput":null,"MethodName":"M","Stub":0})"},
        {"LF line breaks",
         Part("name=\"MethodName\"", "M", "\n") + Part("name=\"Stub\"", "3", "\n") +
             Part("name=A", "v", "\n") + "--XyZ--\n",
         R"({"MethodInput":{"A":"v"},"MethodName":"M","Stub":3})"},
        {"no name, unquoted and short values, ';' at the line end, other headers",
         kCallFields + Part("other=\"1\"", "dropped") + Part("name=B", "unquoted") +
             Part("name=\"", "short") +
             "--XyZ\r\nContent-Disposition: form-data; name=\"C\";\r\nContent-Type: text/plain\r\n\r\nc\r\n" +
             kClose,
         R"({"MethodInput":{"\"":"short","B":"unquoted","C":"c"},"MethodName":"Import","Stub":12})"},
        {"content without a line break before the boundary",
         kCallFields + "--XyZ\r\nContent-Disposition: "
                       "form-data; name=\"D\"\r\n\r\nxyz--XyZ--",
         R"({"MethodInput":{"D":"xyz"},"MethodName":"Import","Stub":12})"},
        {"content holding dashes and line breaks", kCallFields + Part("name=\"E\"", "a\r\n-b-") + kClose,
         R"({"MethodInput":{"E":"a\r\n-b-"},"MethodName":"Import","Stub":12})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Read(c.body), RpcReadResult::kFrame);
        JsonValue seen;
        seen["Stub"] = request_->Stub;
        seen["MethodName"] = request_->MethodName.str();
        seen["MethodInput"] = request_->MethodInput;
        EXPECT_EQ(Text(seen), c.envelope);
        EXPECT_TRUE(request_->StoredFiles.empty());
    }
    EXPECT_TRUE(FilesIn(folder_.path()).empty());
}

// Most rows put an upload before the broken spot, so the empty folder after each read shows that
// files stored before a failure are removed again.
TEST_F(MultipartTest, BrokenLayoutsAreInvalidAndLeaveNoFile) {
    const std::string upload = Part("name=\"ImportFile\"; filename=\"users.csv\"", "1.2.3.4,bob");
    struct Case {
        const char* name;
        std::string body;
        std::string boundary = "XyZ";
    };
    // The NUL row passes an explicit length of 27 so the string keeps the bytes after the NUL.
    const Case cases[] = {
        {"boundary not in the body", kCallFields + kClose, "Other"},
        {"empty boundary", kCallFields + kClose, ""},
        {"no line break after the boundary",
         "--XyZ Content-Disposition: form-data; name=\"A\"\r\n\r\nv\r\n" + kClose},
        {"header without ': '",
         upload + "--XyZ\r\nContent-Disposition:form-data; name=\"A\"\r\n\r\nv\r\n" + kClose},
        {"header line without its line break", upload + "--XyZ\r\nContent-Disposition: form-data"},
        {"no closing boundary", kCallFields + upload + Part("name=\"A\"", "v")},
        {"nothing after the last boundary", kCallFields + upload + "--XyZ"},
        {"control byte in the file name",
         kCallFields + Part("name=\"F\"; filename=\"a\x01.csv\"", "x") + kClose},
        {"NUL in the file name",
         kCallFields + Part(std::string("name=\"F\"; filename=\"a\0.csv\"", 27), "x") + kClose},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Read(c.body, c.boundary), RpcReadResult::kInvalid);
        EXPECT_EQ(request_, nullptr);
        EXPECT_TRUE(FilesIn(folder_.path()).empty());
    }
    // No boundary parameter at all.
    size_t taken = 0;
    // A multipart type with no boundary parameter at all is refused.
    EXPECT_EQ(
        RpcProtocol::read(Frame(kCallFields + kClose, "multipart/form-data"), taken, request_, uploads_),
        RpcReadResult::kInvalid);
}

// A stored file takes the base name after the last '/' or '\', with '_' and a 14-digit stamp
// placed before any extension. A second upload of the same name may get "_1", so the two paths
// always differ. A part with no field name is still stored, which makes four files but only three
// fields.
TEST_F(MultipartTest, UploadsAreStoredBesideEachOtherAndNeverReplaced) {
    const std::string body =
        kCallFields + Part("name=\"ImportFile\"; filename=\"C:\\Users\\me\\users.csv\"", "1.2.3.4,bob") +
        Part("name=\"Again\"; filename=\"dir/users.csv\"", "second") +
        Part("name=\"Plain\"; filename=\"README\"", "") + Part("filename=\"nameless.txt\"", "n") + kClose;
    ASSERT_EQ(Read(body), RpcReadResult::kFrame);
    const std::string stamp = "_[0-9]{14}";
    const std::string first = request_->MethodInput["ImportFile"].asCString();
    const std::string second = request_->MethodInput["Again"].asCString();
    const std::string plain = request_->MethodInput["Plain"].asCString();
    EXPECT_TRUE(std::regex_match(first, std::regex(folder_.path() + "/users" + stamp + "\\.csv"))) << first;
    EXPECT_TRUE(std::regex_match(second, std::regex(folder_.path() + "/users" + stamp + "(_1)?\\.csv")))
        << second;
    EXPECT_TRUE(std::regex_match(plain, std::regex(folder_.path() + "/README" + stamp))) << plain;
    EXPECT_NE(first, second);
    EXPECT_EQ(ReadFileBytes(first), "1.2.3.4,bob");
    EXPECT_EQ(ReadFileBytes(second), "second");
    EXPECT_EQ(ReadFileBytes(plain), "");
    EXPECT_EQ(request_->StoredFiles.size(), 4u);
    EXPECT_EQ(FilesIn(folder_.path()).size(), 4u);

    // Whoever ends the request unused removes what it stored.
    request_->removeStoredFiles();
    EXPECT_TRUE(FilesIn(folder_.path()).empty());
}

// With accept false, any file part fails the whole request and nothing is written; field-only
// requests still read.
TEST_F(MultipartTest, ServerWithoutUploadsRefusesFileParts) {
    uploads_.accept = false;
    EXPECT_EQ(Read(kCallFields + Part("name=\"F\"; filename=\"a.csv\"", "x") + kClose),
              RpcReadResult::kInvalid);
    EXPECT_TRUE(FilesIn(folder_.path()).empty());
    EXPECT_EQ(Read(kCallFields + kClose), RpcReadResult::kFrame);
}

// An upload that cannot be stored fails only the method that needs it: the
// request is read, its field names the path meant, and the cause travels
// with it. The folder must be the server's own: a link or another user's
// folder is refused and nothing lands where it points. A missing folder of
// the server's own is made again, owner-only.
TEST_F(MultipartTest, UploadThatCannotBeStoredReachesTheMethodWithItsCause) {
    // Each row puts something unusable at the upload folder's path. The read still succeeds, and
    // the failure is recorded in FailedStores instead.
    const std::string body = kCallFields + Part("name=\"F\"; filename=\"a.csv\"", "x") + kClose;
    fs::create_directory(folder_ / "elsewhere");
    const struct {
        const char* name;
        // make builds the obstacle at the given path; returning false skips the row where it
        // cannot be built.
        std::function<bool(const std::string&)> make;  // false: not possible here
        const char* cause;
    } cases[] = {
        {"a plain file", [](const std::string& path) { WriteFileBytes(path, "not a folder"); return true; },
         "The system cannot find the path specified."},
        {"a link to a folder",
         [this](const std::string& path) {
             fs::create_directory_symlink(folder_ / "elsewhere", path);
             return true;
         },
         "The folder is a symbolic link, not one of the agent's own."},
        {"another user's folder",
         [](const std::string& path) {
             fs::create_directory(path);
             // Only root can give a folder away.
             return chown(path.c_str(), 65534, 65534) == 0;
         },
         "The folder belongs to another user."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string folder = folder_ / row.name;
        if (!row.make(folder)) continue;
        uploads_.folder = folder;
        ASSERT_EQ(Read(body), RpcReadResult::kFrame);
        // The field holds the path the file would have had. The empty "elsewhere" folder proves
        // the link was not followed.
        const std::string meant = request_->MethodInput["F"].asCString();
        EXPECT_TRUE(std::regex_match(meant, std::regex(folder + "/a_[0-9]{14}\\.csv"))) << meant;
        EXPECT_TRUE(request_->StoredFiles.empty());
        ASSERT_EQ(request_->FailedStores.size(), 1u);
        EXPECT_EQ(request_->FailedStores[0].path.str(), meant);
        EXPECT_EQ(request_->FailedStores[0].cause.str(), row.cause);
        EXPECT_TRUE(FilesIn(folder_ / "elsewhere").empty());
    }

    // A missing nested folder is created and given owner-only permissions, exactly owner_all.
    uploads_.folder = folder_ / "made/again";
    ASSERT_EQ(Read(body), RpcReadResult::kFrame);
    EXPECT_TRUE(request_->FailedStores.empty());
    ASSERT_EQ(request_->StoredFiles.size(), 1u);
    EXPECT_EQ(ReadFileBytes(request_->StoredFiles[0].str()), "x");
    EXPECT_EQ(fs::status(folder_ / "made/again").permissions() & fs::perms::all, fs::perms::owner_all);
    request_->removeStoredFiles();
}

// Random mutations of valid frames of every body kind: never a crash or a
// read past the buffer (the sanitizers watch), and no stored file outlives an
// invalid request.
TEST_F(MultipartTest, MutatedFramesStayWithinBounds) {
    // One valid seed per body kind; the multipart seed carries an upload, so stored-file cleanup
    // is exercised too.
    const std::string seeds[] = {
        Frame(kCall),
        Frame("MethodName=GetUser&Stub=2&Ip=192.0.2.7", "application/x-www-form-urlencoded"),
        Frame(kCallFields + Part("name=\"ImportFile\"; filename=\"users.csv\"", "1.2.3.4,bob") + kClose,
              "multipart/form-data; boundary=XyZ"),
    };
    // A fixed seed makes every run replay the same mutations, so a failing round can be
    // reproduced.
    std::mt19937 random(20240611);
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = seeds[round % 3];
        // One to four edits: overwrite a byte, erase up to 8 bytes, insert a copy of up to 8 bytes
        // taken from elsewhere in the frame, or truncate.
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int edit = 0; edit < edits && !bytes.empty(); ++edit) {
            const size_t at = random() % bytes.size();
            switch (random() % 4) {
                case 0:
                    bytes[at] = static_cast<char>(random());
                    break;
                case 1:
                    bytes.erase(at, 1 + random() % 8);
                    break;
                case 2:
                    // substr clips at the end of the string, so a copy that starts near the end is
                    // just shorter.
                    bytes.insert(at, bytes.substr(random() % bytes.size(), 1 + random() % 8));
                    break;
                default:
                    bytes.resize(at);
                    break;
            }
        }
        size_t taken = 0;
        std::unique_ptr<RpcRequest> request;
        // After kFrame the test removes what was stored. After any other result read must already
        // have removed it, as the empty-folder check below demands.
        if (RpcProtocol::read(bytes, taken, request, uploads_) == RpcReadResult::kFrame) {
            ASSERT_LE(taken, bytes.size());
            request->removeStoredFiles();
        }
        std::unique_ptr<RpcResponse> response;
        // The same bytes also go through the response reader, which takes no uploads, and it must
        // stay within bounds as well.
        if (RpcProtocol::read(bytes, taken, response) == RpcReadResult::kFrame) {
            ASSERT_LE(taken, bytes.size());
        }
        ASSERT_TRUE(FilesIn(folder_.path()).empty()) << "round " << round;
    }
}

}  // namespace
