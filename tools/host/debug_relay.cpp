#include "tools/host/debug_relay.h"

#include "tools/host/script_line.h"
#include "tools/receiver/terminal_text.h"

namespace tessavine_host {

std::string RelayedLines::add(const std::string& piece) {
    // Only the new piece is searched: a long line that arrives in many
    // pieces costs its length once.
    const std::size_t scanned = pending_.size();
    pending_ += piece;
    std::string lines;
    std::size_t start = 0;
    for (auto end = pending_.find('\n', scanned); end != std::string::npos; end = pending_.find('\n', start)) {
        lines += labelled(pending_.substr(start, end - start));
        start = end + 1;
    }
    pending_.erase(0, start);
    return lines;
}

std::string RelayedLines::finish() {
    std::string last = pending_.empty() ? std::string() : labelled(pending_);
    pending_.clear();
    return last;
}

// Both kinds of line may carry a script's text: escaped as the receiver
// escapes what it prints, so a line cannot steer the terminal.
std::string RelayedLines::pluginLine(const std::string& line) {
    return trim(line).empty() ? std::string() : "plug-in  | " + tessavine_receiver::terminalSafe(line) + "\n";
}

std::string RelayedLines::hostLine(const std::string& text) {
    return "host     > " + tessavine_receiver::terminalSafe(text) + "\n";
}

std::string RelayedLines::labelled(const std::string& line) const {
    if (hostMark_ != '\0' && !line.empty() && line[0] == hostMark_) return hostLine(line.substr(1));
    return pluginLine(line);
}

}  // namespace tessavine_host
