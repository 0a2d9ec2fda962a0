/*
 * Keeps the parts of one answer together with the request that led to it. The first constructor
 * moves the parts in; the copying ones read another response through its virtual getters, so any
 * IHTTPResponse can be the source.
 */
#include "vora/core/http/http_response.h"

#include <utility>

namespace VORA::Core {

HTTPResponse::HTTPResponse(HTTPStatus status, std::shared_ptr<IHTTPRequest> request,
                           HTTPHeader header, std::string body, HTTPVersion version)
    : request_(std::move(request)),
      status_(std::move(status)),
      version_(version),
      header_(std::move(header)),
      body_(std::move(body)) {}

// Members are initialised in declaration order, which is the getter order
// the copy promises: request, status, version, header, body.
HTTPResponse::HTTPResponse(const IHTTPResponse& other)
    : request_(other.getRequest()),
      status_(other.getHTTPStatus()),
      version_(other.getHTTPVersion()),
      header_(other.getHeader()),
      body_(other.getBody()) {}

// The cast selects the interface constructor above; without it this one would delegate to itself.
HTTPResponse::HTTPResponse(const HTTPResponse& other)
    : HTTPResponse(static_cast<const IHTTPResponse&>(other)) {}

HTTPResponse::~HTTPResponse() = default;

HTTPStatus HTTPResponse::getHTTPStatus() const { return status_; }

// The request is shared, not cloned: later changes to it show through this response and its
// copies.
std::shared_ptr<IHTTPRequest> HTTPResponse::getRequest() const { return request_; }

HTTPVersion HTTPResponse::getHTTPVersion() const { return version_; }

HTTPHeader HTTPResponse::getHeader() const { return header_; }

std::string HTTPResponse::getBody() const { return body_; }

}  // namespace VORA::Core
