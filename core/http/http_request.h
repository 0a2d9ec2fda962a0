// The one implementation of IHTTPRequest: a plain holder the transport reads.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/http/url.h"
#include "vora/core/http/http_request_interface.h"

namespace VORA::Core {

// What an unset timeout reads as, for every request of the process.
inline constexpr int kDefaultConnectTimeoutSeconds = 8;
inline constexpr int kDefaultReadTimeoutSeconds = 8;

class HTTPRequest : public IHTTPRequest {
public:
    HTTPRequest();

    IURL& getURL() override;
    IHTTPRequest& setURL(const IURL& url) override;
    // Takes over a URL as it stands, instead of re-parsing its string form as
    // setURL does: for a URL just parsed from a text, which that would only
    // repeat.
    HTTPRequest& takeURL(URL&& url);
    HTTPMethod getMethod() const override;
    IHTTPRequest& setMethod(const HTTPMethod& method) override;
    HTTPVersion getHTTPVersion() const override;
    IHTTPRequest& setHTTPVersion(const HTTPVersion& version) override;
    HTTPHeader getHeader() const override;
    IHTTPRequest& setHeader(const std::string& name, const std::string& value) override;
    IHTTPRequest& setHeader(const HTTPHeader& header) override;
    std::string getBody() const override;
    IHTTPRequest& setBody(const std::string& body) override;
    int getConnectTimeout() const override;
    IHTTPRequest& setConnectTimeout(int seconds) override;
    int getReadTimeout() const override;
    IHTTPRequest& setReadTimeout(int seconds) override;

private:
    std::shared_ptr<IURL> url_;
    HTTPMethod method_ = HTTPMethod::NONE;
    HTTPVersion version_ = HTTPVersion::HTTP_1_1;
    HTTPHeader header_;
    std::string body_;
    std::optional<int> connectTimeout_;
    std::optional<int> readTimeout_;
};

}  // namespace VORA::Core
