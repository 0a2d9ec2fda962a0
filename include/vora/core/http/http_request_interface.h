// What one HTTP exchange should be, before it is made. The transport only
// reads it; setters return the request so calls chain. The virtual order
// below is part of the binary interface.
#pragma once

#include <string>

#include "vora/core/http/http_header.h"
#include "vora/core/http/http_method.h"
#include "vora/core/http/http_version.h"
#include "vora/core/http/url_interface.h"

namespace VORA::Core {

class IHTTPRequest {
public:
    virtual IURL& getURL() = 0;
    // Stores a re-parse of url's string form.
    virtual IHTTPRequest& setURL(const IURL& url) = 0;
    virtual HTTPMethod getMethod() const = 0;
    virtual IHTTPRequest& setMethod(const HTTPMethod& method) = 0;
    virtual HTTPVersion getHTTPVersion() const = 0;
    virtual IHTTPRequest& setHTTPVersion(const HTTPVersion& version) = 0;
    virtual HTTPHeader getHeader() const = 0;
    virtual IHTTPRequest& setHeader(const std::string& name, const std::string& value) = 0;
    virtual IHTTPRequest& setHeader(const HTTPHeader& header) = 0;
    virtual std::string getBody() const = 0;
    virtual IHTTPRequest& setBody(const std::string& body) = 0;
    // Seconds allowed for connecting.
    virtual int getConnectTimeout() const = 0;
    virtual IHTTPRequest& setConnectTimeout(int seconds) = 0;
    // Seconds allowed after connecting; the whole exchange gets both.
    virtual int getReadTimeout() const = 0;
    virtual IHTTPRequest& setReadTimeout(int seconds) = 0;
    virtual ~IHTTPRequest() = default;
};

}  // namespace VORA::Core
