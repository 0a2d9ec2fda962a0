// The waits after sends the server did not take: 1 s, doubling to at most
// five minutes, jittered, reset by a success.
#include "tracker/retry_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;
using VORA::Tracker::RetryBackoff;
using Clock = RetryBackoff::Clock;

// Within the jitter of `step`, never past five minutes.
void expectAround(Clock::duration wait, Clock::duration step) {
    // The product comes before the division, so a step of 1 s allows 800 ms to 1.2 s. The upper
    // end is cut at five minutes: 256 s would allow 307.2 s but gets 300 s.
    const auto low = step * 8 / 10;
    const auto high = std::min<Clock::duration>(step * 12 / 10, 5min);
    EXPECT_GE(wait, low);
    EXPECT_LE(wait, high);
}

TEST(RetryBackoff, DoublesFromOneSecondToFiveMinutesAndASuccessStartsAgain) {
    RetryBackoff backoff;
    Clock::time_point now = Clock::now();
    EXPECT_FALSE(backoff.waiting(now));
    // Doubling 256 s would give 512 s, so the cap makes the next step 300 s; the second 300 s
    // shows that it stays there.
    const Clock::duration steps[] = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s};
    for (const auto step : steps) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(step).count());
        const auto wait = backoff.notTaken(now);
        expectAround(wait, step);
        // The end of a wait does not belong to it: the back-off waits at `now` but no longer at
        // `now + wait`. Moving the clock there is also what lets the next call double the step,
        // since a failure during a wait returns what is left of it.
        EXPECT_TRUE(backoff.waiting(now));
        now += wait;  // the next attempt, once the wait is over
        EXPECT_FALSE(backoff.waiting(now));
    }
    backoff.succeeded();
    expectAround(backoff.notTaken(now), 1s);
}

TEST(RetryBackoff, AFailureWhileAWaitRunsLeavesThatWait) {
    RetryBackoff backoff;
    const Clock::time_point now = Clock::now();
    const auto wait = backoff.notTaken(now);
    // 100 ms into the wait the call returns the remainder, so a first wait of 950 ms gives 850 ms
    // here and its end does not move.
    EXPECT_EQ(backoff.notTaken(now + 100ms), wait - 100ms);
    EXPECT_EQ(backoff.retryAt(), now + wait);
    // Once it is over, the next one is twice as long.
    expectAround(backoff.notTaken(now + wait), 2s);
}

TEST(RetryBackoff, TheWaitsOfManyDevicesDoNotCoincide) {
    RetryBackoff a;
    RetryBackoff b;
    RetryBackoff c;
    const Clock::time_point now = Clock::now();
    const auto first = a.notTaken(now);
    // Two jittered waits may be equal by chance, so the test fails just when all three agree.
    EXPECT_FALSE(first == b.notTaken(now) && first == c.notTaken(now));
}

TEST(RetryBackoff, AServerWaitIsWaitedInFullButNoLongerThanFiveMinutes) {
    RetryBackoff backoff;
    Clock::time_point now = Clock::now();
    EXPECT_EQ(backoff.notTaken(now, 10s), 10s);
    // Still waiting: a longer ask lengthens the wait, a shorter one leaves it.
    EXPECT_EQ(backoff.notTaken(now + 1s, 20s), 20s);
    // The ask made at 1 s moved the end to 21 s, so at 2 s there are 19 s left and an ask for 1 s
    // changes nothing.
    EXPECT_EQ(backoff.notTaken(now + 2s, 1s), 19s);
    EXPECT_EQ(backoff.retryAt(), now + 21s);
    now += 21s;
    // Shorter than the back-off of the moment: the back-off stands.
    expectAround(backoff.notTaken(now, 1ms), 2s);
    // No wait is longer than five minutes, so the one just given is over whatever its jitter was.
    now += 5min;
    EXPECT_EQ(backoff.notTaken(now, 2h), 5min);
}

TEST(RetryAfter, BothFormsAreReadAndCappedAtFiveMinutes) {
    using VORA::Tracker::retryAfterWait;
    // Sun, 06 Nov 1994 08:49:37 GMT
    const auto now = std::chrono::system_clock::time_point(784111777s);
    struct Case {
        const char* value;
        std::optional<Clock::duration> wait;
    };
    const Case cases[] = {
        {"10", 10s},
        {" 120 ", 120s},
        {"0", 0s},
        {"301", 5min},
        {"99999999999999999999", 5min},
        {"Sun, 06 Nov 1994 08:50:07 GMT", 30s},
        {"Sunday, 06-Nov-94 08:51:37 GMT", 120s},
        {"Sun Nov  6 08:49:47 1994", 10s},
        {"Sun, 06 Nov 1994 09:49:37 GMT", 5min},
        {"Mon, 07 Nov 1994 00:00:00 GMT", 5min},
        {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},  // already past
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0s},
        // Past what a nanosecond clock holds (April 2262): still the cap.
        {"Sat, 12 Apr 2262 00:00:00 GMT", 5min},
        {"Wed, 01 Jan 3000 00:00:00 GMT", 5min},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 5min},
        {"", std::nullopt},
        {"soon", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"Sun, 06 Foo 1994 08:50:07 GMT", std::nullopt},
        {"Sun, 32 Nov 1994 08:50:07 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 25:50:07 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:50 GMT", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(retryAfterWait(c.value, now), c.wait) << c.value;
    }
}

TEST(RetryBackoff, OnlyOffTurnsKeepingOff) {
    using VORA::Tracker::retryUnsentSetting;
    EXPECT_TRUE(retryUnsentSetting({}));
    EXPECT_TRUE(retryUnsentSetting({{"RetryUnsent", "ON"}}));
    // A value that is not understood leaves keeping on, as a missing setting does.
    EXPECT_TRUE(retryUnsentSetting({{"RetryUnsent", "maybe"}}));
    EXPECT_FALSE(retryUnsentSetting({{"RetryUnsent", "OFF"}}));
    EXPECT_FALSE(retryUnsentSetting({{"RetryUnsent", "off"}}));
    EXPECT_TRUE(retryUnsentSetting({{"retryunsent", "OFF"}}));  // names are case-sensitive
}

TEST(RetryBackoff, TheKeptLineGivesTheWaitInSeconds) {
    EXPECT_EQ(VORA::Tracker::keptForRetryLine(1040ms), "[Analytics][Tessavine] kept for retry in 1.0 s");
    // 239.96 s is rounded to one decimal, which gives 240.0; cutting the digits off would print
    // 239.9.
    EXPECT_EQ(VORA::Tracker::keptForRetryLine(239960ms), "[Analytics][Tessavine] kept for retry in 240.0 s");
}

}  // namespace
