// The immutable result of a completed exchange. HTTPResponse is exported:
// hosts call its getters through the virtual table, whose order is fixed.
#pragma once

#include <memory>
#include <string>

#include "vora/core/http/http_header.h"
#include "vora/core/http/http_request_interface.h"
#include "vora/core/http/http_status.h"
#include "vora/core/http/http_version.h"
#include "vora/export.h"

namespace VORA::Core {

class IHTTPResponse {
public:
    virtual HTTPStatus getHTTPStatus() const = 0;
    virtual std::shared_ptr<IHTTPRequest> getRequest() const = 0;
    virtual HTTPVersion getHTTPVersion() const = 0;
    virtual HTTPHeader getHeader() const = 0;
    virtual std::string getBody() const = 0;
    virtual ~IHTTPResponse() = default;
};

class VORA_API HTTPResponse : public IHTTPResponse {
public:
    HTTPResponse(HTTPStatus status, std::shared_ptr<IHTTPRequest> request, HTTPHeader header,
                 std::string body, HTTPVersion version);
    // Both copy through the other object's getters, so any IHTTPResponse can
    // be turned into an HTTPResponse.
    HTTPResponse(const IHTTPResponse& other);
    HTTPResponse(const HTTPResponse& other);
    HTTPResponse& operator=(const HTTPResponse&) = delete;

    HTTPStatus getHTTPStatus() const override;
    std::shared_ptr<IHTTPRequest> getRequest() const override;
    HTTPVersion getHTTPVersion() const override;
    HTTPHeader getHeader() const override;
    std::string getBody() const override;
    ~HTTPResponse() override;

private:
    std::shared_ptr<IHTTPRequest> request_;
    HTTPStatus status_;
    HTTPVersion version_;
    HTTPHeader header_;
    std::string body_;
};

}  // namespace VORA::Core
