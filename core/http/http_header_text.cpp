#include "core/http/http_header_text.h"

#include <memory>
#include <mutex>
#include <regex>

namespace VORA::Core {
namespace {

// Compiled once and kept until unload. Plain, constant-initialised storage:
// responses are still read while the library unloads, after ordinary static
// objects may already be gone.
std::mutex patternLock;
std::regex* statusLinePattern = nullptr;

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
    std::lock_guard<std::mutex> lock(patternLock);
    if (statusLinePattern == nullptr) {
        statusLinePattern =
            new std::regex(R"((HTTP\/\d.\d\s\d{3}\s)([^\r\n]+))", std::regex::ECMAScript);
    }
    // A match can only start at "HTTP/": trying the pattern anchored at each
    // such place, first to last, finds the same first match as searching the
    // whole text, without running the pattern at every other position.
    std::smatch match;
    for (std::size_t at = headerText.find("HTTP/"); at != std::string::npos;
         at = headerText.find("HTTP/", at + 1)) {
        if (std::regex_search(headerText.cbegin() + static_cast<std::ptrdiff_t>(at), headerText.cend(),
                              match, *statusLinePattern, std::regex_constants::match_continuous)) {
            return match[2].matched ? match[2].str() : std::string();
        }
    }
    return std::string();
}

void releaseStatusLinePattern() {
    std::unique_ptr<std::regex> released;
    std::lock_guard<std::mutex> lock(patternLock);
    released.reset(statusLinePattern);
    statusLinePattern = nullptr;
}

}  // namespace VORA::Core
