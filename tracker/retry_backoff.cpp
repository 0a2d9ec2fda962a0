#include "tracker/retry_backoff.h"

#include <algorithm>
#include <cstdio>

#include "vora/core/string_util.h"

namespace VORA::Tracker {

RetryBackoff::RetryBackoff() : random_(std::random_device()()) {}

RetryBackoff::Clock::duration RetryBackoff::notTaken(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.notTaken > 0 && now < state_.retryAt) return state_.retryAt - now;

    Clock::duration step = kFirstWait;
    for (int i = 0; i < state_.notTaken && step < kLongestWait; ++i) step *= 2;
    step = std::min(step, kLongestWait);
    ++state_.notTaken;
    // 80 % to 120 % of the step, never past the longest wait.
    std::uniform_real_distribution<double> factor(0.8, 1.2);
    const auto wait = std::min<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(step * factor(random_)), kLongestWait);
    state_.retryAt = now + wait;
    return wait;
}

void RetryBackoff::succeeded() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State();
}

bool RetryBackoff::waiting(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.notTaken > 0 && now < state_.retryAt;
}

RetryBackoff::Clock::time_point RetryBackoff::retryAt() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.retryAt;
}

RetryBackoff::State RetryBackoff::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void RetryBackoff::adopt(const State& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
}

bool retryUnsentSetting(const std::map<std::string, std::string>& settings) {
    const auto it = settings.find("RetryUnsent");
    if (it == settings.end()) return true;
    std::string value = it->second;
    Core::StringUtil::changeLetterCase(value, Core::StringUtil::Upper);
    return value != "OFF";
}

std::string keptForRetryLine(RetryBackoff::Clock::duration wait) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(wait).count());
    return std::string("[Analytics][Tessavine] kept for retry in ") + seconds + " s";
}

}  // namespace VORA::Tracker
