/*
 * Forwards HTTP requests to a POSIX implementation that the constructor always creates, so send
 * always has an implementation to call.
 */
#include "Utilities/HttpRequest.h"

#include "Utilities/Posix/HttpRequestImpl.h"

namespace Utilities {

HttpRequest::HttpRequest(const DualString& agent, const DualString& server, const DualString& resource,
                         const DualString& content, const DualString& verb)
    : impl_(std::make_unique<HttpRequestPosixImpl>(agent, server, resource, content, verb)) {}

HttpRequest::~HttpRequest() = default;

bool HttpRequest::send() {
    return impl_->send();
}

}  // namespace Utilities
