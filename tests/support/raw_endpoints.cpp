/*
 * Provides two loopback listeners that fail clients at the connection stage. Both get their socket
 * and port number from listenOnLoopback. UnansweredPort needs no thread: it occupies its own queue
 * with connections and holds them open until destruction. HangUpPort runs an acceptor thread that
 * waits on the listener and on an eventfd, which the destructor signals to end it.
 */
#include "tests/support/raw_endpoints.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace tessavine_test {
namespace {

// A listening socket on 127.0.0.1 with a port the kernel picks.
int listenOnLoopback(int backlog, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // Zeroed, so sin_port is 0, which asks the kernel for a free port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "bind/listen");
    }
    // getsockname has overwritten address with the port actually bound, in network byte order.
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

UnansweredPort::UnansweredPort() {
    listenFd_ = listenOnLoopback(0, port_);
    // A backlog of 0 still queues one connection; the ones after it fill
    // what is left, so that from then on handshakes go unanswered.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, because a connect that gets no answer would otherwise hang the
        // constructor.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Kept open whatever connect returned: closing a filler would give up its attempt to hold
        // a place in the queue.
        fillers_.push_back(fd);
    }
    // The first filler's handshake completes at once on loopback.
    pollfd first{fillers_.empty() ? -1 : fillers_.front(), POLLOUT, 0};
    ::poll(&first, 1, 1000);
}

UnansweredPort::~UnansweredPort() {
    for (const int fd : fillers_) ::close(fd);
    ::close(listenFd_);
}

HangUpPort::HangUpPort() {
    listenFd_ = listenOnLoopback(64, port_);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        const int error = errno;
        ::close(listenFd_);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    // Started last, since run uses both descriptors at once.
    acceptor_ = std::thread(&HangUpPort::run, this);
}

HangUpPort::~HangUpPort() {
    // An eventfd takes writes of eight bytes. The thread is joined before the descriptors are
    // closed, so it never polls a closed or reused number.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    acceptor_.join();
    ::close(listenFd_);
    ::close(wakeFd_);
}

void HangUpPort::run() {
    for (;;) {
        // The timeout of -1 waits indefinitely; the eventfd is what ends an idle wait.
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before accepting, so a stop request wins over waiting connections.
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace tessavine_test
