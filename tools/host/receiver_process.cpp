#include "tools/host/receiver_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessavine_host {
namespace {

std::string temporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/vora-host-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

}  // namespace

std::string receiverBesideThisProgram() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "attribution-receiver";
    std::string self(path, static_cast<std::size_t>(length));
    return self.substr(0, self.rfind('/') + 1) + "attribution-receiver";
}

ReceiverProcess::~ReceiverProcess() { stop(); }

bool ReceiverProcess::start(const std::string& program, const std::vector<std::string>& options,
                            std::string& error) {
    folder_ = temporaryFolder();
    if (folder_.empty()) {
        error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
        return false;
    }
    const std::string portsFile = folder_ + "/ports";
    std::vector<std::string> arguments = {program, "--proxy-port", "0", "--ports-file", portsFile};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        error = std::string("cannot start the receiver: ") + std::strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        // Its own process group: a Ctrl-C at the terminal reaches the host,
        // which then stops the receiver itself, after the plug-in's last send.
        ::setpgid(0, 0);
        ::execv(argv[0], argv.data());
        const std::string message = "vora-host: cannot run " + program + ": " + std::strerror(errno) + "\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message.data(), message.size());
        ::_exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream ports(portsFile);
        std::string line;
        while (std::getline(ports, line)) {
            std::istringstream fields(line);
            std::string zone;
            unsigned port = 0;
            if (fields >> zone >> port && zone == "proxy" && port > 0 && port < 65536) {
                proxyPort_ = static_cast<std::uint16_t>(port);
                return true;
            }
        }
        const int status = reap(false);
        if (pid_ < 0) {
            error = "the receiver ended before it listened (exit status " + std::to_string(status) + ")";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error = "the receiver did not listen within 20 seconds";
    stop();
    return false;
}

int ReceiverProcess::stop() {
    int status = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            status = reap(false);
            if (pid_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap(true);
            status = -1;
        }
    }
    if (!folder_.empty()) {
        std::remove((folder_ + "/ports").c_str());
        ::rmdir(folder_.c_str());
        folder_.clear();
    }
    return status;
}

// The exit status once the child has ended (pid_ then -1); -1 otherwise.
int ReceiverProcess::reap(bool wait) {
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0) return -1;
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessavine_host
