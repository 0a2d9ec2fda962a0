// The relay of a session's output: every command handed over is echoed
// ("host     > ...") and the plug-in's debug output is relayed line by line
// ("plug-in  | ..."), both in the order they happened. Where the plug-in's
// output comes from is the system's: its standard error on POSIX
// (debug_relay_posix.cpp), the debugger-string service on Windows
// (debug_relay_windows.cpp).
#pragma once

#include <memory>
#include <string>

namespace tessavine_host {

// Joins the pieces of the plug-in's output into labelled lines.
class RelayedLines {
public:
    // A line that begins with `hostMark` (unless NUL) is one of the host's,
    // sent through the same stream as the plug-in's: it is labelled as the
    // host's, without the mark.
    explicit RelayedLines(char hostMark = '\0') : hostMark_(hostMark) {}

    // The whole lines `piece` completes, labelled.
    std::string add(const std::string& piece);
    // What is left, as a last line.
    std::string finish();

    // One line of the plug-in's, labelled; empty for a blank one (the log's
    // line breaks double up).
    static std::string pluginLine(const std::string& line);
    // One line of the host's own.
    static std::string hostLine(const std::string& text);

private:
    std::string labelled(const std::string& line) const;

    char hostMark_;
    std::string pending_;
};

class DebugRelay {
public:
    DebugRelay();
    ~DebugRelay();  // stops, if started
    DebugRelay(const DebugRelay&) = delete;
    DebugRelay& operator=(const DebugRelay&) = delete;

    // Before the plug-in is loaded (its first line may come from its load).
    // False when the system cannot relay; its output then goes where it
    // would without the host.
    bool start();
    // Echoes a line of the host's; nothing when the relay is not running.
    void hostLine(const std::string& text);
    // After the plug-in is let go: returns once every line is out.
    void stop();

private:
    struct Native;  // what the system's relay holds while it runs
    std::unique_ptr<Native> native_;
};

}  // namespace tessavine_host
