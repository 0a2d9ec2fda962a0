/*
 * Runs a function in a forked child and gathers its report and its end. The parent drains the pipe
 * first and reaps afterwards, so a child with a long report can't block on a full pipe while the
 * parent waits for its exit. One deadline covers both steps, and a child that passes it is killed
 * and still reaped, leaving no zombie.
 */
#include "tests/support/run_in_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace tessavine_test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped to 0 to 1000 for poll: 60 s left gives 1000, and a deadline already past gives 0, never
// a negative value, which would mean waiting forever. Callers therefore loop and check the
// deadline themselves.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Everything the child writes until it (and whatever it started) closes the
// pipe; false when the deadline came first.
bool readToEnd(int fd, Clock::time_point deadline, std::string& report) {
    char buffer[4096];
    for (;;) {
        if (Clock::now() >= deadline) return false;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno != EINTR) return false;
        // A timeout or an interrupting signal isn't the end; the loop head checks the deadline
        // again.
        if (ready <= 0) continue;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Zero is the end of the pipe, once each write end is closed. A read error also ends the
        // report here.
        if (got <= 0) return true;
        report.append(buffer, static_cast<std::size_t>(got));
    }
}

// The child's status once it has ended, killing it at the deadline.
int reap(pid_t child, Clock::time_point deadline, bool& killed) {
    auto pause = std::chrono::milliseconds(1);
    int status = 0;
    for (;;) {
        // After a kill the wait may block, since SIGKILL can't be ignored; before that, WNOHANG
        // keeps the deadline in force.
        const pid_t done = ::waitpid(child, &status, killed ? 0 : WNOHANG);
        if (done == child) return status;
        if (done < 0 && errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        if (done < 0) continue;
        if (Clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            killed = true;
            continue;
        }
        std::this_thread::sleep_for(pause);
        // The pause grows 1, 2, 4, 8, 16, then stays at 20 ms, so short children are reaped
        // quickly without a busy loop.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

}  // namespace

std::string ChildOutcome::describe() const {
    std::string how;
    if (timedOut) {
        how = "killed at the time limit";
    } else if (exited) {
        how = "exit status " + std::to_string(status);
    } else {
        how = "ended by signal " + std::to_string(signal);
    }
    return how + "; reported [" + report + "]";
}

ChildOutcome runInChild(const std::function<int(int reportFd)>& body, ChildReport report,
                        std::chrono::milliseconds timeout) {
    int fds[2];
    // Close-on-exec: a program another thread starts meanwhile must not hold
    // the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(error));
    }
    if (child == 0) {
        ::close(fds[0]);
        if (report == ChildReport::StandardError && ::dup2(fds[1], STDERR_FILENO) < 0) ::_exit(kChildBodyThrew);
        // Stands unless body returns, so an escaped exception ends as this status.
        int status = kChildBodyThrew;
        try {
            status = body(fds[1]);
        } catch (...) {
            // Nothing may unwind into the copy of the test runner.
        }
        ::_exit(status);
    }
    ::close(fds[1]);
    // The parent's write end is closed by now; while it stayed open, the read could never reach
    // the end of the pipe.
    const Clock::time_point deadline = Clock::now() + timeout;
    ChildOutcome outcome;
    // True says only that the pipe closed. The child may still be running, so reap applies the
    // same deadline to its exit.
    const bool ended = readToEnd(fds[0], deadline, outcome.report);
    ::close(fds[0]);
    bool killed = false;
    if (!ended) {
        ::kill(child, SIGKILL);
        killed = true;
    }
    const int status = reap(child, deadline, killed);
    // Read after reap, which may have set killed itself.
    outcome.timedOut = killed;
    outcome.exited = !killed && WIFEXITED(status);
    if (outcome.exited) outcome.status = WEXITSTATUS(status);
    // Also filled in after a timeout, normally with SIGKILL; describe looks at timedOut first.
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    return outcome;
}

}  // namespace tessavine_test
