// Receiver of a streamed download. Every call comes on the thread that runs
// the transfer; the transport holds the listener only weakly.
#pragma once

#include <cstddef>

#include "vora/core/http/http_header.h"

namespace VORA::Core {

class IHTTPDownloadListener {
public:
    // At most once per transfer, before the first onData.
    virtual void onHeader(const HTTPHeader& header) = 0;
    // One body chunk of size * nmemb bytes.
    virtual void onData(const char* data, std::size_t size, std::size_t nmemb) = 0;
    // A non-zero result aborts the transfer.
    virtual int onProgress(double dltotal, double dlnow, double ultotal, double ulnow) = 0;
    virtual ~IHTTPDownloadListener() = default;
};

}  // namespace VORA::Core
