/*
 * Stores a request's parts until the transfer reads them. Setters overwrite the earlier value
 * without checking it and return the request itself, so calls can be chained. Apart from the URL,
 * which getURL exposes by reference, getters return values, so a changed header or body must be
 * set again.
 */
#include "core/http/http_request.h"

#include <utility>

namespace VORA::Core {

// A URL exists from the start, so getURL and takeURL can dereference the pointer without a null
// test.
HTTPRequest::HTTPRequest() : url_(std::make_shared<URL>("")) {}

IURL& HTTPRequest::getURL() { return *url_; }

IHTTPRequest& HTTPRequest::setURL(const IURL& url) {
    // A new object replaces the old one, so a reference obtained from getURL earlier may dangle
    // after this call.
    url_ = std::make_shared<URL>(url);
    return *this;
}

HTTPRequest& HTTPRequest::takeURL(URL&& url) {
    // The request's own URL, always a URL and never handed out as a shared
    // pointer: it can be replaced in place.
    static_cast<URL&>(*url_) = std::move(url);
    return *this;
}

HTTPMethod HTTPRequest::getMethod() const { return method_; }

IHTTPRequest& HTTPRequest::setMethod(const HTTPMethod& method) {
    method_ = method;
    return *this;
}

HTTPVersion HTTPRequest::getHTTPVersion() const { return version_; }

IHTTPRequest& HTTPRequest::setHTTPVersion(const HTTPVersion& version) {
    version_ = version;
    return *this;
}

HTTPHeader HTTPRequest::getHeader() const { return header_; }

IHTTPRequest& HTTPRequest::setHeader(const std::string& name, const std::string& value) {
    header_.set(name, value);
    return *this;
}

IHTTPRequest& HTTPRequest::setHeader(const HTTPHeader& header) {
    if (&header != &header_) header_ = header;
    return *this;
}

std::string HTTPRequest::getBody() const { return body_; }

IHTTPRequest& HTTPRequest::setBody(const std::string& body) {
    body_ = body;
    return *this;
}

int HTTPRequest::getConnectTimeout() const {
    // Only a timeout never set reads as the default: after setConnectTimeout(0) this returns 0,
    // not 8.
    return connectTimeout_.value_or(kDefaultConnectTimeoutSeconds);
}

IHTTPRequest& HTTPRequest::setConnectTimeout(int seconds) {
    connectTimeout_ = seconds;
    return *this;
}

int HTTPRequest::getReadTimeout() const { return readTimeout_.value_or(kDefaultReadTimeoutSeconds); }

IHTTPRequest& HTTPRequest::setReadTimeout(int seconds) {
    readTimeout_ = seconds;
    return *this;
}

}  // namespace VORA::Core
