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
#include "Utilities/HttpRequest.h"
#include "Utilities/Log.h"

using Utilities::DualString;
using Utilities::HttpRequest;

namespace {

using TestPki::Cert;
using TestPki::Key;
using TestPki::MakeCert;

constexpr const char* kHost = "feedback.quillmark.invalid";
constexpr const char* kResource = "feedback/feedback.aspx";

// Test CA and two server certificates, made once per run in a temporary folder.
struct Pki {
    std::filesystem::path dir;
    Key caKey, serverKey;
    Cert ca, server, otherName;

    Pki() {
        char pattern[] = "/tmp/qm-https-XXXXXX";
        dir = mkdtemp(pattern);
        caKey.reset(EVP_EC_gen("P-256"));
        serverKey.reset(EVP_EC_gen("P-256"));
        ca = MakeCert(caKey.get(), "Quillmark Test CA", nullptr, nullptr, 1);
        server = MakeCert(serverKey.get(), kHost, ca.get(), caKey.get(), 2);
        otherName = MakeCert(serverKey.get(), "other.quillmark.invalid", ca.get(), caKey.get(), 3);
        TestPki::WriteCertPem(caFile(), ca.get());
    }
    ~Pki() { std::filesystem::remove_all(dir); }
    std::string caFile() const { return (dir / "ca.pem").string(); }
};

enum class Reply { k200, k500, kCloseWithoutStatus };

// One-connection HTTPS server on 127.0.0.1: records the request it reads and
// answers as told.
class TlsServer {
public:
    TlsServer(X509* cert, EVP_PKEY* key, Reply reply) : reply_(reply) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert);
        SSL_CTX_use_PrivateKey(ctx_, key);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(listener_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    // What the server read; complete once the client's send has returned.
    std::string request() {
        std::lock_guard<std::mutex> guard(mutex_);
        return request_;
    }

private:
    void serve() {
        int client = -1;
        for (int round = 0; round < 100 && !stop_ && client < 0; ++round) {  // at most 10 s
            pollfd entry{listener_, POLLIN, 0};
            if (poll(&entry, 1, 100) == 1) client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (client < 0) return;
        timeval limit{5, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
            readRequest(ssl);
            if (reply_ != Reply::kCloseWithoutStatus) {
                const std::string answer =
                    reply_ == Reply::k200
                        ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
                        : "HTTP/1.1 500 Internal Server Error\r\nContent-Length: "
                          "0\r\nConnection: close\r\n\r\n";
                SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            }
            SSL_shutdown(ssl);
        }
        ERR_clear_error();
        SSL_free(ssl);
        close(client);
    }

    void readRequest(SSL* ssl) {
        std::string data;
        char buffer[4096];
        for (int round = 0; round < 1000 && data.size() < (1u << 20); ++round) {
            const size_t headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const size_t field = data.find("Content-Length: ");
                const size_t length = field < headEnd ? std::stoul(data.substr(field + 16)) : 0;
                if (data.size() >= headEnd + 4 + length) break;
            }
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            data.append(buffer, static_cast<size_t>(n));
        }
        std::lock_guard<std::mutex> guard(mutex_);
        request_ = data;
    }

    Reply reply_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::string request_;
};

class HttpRequestTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The test server writes to peers that may have hung up already; the
        // programs ignore SIGPIPE as well.
        std::signal(SIGPIPE, SIG_IGN);
        pki_ = new Pki();
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
        appData_ = pki_->dir / "appdata";
        std::filesystem::create_directories(appData_);
        setenv("QUILLMARK_APPDATA", appData_.c_str(), 1);
        setenv("QUILLMARK_CA_FILE", pki_->caFile().c_str(), 1);
        storage_ = new CapturingLogStorage();
        log_.addStorage(storage_);
        savedLog_ = Utilities::gLog.exchange(&log_);
        savedLevel_ = Utilities::gLogLevel.exchange(7);
    }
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
        const std::string head = request.substr(0, headEnd + 2);
        EXPECT_EQ(head.rfind("POST /feedback/feedback.aspx HTTP/1.1\r\n", 0), 0u) << head;
        EXPECT_NE(head.find("\r\nHost: feedback.quillmark.invalid\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nUser-Agent: Sending Feedback\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), std::string::npos)
            << head;
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(content.size()) + "\r\n"),
                  std::string::npos)
            << head;
        EXPECT_EQ(head.find("\r\nAccept:"), std::string::npos) << head;
        EXPECT_EQ(request.substr(headEnd + 4), content);

        const auto records = storage_->records();
        ASSERT_EQ(records.size(), before + 1);
        const auto& record = records.back();
        EXPECT_EQ(record.getLevel(), Utilities::kLogInfo);
        EXPECT_EQ(record.getMessage().str(),
                  "Succeeded in Sending Feedback to feedback.quillmark.invalid "
                  "Resource:feedback/feedback.aspx content(" +
                      content + ")");
        EXPECT_TRUE(record.getSourceFile().empty());
        EXPECT_EQ(record.getLine(), 0);
    }
}

TEST_F(HttpRequestTest, NoSuccessRecordBelowVerbositySeven) {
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
        if (c.setup == Setup::kUntrusted) unsetenv("QUILLMARK_CA_FILE");
        const size_t before = storage_->records().size();

        EXPECT_FALSE(Send("a=1", c.setup == Setup::kBadName ? "bad host" : kHost));

        const auto records = storage_->records();
        ASSERT_EQ(records.size(), before + 1);
        EXPECT_EQ(records.back().getLevel(), Utilities::kLogError);
        EXPECT_EQ(records.back().getMessage().str(), c.message);
        EXPECT_NE(records.back().getSourceFile().str().find("HttpRequestImpl"), std::string::npos);
        setenv("QUILLMARK_CA_FILE", pki_->caFile().c_str(), 1);
    }
}

}  // namespace
