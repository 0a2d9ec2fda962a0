/*
 * Splits a URL's text into scheme, host, port, path segments, query parameters and fragment, and
 * joins those parts again on request. Construction from text runs parse() once: it brings the
 * query into a normal form, then finds the other parts by position. Positions form half-open
 * ranges, and a search that finds nothing answers the range's end, which the next step uses as a
 * bound. The string forms are built from the parts at each call, so a change made by a setter
 * shows at once.
 */
#include "core/http/url.h"

#include <algorithm>
#include <utility>

#include "core/http/percent_coding.h"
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
    // substr throws when its start lies past the end, so that case is caught here; a `to` past the
    // end is cut by substr itself.
    if (from >= to || from >= text.size()) return std::string();
    return text.substr(from, to - from);
}

// Names and values are kept as written, not decoded. A piece lacking either is dropped, so
// 'a&b=&=c' gives an empty map and parse() keeps the query as raw text instead.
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

// StringUtil::splitString(slice(text, from, to), '/'), without the copy of
// the slice: the pieces between slashes, a trailing empty one dropped.
std::vector<std::string> splitPath(const std::string& text, std::size_t from, std::size_t to) {
    if (from >= to || from >= text.size()) return {std::string()};
    to = std::min(to, text.size());
    std::vector<std::string> pieces;
    if (findIn(text, '/', from, to) == to) {
        pieces.emplace_back(text, from, to - from);
        return pieces;
    }
    // Stepping past a final slash ends the loop: 'a/' gives only 'a', while 'a//b' gives 'a', ''
    // and 'b'.
    for (std::size_t start = from; start < to;) {
        const std::size_t stop = findIn(text, '/', start, to);
        pieces.emplace_back(text, start, stop - start);
        start = stop + 1;
    }
    return pieces;
}

// Must accept no character that percentEncode changes, or appendEncoded would skip needed
// encoding. Explicit ranges keep the answer independent of the locale.
bool isUnreservedText(const std::string& text) {
    for (const char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~';
        if (!unreserved) return false;
    }
    return true;
}

// Appends one component of the string form, encoded as asked. Most are
// unreserved characters only: those are appended as they are.
void appendEncoded(std::string& out, const std::string& text, bool percent) {
    if (percent && !isUnreservedText(text)) {
        out += percentEncode(text);
    } else {
        out += text;
    }
}

}  // namespace

URL::URL() { parse(std::string()); }

URL::URL(const std::string& text) { parse(text); }

URL::URL(const char* text) { parse(text == nullptr ? std::string() : std::string(text)); }

URL::URL(const IURL& other) { parse(static_cast<std::string>(other)); }

// Assigns only the parts it finds, so it relies on freshly constructed members; on a used object
// old parts would remain.
void URL::parse(const std::string& text) {
    // The query is rebuilt in a normal form first (parameters sorted, values
    // encoded), so that nothing in it can be mistaken for path or port below.
    const std::size_t hash = findIn(text, '#', 0, text.size());
    const std::size_t question = findIn(text, '?', 0, hash);
    // Without a query the text is its own normal form.
    std::string rebuilt;
    // Bound before rebuilt is filled: as a reference it shows the later contents, and a text
    // without a query is not copied.
    const std::string& normal = question == hash ? text : rebuilt;
    if (question != hash) {
        const std::string query = slice(text, question + 1, hash);
        queryParameters_ = parseQueryParameters(query);
        rebuilt = text.substr(0, question + 1);
        if (queryParameters_.empty()) {
            rawQuery_ = query;
            rebuilt += percentEncode(query);
        } else {
            bool first = true;
            for (const auto& [key, value] : queryParameters_) {
                if (!first) rebuilt += '&';
                first = false;
                rebuilt += key + "=" + percentEncode(value);
            }
        }
        rebuilt += text.substr(hash);
    }

    // Positions are searched afresh in normal, as sorting and encoding the query may have moved
    // the fragment.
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
    // '://x' has an empty scheme, so its authority starts at 0, not behind the slashes.
    if (scheme_.empty()) authority = 0;

    std::size_t slash = findIn(normal, '/', authority, fragmentAt);
    // A slash behind the '?' is part of the query, so there is no path and the authority ends at
    // the '?'.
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
        pathSegments_ = splitPath(normal, slash + 1, queryAt);
    }
}

