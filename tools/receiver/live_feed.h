// The arrivals the live page shows: kept in order, each with a sequence
// number, and handed to every page that listens as they come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessavine_receiver {

class LiveFeed {
public:
    using Entry = std::pair<std::uint64_t, std::string>;  // sequence number, compact JSON

    // Keeps the newest `limit` entries for pages that connect later.
    explicit LiveFeed(std::size_t limit = 10000);

    // Adds "seq" (1, 2, ...) to the entry and wakes every listener.
    void publish(nlohmann::json entry);

    // The entries after sequence number `after`, waiting up to `timeout`
    // for the first; empty after the timeout, nullopt once closed. Stops
    // before the entry that would take the texts past `maxBytes`, but
    // returns at least one: a page behind gets the feed a piece at a time.
    std::optional<std::vector<Entry>> next(std::uint64_t after, std::chrono::milliseconds timeout,
                                           std::size_t maxBytes = static_cast<std::size_t>(-1));

    // Wakes every listener for good; next() returns nullopt from now on.
    void close();

private:
    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> entries_;
    std::uint64_t last_ = 0;
    bool closed_ = false;
};

}  // namespace tessavine_receiver
