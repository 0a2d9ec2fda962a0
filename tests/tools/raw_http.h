// HTTP spoken by hand over POSIX sockets, for what a well-behaved client
// never sends: broken lengths, half-sent heads, streams nobody reads.
#pragma once

#include <string>

namespace tessavine_test {

// A connected socket to 127.0.0.1:port, or -1. Receives give up after a
// minute.
int connectTo(int port);

// Everything of data, or false.
bool sendText(int fd, const std::string& data);

// What arrives until `stopAt` was seen, the peer closed, or a minute of
// silence passed.
std::string receiveUntil(int fd, const std::string& stopAt);

// One request over a fresh connection: head (request line and headers, each
// ending in CRLF), then "Content-Length" (unless withLength is false),
// "Connection: close" and the body. What came back, as receiveUntil.
std::string converse(int port, const std::string& head, const std::string& body, const std::string& stopAt,
                     bool withLength = true);

// The status code of the answer, or -1.
int askFor(int port, const std::string& head, const std::string& body = "", bool withLength = true);

}  // namespace tessavine_test
