#include "core/http/url.h"

#include <algorithm>
#include <utility>

#include "core/http/percent_coding.h"
#include "platform/never_destroyed.h"
#include "vora/core/string_util.h"

namespace VORA::Core {
namespace {

// Position of c in [from, to), or to when it is absent.
std::size_t findIn(const std::string& text, char c, std::size_t from, std::size_t to) {
    if (from >= to) return to;
    const std::size_t at = text.find(c, from);
    return at == std::string::npos || at >= to ? to : at;
}

// text[from, to); empty when the range is empty or reversed.
std::string slice(const std::string& text, std::size_t from, std::size_t to) {
    if (from >= to || from >= text.size()) return std::string();
    return text.substr(from, to - from);
}

std::map<std::string, std::string> parseQueryParameters(const std::string& query) {
    std::map<std::string, std::string> parameters;
    for (const std::string& piece : StringUtil::splitString(query, '&')) {
        const std::vector<std::string> parts = StringUtil::splitString(piece, '=');
        const std::string& key = parts.front();
        if (key.empty()) continue;
        // Everything after the first '=' is the value, so 'a=b=c' keeps 'b=c'.
        const std::string value = piece.size() > key.size() ? piece.substr(key.size() + 1) : "";
        if (value.empty()) continue;
        parameters.emplace(key, value);  // the first occurrence wins
    }
    return parameters;
}

}  // namespace

const URL::Encoder& URL::identityEncoder() {
    // Never destroyed: URLs are still printed while the library unloads. A
    // captureless function is held without heap memory.
    static Platform::NeverDestroyed<Encoder> encoder([](const std::string& text) { return text; });
    return encoder.get();
}

const URL::Encoder& URL::percentEncoder() {
    static Platform::NeverDestroyed<Encoder> encoder(
        [](const std::string& text) { return percentEncode(text); });
    return encoder.get();
}

URL::URL() { parse(std::string()); }

URL::URL(const std::string& text) { parse(text); }

URL::URL(const char* text) { parse(text == nullptr ? std::string() : std::string(text)); }

URL::URL(const IURL& other) { parse(static_cast<std::string>(other)); }

void URL::parse(const std::string& text) {
    // The query is rebuilt in a normal form first (parameters sorted, values
    // encoded), so that nothing in it can be mistaken for path or port below.
    const std::size_t hash = findIn(text, '#', 0, text.size());
    const std::size_t question = findIn(text, '?', 0, hash);
    std::string normal;
    if (question == hash) {
        normal = text;
    } else {
        const std::string query = slice(text, question + 1, hash);
        queryParameters_ = parseQueryParameters(query);
        normal = text.substr(0, question + 1);
        if (queryParameters_.empty()) {
            rawQuery_ = query;
            normal += percentEncode(query);
        } else {
            bool first = true;
            for (const auto& [key, value] : queryParameters_) {
                if (!first) normal += '&';
                first = false;
                normal += key + "=" + percentEncode(value);
            }
        }
        normal += text.substr(hash);
    }

    const std::size_t end = normal.size();
    const std::size_t fragmentAt = findIn(normal, '#', 0, end);
    if (fragmentAt != end) fragment_ = normal.substr(fragmentAt + 1);

    const std::size_t queryAt = findIn(normal, '?', 0, fragmentAt);
    const std::size_t colon = findIn(normal, ':', 0, fragmentAt);
    std::size_t authority = 0;
    if (colon < fragmentAt && end - colon > 3 && normal.compare(colon, 3, "://") == 0) {
        scheme_ = normal.substr(0, colon);
        authority = colon + 3;
    }
    if (scheme_.empty()) authority = 0;

    std::size_t slash = findIn(normal, '/', authority, fragmentAt);
    if (queryAt < slash && queryAt != fragmentAt) slash = fragmentAt;
    // A '?' inside a scheme-like prefix could end the authority before it
    // starts; that authority is empty rather than a reversed range.
    const std::size_t authorityEnd =
        std::max(authority, slash == fragmentAt ? queryAt : slash);

    const std::size_t portColon = findIn(normal, ':', authority, authorityEnd);
    host_ = slice(normal, authority, portColon);
    if (portColon != fragmentAt && portColon < end && normal[portColon] == ':') {
        port_ = slice(normal, portColon + 1, authorityEnd);
    }

    if (slash != fragmentAt) {
        pathSegments_ = StringUtil::splitString(slice(normal, slash + 1, queryAt), '/');
    }
}

std::string URL::pathText(const Encoder& encode) const {
    std::string out;
    for (const std::string& segment : pathSegments_) out += "/" + encode(segment);
    return out;
}

std::string URL::queryText(const Encoder& encode) const {
    if (queryParameters_.empty()) return rawQuery_;
    std::string out;
    for (const auto& [key, value] : queryParameters_) {
        if (!out.empty()) out += '&';
        out += encode(key) + "=" + encode(value);
    }
    return out;
}

std::string URL::serialise(const Encoder& encode) const {
    const std::string scheme = encode(scheme_);
    const std::string host = encode(host_);
    const std::string fragment = encode(fragment_);
    std::string out = scheme;
    if (!out.empty()) out += "://";
    out += host;
    if (!port_.empty()) out += ":" + port_;
    out += pathText(encode);
    if (!queryParameters_.empty() || !rawQuery_.empty()) out += "?" + queryText(encode);
    if (!fragment_.empty()) out += "#" + fragment;
    return out;
}

bool URL::operator==(const std::string& text) const { return toString() == text; }

bool URL::operator==(std::string_view text) const { return toString() == text; }

bool URL::operator==(const IURL& other) const {
    return percentDecode(other.toString()) == percentDecode(toString());
}

std::string URL::toString() const { return serialise(identityEncoder()); }

std::string URL::getScheme() const { return scheme_; }

std::string URL::getHost() const { return host_; }

std::string URL::getPort() const { return port_; }

std::string URL::getPath() const { return pathText(identityEncoder()); }

std::string URL::getQueryParameter(const std::string& key) const {
    const auto it = queryParameters_.find(key);
    return it == queryParameters_.end() ? std::string() : it->second;
}

std::string URL::getQuery() const { return queryText(identityEncoder()); }

std::string URL::getFragment() const { return fragment_; }

std::map<std::string, std::string> URL::getQueryParameters() const { return queryParameters_; }

void URL::addQueryParameter(const std::string& key, const std::string& value) {
    queryParameters_.emplace(key, value);
}

void URL::addPath(const std::string& segment) { pathSegments_.push_back(segment); }

void URL::setScheme(const std::string& scheme) { scheme_ = scheme; }

void URL::setHost(const std::string& host) { host_ = host; }

void URL::setPort(const std::string& port) { port_ = port; }

URL::operator std::string() const { return toString(); }

std::string URL::toEncodedString() const { return serialise(percentEncoder()); }

}  // namespace VORA::Core
