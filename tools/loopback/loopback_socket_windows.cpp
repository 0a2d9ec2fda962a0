// The loopback sockets on Windows: Winsock, and a UDP socket bound to
// loopback that wakes the accepting thread (a datagram it sends itself
// stays unread, so every later wait ends at once).
//
// shutdown does not wake a thread blocked in recv under Wine, and closing
// the socket under it would free a handle that thread still uses: a receive
// waits in short slices instead and ends once its socket is interrupted.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <set>
#include <system_error>

#include "platform/windows/unique_handle.h"
#include "tools/loopback/loopback_socket.h"
#include "tools/loopback/refusing_port.h"
#include "tools/loopback/unanswered_port.h"

namespace tessavine_loopback {
namespace {

// A socket being set up, closed if a step throws before its owner takes it.
struct SocketPolicy {
    using Type = SOCKET;
    static Type none() noexcept { return INVALID_SOCKET; }
    static bool isValid(Type socket) noexcept { return socket != INVALID_SOCKET; }
    static bool close(Type socket) noexcept { return ::closesocket(socket) == 0; }
};
using UniqueSocket = VORA::Platform::UniqueResource<SocketPolicy>;

SOCKET sock(SocketHandle handle) { return static_cast<SOCKET>(handle); }
SocketHandle handleOf(SOCKET socket) {
    return socket == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(socket);
}

[[noreturn]] void fail(int error, const char* what) {
    throw std::system_error(error, std::system_category(), what);
}

// Winsock is started once per process and left running: the servers may be
// stopped from static destructors.
void startWinsock() {
    static const int started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) fail(started, "WSAStartup");
}

constexpr int kReceiveSliceMs = 20;
constexpr int kOutOfResourcesPauseMs = 100;

// The next wait slice: kReceiveSliceMs, less when the deadline is nearer;
// -1 once it has passed.
int sliceUntil(Deadline deadline) {
    if (deadline == kNoDeadline) return kReceiveSliceMs;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    return left.count() < kReceiveSliceMs ? static_cast<int>(left.count()) : kReceiveSliceMs;
}

std::mutex interruptedMutex;
std::set<SocketHandle>& interruptedSockets() {
    static std::set<SocketHandle>* sockets = new std::set<SocketHandle>;  // never destroyed
    return *sockets;
}

bool isInterrupted(SocketHandle connection) {
    std::lock_guard<std::mutex> lock(interruptedMutex);
    return interruptedSockets().count(connection) != 0;
}

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A socket of `type` bound to 127.0.0.1:port; its port as bound.
UniqueSocket bindLoopback(int type, std::uint16_t port, bool reuseAddress, std::uint16_t& bound) {
    startWinsock();
    UniqueSocket socket(::WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    if (!socket) fail(::WSAGetLastError(), "socket");
    if (reuseAddress) {
        const BOOL on = TRUE;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    }
    sockaddr_in address = loopbackAddress(port);
    int length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail(::WSAGetLastError(), "bind");
    }
    bound = ntohs(address.sin_port);
    return socket;
}

}  // namespace

LoopbackListener::LoopbackListener(std::uint16_t port, int backlog) {
    UniqueSocket socket = bindLoopback(SOCK_STREAM, port, port != 0, port_);
    if (::listen(socket.get(), backlog) != 0) {
        fail(::WSAGetLastError(), "listen");
    }
    std::uint16_t wakePort = 0;
    UniqueSocket wake = bindLoopback(SOCK_DGRAM, 0, false, wakePort);
    socket_ = handleOf(socket.release());
    wake_ = handleOf(wake.release());
}

LoopbackListener::~LoopbackListener() {
    ::closesocket(sock(socket_));
    ::closesocket(sock(wake_));
}

SocketHandle LoopbackListener::accept() {
    for (;;) {
        WSAPOLLFD fds[2] = {{sock(socket_), POLLRDNORM, 0}, {sock(wake_), POLLRDNORM, 0}};
        if (::WSAPoll(fds, 2, -1) == SOCKET_ERROR) return kNoSocket;
        if (fds[1].revents != 0) return kNoSocket;
        if ((fds[0].revents & POLLRDNORM) == 0) continue;
        const SOCKET connection = ::accept(sock(socket_), nullptr, nullptr);
        if (connection != INVALID_SOCKET) {
            ::SetHandleInformation(reinterpret_cast<HANDLE>(connection), HANDLE_FLAG_INHERIT, 0);
            return handleOf(connection);
        }
        // Out of sockets or buffers the pending connection stays ready:
        // without a pause this loop would spin until one is freed.
        const int error = ::WSAGetLastError();
        if (error == WSAEMFILE || error == WSAENOBUFS) {
            WSAPOLLFD wake{sock(wake_), POLLRDNORM, 0};
            if (::WSAPoll(&wake, 1, kOutOfResourcesPauseMs) > 0) return kNoSocket;
        }
    }
}

