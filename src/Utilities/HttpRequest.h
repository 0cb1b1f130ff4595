#pragma once

#include <memory>

#include "Utilities/DualString.h"

namespace Utilities {

class HttpRequestImpl {
public:
    virtual ~HttpRequestImpl() = default;
    virtual bool send() = 0;
};

// One HTTPS request to port 443 of a server, carrying a URL-encoded form as
// its body. Construct, send once, destroy.
class HttpRequest {
public:
    HttpRequest(const DualString& agent, const DualString& server, const DualString& resource,
                const DualString& content, const DualString& verb);
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // True only when the server answered with a 2xx status in time.
    bool send();

private:
    std::unique_ptr<HttpRequestImpl> impl_;
};

}  // namespace Utilities
