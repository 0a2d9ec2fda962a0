/*
 * Accepts and closes connections on a thread until the destructor stops the listener, which must
 * come before the join so that the loop can end.
 */
#include "tools/loopback/hang_up_port.h"

namespace tessavine_loopback {

HangUpPort::HangUpPort() : listener_(0, 64) {
    acceptor_ = std::thread([this] {
        for (SocketHandle connection; (connection = listener_.accept()) != kNoSocket;) closeSocket(connection);
    });
}

HangUpPort::~HangUpPort() {
    listener_.stop();
    acceptor_.join();
}

}  // namespace tessavine_loopback
