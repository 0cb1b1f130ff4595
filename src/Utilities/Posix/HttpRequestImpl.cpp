#include "Utilities/Posix/HttpRequestImpl.h"

#include <curl/curl.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "Utilities/DateTime.h"
#include "Utilities/LibrarySetUp.h"
#include "Utilities/Log.h"
#include "Utilities/Posix/ConnectTo.h"

// Failure records carry the line numbers the records of this request have
// always carried, so that log readers keep matching them.
#define HTTP_LOG_ERROR(line, ...)                                                                       \
    do {                                                                                                \
        ::Utilities::Log* httpLogChannel_ = ::Utilities::gLog.load();                                   \
        if (::Utilities::ShouldLog(httpLogChannel_, ::Utilities::kLogError))                            \
            ::Utilities::EmitLog(httpLogChannel_, ::Utilities::kLogError, __FILE__, line, __VA_ARGS__); \
    } while (0)

namespace Utilities {
namespace {

constexpr long kPort = 443;
// WinHTTP's default limits: connect 60 s, then 30 s to send and 30 s for the answer.
constexpr long kConnectTimeoutMs = 60'000;
constexpr long kTotalTimeoutMs = 120'000;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// The agent has set the library up at start; this covers other callers.
bool GlobalInit() {
    return SetUpLibraries();
}

size_t DiscardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

bool Append(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    list.release();
    list.reset(grown);
    return true;
}

// The QUILLMARK_CONNECT_TO entries into curl's list of redirects.
bool ConnectToList(HeaderList& list) {
    for (const std::string& entry : ConnectTo::Entries()) {
        if (!Append(list, entry)) return false;
    }
    return true;
}

}  // namespace

bool HttpRequestPosixImpl::send() {
    const char* agent = agent_.c_str();
    const char* server = server_.c_str();
    const char* resource = resource_.c_str();
    const char* content = content_.c_str();

    // Declared before the easy handle, which refers to them until it is gone.
    UrlHandle url(curl_url());
    HeaderList headers;
    HeaderList connectTo;

    // Session: user agent, proxy from the environment, HTTPS only, bounded waits.
    EasyHandle easy(GlobalInit() ? curl_easy_init() : nullptr);
    if (!easy || curl_easy_setopt(easy.get(), CURLOPT_USERAGENT, agent) != CURLE_OK ||
        curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L) != CURLE_OK ||
        curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK ||
        curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) != CURLE_OK ||
        curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, kTotalTimeoutMs) != CURLE_OK ||
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, DiscardBody) != CURLE_OK) {
        HTTP_LOG_ERROR(50, "%s::WinHttpOpen failed", agent);
        return false;
    }

    // Connection: the server's host name on port 443.
    if (!url || server_.empty() || curl_url_set(url.get(), CURLUPART_SCHEME, "https", 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_HOST, server, 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_PORT, std::to_string(kPort).c_str(), 0) != CURLUE_OK) {
        HTTP_LOG_ERROR(60, "%s::WinHttpConnect to %s failed", agent, server);
        return false;
    }

    // Request: verb and resource over TLS with the certificate and host name
    // verified, and the form's content type as the one header of our own.
    const std::string path = (resource_.str().rfind('/', 0) == 0 ? "" : "/") + resource_.str();
    const std::string caFile = ConnectTo::CaFile();
    bool opened = curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK &&
                  curl_easy_setopt(easy.get(), CURLOPT_CURLU, url.get()) == CURLE_OK &&
                  Append(headers, "Content-Type: application/x-www-form-urlencoded") &&
                  Append(headers, "Accept:") && Append(headers, "Expect:") &&
                  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                  curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                  curl_easy_setopt(easy.get(), CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (opened && !verb_.empty())
        opened = curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, verb_.c_str()) == CURLE_OK;
    // The extra bundle and the system's folder: both are trusted.
    const std::string systemFolder = ConnectTo::SystemCaFolder();
    if (opened && !caFile.empty())
        opened = curl_easy_setopt(easy.get(), CURLOPT_CAINFO, caFile.c_str()) == CURLE_OK &&
                 curl_easy_setopt(easy.get(), CURLOPT_CAPATH, systemFolder.c_str()) == CURLE_OK;
    if (opened) opened = ConnectToList(connectTo);
    if (opened && connectTo)
        opened = curl_easy_setopt(easy.get(), CURLOPT_CONNECT_TO, connectTo.get()) == CURLE_OK;
    if (!opened) {
        HTTP_LOG_ERROR(76, "%s::WinHttpOpenRequest %s at server:%s failed", agent, resource, server);
        return false;
    }

    // Send the body and wait for the status line: only a 2xx answer counts.
    long status = 0;
    const bool sent = curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, content_.c_str()) == CURLE_OK &&
                      curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                                       static_cast<curl_off_t>(content_.size())) == CURLE_OK &&
                      curl_easy_perform(easy.get()) == CURLE_OK &&
                      curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                      status >= 200 && status < 300;
    if (sent)
        QLOG_UNPLACED(gLog.load(), kLogInfo, "Succeeded in %s to %s Resource:%s content(%s)", agent, server,
                      resource, content);
    else
        HTTP_LOG_ERROR(93, "%s::WinHttpSendRequest to %s Resource:%s Content:%s failed", agent, server,
                       resource, content);
    return sent;
}

}  // namespace Utilities
