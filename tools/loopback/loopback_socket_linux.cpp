// The loopback sockets on Linux: BSD sockets, and an eventfd (Linux's own)
// that wakes the accepting thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tools/loopback/loopback_socket.h"
#include "tools/loopback/refusing_port.h"
#include "tools/loopback/unanswered_port.h"

namespace tessavine_loopback {
namespace {

int fd(SocketHandle handle) { return static_cast<int>(handle); }

constexpr int kOutOfResourcesPauseMs = 100;

// Milliseconds left until deadline for poll: -1 without one, 0 once passed.
int msUntil(Deadline deadline) {
    if (deadline == kNoDeadline) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 1000000 ? 1000000 : static_cast<int>(left.count());
}

// False once the deadline passed before `events` were ready (or on an error
// other than an interruption by a signal).
bool waitFor(SocketHandle connection, short events, Deadline deadline) {
    if (deadline == kNoDeadline) return true;
    for (;;) {
        pollfd ready{fd(connection), events, 0};
        const int polled = ::poll(&ready, 1, msUntil(deadline));
        if (polled < 0 && errno == EINTR) continue;
        // Readiness includes hang-up and error: the call that follows reports them.
        return polled > 0;
    }
}

[[noreturn]] void fail(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A TCP socket bound to 127.0.0.1:port; its port as bound.
int bindLoopback(std::uint16_t port, bool reuseAddress, std::uint16_t& bound) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) fail(errno, "socket");
    if (reuseAddress) {
        const int on = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(socket);
        fail(error, "bind");
    }
    bound = ntohs(address.sin_port);
    return socket;
}

}  // namespace

LoopbackListener::LoopbackListener(std::uint16_t port, int backlog) {
    const int socket = bindLoopback(port, port != 0, port_);
    if (::listen(socket, backlog) != 0) {
        const int error = errno;
        ::close(socket);
        fail(error, "listen");
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        const int error = errno;
        ::close(socket);
        fail(error, "eventfd");
    }
    socket_ = socket;
    wake_ = wake;
}

LoopbackListener::~LoopbackListener() {
    ::close(fd(socket_));
    ::close(fd(wake_));
}

SocketHandle LoopbackListener::accept() {
    for (;;) {
        pollfd fds[2] = {{fd(socket_), POLLIN, 0}, {fd(wake_), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return kNoSocket;
        }
        // The wake-up stays readable: every later call returns at once.
        if (fds[1].revents != 0) return kNoSocket;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int connection = ::accept4(fd(socket_), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) return connection;
        // Out of descriptors or memory the pending connection stays ready:
        // without a pause this loop would spin until one is freed.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            pollfd wake{fd(wake_), POLLIN, 0};
            if (::poll(&wake, 1, kOutOfResourcesPauseMs) > 0) return kNoSocket;
        }
    }
}

void LoopbackListener::stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd(wake_), &one, sizeof one);
}

bool sendAll(SocketHandle connection, std::string_view data, Deadline deadline) {
    // With a deadline the socket is never blocked on: a peer that stops
    // reading cannot hold this thread past it.
    const int flags = MSG_NOSIGNAL | (deadline == kNoDeadline ? 0 : MSG_DONTWAIT);
    while (!data.empty()) {
        const ssize_t sent = ::send(fd(connection), data.data(), data.size(), flags);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline != kNoDeadline) {
            if (!waitFor(connection, POLLOUT, deadline)) return false;
            continue;
        }
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

Received receiveMore(SocketHandle connection, std::string& buffer, Deadline deadline) {
    char chunk[16384];
    for (;;) {
        if (!waitFor(connection, POLLIN, deadline)) return Received::TimedOut;
        const ssize_t got = ::recv(fd(connection), chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return Received::End;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return Received::Data;
    }
}

void finishSending(SocketHandle connection) { ::shutdown(fd(connection), SHUT_WR); }

void interrupt(SocketHandle connection) { ::shutdown(fd(connection), SHUT_RDWR); }

void closeSocket(SocketHandle connection) { ::close(fd(connection)); }

// In the body: port_ is declared after socket_, so its initialiser would
// overwrite what bindLoopback stored.
RefusingPort::RefusingPort() { socket_ = bindLoopback(0, false, port_); }

RefusingPort::~RefusingPort() { ::close(fd(socket_)); }

UnansweredPort::UnansweredPort() {
    const int socket = bindLoopback(0, false, port_);
    if (::listen(socket, 0) != 0) {
        const int error = errno;
        ::close(socket);
        fail(error, "listen");
    }
    socket_ = socket;
    // A backlog of 0 still queues one connection; the ones after it fill what
    // is left, so that from then on handshakes go unanswered.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    for (int i = 0; i < 2; ++i) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (filler < 0) continue;
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers_.push_back(filler);
    }
    // The first filler's handshake completes at once on loopback.
    if (!fillers_.empty()) {
        pollfd first{fd(fillers_.front()), POLLOUT, 0};
        ::poll(&first, 1, 1000);
    }
}

UnansweredPort::~UnansweredPort() {
    for (const SocketHandle filler : fillers_) ::close(fd(filler));
    ::close(fd(socket_));
}

}  // namespace tessavine_loopback
