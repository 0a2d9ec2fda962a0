/*
 * Keeps a bounded history of arrivals in two deques that grow and shrink together, and lets
 * listeners block until a newer one comes. publish() numbers, stores and trims under the mutex,
 * then notifies; next() and detail() turn a sequence number into an index by subtracting the front
 * entry's number.
 */
#include "tools/receiver/live_feed.h"

namespace tessavine_receiver {

LiveFeed::LiveFeed(std::size_t limit, std::size_t byteLimit)
    : limit_(limit == 0 ? 1 : limit), byteLimit_(byteLimit) {}

void LiveFeed::publish(const SummaryText& summary, std::string detail) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Runs under the lock, so `summary` must not call back into this feed. If it throws, no
        // number is used up.
        std::string text = summary(last_ + 1);
        bytes_ += text.size() + detail.size();
        entries_.emplace_back(++last_, std::move(text));
        details_.push_back(std::move(detail));
        while (entries_.size() > limit_ || (bytes_ > byteLimit_ && entries_.size() > 1)) {
            bytes_ -= entries_.front().second.size() + details_.front().size();
            entries_.pop_front();
            details_.pop_front();
        }
    }
    changed_.notify_all();
}

std::optional<std::string> LiveFeed::detail(std::uint64_t seq) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.empty() || seq < entries_.front().first || seq > last_) return std::nullopt;
    return details_[static_cast<std::size_t>(seq - entries_.front().first)];
}

std::optional<std::vector<LiveFeed::Entry>> LiveFeed::next(std::uint64_t after, std::chrono::milliseconds timeout,
                                                           std::size_t maxBytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closed_ || last_ > after; });
    if (closed_) return std::nullopt;
    // Sequence numbers in the deque are consecutive.
    std::size_t start = 0;
    // With a front entry of 5 and `after` 7, start is 3, which is entry 8. An `after` older than
    // the front starts at the oldest entry kept.
    if (!entries_.empty() && after >= entries_.front().first) {
        start = static_cast<std::size_t>(after - entries_.front().first + 1);
    }
    std::vector<Entry> out;
    std::size_t bytes = 0;
    for (std::size_t i = start; i < entries_.size(); ++i) {
        bytes += entries_[i].second.size();
        if (!out.empty() && bytes > maxBytes) break;
        out.push_back(entries_[i]);
    }
    return out;
}

void LiveFeed::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

}  // namespace tessavine_receiver
