#pragma once

#include "Utilities/HttpRequest.h"

namespace Utilities {

// The request through libcurl. Test hooks from the environment:
// QUILLMARK_CA_FILE (extra trusted CA bundle) and QUILLMARK_CONNECT_TO
// (comma-separated host:port:connect-host:connect-port redirects).
class HttpRequestPosixImpl : public HttpRequestImpl {
public:
    HttpRequestPosixImpl(const DualString& agent, const DualString& server, const DualString& resource,
                         const DualString& content, const DualString& verb)
        : agent_(agent), server_(server), resource_(resource), content_(content), verb_(verb) {}

    bool send() override;

private:
    DualString agent_;
    DualString server_;
    DualString resource_;
    DualString content_;
    DualString verb_;
};

}  // namespace Utilities
