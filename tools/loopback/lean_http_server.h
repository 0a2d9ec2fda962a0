// A lean HTTP/1.1 server on 127.0.0.1 for the benchmark figures that go over
// the wire: one thread multiplexing every connection, no thread and no
// wake-up per request, so that a flood of short connections measures the
// client and not the server. Every request is answered 200 with a two-byte
// JSON body. By default the answer says "Connection: close": the client
// closes its side, and only then does the exchange count as finished. With
// keep-alive the connection stays open for the next request and the
// exchange counts as finished once answered. Linux only (epoll, in
// lean_http_server_linux.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tessavine_loopback {

class LeanHttpServer {
public:
    struct Options {
        bool keepAlive = false;
        // 0: the kernel picks; a given port is bound even while old
        // connections to it linger in TIME_WAIT.
        std::uint16_t port = 0;
    };
    LeanHttpServer();
    explicit LeanHttpServer(Options options);
    ~LeanHttpServer();
    LeanHttpServer(const LeanHttpServer&) = delete;
    LeanHttpServer& operator=(const LeanHttpServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Requests read in full from now on are answered only after this delay.
    void setAnswerDelay(std::chrono::milliseconds delay);
    // While on, the body of every request is kept, in arrival order.
    void setRecordBodies(bool on);
    std::vector<std::string> takeBodies();

    std::uint64_t received() const { return received_.value.load(); }  // requests read in full
    std::uint64_t finished() const { return finished_.value.load(); }  // answered (and closed by the client)
    std::uint64_t accepted() const { return accepted_.load(); }        // connections

    // False when the count was not reached within the timeout.
    bool waitReceived(std::uint64_t count, std::chrono::milliseconds timeout);
    bool waitFinished(std::uint64_t count, std::chrono::milliseconds timeout);

private:
    struct Connection;
    void run();
    // Takes every connection that is waiting.
    void acceptAll(std::unordered_map<int, Connection>& connections);
    // Reads what has arrived; true when the client has gone.
    bool receiveFrom(Connection& connection);
    void readFrom(Connection& connection);
    void answer(Connection& connection);
    // Parses what has arrived; true once it holds a whole request.
    bool takeRequest(Connection& connection);
    struct Counter {
        std::atomic<std::uint64_t> value{0};
        // What a waiter waits for; the maximum while nobody waits.
        std::atomic<std::uint64_t> awaited{std::numeric_limits<std::uint64_t>::max()};
    };
    bool waitFor(Counter& counter, std::uint64_t count, std::chrono::milliseconds timeout);
    void bump(Counter& counter);

    int listenFd_ = -1;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::uint16_t port_ = 0;

    const bool keepAlive_;
    std::atomic<std::uint64_t> accepted_{0};
    std::atomic<std::int64_t> delayMs_{0};
    std::atomic<bool> recordBodies_{false};
    Counter received_;
    Counter finished_;

    // Bodies and the waiters. A waiter is woken only once its count is
    // reached: a wake-up per request would put a futex call and a context
    // switch into every exchange of the client being measured.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> bodies_;

    std::thread thread_;
};

}  // namespace tessavine_loopback
