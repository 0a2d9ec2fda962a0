/*
 * Forwards TCP connections on loopback to a target port, holding the data back for a fixed one-way
 * delay. One thread accepts; for each client it connects to the target and starts two pumps, one
 * per direction, so a request and its answer each pay the delay. A pump queues pieces with their
 * due times and can read on while earlier ones wait. The mutex guards the socket and thread lists,
 * and the destructor wakes the threads and joins them before it closes a descriptor.
 */
#include "bench/delaying_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>

namespace tessavine_bench {
namespace {

// The kernel stamps each piece with its arrival in this clock's time: a pump
// woken late on a busy machine still passes the piece on one delay after it
// arrived, as a link would.
using Clock = std::chrono::system_clock;

// How often a pump with nothing due looks whether the proxy stops.
constexpr int kStopCheckMilliseconds = 50;
// The last part of a wait, passed by yielding instead of sleeping.
constexpr auto kSpun = std::chrono::microseconds(300);

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Nagle's algorithm could hold small pieces back and add to the delay being imitated, so it is
// turned off. The second option asks for the arrival stamps receiveStamped reads.
void noDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// Reads what has arrived, and when the kernel received it (now, when it
// does not say).
ssize_t receiveStamped(int fd, char* buffer, std::size_t size, Clock::time_point& arrived) {
    iovec piece{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd, &message, 0);
    arrived = Clock::now();
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            // Copied out because CMSG_DATA is not sure to be aligned for a timespec.
            std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
            const auto since = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
            // The earlier time wins, so a stamp ahead of the clock cannot lengthen the delay.
            arrived = std::min(arrived, Clock::time_point(std::chrono::duration_cast<Clock::duration>(since)));
        }
    }
    return got;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return where SIGPIPE would end the process.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

DelayingProxy::DelayingProxy(std::uint16_t targetPort, std::chrono::microseconds oneWayDelay)
    : targetPort_(targetPort), delay_(oneWayDelay) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throwErrno("socket");
    // Port 0 lets the kernel pick a free port; getsockname reads it back below.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, since close may change errno. The destructor does not run when the
        // constructor throws, so the socket is closed here.
        const int error = errno;
        ::close(listenFd_);
        throw std::system_error(error, std::generic_category(), "listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

DelayingProxy::~DelayingProxy() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    // Once the acceptor has ended, no socket or pump can be added to the lists.
    acceptor_.join();
    std::list<std::thread> pumps;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        // Moved out so that the joins run without the lock.
        pumps.swap(pumps_);
    }
    for (std::thread& pump : pumps) pump.join();
    // Closed only after every pump has ended: a number closed earlier could be reused while a pump
    // still used it.
    for (int fd : sockets_) ::close(fd);
    ::close(listenFd_);
}

void DelayingProxy::acceptLoop() {
    while (!stopping_) {
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // shut down
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = loopback(targetPort_);
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            if (server >= 0) ::close(server);
            ::close(client);
            // A target that cannot be reached costs this client its connection; the proxy goes on
            // accepting.
            continue;
        }
        noDelay(client);
        noDelay(server);
        ++connections_;
        // Taken only after connect, which may block. Both sockets stay listed, and open, until the
        // destructor.
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.push_back(client);
        sockets_.push_back(server);
        pumps_.emplace_back([this, client, server] { pump(client, server); });
        pumps_.emplace_back([this, client, server] { pump(server, client); });
    }
}

void DelayingProxy::pump(int from, int to) {
    struct Piece {
        Clock::time_point due;
        std::string bytes;
    };
    // The kernel's default slack of 50 us per sleep would be a tenth of a
    // 1 ms delay: the pump sleeps to the microsecond.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // In order of due time as long as stamps do not go backwards, so only the front is looked at.
    std::deque<Piece> pending;
    bool open = true;
    char buffer[16384];
    while (!stopping_ && (open || !pending.empty())) {
        int timeout = kStopCheckMilliseconds;
        if (!pending.empty()) {
            // Cut to whole milliseconds: 2.7 ms left gives a timeout of 2, and the rest is waited
            // out below. An overdue piece gives 0.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due - Clock::now());
            timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), timeout)));
        }
        pollfd watched{from, POLLIN, 0};
        int ready = 0;
        if (open) {
            ready = ::poll(&watched, 1, timeout);
        } else {
            // A socket at its end polls as readable at once, so a closed source is no longer
            // polled while the queue drains.
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        }
        if (ready > 0) {
            Clock::time_point arrived;
            const ssize_t got = receiveStamped(from, buffer, sizeof buffer, arrived);
            if (got > 0) {
                const auto due = arrived + std::chrono::duration_cast<Clock::duration>(delay_);
                pending.push_back({due, std::string(buffer, static_cast<std::size_t>(got))});
            } else if (got == 0 || errno != EINTR) {
                // Ends the reading only; pieces already queued are still delivered on time.
                open = false;
            }
        }
        // Sub-millisecond precision: poll's timeout is whole milliseconds.
        while (!pending.empty()) {
            // With 800 us left the pump sleeps 500 and yields through the last 300.
            const auto left = pending.front().due - Clock::now();
            if (left > std::chrono::milliseconds(1)) break;
            // The last stretch is spun: a thread woken from a sleep on a busy
            // machine can be late by more than the delay is long.
            if (left > kSpun) std::this_thread::sleep_for(left - kSpun);
            while (Clock::now() < pending.front().due) std::this_thread::yield();
            if (!writeAll(to, pending.front().bytes.data(), pending.front().bytes.size())) {
                // The receiver is gone: an empty queue and a closed source end the outer loop.
                pending.clear();
                open = false;
                break;
            }
            pending.pop_front();
        }
    }
    ::shutdown(to, SHUT_WR);
}

}  // namespace tessavine_bench
