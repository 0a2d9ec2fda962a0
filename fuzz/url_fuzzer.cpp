// URL texts through the parser and both string forms, against a second,
// literal implementation of the parsing steps and the serialiser written here;
// and percent coding: decoding inverts encoding, and the encoding uses only
// unreserved bytes and upper-case escapes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/http/percent_coding.h"
#include "core/http/url.h"
#include "fuzz/fuzz_check.h"

namespace {

using tessavine_fuzz::check;
using VORA::Core::URL;

// First position of c in [from, to), or to.
std::size_t find(const std::string& s, char c, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < s.size(); ++i) {
        if (s[i] == c) return i;
    }
    return to;
}

// Testing the order first keeps to - from from wrapping around; an empty or reversed range gives
// an empty string.
std::string range(const std::string& s, std::size_t from, std::size_t to) {
    return from < to && from < s.size() ? s.substr(from, to - from) : std::string();
}

// Pieces as line extraction from a stream gives them; no delimiter, one piece.
std::vector<std::string> split(const std::string& text, char delimiter) {
    // Empty text also returns here as one empty piece, so front() has an element to read; getline
    // would give none. A trailing delimiter adds no piece: "a/" gives {"a"}, while "a//" gives "a"
    // and an empty piece.
    if (text.find(delimiter) == std::string::npos) return {text};
    std::vector<std::string> pieces;
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, delimiter)) pieces.push_back(piece);
    return pieces;
}

// Parts hold text as it was written, without decoding. rawQuery is filled only when no parameter
// was accepted, and no segments ("h") differs from one empty segment ("h/").
struct Parts {
    std::string scheme, host, port, fragment, rawQuery;
    std::vector<std::string> segments;
    std::map<std::string, std::string> parameters;
};

Parts referenceParse(const std::string& t) {
    Parts u;
    const std::size_t h = find(t, '#', 0, t.size());
    const std::size_t q = find(t, '?', 0, h);
    std::string n = t;
    if (q < h) {
        const std::string query = range(t, q + 1, h);
        for (const std::string& piece : split(query, '&')) {
            const std::string key = split(piece, '=').front();
            if (key.empty()) continue;
            // Only the first '=' separates, so "a=b=c" gives the value "b=c"; "a", "a=" and "=b"
            // are all skipped.
            const std::string value = piece.size() > key.size() ? piece.substr(key.size() + 1) : "";
            if (value.empty()) continue;
            // insert leaves an existing key alone, so "a=1&a=2" keeps 1.
            u.parameters.insert({key, value});
        }
        std::string rebuilt;
        if (u.parameters.empty()) {
            u.rawQuery = query;
            rebuilt = VORA::Core::percentEncode(query);
        } else {
            for (const auto& [key, value] : u.parameters) {
                if (!rebuilt.empty()) rebuilt += '&';
                rebuilt += key + "=" + VORA::Core::percentEncode(value);
            }
        }
        n = t.substr(0, q + 1) + rebuilt + t.substr(h);
    }
    const std::size_t end = n.size();
    const std::size_t r = find(n, '#', 0, end);
    if (r != end) u.fragment = n.substr(r + 1);
    const std::size_t p = find(n, '?', 0, r);
    const std::size_t c = find(n, ':', 0, r);
    std::size_t authority = 0;
    if (c < r && end - c > 3 && n.compare(c, 3, "://") == 0) {
        u.scheme = n.substr(0, c);
        authority = c + 3;
    }
    if (u.scheme.empty()) authority = 0;
    std::size_t s = find(n, '/', authority, r);
    // A slash after the question mark belongs to the query and starts no path.
    if (p < s && p != r) s = r;
    const std::size_t e = s == r ? p : s;  // may lie before the authority: then it is empty
    const std::size_t d = find(n, ':', authority, e);
    u.host = range(n, authority, d);
    // Without a colon d equals e, which may index a '/' or '?', so the character itself is tested.
    if (d != r && d < end && n[d] == ':') u.port = range(n, d + 1, e);
    if (s != r) u.segments = split(range(n, s + 1, p), '/');
    return u;
}

// Both string forms share this code and differ only in f. Port and raw query bypass f and are
// written as they stand, and parameters come out in the map's key order.
template <typename Encode>
std::string referenceSerialise(const Parts& u, Encode f) {
    std::string out = f(u.scheme);
    if (!out.empty()) out += "://";
    out += f(u.host);
    if (!u.port.empty()) out += ":" + u.port;
    for (const std::string& segment : u.segments) out += "/" + f(segment);
    if (!u.parameters.empty()) {
        out += "?";
        bool first = true;
        for (const auto& [key, value] : u.parameters) {
            if (!first) out += "&";
            first = false;
            out += f(key) + "=" + f(value);
        }
    } else if (!u.rawQuery.empty()) {
        out += "?" + u.rawQuery;
    }
    if (!u.fragment.empty()) out += "#" + f(u.fragment);
    return out;
}

bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void checkPercentCoding(const std::string& text) {
    const std::string encoded = VORA::Core::percentEncode(text);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (isUnreserved(encoded[i])) continue;
        // The bound on i + 2 rejects an escape cut off at the end.
        check(encoded[i] == '%' && i + 2 < encoded.size() && isUpperHex(encoded[i + 1]) &&
                  isUpperHex(encoded[i + 2]),
              "encoding writes unreserved bytes and %XX only", encoded);
        i += 2;
    }
    check(VORA::Core::percentDecode(encoded) == text, "decoding inverts encoding", encoded);
    (void)VORA::Core::percentDecode(text);  // any text decodes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkPercentCoding(text);

    const URL url(text);
    const Parts expected = referenceParse(text);
    // The parts are compared before the string forms, so a splitting difference is reported as
    // such and not as a serialising one.
    check(url.getScheme() == expected.scheme && url.getHost() == expected.host &&
              url.getPort() == expected.port && url.getFragment() == expected.fragment &&
              url.getRawQuery() == expected.rawQuery &&
              url.getPathSegments() == expected.segments &&
              url.getQueryParameters() == expected.parameters,
          "the parser splits the text as the reference does", text);

    const std::string plain = url.toString();
    check(plain == referenceSerialise(expected, [](const std::string& s) { return s; }),
          "toString serialises the parts unchanged", plain);
    check(url.toEncodedString() ==
              referenceSerialise(expected, [](const std::string& s) { return VORA::Core::percentEncode(s); }),
          "toEncodedString serialises the parts percent-encoded", url.toEncodedString());

    // A copy through the interface re-parses the string form.
    const VORA::Core::IURL& asInterface = url;
    const URL copy(asInterface);
    // The comparison is with a re-parse, not with plain, because printing need not be stable:
    // "h/a//" prints as "h/a/", which parses and prints as "h/a".
    check(copy.toString() == URL(plain).toString(), "a copy is a re-parse of the string form");
    return 0;
}
