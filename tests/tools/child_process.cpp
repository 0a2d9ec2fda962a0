/*
 * Starts a program with an adjusted environment and its output sent to a file, then waits for it
 * or stops it. The constructor forks and executes; wait polls for the end and kills at its time
 * limit; stop asks with SIGTERM and then relies on wait. A pid_ of -1 marks a child already
 * reaped, so later calls return -1 and can't signal a reused process id.
 */
#include "tests/tools/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tessavine_test {

ChildProcess::ChildProcess(const ChildSetup& setup) {
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are allowed in a threaded parent.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Cut at the first equals sign: "A=b=c" gives the name A and the value "b=c".
        const auto equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // The setup's entries win over inherited ones; an entry without a value removes the variable.
    for (const auto& [name, value] : setup.environment) {
        if (value) merged[name] = *value;
        else merged.erase(name);
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : merged) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only once envText is complete, because growing the vector could move the
    // strings.
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = setup.arguments;
    std::vector<char*> argv;
    for (auto& text : args) argv.push_back(text.data());
    argv.push_back(nullptr);
    const std::string output = setup.output.empty() ? "/dev/null" : setup.output.string();

    // Appends to what the file already holds. Close-on-exec applies to this descriptor alone; the
    // copies dup2 makes stay open in the new program.
    const int outFd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (outFd < 0) throw std::runtime_error("cannot open " + output + ": " + std::strerror(errno));
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(outFd);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    // If execve fails, the child ends with status 127, which wait returns like any exit status.
    if (pid_ == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        ::dup2(outFd, STDOUT_FILENO);
        ::dup2(outFd, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outFd);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) stop();
}

// Returns the exit status, or -1 for a child that was ended by a signal, timed out or was already
// reaped.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (done < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that SIGTERM ends directly gives -1; one that handles it and exits gives its status.
// After ten seconds wait kills it.
int ChildProcess::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    return wait(std::chrono::seconds(10));
}

int runToEnd(const ChildSetup& setup) {
    ChildProcess child(setup);
    return child.wait();
}

}  // namespace tessavine_test
