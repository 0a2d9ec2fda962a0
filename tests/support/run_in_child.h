// Runs a part of a test in a child process (fork, no exec): for what must
// not happen to the test's own process, such as a change of working folder,
// environment or personality, a library loaded and let go, or a system call
// made to fail. POSIX only.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tessavine_test {

// What the child's report descriptor is.
enum class ChildReport {
    Pipe,           // a pipe of its own, which only the body writes to
    StandardError,  // the same pipe, made the child's standard error too
};

// The exit status of a child whose body let an exception escape.
constexpr int kChildBodyThrew = 124;

struct ChildOutcome {
    bool exited = false;    // ended through exit, with `status`
    int status = -1;        // the exit status, when exited
    int signal = 0;         // the signal that ended it, when it did not exit
    bool timedOut = false;  // still running at the time limit, and killed
    std::string report;     // everything written to the report descriptor

    bool exitedWith(int code) const { return exited && status == code; }
    // How it ended and what it reported, for a failure message.
    std::string describe() const;
};

// Forks. The child runs `body(reportFd)` and ends with the status it
// returns, without running this process's exit handlers. The parent reads
// the report to its end and reaps the child; a child still running after
// `timeout` is killed. Throws std::runtime_error when the pipe or the child
// cannot be made.
ChildOutcome runInChild(const std::function<int(int reportFd)>& body, ChildReport report = ChildReport::Pipe,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tessavine_test
