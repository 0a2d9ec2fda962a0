#include "tools/host/script_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "tools/host/host_system.h"

namespace tessavine_host {
namespace {

constexpr std::size_t kKeptBufferBytes = 1 << 20;

// Parses the argument of "sleep"; false when it is not a plain non-negative
// number of seconds.
bool parseSeconds(const std::string& text, double& seconds) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    seconds = std::strtod(text.c_str(), &end);
    // The number must fill the whole text: "1.5" passes, "1.5s" does not. 86400 is the largest
    // value taken.
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(seconds) &&
           seconds >= 0 && seconds <= 86400;
}

}  // namespace

std::string trim(const std::string& text) {
    const char* space = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

ScriptLine readScriptLine(std::string&& raw, int number) {
    ScriptLine result;
    // Trimmed in place: a line may be megabytes long.
    std::string line = std::move(raw);
    const char* space = " \t\r\n\f\v";
    line.erase(0, std::min(line.find_first_not_of(space), line.size()));
    line.erase(line.find_last_not_of(space) + 1);
    if (line.empty() || line[0] == '#') return result;
    if (line.compare(0, 5, "sleep") == 0 &&
        (line.size() == 5 || std::isspace(static_cast<unsigned char>(line[5])))) {
        if (!parseSeconds(trim(line.substr(5)), result.seconds)) {
            result.kind = ScriptLine::Bad;
            result.text = "line " + std::to_string(number) + ": sleep needs a number of seconds: " + line;
            return result;
        }
        result.kind = ScriptLine::Sleep;
        result.text = std::move(line);
        return result;
    }
    result.kind = ScriptLine::Command;
    result.text = std::move(line);
    return result;
}

bool ScriptInput::next(std::string& line) {
    for (;;) {
        // Only what arrived since the last look is searched: a long line
        // read in many pieces costs its length once, not once per piece.
        const auto end = buffer_.find('\n', scanned_);
        if (end != std::string::npos) {
            line.assign(buffer_, start_, end - start_);
            start_ = end + 1;
            scanned_ = start_;
            // After a long line, what is left moves to a buffer of its size,
            // so that the long one is not held twice.
            if (buffer_.capacity() > kKeptBufferBytes && buffer_.size() - start_ < kKeptBufferBytes) {
                buffer_ = buffer_.substr(start_);
                scanned_ -= start_;
                start_ = 0;
            }
            return true;
        }
        scanned_ = buffer_.size();
        if (ended_) {
            if (start_ >= buffer_.size()) return false;
            line.assign(buffer_, start_, std::string::npos);
            start_ = scanned_ = buffer_.size();
            return true;
        }
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
        ended_ = !readMore();
    }
}

}  // namespace tessavine_host
