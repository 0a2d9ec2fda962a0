// ChildProcess on POSIX: fork and execve, pipes, waitpid and signals.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "platform/linux/write_all_posix.h"
#include "tests/support/child_process.h"

extern char** environ;

namespace tessavine_test {
namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// This process's environment with the setup's changes.
std::vector<std::string> mergedEnvironment(const ChildSetup& setup) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        // Splits at the first equals sign only: "A=b=c" gives the name A and the value "b=c".
        // Entries without one are dropped.
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : setup.environment) {
        if (value) merged[name] = *value;
        else merged.erase(name);
    }
    std::vector<std::string> texts;
    for (const auto& [name, value] : merged) texts.push_back(name + "=" + value);
    return texts;
}

// A bare name is looked up in PATH here, before fork: the search allocates.
std::string programPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    // The PATH of this process counts, not one set in setup.environment.
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // start may equal the size, so a trailing colon counts as an empty entry, which means the
    // current folder: "/bin:" tries /bin, then with start 5 and end 5 tries ".", and stops at 6.
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return program;  // execve fails, and the child reports it
}

// Descriptors opened by the parent and closed again once the child has them.
class OpenedFds {
public:
    ~OpenedFds() {
        // The parent must give up its copy of the output pipe's write end, or readChunk would not
        // see the end of output.
        for (const int fd : fds_) ::close(fd);
    }
    int add(int fd) {
        if (fd < 0) fail("cannot open a stream for the child");
        fds_.push_back(fd);
        return fd;
    }

private:
    std::vector<int> fds_;
};

// In the child: makes `fd` the descriptor `target`. Async-signal-safe.
void placeAt(int fd, int target) {
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the stream
    // would be closed at execve. In the other case the copy that dup2 makes has the flag clear.
    if (fd == target) {
        ::fcntl(fd, F_SETFD, 0);  // keep it across exec
    } else {
        ::dup2(fd, target);
    }
}

}  // namespace

struct ChildProcess::Native {
    pid_t pid = -1;
    int input = -1;   // our end of the child's standard input
    int output = -1;  // our end of the child's output pipe
};

ChildProcess::ChildProcess(const ChildSetup& setup) : native_(std::make_unique<Native>()) {
    if (setup.arguments.empty()) throw std::invalid_argument("a child needs a program");
    if (setup.input == Stream::File) throw std::invalid_argument("a child's input cannot be a file");

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are allowed in a threaded parent.
    std::vector<std::string> envTexts = mergedEnvironment(setup);
    // These pointers aim into envTexts, which must stay alive and unchanged until execve.
    std::vector<char*> envp;
    for (std::string& text : envTexts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = setup.arguments;
    args[0] = programPath(args[0]);
    std::vector<char*> argv;
    for (std::string& text : args) argv.push_back(text.data());
    argv.push_back(nullptr);

    OpenedFds childEnds;
    int nullInput = -1;
    int nullOutput = -1;
    int file = -1;
    int inputRead = -1;
    int outputWrite = -1;
    // Close-on-exec keeps these descriptors out of programs that other threads start meanwhile;
    // placeAt makes the copies that survive.
    if (setup.input == Stream::Discard) nullInput = childEnds.add(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (setup.output == Stream::Discard || setup.errors == Stream::Discard) {
        nullOutput = childEnds.add(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    }
    if (setup.output == Stream::File || setup.errors == Stream::File) {
        const std::string name = setup.file.string();
        // Appending lets output and errors, or several children, share the file without
        // overwriting each other. It is opened with the parent's rights, before any switch of
        // user.
        file = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (file < 0) fail("cannot open " + name);
        childEnds.add(file);
    }
    if (setup.input == Stream::Pipe) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
        inputRead = childEnds.add(fds[0]);
        // Native holds plain numbers and a throwing constructor does not run the class's
        // destructor, so later failures have to close our ends by hand.
        native_->input = fds[1];
    }
    if (setup.output == Stream::Pipe || setup.errors == Stream::Pipe) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            closeInput();
            fail("pipe");
        }
        native_->output = fds[0];
        outputWrite = childEnds.add(fds[1]);
    }
    auto endFor = [&](Stream stream, int target) {
        switch (stream) {
            case Stream::Discard: return target == STDIN_FILENO ? nullInput : nullOutput;
            case Stream::Pipe: return target == STDIN_FILENO ? inputRead : outputWrite;
            case Stream::File: return file;
            case Stream::Inherit: break;
        }
        return -1;
    };
    const int in = endFor(setup.input, STDIN_FILENO);
    const int out = endFor(setup.output, STDOUT_FILENO);
    const int err = endFor(setup.errors, STDERR_FILENO);
    const std::optional<ChildUser> user = setup.user;

    native_->pid = ::fork();
    if (native_->pid < 0) {
        closeInput();
        if (native_->output >= 0) ::close(native_->output);
        fail("fork");
    }
    // The child leaves this block only through execve or _exit, so it does not run the test's
    // destructors or exit handlers.
    if (native_->pid == 0) {
        if (in >= 0) placeAt(in, STDIN_FILENO);
        if (out >= 0) placeAt(out, STDOUT_FILENO);
        if (err >= 0) placeAt(err, STDERR_FILENO);
        // Groups go first and the user last, because setuid gives up the right to change the
        // groups.
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) {
            ::_exit(kChildCannotSwitchUser);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(kChildCannotStart);
    }
}