void LoopbackListener::stop() {
    sockaddr_in self{};
    int length = sizeof self;
    if (::getsockname(sock(wake_), reinterpret_cast<sockaddr*>(&self), &length) != 0) return;
    const char one = 1;
    ::sendto(sock(wake_), &one, 1, 0, reinterpret_cast<sockaddr*>(&self), length);
}

namespace {

// With a deadline: the socket is switched to non-blocking for the call, so
// a peer that stops reading cannot hold the thread past it.
bool sendBefore(SocketHandle connection, std::string_view data, Deadline deadline) {
    u_long nonBlocking = 1;
    ::ioctlsocket(sock(connection), FIONBIO, &nonBlocking);
    bool sent = true;
    while (sent && !data.empty()) {
        const int chunk = static_cast<int>(data.size() > (1u << 16) ? (1u << 16) : data.size());
        const int done = ::send(sock(connection), data.data(), chunk, 0);
        if (done > 0) {
            data.remove_prefix(static_cast<std::size_t>(done));
            continue;
        }
        if (done == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            for (;;) {
                const int slice = sliceUntil(deadline);
                if (slice < 0 || isInterrupted(connection)) {
                    sent = false;
                    break;
                }
                WSAPOLLFD ready{sock(connection), POLLWRNORM, 0};
                const int polled = ::WSAPoll(&ready, 1, slice);
                if (polled == SOCKET_ERROR) sent = false;
                if (polled != 0) break;
            }
            continue;
        }
        sent = false;
    }
    nonBlocking = 0;
    ::ioctlsocket(sock(connection), FIONBIO, &nonBlocking);
    return sent;
}

}  // namespace

bool sendAll(SocketHandle connection, std::string_view data, Deadline deadline) {
    if (deadline != kNoDeadline) return sendBefore(connection, data, deadline);
    while (!data.empty()) {
        const int chunk = static_cast<int>(data.size() > (1u << 20) ? (1u << 20) : data.size());
        const int sent = ::send(sock(connection), data.data(), chunk, 0);
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

Received receiveMore(SocketHandle connection, std::string& buffer, Deadline deadline) {
    for (;;) {
        if (isInterrupted(connection)) return Received::End;
        const int slice = sliceUntil(deadline);
        if (slice < 0) return Received::TimedOut;
        WSAPOLLFD ready{sock(connection), POLLRDNORM, 0};
        const int polled = ::WSAPoll(&ready, 1, slice);
        if (polled == SOCKET_ERROR) return Received::End;
        if (polled > 0) break;
    }
    char chunk[16384];
    const int got = ::recv(sock(connection), chunk, sizeof chunk, 0);
    if (got <= 0) return Received::End;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return Received::Data;
}

void finishSending(SocketHandle connection) { ::shutdown(sock(connection), SD_SEND); }

void interrupt(SocketHandle connection) {
    {
        std::lock_guard<std::mutex> lock(interruptedMutex);
        interruptedSockets().insert(connection);
    }
    ::shutdown(sock(connection), SD_BOTH);
}

void closeSocket(SocketHandle connection) {
    {
        // Before the handle can be reused by a new socket.
        std::lock_guard<std::mutex> lock(interruptedMutex);
        interruptedSockets().erase(connection);
    }
    ::closesocket(sock(connection));
}

RefusingPort::RefusingPort() {
    socket_ = handleOf(bindLoopback(SOCK_STREAM, 0, false, port_).release());
}

RefusingPort::~RefusingPort() { ::closesocket(sock(socket_)); }

// As on POSIX: a queue of length 0 filled by two connections nobody accepts.
// Under Wine (Linux's stack) later handshakes then go unanswered; a Windows
// stack may refuse them instead.
UnansweredPort::UnansweredPort() {
    UniqueSocket socket = bindLoopback(SOCK_STREAM, 0, false, port_);
    if (::listen(socket.get(), 0) != 0) {
        fail(::WSAGetLastError(), "listen");
    }
    socket_ = handleOf(socket.release());
    const sockaddr_in address = loopbackAddress(port_);
    for (int i = 0; i < 2; ++i) {
        const SOCKET filler = ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (filler == INVALID_SOCKET) continue;
        u_long nonBlocking = 1;
        ::ioctlsocket(filler, FIONBIO, &nonBlocking);
        ::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        fillers_.push_back(handleOf(filler));
    }
    if (!fillers_.empty()) {
        WSAPOLLFD first{sock(fillers_.front()), POLLWRNORM, 0};
        ::WSAPoll(&first, 1, 1000);
    }
}

UnansweredPort::~UnansweredPort() {
    for (const SocketHandle filler : fillers_) ::closesocket(sock(filler));
    ::closesocket(sock(socket_));
}

}  // namespace tessavine_loopback
