// A program started by a test: its own arguments and environment changes,
// each standard stream discarded, inherited, piped to the test or written to
// a file. The destructor stops and reaps it if the test has not.
//
// The interface holds nothing of the operating system: starting, piping,
// waiting and signalling live in child_process_posix.cpp; the line reading
// on top of them in child_process.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessavine_test {

enum class Stream {
    Discard,  // input: empty; output: thrown away
    Inherit,  // the test's own stream
    Pipe,     // input: writeInput/closeInput; output: readLine/readBytes/readFor
    File,     // output only: appended to ChildSetup::file
};

// Another account to run the program as (the caller must be allowed to
// switch; POSIX user and group ids).
struct ChildUser {
    std::uint32_t uid;
    std::uint32_t gid;
};

struct ChildSetup {
    // arguments[0] is the program: a path, or a bare name looked up in PATH.
    std::vector<std::string> arguments;
    // Set (or, with std::nullopt, removed) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> environment;
    Stream input = Stream::Discard;
    Stream output = Stream::Discard;
    // Pipe: into the same pipe as the output; File: into the same file.
    Stream errors = Stream::Discard;
    std::filesystem::path file;
    std::optional<ChildUser> user;
};

// Exit statuses a child reports when it could not become the program.
constexpr int kChildCannotSwitchUser = 125;
constexpr int kChildCannotStart = 127;

class ChildProcess {
public:
    // Throws std::runtime_error when the process cannot be created.
    explicit ChildProcess(const ChildSetup& setup);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The system's process id; 0 once reaped.
    long pid() const;

    // Output (Stream::Pipe). Reads up to the next line feed (not included);
    // what is left at end of output, possibly empty.
    std::string readLine();
    // The next whole line if one arrives within `timeout`; nothing otherwise
    // (what did arrive stays for the next read).
    std::optional<std::string> readLineFor(std::chrono::milliseconds timeout);
    // Exactly `size` bytes, fewer only at end of output.
    std::string readBytes(std::size_t size);
    // Everything that arrives within `duration` (less at end of output).
    std::string readFor(std::chrono::milliseconds duration);
    // Everything up to end of output.
    std::string readAll();
    // True when output can be read at once, without waiting.
    bool hasOutputNow();
    // True once a read has met the end of output (the child and whatever
    // it started have closed it).
    bool outputEnded() const { return outputEnded_ && buffered_.empty(); }

    // Input (Stream::Pipe).
    void writeInput(const std::string& text);
    void closeInput();

    // Waits for the end; the exit status, or -1 after a death by signal or
    // after the timeout (the child is then killed).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Asks the child to end (SIGTERM on POSIX) and waits for it.
    int stop();
    // Ends the child at once, as a crash would (SIGKILL on POSIX), and reaps it.
    void kill();

private:
    struct Native;  // the operating system's handles
    // Appends what arrives to buffered_, waiting at most `timeout` (forever
    // when unset); false at end of output or when nothing came in time.
    bool readChunk(std::optional<std::chrono::milliseconds> timeout);

    std::unique_ptr<Native> native_;
    std::string buffered_;
    bool outputEnded_ = false;
};

// Runs a program to its end (at most a minute) and returns its exit status.
int runToEnd(const ChildSetup& setup);

// A program whose standard output and error are appended to `file`.
ChildSetup writingTo(std::vector<std::string> arguments, const std::filesystem::path& file,
                     std::map<std::string, std::optional<std::string>> environment = {});

}  // namespace tessavine_test
