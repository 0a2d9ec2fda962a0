// A small HTTP/1.1 server on 127.0.0.1 for the tests, the benchmarks and the
// attribution receiver. Every request is recorded, then answered with what
// the handler returns; one request per connection, each connection on its
// own thread. The destructor cuts every connection short and joins every
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tools/loopback/loopback_socket.h"

namespace tessavine_loopback {

struct LoopbackRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string version;
    // Names lower-cased; a repeated name keeps its last value.
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& lowerCaseName) const;
    bool hasHeader(const std::string& lowerCaseName) const;
};

struct LoopbackResponse {
    int status = 200;
    std::string reason = "OK";
    // Written as given, in order, after the status line: "name: value".
    // Content-Length and "Connection: close" are added unless given here.
    std::vector<std::pair<std::string, std::string>> headers;
    // Raw header lines written as they stand (for malformed or unusual forms).
    std::vector<std::string> rawHeaderLines;
    std::string body;
    // Waited before answering; cut short when the server stops.
    std::chrono::milliseconds delay{0};
    // Closes the connection without a byte of answer.
    bool closeWithoutAnswer = false;
    // After the header and this many body bytes, the connection stays open
    // and silent until the server stops.
    std::optional<std::size_t> stallAfterBodyBytes;
    // When set, runs after the header instead of writing `body` (no
    // Content-Length is added): it writes what it likes through `send`, which
    // is false once the peer has gone or the server stops, and returns when
    // it is done. It must not wait long between sends.
    std::function<void(const std::function<bool(std::string_view)>& send)> stream;
};

class LoopbackHttpServer {
public:
    using Handler = std::function<LoopbackResponse(const LoopbackRequest&)>;

    // Without a handler every request gets 200 "OK" with an empty body.
    // Port 0 lets the kernel pick; a given port is bound even while old
    // connections to it linger in TIME_WAIT.
    explicit LoopbackHttpServer(Handler handler = {}, std::uint16_t port = 0);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    // "http://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path = "/") const;

    std::vector<LoopbackRequest> requests() const;
    std::size_t requestCount() const;
    // True once at least count requests have arrived, false after timeout.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void acceptLoop();
    void serve(SocketHandle connection);
    bool sleepUnlessStopping(std::chrono::milliseconds delay);

    Handler handler_;
    LoopbackListener listener_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<SocketHandle> openConnections_;
    std::vector<LoopbackRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace tessavine_loopback
