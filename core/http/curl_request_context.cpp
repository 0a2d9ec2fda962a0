#include "core/http/curl_request_context.h"

#include <charconv>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/http/curl_share.h"
#include "core/http/http_header_text.h"
#include "core/http/http_method_word.h"
#include "core/http/tls_trust.h"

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

void appendNumber(std::string& out, long number) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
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
        readRequest();
        setOptions();
    } catch (...) {
        curl_slist_free_all(headerList_);
        curl_easy_cleanup(handle_);
        throw;
    }
}

KeptEasyHandle::KeptEasyHandle() : handle_(curl_easy_init()) {}

KeptEasyHandle::~KeptEasyHandle() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

CURLRequestContext::CURLRequestContext(std::shared_ptr<IHTTPRequest> request, KeptEasyHandle& kept)
    : handle_(kept.handle_), ownsHandle_(false), request_(std::move(request)) {
    if (handle_ == nullptr) throw std::runtime_error("[CURLRequestContext] curl handle init error.");
    try {
        readRequest();
        std::string settings = settingsText();
        if (settings == kept.settings_) {
            setRequestPointers();
            return;
        }
        // Nothing of the previous request carries over; the handle keeps only
        // what libcurl keeps across a reset (its connection, its caches).
        kept.settings_.clear();
        curl_easy_reset(handle_);
        setOptions();
        kept.settings_ = std::move(settings);
    } catch (...) {
        curl_slist_free_all(headerList_);
        kept.settings_.clear();
        curl_easy_reset(handle_);
        throw;
    }
}

void CURLRequestContext::readRequest() {
    methodWord_ = httpMethodWord(request_->getMethod());
    urlText_ = request_->getURL().toEncodedString();
    connectTimeout_ = request_->getConnectTimeout();
    readTimeout_ = request_->getReadTimeout();
    for (const auto& [name, value] : request_->getHeader()) {
        const std::string line = name + ": " + value;
        curl_slist* extended = curl_slist_append(headerList_, line.c_str());
        if (extended == nullptr) throw std::bad_alloc();
        headerList_ = extended;
    }
    bodyCopy_ = request_->getBody();
}

// Everything setOptions sets from the request, as one text: a kept handle
// whose last request gave the same text only needs setRequestPointers. An
// option set from the request belongs in this text too.
std::string CURLRequestContext::settingsText() const {
    std::string text;
    text.reserve(methodWord_.size() + urlText_.size() + 64);
    text += methodWord_;
    text += '\n';
    text += urlText_;
    text += '\n';
    appendNumber(text, connectTimeout_);
    text += ',';
    appendNumber(text, readTimeout_);
    text += ',';
    appendNumber(text, curlVersionOf(request_->getHTTPVersion()));
    text += bodyCopy_.empty() ? ",-" : ",body";
    text += CurlShare::get() != nullptr ? ",share" : ",-";
    for (const curl_slist* line = headerList_; line != nullptr; line = line->next) {
        text += '\n';
        text += line->data;
    }
    return text;
}

// The options that point into this context, or differ from request to
// request in nothing but their bytes.
void CURLRequestContext::setRequestPointers() {
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &headerText_);
    if (headerList_ != nullptr) curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headerList_);
    if (!bodyCopy_.empty()) {
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodyCopy_.size()));
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, bodyCopy_.data());
    }
}

// Only these options are set: TLS verification, redirects, proxies and the
// like keep libcurl's defaults, so peers are always verified, against the CA
// store TlsTrust picks, and never over TLS older than 1.2. The share only
// lets handles reuse each other's connections, lookups and TLS sessions.
// Both TLS settings are the same for every request of the process, so a
// kept handle that skips setOptions still has them.
void CURLRequestContext::setOptions() {
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &curlAppendToString);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &headerText_);
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, methodWord_.c_str());
    if (request_->getMethod() == HTTPMethod::HEAD) curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout_));
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT,
                     static_cast<long>(readTimeout_) + static_cast<long>(connectTimeout_));
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_URL, urlText_.c_str());
    if (headerList_ != nullptr) curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headerList_);
    if (!bodyCopy_.empty()) {
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodyCopy_.size()));
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, bodyCopy_.data());
    }
    curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION, curlVersionOf(request_->getHTTPVersion()));
    if (CURLSH* share = CurlShare::get()) curl_easy_setopt(handle_, CURLOPT_SHARE, share);
    curl_easy_setopt(handle_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    TlsTrust::apply(handle_);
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
    Base::MutexLock lock(exceptionLock_);
    return storedException_ != nullptr;
}

void CURLRequestContext::storeException(std::exception_ptr e) {
    if (e == nullptr) return;
    Base::MutexLock lock(exceptionLock_);
    if (storedException_ == nullptr) storedException_ = std::move(e);
}

std::exception_ptr CURLRequestContext::takeException() {
    Base::MutexLock lock(exceptionLock_);
    return std::exchange(storedException_, nullptr);
}

}  // namespace VORA::Core
