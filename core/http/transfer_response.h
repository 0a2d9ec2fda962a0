// What a finished libcurl transfer of a request context gives its caller:
// the response, or the client's exception. Shared by the synchronous
// request and the request window.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "core/http/curl_request_context.h"
#include "vora/core/http/http_response.h"

namespace VORA::Core {

// The body as it arrives, kept up to a limit: what lies beyond is read (so the
// connection can serve the next request) but not kept.
struct LimitedBody {
    std::string text;
    std::size_t limit;
};

// libcurl write callback for a LimitedBody given as user data.
std::size_t appendWithinLimit(char* data, std::size_t size, std::size_t nmemb, void* target);

// An HTTP error status is a normal response and a time-out one of 408; any
// other failing `rc` throws HTTPClientException.
std::shared_ptr<IHTTPResponse> responseOfTransfer(CURLcode rc, const CURLRequestContext& context,
                                                  std::string body);

}  // namespace VORA::Core
