/*
 * Runs timers on real threads against the steady clock and checks when, how often and where their
 * callbacks run, and what a stop, a destroyed handle, a throw or a scheduler shutdown does to
 * them. Callbacks report into a mutex-guarded recorder or a one-way signal, and the test thread
 * waits on those with a bound before it asserts. What a callback captures by reference is declared
 * ahead of its timer, so it outlives the handle.
 */
#include "core/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/timer_scheduler.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"
#include "vora/core/logger.h"

namespace {

using VORA::Core::ITimer;
using VORA::Core::Timer;
using VORA::Core::TimerImpl;
using VORA::Core::TimerScheduler;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds that only turn a hang into a failure, never a speed requirement.
const auto kPatience = tessavine_test::patience(10s);

// What the callbacks saw: how often they ran, on which threads, and when.
class Runs {
public:
    // The three vectors grow together under one lock, so the same index describes the same run in
    // each, and count() need look at just one of them.
    void record(Clock::time_point began, Clock::time_point ended) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
        began_.push_back(began);
        ended_.push_back(ended);
        changed_.notify_all();
    }
    // The order in which the two arguments are evaluated is unspecified, so the pair says nothing
    // about duration. A test that compares times calls record() with its own readings.
    void recordNow() { record(Clock::now(), Clock::now()); }
    // Runs recorded before the call count too, and more than `count` also satisfies it. An exact
    // number needs a separate check of count().
    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return began_.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return began_.size();
    }
    // A copy made under the lock, so the caller can index it while callbacks go on recording.
    // began() and ended() do the same.
    std::vector<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    std::vector<Clock::time_point> began() {
        std::lock_guard<std::mutex> lock(mutex_);
        return began_;
    }
    std::vector<Clock::time_point> ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread::id> threads_;
    std::vector<Clock::time_point> began_;
    std::vector<Clock::time_point> ended_;
};

