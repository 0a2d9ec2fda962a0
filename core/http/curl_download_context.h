// A request context whose body goes to a listener as it arrives, together
// with the header fields and the progress figures.
#pragma once

#include <memory>

#include "core/http/curl_request_context.h"
#include "core/http/http_download_listener.h"

namespace VORA::Core {

class CURLHTTPDownloadContext : public CURLRequestContext {
public:
    CURLHTTPDownloadContext(std::shared_ptr<IHTTPRequest> request,
                            std::weak_ptr<IHTTPDownloadListener> listener);
    ~CURLHTTPDownloadContext() override;

    // Gives the listener the header fields once, if any header text arrived
    // and the listener is still alive. Exceptions of onHeader propagate.
    void deliverHeaders();

private:
    static std::size_t writeCallback(char* data, std::size_t size, std::size_t nmemb, void* self);
    static int progressCallback(void* self, curl_off_t dltotal, curl_off_t dlnow,
                                curl_off_t ultotal, curl_off_t ulnow);

    std::weak_ptr<IHTTPDownloadListener> listener_;
    bool headersDelivered_ = false;
};

}  // namespace VORA::Core
