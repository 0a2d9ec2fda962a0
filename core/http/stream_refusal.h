// What libcurl tells of a transfer's HTTP/2 stream beyond its result code:
// that the server refused the stream (REFUSED_STREAM), or went away (GOAWAY)
// with a last stream id below it. Either way the server did not process the
// request, whatever libcurl's code says (it reports both as generic receive
// or framing errors), so it can be sent again. libcurl says so only in its
// informational texts, which the watch reads.
#pragma once

#include <curl/curl.h>

#include <cstddef>

namespace VORA::Core {

class StreamRefusalWatch {
public:
    // Watches the next transfer of `handle`, forgetting what an earlier one
    // said; the watch must outlive the transfer.
    void attach(CURL* handle);
    // The handle's transfers are no longer watched (nor their texts made).
    static void detach(CURL* handle);

    // The server refused the stream of the transfer's last attempt (libcurl
    // retries a refused stream on a fresh connection a few times itself).
    bool refused() const { return refused_; }
    // The transfer was given an HTTP/2 stream (libcurl names it).
    bool onStream() const { return streamId_ >= 0; }

private:
    static int onText(CURL* handle, curl_infotype type, char* data, std::size_t size, void* watch);
    void read(const char* text, std::size_t size);

    long streamId_ = -1;  // of the last attempt; -1 before it was given one
    bool refused_ = false;
};

}  // namespace VORA::Core
