// A small HTTP/1.1 server on 127.0.0.1 for the tests, the benchmarks and the
// attribution receiver. Every request is recorded (unless the limits say
// otherwise), then answered with what the handler returns; one request per
// connection unless the answer keeps it alive, each connection on its own
// thread, joined once it has ended. At most `maxConnections` are served at
// once: the next ones wait in the system's listen queue. The destructor cuts
// every connection short and joins every thread.
//
// Bodies are read by Content-Length only: a request that could be read two
// ways (a repeated Content-Length, Transfer-Encoding, Host or Origin) is
// refused with 400 rather than guessed at.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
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
    // Names lower-cased; a repeated name keeps its last value (the server
    // refuses repeats of the names it decides by).
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header(const std::string& lowerCaseName) const;
    bool hasHeader(const std::string& lowerCaseName) const;
};

struct LoopbackResponse {
    int status = 200;
    std::string reason = "OK";
    // Written as given, in order, after the status line: "name: value".
    // Content-Length and "Connection: close" (unless keepAlive) are added
    // unless given here.
    std::vector<std::pair<std::string, std::string>> headers;
    // Raw header lines written as they stand (for malformed or unusual forms).
    std::vector<std::string> rawHeaderLines;
    std::string body;
    // Waited before answering; cut short when the server stops.
    std::chrono::milliseconds delay{0};
    // Closes the connection without a byte of answer.
    bool closeWithoutAnswer = false;
    // Leaves the connection open for the client's next request, as a server
    // with persistent connections does, unless the client asked to close it.
    bool keepAlive = false;
    // After the header and this many body bytes, the connection stays open
    // and silent until the server stops.
    std::optional<std::size_t> stallAfterBodyBytes;
    // When set, runs after the header instead of writing `body` (no
    // Content-Length is added): it writes what it likes through `send`, which
    // is false once the peer has gone or the server stops, and returns when
    // it is done. It must not wait long between sends.
    std::function<void(const std::function<bool(std::string_view)>& send)> stream;
    // When positive, a `send` of the stream that the peer has not taken in
    // this time is false: a peer that stops reading is dropped.
    std::chrono::milliseconds streamSendTimeout{0};
};

// What a server open to any local program needs and a test server does not.
struct ServerLimits {
    // A request must have arrived whole this long after its first byte was
    // awaited, else it is answered 408 and the connection closed. 0: no limit.
    std::chrono::milliseconds readTimeout{0};
    // A larger declared body is answered 413 without being read. 0: no limit.
    std::size_t maxBodyBytes = 0;
    // False: requests() stays empty (only counted), so a long-running server
    // does not keep every request.
    bool keepRequests = true;
    // Connections served at once; the next ones are accepted as these end.
    // 0: no limit. A connection no thread can be started for is answered
    // 503 and closed.
    std::size_t maxConnections = 256;
    // Told of each request the server answered itself (400, 408, 413, 503),
    // with its status and why; on the connection's thread (503: on the
    // acceptor's).
    std::function<void(int status, const std::string& why)> refused;
};

class LoopbackHttpServer {
public:
    using Handler = std::function<LoopbackResponse(const LoopbackRequest&)>;

    // Without a handler every request gets 200 "OK" with an empty body.
    // Port 0 lets the kernel pick; a given port is bound even while old
    // connections to it linger in TIME_WAIT.
    explicit LoopbackHttpServer(Handler handler = {}, std::uint16_t port = 0, ServerLimits limits = {});
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    // "http://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path = "/") const;

    // Empty when the limits say not to keep them.
    std::vector<LoopbackRequest> requests() const;
    std::size_t requestCount() const;
    // Connections accepted so far.
    std::size_t connectionCount() const;
    // True once at least count requests have arrived, false after timeout.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    using Threads = std::list<std::thread>;

    void acceptLoop();
    // Starts the connection's thread; false when none can be started.
    bool startServing(SocketHandle connection);
    // Joins the connection threads that have ended.
    void reapFinished();
    void serve(SocketHandle connection, Threads::iterator self);
    // The next request on the connection; what arrived beyond it stays in
    // `buffer`. kRequestRead, kConnectionEnded, or the status the request is
    // refused with (`why` says why); anything but kRequestRead closes the
    // connection.
    static constexpr int kRequestRead = 0;
    static constexpr int kConnectionEnded = -1;
    int readRequest(SocketHandle connection, std::string& buffer, LoopbackRequest& request, std::string& why);
    // False when the connection must close after this answer.
    bool answer(SocketHandle connection, const LoopbackRequest& request);
    void refuse(SocketHandle connection, int status, const std::string& why);
    bool sleepUnlessStopping(std::chrono::milliseconds delay);

    Handler handler_;
    const ServerLimits limits_;
    LoopbackListener listener_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<SocketHandle> openConnections_;
    std::vector<LoopbackRequest> requests_;
    std::size_t requestCount_ = 0;
    std::size_t connectionCount_ = 0;
    Threads connections_;
    std::vector<Threads::iterator> finished_;
    std::thread acceptor_;
};

}  // namespace tessavine_loopback
