// A TLS peer with a self-signed certificate must be refused: the client never
// weakens libcurl's peer verification.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/http/http_client.h"
#include "core/http/http_request.h"
#include "core/http/url.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

using namespace VORA::Core;

pid_t spawn(const std::vector<std::string>& args, int stdoutFd) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (stdoutFd < 0) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// openssl s_server on 127.0.0.1 with a fresh self-signed certificate; the
// kernel picks the port, which the server prints as "ACCEPT host:port".
class SelfSignedTlsServer {
public:
    explicit SelfSignedTlsServer(const std::filesystem::path& folder) {
        const std::string key = (folder / "key.pem").string();
        const std::string cert = (folder / "cert.pem").string();
        const pid_t maker = spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                                   "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"},
                                  -1);
        if (waitFor(maker) != 0) throw std::runtime_error("openssl req failed");

        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = spawn({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key,
                      "-www"},
                     pipeFds[1]);
        ::close(pipeFds[1]);
        readPort(pipeFds[0]);
        ::close(pipeFds[0]);
    }

    ~SelfSignedTlsServer() {
        ::kill(pid_, SIGTERM);
        waitFor(pid_);
    }

    int port() const { return port_; }

private:
    void readPort(int fd) {
        std::string output;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (output.find('\n', output.find("ACCEPT")) == std::string::npos) {
            pollfd poll{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            char chunk[256];
            ssize_t got = 0;
            if (left.count() <= 0 || ::poll(&poll, 1, static_cast<int>(left.count())) <= 0 ||
                (got = ::read(fd, chunk, sizeof chunk)) <= 0) {
                break;
            }
            output.append(chunk, static_cast<std::size_t>(got));
        }
        const auto accept = output.find("ACCEPT");
        const auto colon = output.find(':', accept);
        if (accept == std::string::npos || colon == std::string::npos) {
            ::kill(pid_, SIGTERM);
            waitFor(pid_);
            throw std::runtime_error("s_server printed no port: " + output);
        }
        port_ = std::stoi(output.substr(colon + 1));
    }

    pid_t pid_ = -1;
    int port_ = 0;
};

TEST(HTTPClientTls, SelfSignedPeerIsRefused) {
    tessavine_test::TempDir folder;
    SelfSignedTlsServer server(folder.path());
    auto request = std::make_shared<HTTPRequest>();
    request->setURL(URL("https://127.0.0.1:" + std::to_string(server.port()) + "/"));
    try {
        HTTPClient::getInstance()->request(request);
        FAIL() << "the self-signed peer was accepted";
    } catch (const HTTPClientException& e) {
        // 60: the handshake happened and the peer's certificate was rejected.
        EXPECT_EQ(std::string(e.what()), "Network Error! CURL Code: 60");
        EXPECT_EQ(e.getErrorType(), HTTPClientErrorType::OTHER);
    }
}

}  // namespace
