// A loopback port whose queue of connections is full and never accepted: the
// kernel drops every new handshake, so a connection attempt hangs until the
// client gives up, as with a host that drops packets. Made in
// loopback_socket_linux.cpp with the other socket calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/loopback/loopback_socket.h"

namespace tessavine_loopback {

class UnansweredPort {
public:
    // Throws std::system_error.
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    SocketHandle socket_ = kNoSocket;
    std::vector<SocketHandle> fillers_;
    std::uint16_t port_ = 0;
};

}  // namespace tessavine_loopback
