// A TCP proxy on 127.0.0.1 that holds every byte for a given time in each
// direction before passing it on, so that a loopback server looks as far away
// as a real one: a one-way delay of 10 ms makes a 20 ms round trip. Two
// threads per connection; the destructor cuts every connection and joins
// them. Linux only (poll and POSIX sockets).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tessavine_bench {

class DelayingProxy {
public:
    // Throws std::system_error when it cannot listen.
    DelayingProxy(std::uint16_t targetPort, std::chrono::microseconds oneWayDelay);
    ~DelayingProxy();
    DelayingProxy(const DelayingProxy&) = delete;
    DelayingProxy& operator=(const DelayingProxy&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint64_t connections() const { return connections_.load(); }

private:
    void acceptLoop();
    // Passes what `from` sends on to `to`, each piece once it is `delay_` old;
    // ends when `from` closes or the proxy stops, closing its side of `to`.
    void pump(int from, int to);

    const std::uint16_t targetPort_;
    const std::chrono::microseconds delay_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> connections_{0};
    std::mutex mutex_;
    std::vector<int> sockets_;          // guarded by mutex_
    std::list<std::thread> pumps_;      // guarded by mutex_
    std::thread acceptor_;
};

}  // namespace tessavine_bench
