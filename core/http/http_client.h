// The process-wide HTTP client over libcurl. Synchronous requests run on the
// caller's thread; downloads run on the one worker of the multi processor.
#pragma once

#include <cstddef>
#include <future>
#include <memory>

#include "core/http/http_client_exception.h"
#include "core/http/http_client_interface.h"
#include "core/http/singleton.h"
#include "core/http/request_control.h"

namespace VORA::Core {

class HTTPClient final : public IHTTPClient<HTTPClient>, public Singleton<HTTPClient> {
public:
    // libcurl's global state: set up once at load, released once at unload
    // after the shared instance is gone.
    static void globalInit();
    static void globalCleanup();

    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;
    ~HTTPClient() override;

    // An HTTP error status is a normal response; a time-out gives status 408.
    // Other transfer failures throw HTTPClientException.
    std::shared_ptr<IHTTPResponse> request(std::shared_ptr<IHTTPRequest> request) override;
    // The same, cancellable from another thread through `control`, which
    // afterwards tells whether the request can have reached the server.
    // Of the body only the first `bodyLimit` bytes are kept; the rest is
    // read and dropped as it arrives.
    static constexpr std::size_t kWholeBody = static_cast<std::size_t>(-1);
    std::shared_ptr<IHTTPResponse> request(std::shared_ptr<IHTTPRequest> request, RequestControl& control,
                                           std::size_t bodyLimit = kWholeBody);
    std::future<std::shared_ptr<IHTTPResponse>> requestAsync(
        std::shared_ptr<IHTTPRequest> request) override;
    // Transfer failures come back as a status, never as an exception.
    HTTPStatus download(std::shared_ptr<IHTTPRequest> request,
                        std::weak_ptr<IHTTPDownloadListener> listener) override;
    std::future<HTTPStatus> downloadAsync(std::shared_ptr<IHTTPRequest> request,
                                          std::weak_ptr<IHTTPDownloadListener> listener) override;

private:
    friend class Singleton<HTTPClient>;
    // Throws std::runtime_error when libcurl's global set-up failed.
    HTTPClient();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace VORA::Core
