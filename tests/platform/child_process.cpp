/*
 * Forks and execs a program with its standard input and output on two pipes, and reads what it
 * prints through one string buffer. The reading calls share that buffer, so bytes that arrive
 * beyond what one call needs stay for the next. Once the process is reaped its pid is forgotten,
 * so destruction then has nothing to kill.
 */
#include "tests/platform/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tessavine_test {

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, std::optional<User> user) {
    std::vector<char*> argv;
    // These pointers borrow from `arguments`. The array is built before the fork because growing a
    // vector allocates, which is not async-signal-safe.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int toChild[2];
    int fromChild[2];
    // Exec closes all four original ends, while the copies dup2 makes lack the flag and stay open.
    // A child that kept the write end of its own input would never see that input end.
    if (::pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        // The order matters: once setuid has given up root, the groups could no longer be changed.
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) {
            ::_exit(125);
        }
        ::execv(argv[0], argv.data());
        ::_exit(126);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
}

ChildProcess::~ChildProcess() {
    closeInput();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (output_ >= 0) ::close(output_);
}

bool ChildProcess::fillBuffer() {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffered_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::string ChildProcess::readLine() {
    std::size_t end;
    // Output "ab\ncd" gives "ab", then at the end the unfinished "cd", then empty strings.
    while ((end = buffered_.find('\n')) == std::string::npos) {
        if (!fillBuffer()) {
            std::string rest;
            rest.swap(buffered_);
            return rest;
        }
    }
    std::string line = buffered_.substr(0, end);
    buffered_.erase(0, end + 1);
    return line;
}

std::string ChildProcess::readBytes(std::size_t size) {
    while (buffered_.size() < size && fillBuffer()) {
    }
    std::string bytes = buffered_.substr(0, size);
    buffered_.erase(0, bytes.size());
    return bytes;
}

bool ChildProcess::hasOutputNow() {
    if (!buffered_.empty()) return true;
    // A timeout of 0 makes poll return at once. A hang-up counts as well, so this is also true at
    // end of output.
    pollfd fd{output_, POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1;
}

void ChildProcess::writeInput(const std::string& text) {
    std::size_t done = 0;
    // A pipe may take only part of the text, so `done` marks where the next write resumes.
    while (input_ >= 0 && done < text.size()) {
        const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write to child failed");
        done += static_cast<std::size_t>(n);
    }
}

void ChildProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

int ChildProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The system may reuse a reaped pid; clearing it keeps the destructor from killing a stranger
    // and makes a second wait return -1.
    pid_ = -1;
    return status;
}

}  // namespace tessavine_test
