// What vora-host needs of the operating system besides loading the plug-in
// and relaying its output: its own streams, interrupts, the script input,
// sleeping, the environment and where it was started from. One
// implementation per system: host_system_linux.cpp, host_system_windows.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tessavine_host {

// Once, first thing in main: the host's own standard error is kept aside
// (the relay may take the process's), streams are made byte-exact, and the
// arguments are returned as UTF-8 whatever the console's code page.
std::vector<std::string> startProcess(int argc, char** argv);

// Our own messages and findings: the real standard error, even while the
// plug-in's is redirected into the relay.
void writeError(const std::string& text);
void writeOutput(const std::string& text);

// From here on an interrupt (Ctrl-C, SIGINT, SIGTERM) only sets a flag, so
// the session can still unload the plug-in.
void watchInterrupts();
bool interrupted();

// Waits, ending early on an interrupt.
void sleepFor(double seconds);

// The plug-in's HTTP requests go to `httpProxy`, its HTTPS requests to
// `httpsProxy` (libcurl reads http_proxy and https_proxy for every
// transfer); no host is exempted from them. Programs started from here on
// inherit them.
void useProxies(const std::string& httpProxy, const std::string& httpsProxy);

// The folder this program was started from, with a trailing separator;
// empty when the system cannot say.
std::string ownFolder();

// The suffix of a program's file name on this system ("" or ".exe").
extern const char* const kProgramSuffix;

// A new folder only this user can write in, for files shared with a child;
// empty, with `error` set, when it cannot be made.
std::string makePrivateFolder(std::string& error);

// Removes the private folders of earlier runs that could not go when their
// run ended, once the process that made them has ended: a Windows DLL stays
// mapped, so undeletable, until its process ends. (On Linux every folder
// goes at the end of its run.)
void removeLeftPrivateFolders();

// The script: a file, or standard input when `path` is empty. Reading stops
// at the end of input, on an error, or after an interrupt.
class ScriptInput {
public:
    // Nullptr, with `error` set, when the file cannot be opened.
    static std::unique_ptr<ScriptInput> open(const std::string& path, std::string& error);
    ~ScriptInput();
    ScriptInput(const ScriptInput&) = delete;
    ScriptInput& operator=(const ScriptInput&) = delete;

    // The next line without its line feed; false at the end.
    bool next(std::string& line);
    // Why reading failed; empty when it ended normally.
    const std::string& failure() const { return failure_; }

private:
    struct Native;  // the system's handle
    explicit ScriptInput(std::unique_ptr<Native> native);
    // Appends what arrives to buffer_; false at the end (failure_ set when
    // it was an error).
    bool readMore();

    std::unique_ptr<Native> native_;
    std::string buffer_;
    std::size_t start_ = 0;    // where the next line begins
    std::size_t scanned_ = 0;  // no line feed before this
    bool ended_ = false;
    std::string failure_;
};

}  // namespace tessavine_host
