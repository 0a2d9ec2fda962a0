// The few socket operations the loopback servers are built from, all on
// 127.0.0.1. The servers hold nothing of the operating system; each system
// has one implementation of this header (loopback_socket_linux.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessavine_loopback {

// A socket of the system, or kNoSocket.
using SocketHandle = std::intptr_t;
constexpr SocketHandle kNoSocket = -1;

// A listening socket whose accept can be woken for good from another thread.
class LoopbackListener {
public:
    // Port 0 lets the kernel pick; a given port is bound even while old
    // connections to it linger in TIME_WAIT. Throws std::system_error.
    LoopbackListener(std::uint16_t port, int backlog);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }
    // The next connection (blocking), or kNoSocket once stop() has been called.
    SocketHandle accept();
    // Makes every accept() return kNoSocket from now on. Any thread.
    void stop();

private:
    SocketHandle socket_ = kNoSocket;
    SocketHandle wake_ = kNoSocket;
    std::uint16_t port_ = 0;
};

// When a send or receive gives up; kNoDeadline waits as long as it takes.
using Deadline = std::chrono::steady_clock::time_point;
constexpr Deadline kNoDeadline = Deadline::max();

// Writes all of data; false once the peer has gone (never a signal), or
// when the deadline passed before all of it was taken.
bool sendAll(SocketHandle connection, std::string_view data, Deadline deadline = kNoDeadline);

enum class Received { Data, End, TimedOut };
// Appends what arrives to buffer; End at end of stream or on an error.
Received receiveMore(SocketHandle connection, std::string& buffer, Deadline deadline = kNoDeadline);
// Ends our direction; the peer reads end of stream.
void finishSending(SocketHandle connection);
// Wakes a thread blocked receiving or sending on it; it then fails.
void interrupt(SocketHandle connection);
void closeSocket(SocketHandle connection);

}  // namespace tessavine_loopback
