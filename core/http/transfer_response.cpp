/*
 * Turns what a libcurl transfer leaves behind into a response. While the body arrives,
 * appendWithinLimit collects it in a LimitedBody; afterwards responseOfTransfer joins that text
 * with the context's header text and the figures on the easy handle, so it must run before the
 * handle is reset or reused.
 */
#include "core/http/transfer_response.h"

#include <algorithm>
#include <utility>

#include "core/http/http_client_exception.h"
#include "core/http/http_header_text.h"

namespace VORA::Core {
namespace {

HTTPVersion versionOfCurl(long curlVersion) {
    switch (curlVersion) {
        case CURL_HTTP_VERSION_1_0: return HTTPVersion::HTTP_1_0;
        case CURL_HTTP_VERSION_1_1: return HTTPVersion::HTTP_1_1;
        case CURL_HTTP_VERSION_2_0:
        case CURL_HTTP_VERSION_2TLS:
        case CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE: return HTTPVersion::HTTP_2;
        // Any other version, HTTP/3 included, reads as NONE.
        default: return HTTPVersion::NONE;
    }
}

}  // namespace

std::size_t appendWithinLimit(char* data, std::size_t size, std::size_t nmemb, void* target) {
    auto* body = static_cast<LimitedBody*>(target);
    const std::size_t count = size * nmemb;
    if (body == nullptr) return 0;
    // The min keeps the subtraction from wrapping. With a limit of 10, 8 bytes held and 5
    // arriving, room is 2.
    const std::size_t room = body->limit - std::min(body->limit, body->text.size());
    try {
        body->text.append(data, std::min(room, count));
    } catch (...) {
        return 0;  // no exception may unwind through libcurl
    }
    // The full count is reported even when bytes were dropped, since libcurl takes a smaller one
    // as a write error and ends the transfer.
    return count;
}

std::shared_ptr<IHTTPResponse> responseOfTransfer(CURLcode rc, const CURLRequestContext& context,
                                                  std::string body) {
    if (rc != CURLE_OK && rc != CURLE_OPERATION_TIMEDOUT) {
        throw HTTPClientException("Network Error! CURL Code: " + std::to_string(static_cast<int>(rc)),
                                  errorTypeOfCurlCode(rc));
    }
    CURL* handle = context.getHandle();
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    // Replaces whatever status had arrived before the time-out; the status text still comes from
    // the headers received.
    if (rc == CURLE_OPERATION_TIMEDOUT) code = 408;
    long curlVersion = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &curlVersion);
    const std::string& headerText = context.getHeaderText();
    return std::make_shared<HTTPResponse>(HTTPStatus(static_cast<int>(code), statusTextOf(headerText)),
                                          context.getRequest(), parseHeaderText(headerText), std::move(body),
                                          versionOfCurl(curlVersion));
}

}  // namespace VORA::Core
