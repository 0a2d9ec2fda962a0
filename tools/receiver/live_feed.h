// The arrivals the live page shows: kept in order, each with a sequence
// number, and handed to every page that listens as they come. Each has a
// summary, which is streamed (what a row shows), and a detail (the whole
// request), which a page asks for when it shows it: a page opened on a long
// history is sent a fraction of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessavine_receiver {

class LiveFeed {
public:
    using Entry = std::pair<std::uint64_t, std::string>;  // sequence number, compact JSON

    static constexpr std::size_t kDefaultByteLimit = std::size_t{64} << 20;

    // Keeps the newest `limit` entries for pages that connect later, and
    // of them no more than take `byteLimit` bytes (summaries and details
    // together), oldest out first; the newest is kept whatever its size.
    explicit LiveFeed(std::size_t limit = 10000, std::size_t byteLimit = kDefaultByteLimit);

    // The summary of an arrival as compact JSON, given its sequence number.
    using SummaryText = std::function<std::string(std::uint64_t seq)>;

    // Adds an arrival, numbered 1, 2, ..., whose summary `summary` writes for
    // that number, and wakes every listener.
    void publish(const SummaryText& summary, std::string detail = "{}");

    // The detail of arrival `seq` as compact JSON; nullopt once it has left
    // the history (or never was).
    std::optional<std::string> detail(std::uint64_t seq);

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
    const std::size_t byteLimit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> entries_;
    std::deque<std::string> details_;  // alongside entries_
    std::size_t bytes_ = 0;  // of the texts kept
    std::uint64_t last_ = 0;
    bool closed_ = false;
};

}  // namespace tessavine_receiver
