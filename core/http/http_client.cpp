#include "core/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/http/cancellable_transfer.h"
#include "core/http/curl_download_context.h"
#include "core/http/curl_multi_handle_processor.h"
#include "core/http/curl_request_context.h"
#include "core/http/curl_share.h"
#include "core/http/http_header_text.h"

namespace VORA::Core {
namespace {

// Until globalInit has run, libcurl counts as not set up.
std::atomic<int> globalInitResult{CURLE_FAILED_INIT};
std::atomic<bool> globalInitDone{false};
std::atomic<bool> globalCleanupDone{false};

HTTPVersion versionOfCurl(long curlVersion) {
    switch (curlVersion) {
        case CURL_HTTP_VERSION_1_0: return HTTPVersion::HTTP_1_0;
        case CURL_HTTP_VERSION_1_1: return HTTPVersion::HTTP_1_1;
        case CURL_HTTP_VERSION_2_0:
        case CURL_HTTP_VERSION_2TLS:
        case CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE: return HTTPVersion::HTTP_2;
        default: return HTTPVersion::NONE;
    }
}

// The body as it arrives, kept up to a limit: what lies beyond is read (so the
// connection can serve the next request) but not kept.
struct LimitedBody {
    std::string text;
    std::size_t limit;
};

std::size_t appendWithinLimit(char* data, std::size_t size, std::size_t nmemb, void* target) {
    auto* body = static_cast<LimitedBody*>(target);
    const std::size_t count = size * nmemb;
    if (body == nullptr) return 0;
    const std::size_t room = body->limit - std::min(body->limit, body->text.size());
    try {
        body->text.append(data, std::min(room, count));
    } catch (...) {
        return 0;  // no exception may unwind through libcurl
    }
    return count;
}

// Shares nothing with the client object, so an asynchronous request does not
// depend on the client outliving it.
std::shared_ptr<IHTTPResponse> performRequest(const std::shared_ptr<IHTTPRequest>& request,
                                              RequestControl* control,
                                              std::size_t bodyLimit = HTTPClient::kWholeBody) {
    // A control's requests run one at a time: they share its easy handle.
    CURLRequestContext context = control != nullptr ? CURLRequestContext(request, keptEasyHandle(*control))
                                                    : CURLRequestContext(request);
    CURL* handle = context.getHandle();
    std::string body;
    LimitedBody limited{std::string(), bodyLimit};
    if (bodyLimit == HTTPClient::kWholeBody) {
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &curlAppendToString);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    } else {
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendWithinLimit);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &limited);
    }

    const CURLcode rc = control != nullptr ? performCancellable(handle, *control) : curl_easy_perform(handle);
    if (rc != CURLE_OK && rc != CURLE_OPERATION_TIMEDOUT) {
        throw HTTPClientException("Network Error! CURL Code: " + std::to_string(static_cast<int>(rc)),
                                  errorTypeOfCurlCode(rc));
    }
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    if (rc == CURLE_OPERATION_TIMEDOUT) code = 408;
    long curlVersion = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &curlVersion);
    if (bodyLimit != HTTPClient::kWholeBody) body = std::move(limited.text);
    const std::string& headerText = context.getHeaderText();
    return std::make_shared<HTTPResponse>(HTTPStatus(static_cast<int>(code), statusTextOf(headerText)),
                                          request, parseHeaderText(headerText), std::move(body),
                                          versionOfCurl(curlVersion));
}

}  // namespace

struct HTTPClient::Impl {
    std::unique_ptr<CURLMultiHandleProcessor> processor;
};

void HTTPClient::globalInit() {
    if (globalInitDone.exchange(true)) return;
    globalInitResult = curl_global_init(CURL_GLOBAL_ALL);
    if (globalInitResult == CURLE_OK) CurlShare::create();
}

void HTTPClient::globalCleanup() {
    if (!globalInitDone || globalCleanupDone.exchange(true)) return;
    // No client may be made once libcurl is gone.
    globalInitResult = CURLE_FAILED_INIT;
    CurlShare::destroy();
    curl_global_cleanup();
}

HTTPClient::HTTPClient() : impl_(std::make_unique<Impl>()) {
    const int initResult = globalInitResult;
    if (initResult != CURLE_OK) {
        throw std::runtime_error(curl_easy_strerror(static_cast<CURLcode>(initResult)));
    }
    impl_->processor = std::make_unique<CURLMultiHandleProcessor>();
}

HTTPClient::~HTTPClient() = default;

std::shared_ptr<IHTTPResponse> HTTPClient::request(std::shared_ptr<IHTTPRequest> request) {
    return performRequest(request, nullptr);
}

std::shared_ptr<IHTTPResponse> HTTPClient::request(std::shared_ptr<IHTTPRequest> request,
                                                   RequestControl& control, std::size_t bodyLimit) {
    return performRequest(request, &control, bodyLimit);
}

std::future<std::shared_ptr<IHTTPResponse>> HTTPClient::requestAsync(
    std::shared_ptr<IHTTPRequest> request) {
    return std::async(std::launch::async,
                      [request = std::move(request)] { return performRequest(request, nullptr); });
}

HTTPStatus HTTPClient::download(std::shared_ptr<IHTTPRequest> request,
                                std::weak_ptr<IHTTPDownloadListener> listener) {
    // Shared so that the result, and any exception in it, stays referenced
    // here until the status is made, whichever thread lets go of it last.
    std::shared_future<HTTPStatus> future =
        downloadAsync(std::move(request), std::move(listener)).share();
    try {
        return future.get();
    } catch (const HTTPClientException& e) {
        return HTTPStatus(statusCodeOfErrorType(e.getErrorType()), e.what());
    } catch (const std::exception& e) {
        return HTTPStatus(500, e.what());
    } catch (...) {
        return HTTPStatus(500, "Unknown exception");
    }
}

std::future<HTTPStatus> HTTPClient::downloadAsync(std::shared_ptr<IHTTPRequest> request,
                                                  std::weak_ptr<IHTTPDownloadListener> listener) {
    auto context = std::make_shared<CURLHTTPDownloadContext>(std::move(request), std::move(listener));
    return impl_->processor->addRequest(std::move(context));
}

}  // namespace VORA::Core