// A one-way signal with a bounded wait.
class Flag {
public:
    void set() {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    // The flag is never cleared and is tested before blocking, so a set() that comes first is not
    // lost. False means the patience ran out.
    bool wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience, [this] { return set_; });
    }
    bool isSet() {
        std::lock_guard<std::mutex> lock(mutex_);
        return set_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

TEST(TimerTest, OneShotOfZeroSecondsFiresOnceOnAPoolThread) {
    Runs runs;
    Timer timer([&](ITimer&) { runs.recordNow(); }, 0, false);
    timer.start();
    ASSERT_TRUE(runs.waitFor(1));
    // With an interval of zero a second firing would be due at once, so this pause gives it room
    // to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs.count(), 1u);
    EXPECT_NE(runs.threads().front(), std::this_thread::get_id());
}

TEST(TimerTest, RepeatingTimerCountsItsPeriodFromTheEndOfTheLastRun) {
    Runs runs;
    Timer timer(
        [&](ITimer&) {
            const auto began = Clock::now();
            std::this_thread::sleep_for(200ms);
            runs.record(began, Clock::now());
        },
        1, true);
    // Read before start(), so the first deadline cannot lie less than the full second after it.
    const auto started = Clock::now();
    timer.start();
    ASSERT_TRUE(runs.waitFor(2));
    timer.stop();

    const auto began = runs.began();
    const auto ended = runs.ended();
    EXPECT_GE(began[0] - started, 1s);
    // If the first run begins at 1.0 s it ends at about 1.2 s, and the second may not begin before
    // 2.2 s. A period counted from the beginning would start it at 2.0 s, only 0.8 s after the
    // end, and fail here.
    EXPECT_GE(began[1] - ended[0], 1s);
}

TEST(TimerTest, TwoTimersDueTogetherRunAtTheSameTime) {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    std::atomic<int> metTheOther{0};
    // Each callback stays inside until both have entered. Run one after the other, the first would
    // time out with `inside` at 1 and the second would find it at 2, leaving metTheOther at 1
    // instead of 2.
    auto meet = [&](ITimer&) {
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        changed.notify_all();
        if (changed.wait_for(lock, kPatience, [&] { return inside == 2; })) ++metTheOther;
    };
    Timer first(meet, 0, false);
    Timer second(meet, 0, false);
    first.start();
    second.start();
    {
        // The inner scope gives the mutex back before the stops below. The callbacks need it to
        // leave their wait, so stopping while holding it would block both sides.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return inside == 2; }));
    }
    first.stop();  // both are running now: these wait for them to return
    second.stop();
    EXPECT_EQ(metTheOther.load(), 2);
}

TEST(TimerTest, StopFromAnotherThreadWaitsForTheRunningCallback) {
    Flag entered, letGo;
    std::atomic<bool> callbackReturned{false};
    Timer timer(
        [&](ITimer&) {
            entered.set();
            letGo.wait();
            callbackReturned = true;
        },
        0, true);
    timer.start();
    ASSERT_TRUE(entered.wait());

    std::atomic<bool> stopReturned{false};
    bool returnedAfterCallback = false;
    std::thread stopper([&] {
        timer.stop();
        // Sampled as soon as stop() returns: true only if the callback had already got past
        // letGo.wait() by then.
        returnedAfterCallback = callbackReturned.load();
        stopReturned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stopReturned.load());
    letGo.set();
    stopper.join();
    EXPECT_TRUE(returnedAfterCallback);
}

struct SelfStopCase {
    const char* name;
    bool releaseHandle;  // else stop through the callback's own argument
};

// GoogleTest finds this by argument-dependent lookup and shows the name in its messages.
void PrintTo(const SelfStopCase& c, std::ostream* out) { *out << c.name; }

class TimerSelfStopTest : public ::testing::TestWithParam<SelfStopCase> {};

// Either way the call made from inside the callback must return at once;
// waiting for the callback there would wait for itself.
TEST_P(TimerSelfStopTest, CallbackEndsItsOwnRepeatingTimer) {
    Runs runs;
    Flag callbackReturned;
    // The callback holds a share of the slot that owns its own timer, so it can release the handle
    // from inside. This makes an ownership cycle that lasts until the slot is emptied.
    auto timer = std::make_shared<std::unique_ptr<Timer>>();
    *timer = std::make_unique<Timer>(
        [&runs, &callbackReturned, timer, releaseHandle = GetParam().releaseHandle](ITimer& self) {
            if (releaseHandle) {
                timer->reset();
            } else {
                self.stop();
            }
            // Recorded after the call above, so a stop or release that waited for its own callback
            // would leave the flag unset and fail the bounded wait.
            runs.recordNow();
            callbackReturned.set();
        },
        0, true);
    Timer* handle = timer->get();
    handle->start();
    ASSERT_TRUE(callbackReturned.wait());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs.count(), 1u);
    // Breaks the cycle when the callback only stopped the timer; after ReleaseHandle the slot is
    // already empty and this does nothing.
    timer->reset();
}

INSTANTIATE_TEST_SUITE_P(Ways, TimerSelfStopTest,
                         ::testing::Values(SelfStopCase{"StopArgument", false}, SelfStopCase{"ReleaseHandle", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimerTest, HandleDestroyedAfterStartNeverRunsAndIsReleasedAtItsDeadline) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    std::atomic<int> ran{0};
    {
        Timer timer([&ran, alive](ITimer&) { ++ran; }, 1, false);
        // The callback's copy is now the sole owner, so `watch` expires once the callback itself
        // has been destroyed.
        alive.reset();
        timer.start();
    }
    // The release may come later than the end of the scope, so it is polled for. Only that it
    // happens within the patience is checked, not the exact moment.
    const auto giveUp = Clock::now() + kPatience;
    while (!watch.expired() && Clock::now() < giveUp) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(ran.load(), 0);
}

TEST(TimerTest, EarlierTimerIsNotHeldUpByALaterOne) {
    Runs late, early;
    Timer minute([&](ITimer&) { late.recordNow(); }, 60, false);
    Timer now([&](ITimer&) { early.recordNow(); }, 0, false);
    minute.start();
    std::this_thread::sleep_for(20ms);  // let the scheduler settle on the minute
    now.start();
    EXPECT_TRUE(early.waitFor(1));
    // Still zero shows that the timer due at once did not have to wait for the 60 s deadline.
    EXPECT_EQ(late.count(), 0u);
}

// Starting a scheduled timer again moves its deadline; it must not end up
// scheduled twice and fire twice.
TEST(TimerTest, StartingAScheduledTimerAgainFiresItOnce) {
    Runs twice, restarted;
    Timer startedTwice([&](ITimer&) { twice.recordNow(); }, 1, false);
    Timer stoppedAndStarted([&](ITimer&) { restarted.recordNow(); }, 1, false);
    startedTwice.start();
    startedTwice.start();
    stoppedAndStarted.start();
    stoppedAndStarted.stop();
    stoppedAndStarted.start();
    ASSERT_TRUE(twice.waitFor(1));
    ASSERT_TRUE(restarted.waitFor(1));
    // The starts follow each other directly, so a duplicate would be due almost together with the
    // first firing and show up within this pause.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(twice.count(), 1u);
    EXPECT_EQ(restarted.count(), 1u);
}

TEST(TimerTest, RepeatingTimerKeepsRunningAfterItsCallbackThrew) {
    Runs runs;
    Timer timer(
        [&](ITimer&) {
            // Read before recording, so only the first run sees zero and throws. Reaching three
            // runs therefore takes two more after the throw.
            const bool first = runs.count() == 0;
            runs.recordNow();
            if (first) throw std::runtime_error("flush failed");
        },
        0, true);
    timer.start();
    ASSERT_TRUE(runs.waitFor(3));
    timer.stop();  // would wait for ever if the throw had left it running
    const auto afterStop = runs.count();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.count(), afterStop);
}

TEST(TimerTest, OneShotWhoseCallbackThrewCanBeDestroyed) {
    Flag thrown;
    auto timer = std::make_unique<Timer>(
        [&](ITimer&) {
            // Set ahead of the throw because nothing after it runs. The reset() below may thus
            // meet the callback still unwinding or already finished.
            thrown.set();
            throw std::runtime_error("open gate failed");
        },
        0, false);
    timer->start();
    ASSERT_TRUE(thrown.wait());
    timer.reset();  // joins nothing, but must not wait for ever
}

TEST(TimerTest, StartOutsideASharedPtrThrowsBadWeakPtr) {
    // No shared_ptr owns an object on the stack, so asking it for a shared_ptr to itself throws.
    TimerImpl impl([](ITimer&) {}, 0, std::nullopt, false);
    EXPECT_THROW(impl.start(), std::bad_weak_ptr);
}

TEST(TimerTest, ExpiryEndsTheFirings) {
    Runs runs;
    // The third argument is an expiry of zero, where other tests pass nullopt. A repeating timer
    // with a zero interval would otherwise run at once; here not even the first run may happen.
    auto impl = std::make_shared<TimerImpl>([&](ITimer&) { runs.recordNow(); }, 0, 0, true);
    impl->start();
    std::this_thread::sleep_for(100ms);
    impl->stop();
    EXPECT_EQ(runs.count(), 0u);
}

// Core logging is on so that the pool's shutdown line reaches the capture. GoogleTest calls
// TearDown even after a failed ASSERT, so later tests find it off again.
class TimerShutdownTest : public ::testing::Test {
protected:
    void SetUp() override { VORA::Core::Logger::LogSetting::setUseVoraCoreLog(true); }
    void TearDown() override { VORA::Core::Logger::LogSetting::setUseVoraCoreLog(false); }
};

// Unloading an idle tracker must not wait for its minute-long flush timer,
// nor stumble over a timer that keeps the pool busy while it drains.
TEST_F(TimerShutdownTest, ShutdownDoesNotWaitForPendingDeadlines) {
    Runs minuteRuns, busyRuns;
    Timer minute([&](ITimer&) { minuteRuns.recordNow(); }, 60, true);
    Timer busy([&](ITimer&) { busyRuns.recordNow(); }, 0, true);
    minute.start();
    busy.start();
    ASSERT_TRUE(busyRuns.waitFor(3));

    tessavine_test::LogCapture capture;
    const auto before = Clock::now();
    TimerScheduler::shutdown();
    EXPECT_LT(Clock::now() - before, kPatience);
    EXPECT_EQ(minuteRuns.count(), 0u);

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the prefix is compared: whether the busy timer has a job queued at that moment depends
    // on timing, so the number after it varies.
    EXPECT_EQ(lines[0].rfind("ThreadPool remain jobs", 0), 0u) << lines[0];

    // The next start makes a fresh scheduler.
    Runs later;
    Timer again([&](ITimer&) { later.recordNow(); }, 0, false);
    again.start();
    EXPECT_TRUE(later.waitFor(1));
}

TEST_F(TimerShutdownTest, OwnSchedulerEndsAtOnceWithATimerFarAhead) {
    tessavine_test::LogCapture capture;
    std::atomic<int> ran{0};
    {
        // The scheduler is destroyed at the closing brace while its thread sleeps towards the far
        // deadline; a destructor that waited for that deadline would hang the test.
        TimerScheduler scheduler;
        // Never started, so only an interval this large puts its deadline
        // ahead (at the clock's limit, not past an overflow).
        auto impl = std::make_shared<TimerImpl>([&ran](ITimer&) { ++ran; },
                                                std::numeric_limits<std::int64_t>::max(), std::nullopt, false);
        scheduler.add(impl);
        std::this_thread::sleep_for(20ms);  // the scheduler thread is now asleep until the deadline
    }
    EXPECT_EQ(ran.load(), 0);
    // The timer never came due, so it put no job in the pool's queue and the line ends in 0.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"ThreadPool remain jobs0"});
}

}  // namespace
