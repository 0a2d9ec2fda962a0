// The relay on POSIX: the process's standard error goes into a pipe, read by
// a child process that labels each line. A child, so that nothing is lost
// when the host dies in the middle of a command; one pipe for the host's
// lines and the plug-in's, so they come out in the order they happened.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/linux/write_all_posix.h"
#include "tools/host/debug_relay.h"
#include "tools/host/host_system.h"

namespace tessavine_host {
namespace {

// Marks a line the host itself wrote into the relay pipe.
constexpr char kHostMark = '\x01';

// Forwards what arrives on `in` to standard output until every writer has
// closed the pipe.
[[noreturn]] void relayLines(int in) {
    RelayedLines lines(kHostMark);
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(in, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        (void)VORA::Platform::writeAll(STDOUT_FILENO, lines.add(std::string(chunk, static_cast<size_t>(got))));
    }
    (void)VORA::Platform::writeAll(STDOUT_FILENO, lines.finish());
    ::_exit(0);
}

}  // namespace

struct DebugRelay::Native {
    pid_t child = -1;
    int savedError = -1;  // the process's standard error before the relay took it
};

DebugRelay::DebugRelay() = default;

DebugRelay::~DebugRelay() { stop(); }

bool DebugRelay::start() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (child == 0) {
        ::close(fds[1]);
        relayLines(fds[0]);
    }
    ::close(fds[0]);
    native_ = std::make_unique<Native>();
    native_->child = child;
    native_->savedError = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    return true;
}

void DebugRelay::hostLine(const std::string& text) {
    if (native_) (void)VORA::Platform::writeAll(STDERR_FILENO, std::string(1, kHostMark) + text + "\n");
}

void DebugRelay::stop() {
    if (!native_) return;
    // Standard error back: the relay sees the end of its pipe.
    ::dup2(native_->savedError, STDERR_FILENO);
    ::close(native_->savedError);
    int status = 0;
    while (::waitpid(native_->child, &status, 0) < 0 && errno == EINTR) {
    }
    native_.reset();
}

}  // namespace tessavine_host
