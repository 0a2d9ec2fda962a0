// One request bound to one libcurl easy handle for one transfer. libcurl keeps
// pointers into the context while the transfer runs, so it must outlive it.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "vora/core/http/http_header.h"
#include "vora/core/http/http_request_interface.h"

namespace VORA::Core {

// libcurl write or header callback that appends to the std::string given as
// user data; with no string it stops the transfer.
std::size_t curlAppendToString(char* data, std::size_t size, std::size_t nmemb, void* target);

class CURLRequestContext {
public:
    // Throws std::runtime_error when no easy handle can be made.
    explicit CURLRequestContext(std::shared_ptr<IHTTPRequest> request);
    // On a handle the caller keeps from one request to the next (null: the
    // same error): it is reset to libcurl's defaults first and left to the
    // caller afterwards, still pointing into this context until it is reset
    // again, so it must not be used in between.
    CURLRequestContext(std::shared_ptr<IHTTPRequest> request, CURL* keptHandle);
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
    bool hasException();
    void storeException(std::exception_ptr e);  // keeps the first one
    std::exception_ptr takeException();

private:
    void setOptions();

    CURL* handle_;
    bool ownsHandle_;
    std::string headerText_;
    std::string methodWord_;
    std::string urlText_;
    std::shared_ptr<IHTTPRequest> request_;
    std::shared_ptr<HTTPHeader> parsedHeader_;
    bool headersParsed_ = false;
    std::string bodyCopy_;
    curl_slist* headerList_ = nullptr;
    std::mutex exceptionLock_;
    std::exception_ptr storedException_;
};

}  // namespace VORA::Core
