/*
 * Tests HttpRequest's POST over TLS against a local test server whose certificates come from a PKI
 * shared by the whole suite. Each case routes the fixed host name to the server's loopback port
 * through an environment variable, sends a form body, and checks the bytes the server received and
 * the single record added to a capturing log. The fixture swaps the global log and verbosity for
 * the test's own and restores them in TearDown. It also points the CA-file and app-data variables
 * at the PKI directory and clears proxy variables first. Success is logged at info only at
 * verbosity 7, and every failure gives false and exactly one error record.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CapturedLog.h"
#include "TestPki.h"
#include "TlsTestServer.h"
#include "Utilities/HttpRequest.h"
#include "Utilities/Log.h"

using Utilities::DualString;
using Utilities::HttpRequest;

namespace {

using TestTls::kHost;
using TestTls::Pki;
using TestTls::Reply;
using TestTls::TlsServer;
// No leading slash here: the request line shows it as "/feedback/feedback.aspx", so the request
// adds the slash itself.
constexpr const char* kResource = "feedback/feedback.aspx";

// pki_ lives for the whole suite, while each test gets a fresh log_ and storage_ and keeps the
// previous global log and level in savedLog_ and savedLevel_ for TearDown to put back.
class HttpRequestTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The test server writes to peers that may have hung up already; the
        // programs ignore SIGPIPE as well.
        std::signal(SIGPIPE, SIG_IGN);
        // Built once and shared by every test; TearDownTestSuite deletes it and resets the
        // pointer.
        pki_ = new Pki();
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // storage_ is attached to log_ before log_ becomes the global log, so no record written during
    // the test can slip past the capture.
    void SetUp() override {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
        appData_ = pki_->dir / "appdata";
        std::filesystem::create_directories(appData_);
        setenv("QUILLMARK_APPDATA", appData_.c_str(), 1);
        setenv("QUILLMARK_CA_FILE", pki_->caFile().c_str(), 1);
        storage_ = new CapturingLogStorage();
        log_.addStorage(storage_);
        // exchange hands back the previous global log and level for TearDown, and level 7 is what
        // lets success records through (see NoSuccessRecordBelowVerbositySeven).
        savedLog_ = Utilities::gLog.exchange(&log_);
        savedLevel_ = Utilities::gLogLevel.exchange(7);
    }
    // storage_ is not deleted here because log_ owns it. The routing and CA variables are unset so
    // one test's settings cannot reach the next.
    void TearDown() override {
        Utilities::gLog.store(savedLog_);
        Utilities::gLogLevel.store(savedLevel_);
        unsetenv("QUILLMARK_CONNECT_TO");
        unsetenv("QUILLMARK_CA_FILE");
        unsetenv("QUILLMARK_APPDATA");
    }

    static void RouteTo(int port) {
        const std::string value = std::string(kHost) + ":443:127.0.0.1:" + std::to_string(port);
        setenv("QUILLMARK_CONNECT_TO", value.c_str(), 1);
    }

    // The first argument becomes the User-Agent header, as the header checks below show, and
    // server defaults to kHost so only the bad-name case passes another one.
    static bool Send(const DualString& content, const char* server = kHost) {
        HttpRequest request("Sending Feedback", server, kResource, content, "POST");
        return request.send();
    }

    static Pki* pki_;
    std::filesystem::path appData_;
    Utilities::Log log_{7};
    CapturingLogStorage* storage_ = nullptr;  // owned by log_
    Utilities::Log* savedLog_ = nullptr;
    std::uint32_t savedLevel_ = 7;
};

Pki* HttpRequestTest::pki_ = nullptr;

TEST_F(HttpRequestTest, PostsTheFormAndRecordsTheSuccess) {
    // A body with a two-byte UTF-8 character and an empty body. A new server per pass makes
    // server.request() hold only this pass's request.
    const std::string contents[] = {"name=J\xC3\xBCrgen&text=hello+world%21", ""};
    for (const std::string& content : contents) {
        SCOPED_TRACE("content: " + content);
        TlsServer server(pki_->server.get(), pki_->serverKey.get(), Reply::k200);
        RouteTo(server.port());
        const size_t before = storage_->records().size();
        ASSERT_TRUE(Send(content));

        const std::string request = server.request();
        const size_t headEnd = request.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << request;
        // Keeping the CRLF of the last header lets every header search below be anchored as
        // "\r\nName: value\r\n".
        const std::string head = request.substr(0, headEnd + 2);
        EXPECT_EQ(head.rfind("POST /feedback/feedback.aspx HTTP/1.1\r\n", 0), 0u) << head;
        EXPECT_NE(head.find("\r\nHost: feedback.quillmark.invalid\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nUser-Agent: Sending Feedback\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos)
            << head;
        // Content-Length counts bytes, so the two-byte ü counts twice.
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(content.size()) + "\r\n"),
                  std::string::npos)
            << head;
        // The request must not send an Accept header at all.
        EXPECT_EQ(head.find("\r\nAccept:"), std::string::npos) << head;
        EXPECT_EQ(request.substr(headEnd + 4), content);

        const auto records = storage_->records();
        ASSERT_EQ(records.size(), before + 1);
        const auto& record = records.back();
        EXPECT_EQ(record.getLevel(), Utilities::kLogInfo);
        // The body is quoted verbatim, so the empty body gives "content()".
        EXPECT_EQ(record.getMessage().str(),
                  "Succeeded in Sending Feedback to feedback.quillmark.invalid "
                  "Resource:feedback/feedback.aspx content(" +
                      content + ")");
        EXPECT_TRUE(record.getSourceFile().empty());
        EXPECT_EQ(record.getLine(), 0);
    }
}

TEST_F(HttpRequestTest, NoSuccessRecordBelowVerbositySeven) {
    // At 6 the send still succeeds, but the info record is not written.
    Utilities::gLogLevel.store(6);
    TlsServer server(pki_->server.get(), pki_->serverKey.get(), Reply::k200);
    RouteTo(server.port());
    EXPECT_TRUE(Send("a=1"));
    EXPECT_TRUE(storage_->records().empty());
}

TEST_F(HttpRequestTest, FailuresGiveFalseAndOneErrorRecord) {
    const std::string sendFailed =
        "Sending Feedback::WinHttpSendRequest to feedback.quillmark.invalid Resource:feedback/feedback.aspx "
        "Content:a=1 failed";
    enum class Setup { kServer, kOtherName, kUntrusted, kRefused, kBadName };
    struct Case {
        const char* label;
        Setup setup;
        Reply reply;
        std::string message;
    } cases[] = {
        {"status 500", Setup::kServer, Reply::k500, sendFailed},
        {"closed without a status line", Setup::kServer, Reply::kCloseWithoutStatus, sendFailed},
        {"certificate for another name", Setup::kOtherName, Reply::k200, sendFailed},
        {"CA not trusted", Setup::kUntrusted, Reply::k200, sendFailed},
        {"port refused", Setup::kRefused, Reply::k200, sendFailed},
        {"bad server name", Setup::kBadName, Reply::k200,
         "Sending Feedback::WinHttpConnect to bad host failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<TlsServer> server;
        // probe is destroyed at the end of this block, so the routed port has no listener by the
        // time Send runs.
        if (c.setup == Setup::kRefused) {
            // A port that was free a moment ago and has no listener now.
            TlsServer probe(pki_->server.get(), pki_->serverKey.get(), c.reply);
            RouteTo(probe.port());
        } else {
            server = std::make_unique<TlsServer>(
                c.setup == Setup::kOtherName ? pki_->otherName.get() : pki_->server.get(),
                pki_->serverKey.get(), c.reply);
            RouteTo(server->port());
        }
        // Without the CA file the server's chain is not accepted, so the failure comes from trust
        // alone.
        if (c.setup == Setup::kUntrusted) unsetenv("QUILLMARK_CA_FILE");
        const size_t before = storage_->records().size();

        // "bad host" fails earlier than the other cases, so its message names the connect step
        // instead of the send step.
        EXPECT_FALSE(Send("a=1", c.setup == Setup::kBadName ? "bad host" : kHost));

        const auto records = storage_->records();
        ASSERT_EQ(records.size(), before + 1);
        EXPECT_EQ(records.back().getLevel(), Utilities::kLogError);
        EXPECT_EQ(records.back().getMessage().str(), c.message);
        // Error records, unlike success records, carry the implementation's source file.
        EXPECT_NE(records.back().getSourceFile().str().find("HttpRequestImpl"), std::string::npos);
        // Restored on every pass because the untrusted case removed it and TearDown only runs
        // after the whole loop.
        setenv("QUILLMARK_CA_FILE", pki_->caFile().c_str(), 1);
    }
}

}  // namespace
