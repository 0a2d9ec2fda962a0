// How long the worker waits after a send the server did not take: 1 s, then
// twice as long after each further one, at most 5 minutes, every wait
// jittered so that devices coming back from one outage do not retry in step.
// A server that says how long to wait ("Retry-After") is waited for at least
// that long, up to the same 5 minutes. The first success resets it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "base/mutex.h"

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

    // `longestWait` below kLongestWait only for tests that cannot wait
    // minutes; it also caps what a server asks for.
    explicit RetryBackoff(Clock::duration longestWait = kLongestWait);

    // A send was not taken: the wait before the next attempt, never shorter
    // than `serverWait` (what the server asked for, at most kLongestWait).
    // One that fails while an earlier wait is still running (a purchase sent
    // meanwhile) tells nothing new: that wait stands, lengthened to
    // `serverWait` if it asks for more, and what is left of it is returned.
    Clock::duration notTaken(Clock::time_point now = Clock::now(), Clock::duration serverWait = {});
    void succeeded();
    // Whether the next attempt must still wait, and until when.
    bool waiting(Clock::time_point now = Clock::now()) const;
    Clock::time_point retryAt() const;

    State state() const;
    void adopt(const State& state);

private:
    const Clock::duration longestWait_;
    mutable Base::Mutex mutex_;
    State state_ GUARDED_BY(mutex_);
    std::minstd_rand random_ GUARDED_BY(mutex_);
};

// "RetryUnsent": "OFF" turns keeping unsent events off; "ON", the default, or
// any other text keeps them. Upper-cased before it is read.
bool retryUnsentSetting(const std::map<std::string, std::string>& settings);

// The wait a "Retry-After" value asks for, in either of its forms: a number
// of seconds, or an HTTP date (the three forms HTTP allows) taken against
// `now`; a date already past asks for none. At most
// RetryBackoff::kLongestWait. nullopt for a value that is neither.
std::optional<RetryBackoff::Clock::duration> retryAfterWait(const std::string& value,
                                                           std::chrono::system_clock::time_point now);

// "[Analytics][Tessavine] kept for retry in N s", N in seconds to a tenth.
std::string keptForRetryLine(RetryBackoff::Clock::duration wait);

// The most sends one event gets; after the last it is dropped.
constexpr int kMostAttempts = 10;
// "[Analytics][Tessavine] dropped after N tries: NAME"
std::string droppedAfterTriesLine(const std::string& eventName, int tries);

}  // namespace VORA::Tracker
