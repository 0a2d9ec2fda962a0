// The endpoint of the tests whose host processes tag each event with an id
// in its custom attributes ("id"): answers 200, after `delay` if given, and
// notes when each id arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/loopback/loopback_http_server.h"

namespace tessavine_test {

class IdReceiver {
public:
    using Clock = std::chrono::steady_clock;

    explicit IdReceiver(std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    std::uint16_t port() const { return server_.port(); }
    // Each id's arrivals, in order ("?" for a document without one).
    std::map<std::string, std::vector<Clock::time_point>> received() const;
    // How often each id arrived.
    std::map<std::string, int> arrivals() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Clock::time_point>> received_;
    tessavine_loopback::LoopbackHttpServer server_;  // last: stopped before what its handler uses
};

}  // namespace tessavine_test
