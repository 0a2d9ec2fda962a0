// vora-host on Linux: file descriptors, signals, nanosleep, setenv, and
// /proc for its own folder.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/linux/write_all_posix.h"
#include "tools/host/host_system.h"

namespace tessavine_host {
namespace {

volatile sig_atomic_t interruptSeen = 0;

void onInterrupt(int) { interruptSeen = 1; }

// A copy of standard error made at start, which stays ours while the
// plug-in's standard error goes into the relay.
int errorFd = STDERR_FILENO;


}  // namespace

const char* const kProgramSuffix = "";

std::vector<std::string> startProcess(int argc, char** argv) {
    const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved >= 0) errorFd = saved;
    // A relay that is gone must not kill the host in the middle of a command.
    ::signal(SIGPIPE, SIG_IGN);
    return std::vector<std::string>(argv, argv + argc);
}

// What the host writes is best effort: a stream that is gone ends nothing.
void writeError(const std::string& text) { (void)VORA::Platform::writeAll(errorFd, text); }

void writeOutput(const std::string& text) { (void)VORA::Platform::writeAll(STDOUT_FILENO, text); }

void watchInterrupts() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked read must end
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return interruptSeen != 0; }

void sleepFor(double seconds) {
    timespec left{};
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    while (::nanosleep(&left, &left) != 0 && errno == EINTR && !interrupted()) {
    }
}

void useProxies(const std::string& httpProxy, const std::string& httpsProxy) {
    ::setenv("http_proxy", httpProxy.c_str(), 1);
    ::setenv("https_proxy", httpsProxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
}

std::string ownFolder() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    const std::string self(path, static_cast<size_t>(length));
    return self.substr(0, self.rfind('/') + 1);
}

std::string makePrivateFolder(std::string& error) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/vora-host-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
        return {};
    }
    return pattern;
}

void removeLeftPrivateFolders() {}

struct ScriptInput::Native {
    int fd = STDIN_FILENO;
    ~Native() {
        if (fd != STDIN_FILENO) ::close(fd);
    }
};

std::unique_ptr<ScriptInput> ScriptInput::open(const std::string& path, std::string& error) {
    auto native = std::make_unique<Native>();
    if (!path.empty()) {
        native->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (native->fd < 0) {
            native->fd = STDIN_FILENO;
            error = std::strerror(errno);
            return nullptr;
        }
    }
    return std::unique_ptr<ScriptInput>(new ScriptInput(std::move(native)));
}

ScriptInput::ScriptInput(std::unique_ptr<Native> native) : native_(std::move(native)) {}

ScriptInput::~ScriptInput() = default;

// Plain read(2), so that an interrupt ends the input instead of being
// retried inside the standard streams.
bool ScriptInput::readMore() {
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(native_->fd, chunk, sizeof chunk);
        if (got > 0) {
            buffer_.append(chunk, static_cast<size_t>(got));
            return true;
        }
        if (got < 0 && errno == EINTR && !interrupted()) continue;
        if (got < 0 && errno != EINTR) failure_ = std::strerror(errno);
        return false;
    }
}

}  // namespace tessavine_host
