// One request bound to one libcurl easy handle for one transfer. libcurl keeps
// pointers into the context while the transfer runs, so it must outlive it.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "vora/core/http/http_header.h"
#include "vora/core/http/http_request_interface.h"

namespace VORA::Core {

// libcurl write or header callback that appends to the std::string given as
// user data; with no string it stops the transfer.
std::size_t curlAppendToString(char* data, std::size_t size, std::size_t nmemb, void* target);

// An easy handle kept from one request to the next (a request control's),
// with what its last request set on it: a request asking for the same (the
// worker's all do, but for their bodies) sets only its body and the pointers
// into its own context, URL and all staying as they are; any other is set on
// a reset handle.
class KeptEasyHandle {
public:
    KeptEasyHandle();  // no handle when libcurl cannot make one
    ~KeptEasyHandle();
    KeptEasyHandle(const KeptEasyHandle&) = delete;
    KeptEasyHandle& operator=(const KeptEasyHandle&) = delete;

private:
    friend class CURLRequestContext;
    CURL* handle_;
    std::string settings_;  // of the last request; empty: unknown, reset first
};

class CURLRequestContext {
public:
    // Throws std::runtime_error when no easy handle can be made.
    explicit CURLRequestContext(std::shared_ptr<IHTTPRequest> request);
    // On a handle the caller keeps from one request to the next (none: the
    // same error). It is left to the caller afterwards, still pointing into
    // this context until the next request on it, so it must not be used in
    // between.
    CURLRequestContext(std::shared_ptr<IHTTPRequest> request, KeptEasyHandle& kept);
    CURLRequestContext(const CURLRequestContext&) = delete;
    CURLRequestContext& operator=(const CURLRequestContext&) = delete;
    virtual ~CURLRequestContext();

    CURL* getHandle() const { return handle_; }
    const std::string& getHeaderText() const { return headerText_; }
    const std::shared_ptr<IHTTPRequest>& getRequest() const { return request_; }

    // Parses the header text again on every call.
    void parseHeaders();
    std::shared_ptr<HTTPHeader> getParsedHeader() const { return parsedHeader_; }
    bool headersParsed() const { return headersParsed_; }

    // The first exception a listener raised during the transfer.
    bool hasException() EXCLUDES(exceptionLock_);
    void storeException(std::exception_ptr e) EXCLUDES(exceptionLock_);  // keeps the first one
    std::exception_ptr takeException() EXCLUDES(exceptionLock_);

private:
    void readRequest();
    std::string settingsText() const;
    void setOptions();
    void setRequestPointers();

    CURL* handle_;
    bool ownsHandle_;
    std::string headerText_;
    std::string methodWord_;
    std::string urlText_;
    int connectTimeout_ = 0;
    int readTimeout_ = 0;
    std::shared_ptr<IHTTPRequest> request_;
    std::shared_ptr<HTTPHeader> parsedHeader_;
    bool headersParsed_ = false;
    std::string bodyCopy_;
    curl_slist* headerList_ = nullptr;
    Base::Mutex exceptionLock_;
    std::exception_ptr storedException_ GUARDED_BY(exceptionLock_);
};

}  // namespace VORA::Core
