#include "core/http/stream_refusal.h"

#include <string_view>

namespace VORA::Core {
namespace {

// The number after `key` in `text`, or -1.
long numberAfter(std::string_view text, std::string_view key) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return -1;
    long number = -1;
    for (std::size_t i = at + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        number = (number < 0 ? 0 : number * 10) + (text[i] - '0');
        if (number > 0x7fffffffL) return -1;  // no stream id is that large
    }
    return number;
}

}  // namespace

void StreamRefusalWatch::attach(CURL* handle) {
    streamId_ = -1;
    refused_ = false;
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &StreamRefusalWatch::onText);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
}

void StreamRefusalWatch::detach(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, nullptr);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, nullptr);
}

int StreamRefusalWatch::onText(CURL*, curl_infotype type, char* data, std::size_t size, void* watch) {
    // Headers and data pass through here too: only libcurl's own texts count.
    if (type == CURLINFO_TEXT && watch != nullptr) static_cast<StreamRefusalWatch*>(watch)->read(data, size);
    return 0;
}

void StreamRefusalWatch::read(const char* data, std::size_t size) {
    const std::string_view text(data, size);
    // Each attempt, a retry on a fresh connection included, opens a stream.
    const long stream = numberAfter(text, "Using Stream ID: ");
    if (stream >= 0) {
        streamId_ = stream;
        refused_ = false;
        return;
    }
    if (text.find("REFUSED_STREAM") != std::string_view::npos) {
        refused_ = true;
        return;
    }
    // Streams above the last id were never processed (RFC 9113, 6.8).
    if (text.find("GOAWAY") != std::string_view::npos) {
        const long last = numberAfter(text, "last_stream=");
        if (last >= 0 && streamId_ > last) refused_ = true;
    }
}

}  // namespace VORA::Core
