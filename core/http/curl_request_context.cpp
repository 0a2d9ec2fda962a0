#include "core/http/curl_request_context.h"

#include <new>
#include <stdexcept>
#include <utility>

#include "core/http/curl_share.h"
#include "core/http/http_header_text.h"
#include "core/http/http_method_word.h"

namespace VORA::Core {
namespace {

long curlVersionOf(HTTPVersion version) {
    switch (version) {
        case HTTPVersion::HTTP_1_0: return CURL_HTTP_VERSION_1_0;
        case HTTPVersion::HTTP_1_1: return CURL_HTTP_VERSION_1_1;
        case HTTPVersion::HTTP_2: return CURL_HTTP_VERSION_2_0;
        default: return CURL_HTTP_VERSION_NONE;
    }
}

}  // namespace

std::size_t curlAppendToString(char* data, std::size_t size, std::size_t nmemb, void* target) {
    if (target == nullptr) return 0;
    const std::size_t count = size * nmemb;
    try {
        static_cast<std::string*>(target)->append(data, count);
    } catch (...) {
        return 0;  // no exception may unwind through libcurl
    }
    return count;
}

CURLRequestContext::CURLRequestContext(std::shared_ptr<IHTTPRequest> request)
    : handle_(curl_easy_init()), ownsHandle_(true), request_(std::move(request)) {
    if (handle_ == nullptr) throw std::runtime_error("[CURLRequestContext] curl handle init error.");
    try {
        setOptions();
    } catch (...) {
        curl_slist_free_all(headerList_);
        curl_easy_cleanup(handle_);
        throw;
    }
}

CURLRequestContext::CURLRequestContext(std::shared_ptr<IHTTPRequest> request, CURL* keptHandle)
    : handle_(keptHandle), ownsHandle_(false), request_(std::move(request)) {
    if (handle_ == nullptr) throw std::runtime_error("[CURLRequestContext] curl handle init error.");
    // Nothing of the previous request carries over; the handle keeps only
    // what libcurl keeps across a reset (its connection, its caches).
    curl_easy_reset(handle_);
    try {
        setOptions();
    } catch (...) {
        curl_slist_free_all(headerList_);
        curl_easy_reset(handle_);
        throw;
    }
}

// Only these options are set: TLS verification, redirects, proxies and the
// like keep libcurl's defaults, so peers are always verified. The share only
// lets handles reuse each other's connections, lookups and TLS sessions.
void CURLRequestContext::setOptions() {
    methodWord_ = httpMethodWord(request_->getMethod());
    urlText_ = request_->getURL().toEncodedString();
    const int connectTimeout = request_->getConnectTimeout();
    const int readTimeout = request_->getReadTimeout();

    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &curlAppendToString);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &headerText_);
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, methodWord_.c_str());
    if (request_->getMethod() == HTTPMethod::HEAD) curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout));
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT,
                     static_cast<long>(readTimeout) + static_cast<long>(connectTimeout));
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_URL, urlText_.c_str());

    for (const auto& [name, value] : request_->getHeader()) {
        const std::string line = name + ": " + value;
        curl_slist* extended = curl_slist_append(headerList_, line.c_str());
        if (extended == nullptr) throw std::bad_alloc();
        headerList_ = extended;
    }
    if (headerList_ != nullptr) curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headerList_);

    bodyCopy_ = request_->getBody();
    if (!bodyCopy_.empty()) {
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodyCopy_.size()));
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, bodyCopy_.data());
    }
    curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION, curlVersionOf(request_->getHTTPVersion()));
    if (CURLSH* share = CurlShare::get()) curl_easy_setopt(handle_, CURLOPT_SHARE, share);
}

CURLRequestContext::~CURLRequestContext() {
    if (ownsHandle_) curl_easy_cleanup(handle_);
    curl_slist_free_all(headerList_);
}

void CURLRequestContext::parseHeaders() {
    parsedHeader_ = std::make_shared<HTTPHeader>(parseHeaderText(headerText_));
    headersParsed_ = true;
}

bool CURLRequestContext::hasException() {
    std::lock_guard<std::mutex> lock(exceptionLock_);
    return storedException_ != nullptr;
}

void CURLRequestContext::storeException(std::exception_ptr e) {
    if (e == nullptr) return;
    std::lock_guard<std::mutex> lock(exceptionLock_);
    if (storedException_ == nullptr) storedException_ = std::move(e);
}

std::exception_ptr CURLRequestContext::takeException() {
    std::lock_guard<std::mutex> lock(exceptionLock_);
    return std::exchange(storedException_, nullptr);
}

}  // namespace VORA::Core
