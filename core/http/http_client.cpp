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
#include "core/http/transfer_response.h"

namespace VORA::Core {
namespace {

// Until globalInit has run, libcurl counts as not set up.
std::atomic<int> globalInitResult{CURLE_FAILED_INIT};
// Neither flag is ever reset, so libcurl is set up and released at most once per process: a
// globalInit after globalCleanup returns at once and clients stay impossible to make.
std::atomic<bool> globalInitDone{false};
std::atomic<bool> globalCleanupDone{false};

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

    const CURLcode rc = control != nullptr ? performCancellable(handle, *control, !request->getBody().empty())
                                           : curl_easy_perform(handle);
    if (bodyLimit != HTTPClient::kWholeBody) body = std::move(limited.text);
    return responseOfTransfer(rc, context, std::move(body));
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
    // Read once, so the test and the message see the same value even if globalCleanup changes it
    // meanwhile.
    const int initResult = globalInitResult;
    if (initResult != CURLE_OK) {
        throw std::runtime_error(curl_easy_strerror(static_cast<CURLcode>(initResult)));
    }
    impl_->processor = std::make_unique<CURLMultiHandleProcessor>();
}

// Defined here because deleting Impl needs its full type. Destroying the processor fails the
// unfinished downloads and joins the worker.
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
    // The lambda owns the request until the exchange ends, and whatever performRequest throws
    // comes out of get(). A future from std::async waits in its destructor, so a caller that drops
    // it blocks.
    return std::async(std::launch::async,
                      [request = std::move(request)] { return performRequest(request, nullptr); });
}

// Never call this from a listener callback: it waits for the one worker, which would itself be
// stuck in that callback.
HTTPStatus HTTPClient::download(std::shared_ptr<IHTTPRequest> request,
                                std::weak_ptr<IHTTPDownloadListener> listener) {
    // Shared so that the result, and any exception in it, stays referenced
    // here until the status is made, whichever thread lets go of it last.
    std::shared_future<HTTPStatus> future =
        downloadAsync(std::move(request), std::move(listener)).share();
    // The most derived type is caught first; otherwise a failed connection would report 500
    // instead of its 999.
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
