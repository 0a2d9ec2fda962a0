/*
 * Feeds a libcurl transfer to a listener held by weak pointer, so the transfer does not keep the
 * listener alive. Static callbacks get this object as user data and lock the listener for each
 * call. Header text goes out ahead of the first body block, and a listener's exception is stored
 * in the context until the transfer has ended.
 */
#include "core/http/curl_download_context.h"

#include <exception>
#include <utility>

namespace VORA::Core {

CURLHTTPDownloadContext::CURLHTTPDownloadContext(std::shared_ptr<IHTTPRequest> request,
                                                 std::weak_ptr<IHTTPDownloadListener> listener)
    : CURLRequestContext(std::move(request)), listener_(std::move(listener)) {
    CURL* handle = getHandle();
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CURLHTTPDownloadContext::writeCallback);
    // libcurl keeps this raw pointer, so the object must outlive any transfer on the handle.
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    // Without this libcurl never calls the progress callback.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    // The progress callback with transfer sizes as integers; the listener
    // still receives them as doubles.
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &CURLHTTPDownloadContext::progressCallback);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
}

CURLHTTPDownloadContext::~CURLHTTPDownloadContext() { listener_.reset(); }

void CURLHTTPDownloadContext::deliverHeaders() {
    if (headersDelivered_ || getHeaderText().empty()) return;
    if (!headersParsed()) parseHeaders();
    if (const auto listener = listener_.lock()) {
        // Set before the call, so an onHeader that throws is not called again.
        headersDelivered_ = true;
        listener->onHeader(*getParsedHeader());
    }
}

// Listener exceptions never unwind through libcurl: the first one is kept and
// the transfer is stopped through the return value.
std::size_t CURLHTTPDownloadContext::writeCallback(char* data, std::size_t size,
                                                   std::size_t nmemb, void* self) {
    auto* context = static_cast<CURLHTTPDownloadContext*>(self);
    if (context == nullptr) return size * nmemb;
    if (context->hasException()) return 0;
    try {
        if (const auto listener = context->listener_.lock()) {
            context->deliverHeaders();
            listener->onData(data, size, nmemb);
        }
        // Also reached when the listener is gone: the block counts as consumed and the transfer
        // goes on.
        return size * nmemb;
    } catch (...) {
        context->storeException(std::current_exception());
        return 0;
    }
}

int CURLHTTPDownloadContext::progressCallback(void* self, curl_off_t dltotal, curl_off_t dlnow,
                                              curl_off_t ultotal, curl_off_t ulnow) {
    auto* context = static_cast<CURLHTTPDownloadContext*>(self);
    if (context == nullptr) return 0;
    if (context->hasException()) return 1;
    try {
        if (const auto listener = context->listener_.lock()) {
            // The listener's own result goes back to libcurl, so returning 1 cancels the transfer.
            return listener->onProgress(static_cast<double>(dltotal), static_cast<double>(dlnow),
                                        static_cast<double>(ultotal), static_cast<double>(ulnow));
        }
        return 0;
    } catch (...) {
        context->storeException(std::current_exception());
        return 1;
    }
}

}  // namespace VORA::Core
