#include "core/http/http_header_text.h"

namespace VORA::Core {
namespace {

// The status text is the first match of (HTTP\/\d.\d\s\d{3}\s)([^\r\n]+),
// the reason phrase being its second group. It is matched by hand: a regular
// expression engine that recurses once per character of the phrase overflows
// the stack on the 100 KB reason phrase a hostile or broken server may send.
// The character classes are those of the classic locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// "HTTP/" is known to stand at `at`. Where the reason phrase starts, or npos.
std::size_t reasonStart(const std::string& text, std::size_t at) {
    const std::size_t reason = at + 13;  // "HTTP/" 1 "." 1 " " "200" " "
    if (reason >= text.size()) return std::string::npos;  // the phrase needs a character
    const char* p = text.data() + at + 5;
    const bool matches = isDigit(p[0]) && !isLineEnd(p[1]) && isDigit(p[2]) && isSpace(p[3]) && isDigit(p[4]) &&
                         isDigit(p[5]) && isDigit(p[6]) && isSpace(p[7]) && !isLineEnd(p[8]);
    return matches ? reason : std::string::npos;
}

}  // namespace

HTTPHeader parseHeaderText(const std::string& headerText) {
    HTTPHeader header;
    std::size_t lineStart = 0;
    for (;;) {
        const std::size_t lineFeed = headerText.find('\n', lineStart);
        if (lineFeed == std::string::npos) break;  // an unfinished last line is ignored
        const std::size_t colon = headerText.find(':', lineStart);
        if (colon != std::string::npos && colon < lineFeed) {
            std::size_t valueStart = colon + 1;
            if (valueStart < lineFeed && headerText[valueStart] == ' ') ++valueStart;
            std::size_t valueEnd = lineFeed;
            if (valueEnd > valueStart && headerText[valueEnd - 1] == '\r') --valueEnd;
            header.set(headerText.substr(lineStart, colon - lineStart),
                       headerText.substr(valueStart, valueEnd - valueStart));
        }
        lineStart = lineFeed + 1;
    }
    return header;
}

std::string statusTextOf(const std::string& headerText) {
    for (std::size_t at = headerText.find("HTTP/"); at != std::string::npos;
         at = headerText.find("HTTP/", at + 1)) {
        const std::size_t start = reasonStart(headerText, at);
        if (start == std::string::npos) continue;
        const std::size_t end = headerText.find_first_of("\r\n", start);
        return headerText.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    return std::string();
}

}  // namespace VORA::Core
