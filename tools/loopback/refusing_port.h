// A loopback port that is bound but not listening: connections to it are
// refused, and no other test can take the port while this lives. Made in
// loopback_socket_linux.cpp with the other socket calls.
#pragma once

#include <cstdint>
#include <string>

#include "tools/loopback/loopback_socket.h"

namespace tessavine_loopback {

class RefusingPort {
public:
    // Throws std::system_error.
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    SocketHandle socket_ = kNoSocket;
    std::uint16_t port_ = 0;
};

}  // namespace tessavine_loopback
