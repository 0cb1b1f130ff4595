/*
 * Checks that RPC log records never show secret member values. A table drives MaskRpcSecrets
 * directly, and a fixture points the global gRpcLog at an RpcLog that writes to a temporary
 * Rpc.log, so the records made by RpcProtocol::write and RpcProtocol::read can be inspected.
 * Members named Passwd, or any name ending in it, become an empty string. SharedKey, SharedAPIKey
 * and APIInput become "***", whatever JSON kind the value has, and a record cut off inside a value
 * is masked up to its end. The fixture restores the global log level and clears gRpcLog when each
 * test ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "../Utilities/TempFolder.h"
#include "Rpc/RpcLog.h"
#include "Rpc/RpcProtocol.h"

namespace {

// Each row pairs a log text with the exact text expected after masking; a row whose two texts are
// equal expects nothing to be touched.
TEST(RpcLogTest, MaskingTable) {
    struct Case {
        const char* name;
        std::string text;
        std::string masked;
    };
    const Case cases[] = {
        {"password beside an ordinary member", R"({"Passwd":"secret","User":"bob"})",
         R"({"Passwd":"","User":"bob"})"},
        {"any name ending in Passwd", R"({"ServiceLogonPasswd":"s3"})", R"({"ServiceLogonPasswd":""})"},
        {"shared key", R"({"Ip":"192.0.2.1","SharedKey":"k1"})", R"({"Ip":"192.0.2.1","SharedKey":"***"})"},
        {"API key", R"({"SharedAPIKey":"abc"})", R"({"SharedAPIKey":"***"})"},
        {"tunnel input", R"({"APIInput":"eyJ4IjoxfQ=="})", R"({"APIInput":"***"})"},
        {"blanks around the colon", "{\"Passwd\" :\t\"secret\", \"SharedKey\" : \"k\"}",
         "{\"Passwd\" :\t\"\", \"SharedKey\" : \"***\"}"},
        {"escaped quote inside", R"({"Passwd":"a\"b","User":"bob"})", R"({"Passwd":"","User":"bob"})"},
        {"value ending in an escaped backslash", R"({"Passwd":"a\\","User":"bob"})",
         R"({"Passwd":"","User":"bob"})"},
        {"escaped backslash before an escaped quote", R"({"SharedKey":"a\\\"b","U":"c"})",
         R"({"SharedKey":"***","U":"c"})"},
        {"record cut inside a password", R"(RPC request: {"User":"bob","Passwd":"sec)",
         R"(RPC request: {"User":"bob","Passwd":")"},
        {"record cut inside a key", R"({"SharedKey":"abc)", R"({"SharedKey":"***)"},
        {"every occurrence, nested too",
         R"({"A":{"Passwd":"1"},"B":[{"SharedKey":"2"}],"Passwd":"3","X":"Passwd"})",
         R"({"A":{"Passwd":""},"B":[{"SharedKey":"***"}],"Passwd":"","X":"Passwd"})"},
        {"nothing to mask", R"({"User":"bob","Passwd":null,"MySharedKey":"v","SharedKeys":"w"})",
         R"({"User":"bob","Passwd":null,"MySharedKey":"v","SharedKeys":"w"})"},
        {"names inside a value stay", R"({"Note":"\"Passwd\":\"x\""})", R"({"Note":"\"Passwd\":\"x\""})"},
        {"secrets held as other kinds", R"({"Passwd":1234,"SharedKey":[1,{"a":"]"}],"SharedAPIKey":true,"U":5})",
         R"({"Passwd":"","SharedKey":"***","SharedAPIKey":"***","U":5})"},
        {"a cut number", R"({"SharedKey":12)", R"({"SharedKey":"***")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        // The text is masked in place, and the return value must be true exactly when the text
        // changed, so the rows with nothing to mask check for a false return.
        EXPECT_EQ(MaskRpcSecrets(text), c.text != c.masked);
        EXPECT_EQ(text, c.masked);
    }
}

class RpcLogFileTest : public ::testing::Test {
protected:
    // The global level is saved before the body raises it, so the destructor can put it back.
    // Level 8 lets debug records through, while the test below shows that 7 does not.
    RpcLogFileTest() : savedLevel_(Utilities::gLogLevel.load()) {
        log_.addStorage(new RpcLogFile(folder_ / "Rpc.log"));
        gRpcLog.store(&log_);
        Utilities::gLogLevel.store(8);
    }
    // The destructor body runs before the members are destroyed, so gRpcLog is cleared while log_
    // still exists and no global is left pointing at a destroyed log.
    ~RpcLogFileTest() override {
        gRpcLog.store(nullptr);
        Utilities::gLogLevel.store(savedLevel_);
    }

    // Reads the whole log file again on every call, so each check sees everything recorded so far.
    std::string Logged() const { return ReadFileBytes(folder_ / "Rpc.log"); }

    // Declared before log_, so the folder is made first and removed only after log_ and its file
    // storage are gone.
    TempFolder folder_;
    RpcLog log_;
    std::uint32_t savedLevel_;
};

// Writing a frame records the request at debug level as compact JSON with sorted keys, with the
// password emptied and the API key starred.
TEST_F(RpcLogFileTest, FramesAreRecordedMasked) {
    RpcRequest request;
    request.Stub = 1;
    request.MethodName = "SetSettings";
    request.MethodInput["ServiceLogonPasswd"] = "hunter2";
    request.MethodInput["SharedAPIKey"] = "apikey";
    std::string frame;
    RpcProtocol::write(request, frame);
    const std::string logged = Logged();
    EXPECT_NE(
        logged.find(" TAG_DEBUG RPC request: {\"MethodInput\":{\"ServiceLogonPasswd\":\"\",\"SharedAPIKey\":"
                    "\"***\"},\"MethodName\":\"SetSettings\",\"Stub\":1}\r\n"),
        std::string::npos)
        << logged;
    // The raw secrets must appear nowhere in the file, not just on the expected line.
    EXPECT_EQ(logged.find("hunter2"), std::string::npos);
    EXPECT_EQ(logged.find("apikey"), std::string::npos);
}

// Every request is logged as read, so a member name spelt with an escape is
// masked under the name the method reads.
TEST_F(RpcLogFileTest, RequestBodiesAreLoggedAsTheirMaskedEnvelope) {
    // The same call in JSON, URL-encoded form and multipart form bodies. Each must be read to the
    // same request, and each must be logged as that request's envelope rather than as its raw
    // body.
    const std::string forms[][2] = {
        {"application/json",
         R"({"MethodInput":{"Passwd\z":"pw1","SharedKey":"k%3Dsecret"},"MethodName":"AddAppliance","Stub":2})"},
        {"application/x-www-form-urlencoded",
         "MethodName=AddAppliance&Stub=2&SharedKey=k%3Dsecret&Passwd=pw1"},
        {"multipart/form-data; boundary=B",
         "--B\r\nContent-Disposition: form-data; name=\"MethodName\"\r\n\r\nAddAppliance\r\n"
         "--B\r\nContent-Disposition: form-data; name=\"Passwd\"\r\n\r\npw1\r\n"
         "--B\r\nContent-Disposition: form-data; name=\"SharedKey\"\r\n\r\nk%3Dsecret\r\n"
         "--B\r\nContent-Disposition: form-data; name=\"Stub\"\r\n\r\n2\r\n--B--\r\n"},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form[0]);
        // The Content-Length is computed from the body, so read sees exactly one whole frame.
        const std::string frame = "HTTP/1.1 200 OK\r\nContent-Type: " + form[0] +
                                  "\r\nContent-Length: " + std::to_string(form[1].size()) + "\r\n\r\n" +
                                  form[1];
        size_t taken = 0;
        std::unique_ptr<RpcRequest> request;
        // Reading is what produces the log record; the check on Passwd confirms the escaped name
        // in the JSON form was read as plain Passwd.
        ASSERT_EQ(RpcProtocol::read(frame, taken, request), RpcReadResult::kFrame);
        EXPECT_EQ(request->MethodInput["Passwd"].asCString(), std::string("pw1"));
    }
    const std::string logged = Logged();
    EXPECT_EQ(logged.find("pw1"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
    const std::string line =
        "RPC request: "
        "{\"MethodInput\":{\"Passwd\":\"\",\"SharedKey\":\"***\"},\"MethodName\":\"AddAppliance\","
        "\"Stub\":2}\r\n";
    // Counts the non-overlapping occurrences of the envelope line; three means one masked line for
    // each body form.
    size_t count = 0;
    for (size_t at = logged.find(line); at != std::string::npos; at = logged.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 3u) << logged;
}

TEST_F(RpcLogFileTest, NothingIsRecordedBelowDebugVerbosity) {
    // Dropping one level below debug must suppress the request record completely.
    Utilities::gLogLevel.store(7);
    RpcRequest request;
    request.MethodName = "GetVersion";
    std::string frame;
    RpcProtocol::write(request, frame);
    EXPECT_EQ(Logged(), "");
}

}  // namespace
