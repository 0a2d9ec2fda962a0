// The receiver on POSIX: fork and execv, SIGTERM, waitpid.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/write_all_posix.h"
#include "tools/host/receiver_process.h"

namespace tessavine_host {

struct ReceiverProcess::Native {
    // -1 while there is no child to wait for. It is reset after reaping, since the system may give
    // the number to another process.
    pid_t pid = -1;
    int status = -1;  // once it has ended
};

ReceiverProcess::ReceiverProcess() : native_(std::make_unique<Native>()) {}

ReceiverProcess::~ReceiverProcess() { stop(); }

bool ReceiverProcess::spawn(const std::vector<std::string>& arguments, std::string& error) {
    // execv takes pointers to non-const text, so argv points into this copy, which must stay
    // unchanged while argv is in use.
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    // fork copies unwritten stdio buffers; flushing first leaves the child none to write a second
    // time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("cannot start the receiver: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // Its own process group: a Ctrl-C at the terminal reaches the host,
        // which then stops the receiver itself, after the plug-in's last send.
        ::setpgid(0, 0);
        ::execv(argv[0], argv.data());
        // execv returns only on failure. The parent later sees the child end with status 127.
        const std::string message = "vora-host: cannot run " + arguments[0] + ": " + std::strerror(errno) + "\n";
        (void)VORA::Platform::writeAll(STDERR_FILENO, message);
        ::_exit(127);
    }
    native_->pid = pid;
    return true;
}

bool ReceiverProcess::running(int& status) {
    if (native_->pid > 0) {
        int raw = 0;
        pid_t done;
        do {
            // With WNOHANG this gives 0 while the child runs.
            done = ::waitpid(native_->pid, &raw, WNOHANG);
        } while (done < 0 && errno == EINTR);
        if (done == 0) return true;
        native_->pid = -1;
        // An exit with 4 gives 4; death by a signal or a failed wait gives -1. It is stored
        // because a reaped child cannot be waited for again.
        native_->status = done > 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    status = native_->status;
    return false;
}

void ReceiverProcess::requestStop() {
    // Without the test, a pid of -1 would signal every process this one may signal.
    if (native_->pid > 0) ::kill(native_->pid, SIGTERM);
}

void ReceiverProcess::kill() {
    if (native_->pid <= 0) return;
    ::kill(native_->pid, SIGKILL);
    while (::waitpid(native_->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    native_->pid = -1;
    native_->status = -1;
}

}  // namespace tessavine_host
