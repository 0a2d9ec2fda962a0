#include "tools/receiver/live_feed.h"

namespace tessavine_receiver {

LiveFeed::LiveFeed(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}

void LiveFeed::publish(nlohmann::json entry) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entry["seq"] = ++last_;
        entries_.emplace_back(last_, entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        if (entries_.size() > limit_) entries_.pop_front();
    }
    changed_.notify_all();
}

std::optional<std::vector<LiveFeed::Entry>> LiveFeed::next(std::uint64_t after, std::chrono::milliseconds timeout,
                                                           std::size_t maxBytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closed_ || last_ > after; });
    if (closed_) return std::nullopt;
    // Sequence numbers in the deque are consecutive.
    std::size_t start = 0;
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