ChildProcess::~ChildProcess() {
    // Closing the input first lets a child that reads to its end finish by itself. The output
    // stays open until the child is gone, so its last writes do not meet a closed pipe.
    closeInput();
    if (native_->pid > 0) stop();
    if (native_->output >= 0) ::close(native_->output);
}

long ChildProcess::pid() const { return native_->pid > 0 ? static_cast<long>(native_->pid) : 0; }

bool ChildProcess::readChunk(std::optional<std::chrono::milliseconds> timeout) {
    // Without a pipe the output counts as ended; otherwise readFor and readLineFor would spin
    // until their deadline.
    if (native_->output < 0 || outputEnded_) {
        outputEnded_ = true;
        return false;
    }
    // poll takes a negative time as forever, so a negative timeout is raised to 0 and only an
    // unset one becomes -1.
    const int waitMs = timeout ? static_cast<int>(std::max<std::int64_t>(0, timeout->count())) : -1;
    pollfd ready{native_->output, POLLIN, 0};
    int polled;
    while ((polled = ::poll(&ready, 1, waitMs)) < 0 && errno == EINTR) {
    }
    // Time ran out; outputEnded_ stays false, so callers may try again.
    if (polled == 0) return false;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(native_->output, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            outputEnded_ = true;
            return false;
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

void ChildProcess::writeInput(const std::string& text) {
    // A child that has gone must not take the test with it: SIGPIPE is
    // blocked for this thread while it writes, and a pending one is consumed.
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    // Without an open input nothing is written and nothing is thrown.
    const bool failed = native_->input >= 0 && !VORA::Platform::writeAll(native_->input, text);
    if (failed) {
        // A zero wait takes the pending signal if there is one, and returns at once if the write
        // failed for another reason. It must come before the old mask is restored, or SIGPIPE
        // could be delivered then.
        const timespec now{0, 0};
        ::sigtimedwait(&pipeSignal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failed) throw std::runtime_error("write to child failed");
}

void ChildProcess::closeInput() {
    if (native_->input >= 0) ::close(native_->input);
    native_->input = -1;
}

// Nothing here reads the output pipe: a child that fills it blocks until the timeout, so read
// first when much output is expected.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
    // The status is handed out once: after reaping, a second call gives -1.
    if (native_->pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(native_->pid, &status, WNOHANG);
        if (done == native_->pid) break;
        if (done < 0 && errno != EINTR) {
            native_->pid = -1;
            return -1;
        }
        // Checked after waitpid, so even a zero timeout collects a child that has already ended.
        if (std::chrono::steady_clock::now() >= deadline) {
            kill();
            return -1;
        }
        std::this_thread::sleep_for(pause);
        // The waits start short for quick programs: 1, 2, 4, 8, 16, then 20 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    // The system may reuse the id once the child is reaped, so it must not be signalled again.
    native_->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ChildProcess::stop() {
    // The system call kill takes 0 or a negative id as a process group or every process it may
    // reach.
    if (native_->pid <= 0) return -1;
    ::kill(native_->pid, SIGTERM);
    return wait(std::chrono::seconds(10));
}

void ChildProcess::kill() {
    if (native_->pid <= 0) return;
    ::kill(native_->pid, SIGKILL);
    int status = 0;
    while (::waitpid(native_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    native_->pid = -1;
}

}  // namespace tessavine_test
