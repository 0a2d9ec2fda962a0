// A loopback port that accepts each connection and closes it at once, before
// a byte is exchanged: a TLS client sees its handshake fail.
#pragma once

#include <cstdint>
#include <thread>

#include "tools/loopback/loopback_socket.h"

namespace tessavine_loopback {

class HangUpPort {
public:
    // Throws std::system_error.
    HangUpPort();
    ~HangUpPort();
    HangUpPort(const HangUpPort&) = delete;
    HangUpPort& operator=(const HangUpPort&) = delete;

    std::uint16_t port() const { return listener_.port(); }

private:
    LoopbackListener listener_;
    std::thread acceptor_;
};

}  // namespace tessavine_loopback
