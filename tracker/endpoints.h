// The attribution endpoint of each server zone. The three URLs are fixed when
// the library is built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace VORA::Tracker {

// 0: test, 1: sandbox, any other value: live.
std::string attributionEndpoint(std::int32_t zoneType);

namespace EndpointRule {

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[i]) != prefix[i]) return false;
    }
    return true;
}

constexpr bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && startsWithNoCase(a, b);
}

// 127.0.0.0/8 written as four decimal numbers of at most 255.
constexpr bool isLoopbackAddress(std::string_view host) {
    if (!startsWithNoCase(host, "127.")) return false;
    int parts = 2;  // "127" and the one being read
    int digits = 0;
    int value = 0;
    for (std::size_t i = 4; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
            value = 0;
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            if (++digits > 3 || value > 255) return false;
        } else {
            return false;
        }
    }
    return parts == 4 && digits > 0;
}

}  // namespace EndpointRule

// Whether a build may post to this URL: https to any host, or plain http to
// this machine only (127.x.x.x, [::1], localhost), where nothing on the way
// can read or change the events. Checked when the library is built.
constexpr bool isPermittedEndpoint(std::string_view url) {
    using namespace EndpointRule;
    if (startsWithNoCase(url, "https://")) return url.size() > 8;
    if (!startsWithNoCase(url, "http://")) return false;
    std::string_view rest = url.substr(7);
    std::string_view host;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(0, close + 1);
        rest = rest.substr(close + 1);
    } else {
        const std::size_t end = rest.find_first_of(":/?#@");
        host = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // Anything but a port or a path after the host (user information) could
    // hide another host.
    if (!rest.empty() && rest.front() != ':' && rest.front() != '/') return false;
    return equalsNoCase(host, "localhost") || host == "[::1]" || isLoopbackAddress(host);
}

}  // namespace VORA::Tracker
