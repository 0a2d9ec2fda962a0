// The loopback sockets on POSIX: BSD sockets, and an eventfd that wakes the
// accepting thread.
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

namespace tessavine_loopback {
namespace {

// Descriptors are ints on POSIX. The handles made in this file began as ints, so the narrowing
// loses nothing, and kNoSocket becomes -1, which the kernel rejects.
int fd(SocketHandle handle) { return static_cast<int>(handle); }

// The error comes in as a value because a ::close on the way here may overwrite errno.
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
    // getsockname replaces the requested port in address with the one in use: this is how a
    // request for port 0 learns what the kernel picked.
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
    // The members are set once nothing can throw any more. A constructor that throws runs no
    // destructor, so until here each failure path closes the socket itself.
    socket_ = socket;
    wake_ = wake;
}

// No accept() may still be running: the kernel can give a closed descriptor's number to a new
// socket. Call stop() and join the accepting thread first.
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
    }
}

void LoopbackListener::stop() {
    // An eventfd takes exactly eight bytes and adds them to its counter. accept() polls the
    // counter without reading it, so a second stop() only raises it from 1 to 2.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd(wake_), &one, sizeof one);
}

bool sendAll(SocketHandle connection, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd(connection), data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        // send may take only part: if 4 of 10 bytes went out, the next round offers the remaining
        // 6.
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool receiveMore(SocketHandle connection, std::string& buffer) {
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::recv(fd(connection), chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        // One successful read per call, at most 16384 bytes, added after what buffer already
        // holds. A message that arrives in pieces takes several calls.
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

void finishSending(SocketHandle connection) { ::shutdown(fd(connection), SHUT_WR); }

// The descriptor stays open, so the woken thread still holds a valid one; closeSocket comes after
// that thread is done.
void interrupt(SocketHandle connection) { ::shutdown(fd(connection), SHUT_RDWR); }

void closeSocket(SocketHandle connection) { ::close(fd(connection)); }

RefusingPort::RefusingPort() : socket_(bindLoopback(0, false, port_)) {}

RefusingPort::~RefusingPort() { ::close(fd(socket_)); }

}  // namespace tessavine_loopback
