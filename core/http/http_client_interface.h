// The operations of an HTTP client over a request object; T is the class
// that implements them.
#pragma once

#include <future>
#include <memory>

#include "core/http/http_download_listener.h"
#include "vora/core/http/http_request_interface.h"
#include "vora/core/http/http_response.h"
#include "vora/core/http/http_status.h"

namespace VORA::Core {

template <class T>
class IHTTPClient {
public:
    virtual ~IHTTPClient() = default;
    // Blocks the caller for the exchange.
    virtual std::shared_ptr<IHTTPResponse> request(std::shared_ptr<IHTTPRequest> request) = 0;
    virtual std::future<std::shared_ptr<IHTTPResponse>> requestAsync(
        std::shared_ptr<IHTTPRequest> request) = 0;
    // The body goes to the listener; only the status comes back.
    virtual HTTPStatus download(std::shared_ptr<IHTTPRequest> request,
                                std::weak_ptr<IHTTPDownloadListener> listener) = 0;
    virtual std::future<HTTPStatus> downloadAsync(std::shared_ptr<IHTTPRequest> request,
                                                  std::weak_ptr<IHTTPDownloadListener> listener) = 0;
};

}  // namespace VORA::Core
