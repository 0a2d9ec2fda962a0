// Loopback ports that misbehave below HTTP, for tests of what a client does
// when no exchange can even start.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tessavine_test {

// A listening port whose queue of connections is full and never accepted:
// the kernel drops every new handshake, so a connection attempt hangs until
// the client gives up, as with a host that drops packets.
class UnansweredPort {
public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int listenFd_ = -1;
    std::vector<int> fillers_;
    std::uint16_t port_ = 0;
};

// A port that accepts each connection and closes it at once, before a byte
// is exchanged: a TLS client sees its handshake fail.
class HangUpPort {
public:
    HangUpPort();
    ~HangUpPort();
    HangUpPort(const HangUpPort&) = delete;
    HangUpPort& operator=(const HangUpPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    void run();
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
};

}  // namespace tessavine_test
