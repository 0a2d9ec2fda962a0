// How long the worker waits after a send the server did not take: 1 s, then
// twice as long after each further one, at most 5 minutes, every wait
// jittered so that devices coming back from one outage do not retry in step.
// The first success resets it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>

namespace VORA::Tracker {

class RetryBackoff {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kFirstWait = std::chrono::seconds(1);
    static constexpr Clock::duration kLongestWait = std::chrono::minutes(5);

    // What carries over to the handler of the next "InitTracker".
    struct State {
        int notTaken = 0;  // sends not taken since the last success
        Clock::time_point retryAt{};
    };

    RetryBackoff();

    // A send was not taken: the wait before the next attempt. One that fails
    // while an earlier wait is still running (a purchase sent meanwhile)
    // tells nothing new: that wait stands, and what is left of it is returned.
    Clock::duration notTaken(Clock::time_point now = Clock::now());
    void succeeded();
    // Whether the next attempt must still wait, and until when.
    bool waiting(Clock::time_point now = Clock::now()) const;
    Clock::time_point retryAt() const;

    State state() const;
    void adopt(const State& state);

private:
    mutable std::mutex mutex_;
    State state_;
    std::minstd_rand random_;
};

// "RetryUnsent": "OFF" turns keeping unsent events off; "ON", the default, or
// any other text keeps them. Upper-cased before it is read.
bool retryUnsentSetting(const std::map<std::string, std::string>& settings);

// "[Analytics][Tessavine] kept for retry in N s", N in seconds to a tenth.
std::string keptForRetryLine(RetryBackoff::Clock::duration wait);

}  // namespace VORA::Tracker
