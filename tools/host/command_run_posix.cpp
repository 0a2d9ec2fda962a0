// Running the command on POSIX: fork, execvp, waitpid. A pipe closed on
// exec tells the parent whether the program could be started.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/host/command_run.h"
#include "tools/host/host_system.h"

namespace tessavine_host {

bool runCommand(const std::vector<std::string>& arguments, CommandEnd& end, std::string& error) {
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::strerror(errno);
        ::close(started[0]);
        ::close(started[1]);
        return false;
    }
    if (pid == 0) {
        ::close(started[0]);
        // What the host set aside for itself is not the command's.
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::execvp(argv[0], argv.data());
        const int why = errno;
        (void)!::write(started[1], &why, sizeof why);
        ::_exit(127);
    }
    ::close(started[1]);
    int why = 0;
    ssize_t got;
    do {
        got = ::read(started[0], &why, sizeof why);
    } while (got < 0 && errno == EINTR);
    ::close(started[0]);

    int raw = 0;
    bool passedOn = false;
    for (;;) {
        if (::waitpid(pid, &raw, 0) == pid) break;
        if (errno != EINTR) {
            error = std::strerror(errno);
            return false;
        }
        if (interrupted() && !passedOn) {
            ::kill(pid, SIGTERM);
            passedOn = true;
        }
    }
    if (got == static_cast<ssize_t>(sizeof why)) {
        error = std::strerror(why);
        return false;
    }
    if (WIFSIGNALED(raw)) {
        end.status = 128 + WTERMSIG(raw);
        end.how = "signal " + std::to_string(WTERMSIG(raw)) + " (" + ::strsignal(WTERMSIG(raw)) + ")";
    } else {
        end.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1;
        end.how = "exit status " + std::to_string(end.status);
    }
    return true;
}

}  // namespace tessavine_host