void URL::appendPath(std::string& out, Encoding encoding) const {
    for (const std::string& segment : pathSegments_) {
        out += '/';
        appendEncoded(out, segment, encoding == Encoding::Percent);
    }
}

void URL::appendQuery(std::string& out, Encoding encoding) const {
    // Parameters take the place of the raw text: once 'h?abc' gains a=1, only 'a=1' is printed.
    if (queryParameters_.empty()) {
        out += rawQuery_;  // never encoded: it was kept as written
        return;
    }
    bool first = true;
    for (const auto& [key, value] : queryParameters_) {
        if (!first) out += '&';
        first = false;
        appendEncoded(out, key, encoding == Encoding::Percent);
        out += '=';
        appendEncoded(out, value, encoding == Encoding::Percent);
    }
}

std::string URL::serialise(Encoding encoding) const {
    const bool percent = encoding == Encoding::Percent;
    std::string out;
    out.reserve(scheme_.size() + host_.size() + port_.size() + fragment_.size() + rawQuery_.size() + 64);
    appendEncoded(out, scheme_, percent);
    if (!out.empty()) out += "://";
    appendEncoded(out, host_, percent);
    if (!port_.empty()) {
        out += ':';
        out += port_;  // never encoded
    }
    appendPath(out, encoding);
    if (!queryParameters_.empty() || !rawQuery_.empty()) {
        out += '?';
        appendQuery(out, encoding);
    }
    if (!fragment_.empty()) {
        out += '#';
        appendEncoded(out, fragment_, percent);
    }
    return out;
}

// Compares with the normal form, sorted parameters included: a URL made from 'h?b=1&a=2' prints as
// 'h?a=2&b=1' and so differs from its own source text.
bool URL::operator==(const std::string& text) const { return toString() == text; }

bool URL::operator==(std::string_view text) const { return toString() == text; }

bool URL::operator==(const IURL& other) const {
    return percentDecode(other.toString()) == percentDecode(toString());
}

std::string URL::toString() const { return serialise(Encoding::Identity); }

std::string URL::getScheme() const { return scheme_; }

std::string URL::getHost() const { return host_; }

std::string URL::getPort() const { return port_; }

std::string URL::getPath() const {
    std::string out;
    appendPath(out, Encoding::Identity);
    return out;
}

std::string URL::getQueryParameter(const std::string& key) const {
    const auto it = queryParameters_.find(key);
    return it == queryParameters_.end() ? std::string() : it->second;
}

std::string URL::getQuery() const {
    std::string out;
    appendQuery(out, Encoding::Identity);
    return out;
}

std::string URL::getFragment() const { return fragment_; }

std::map<std::string, std::string> URL::getQueryParameters() const { return queryParameters_; }

void URL::addQueryParameter(const std::string& key, const std::string& value) {
    // emplace leaves the value of an existing key alone, as in the parser, but empty keys and
    // values are accepted here.
    queryParameters_.emplace(key, value);
}

void URL::addPath(const std::string& segment) { pathSegments_.push_back(segment); }

// The setters store their text unparsed: setHost("h:80") leaves port_ as it was.
void URL::setScheme(const std::string& scheme) { scheme_ = scheme; }

void URL::setHost(const std::string& host) { host_ = host; }

void URL::setPort(const std::string& port) { port_ = port; }

URL::operator std::string() const { return toString(); }

std::string URL::toEncodedString() const { return serialise(Encoding::Percent); }

}  // namespace VORA::Core
