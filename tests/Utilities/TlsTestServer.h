/*
 * Gives TLS tests a private CA and an HTTPS endpoint on loopback. Pki makes a CA and two server
 * certificates that share one key, one for kHost and one for another name, and writes the CA file
 * for clients to trust. TlsServer listens on a kernel-chosen port and serves a single connection
 * on its own thread: it completes the handshake, reads one request, stores it under a mutex and
 * answers as its Reply says. FormField then decodes fields from the recorded body.
 */
#pragma once

// A test CA with server certificates and a one-connection HTTPS server on
// 127.0.0.1 that records the request it reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "../support/HangGuard.h"
#include "TestPki.h"

namespace TestTls {

using TestPki::Cert;
using TestPki::Key;
using TestPki::MakeCert;

// The maker's web-service host the agent posts to.
constexpr const char* kHost = "feedback.quillmark.invalid";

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
        // Uses the same key as server but a different name, so a client that checks host names
        // must reject it.
        otherName = MakeCert(serverKey.get(), "other.quillmark.invalid", ca.get(), caKey.get(), 3);
        // Only the CA goes to disk; the server certificates stay in memory for TlsServer.
        TestPki::WriteCertPem(caFile(), ca.get());
    }
    ~Pki() { std::filesystem::remove_all(dir); }
    std::string caFile() const { return (dir / "ca.pem").string(); }
};

// kCloseWithoutStatus shuts TLS down without writing any HTTP response.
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
        // Port 0 asks the kernel for a free port, and getsockname reads it back. On failure no
        // thread starts and port() stays 0.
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
        // serve checks stop_ every 100 ms while waiting for a client, so the join returns promptly
        // when none came. Once a client has connected, the join waits for that exchange to finish.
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
        // Until the stop, or the hang guard on a client that never comes.
        const auto giveUp = TestSupport::GuardDeadline();
        // Polls in 100 ms slices so stop_ and the deadline are rechecked between waits. Only the
        // first accepted connection is served.
        while (!stop_ && client < 0 && std::chrono::steady_clock::now() < giveUp) {
            pollfd entry{listener_, POLLIN, 0};
            if (poll(&entry, 1, 100) == 1) client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (client < 0) return;
        // Read and write timeouts last the hang guard's length in whole seconds, so a stalled
        // client cannot hold the thread, and with it the destructor's join, indefinitely.
        timeval limit{static_cast<time_t>(TestSupport::kHangGuard.count() / 1000), 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, client);
        // A failed handshake, such as a client rejecting the certificate, skips reading and leaves
        // the recorded request empty.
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
            // Sends close_notify without waiting for the client's reply.
            SSL_shutdown(ssl);
        }
        // Clears errors that a failed handshake or write left on this thread's OpenSSL queue.
        ERR_clear_error();
        SSL_free(ssl);
        close(client);
    }

    void readRequest(SSL* ssl) {
        std::string data;
        char buffer[4096];
        // Reads at most 1000 times and stops once 1 MiB has arrived, so a client that keeps
        // sending cannot hold the thread.
        for (int round = 0; round < 1000 && data.size() < (1u << 20); ++round) {
            // Once the headers are complete, Content-Length decides whether the body is in. For
            // example, headers ending at offset 100 with a length of 20 stop at 124 bytes; without
            // the field, the headers alone are enough.
            const size_t headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                // The search is case-sensitive and takes the first match; a match after the
                // headers counts as absent.
                const size_t field = data.find("Content-Length: ");
                const size_t length = field < headEnd ? std::stoul(data.substr(field + 16)) : 0;
                if (data.size() >= headEnd + 4 + length) break;
            }
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            // A close or an error ends reading with whatever has arrived.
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

// The decoded value of a field of a posted form; "<missing>" without it.
inline std::string FormField(const std::string& body, const std::string& name) {
    const size_t at = body.find(name + "=");
    if (at == std::string::npos) return "<missing>";
    const size_t start = at + name.size() + 1;
    // The value runs to the next '&', or to the end when there is none, because substr clamps the
    // npos-based length.
    const std::string value = body.substr(start, body.find('&', start) - start);
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // Form encoding: '+' stands for a space and %XY for a byte in two hex digits. For example,
        // "a%2Cb+c" decodes to "a,b c".
        if (value[i] == '+') {
            out += ' ';
        } else if (value[i] == '%' && i + 2 < value.size()) {
            out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

}  // namespace TestTls
