#include "core/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "vora/core/logger.h"

namespace {

using VORA::Core::ThreadPool;
using namespace std::chrono_literals;

// Jobs block on it until the test lets them go, one or all at a time.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return permits_ > 0; });
        --permits_;
        ++passed_;
        changed_.notify_all();
    }
    void release(int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        permits_ += count;
        changed_.notify_all();
    }
    // Generous bounds: they only turn a hang into a failure.
    bool waitArrived(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return arrived_ >= count; });
    }
    int arrived() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrived_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    int permits_ = 0;
    int passed_ = 0;
};

// Core logging is off at load; the pool's line is an ordinary one.
class CoreLogOn {
public:
    CoreLogOn() { VORA::Core::Logger::LogSetting::setUseVoraCoreLog(true); }
    ~CoreLogOn() { VORA::Core::Logger::LogSetting::setUseVoraCoreLog(false); }
};

TEST(ThreadPoolTest, PassesArgumentsAndReturnsTheResult) {
    ThreadPool pool(2);
    auto sum = pool.enqueue([](int a, int b) { return a + b; }, 2, 3);
    auto moved = pool.enqueue([](std::unique_ptr<std::string> text) { return *text + "!"; },
                              std::make_unique<std::string>("moved"));
    auto nothing = pool.enqueue([] {});
    EXPECT_EQ(sum.get(), 5);
    EXPECT_EQ(moved.get(), "moved!");
    nothing.get();
}

TEST(ThreadPoolTest, RunsAsManyJobsAtOnceAsItHasThreads) {
    ThreadPool pool(2);
    Gate gate;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 3; ++i) done.push_back(pool.enqueue([&gate] { gate.pass(); }));

    ASSERT_TRUE(gate.waitArrived(2));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gate.arrived(), 2) << "a third job started while both threads were busy";

    gate.release(1);
    ASSERT_TRUE(gate.waitArrived(3));
    gate.release(2);
    for (auto& future : done) future.get();
}

TEST(ThreadPoolTest, OneThreadRunsJobsInSubmissionOrder) {
    ThreadPool pool(1);
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 20; ++i) {
        done.push_back(pool.enqueue([&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
        }));
    }
    for (auto& future : done) future.get();
    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
}

TEST(ThreadPoolTest, AJobThatThrowsLeavesItsWorkerRunning) {
    ThreadPool pool(1);
    auto failed = pool.enqueue([]() -> int { throw std::invalid_argument("job failed"); });
    auto next = pool.enqueue([] { return 7; });
    // The worker has let go of the failed job once the next one has run, so
    // the exception object is not shared between threads when it is read
    // here (the runtime's reference count on it is invisible to TSan).
    EXPECT_EQ(next.get(), 7);
    EXPECT_THROW(
        {
            try {
                failed.get();
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "job failed");
                throw;
            }
        },
        std::invalid_argument);
}

struct ShutdownCase {
    int queuedBehindBusyWorker;
    const char* line;
};

void PrintTo(const ShutdownCase& c, std::ostream* out) { *out << c.queuedBehindBusyWorker << " queued"; }

class ThreadPoolShutdownTest : public ::testing::TestWithParam<ShutdownCase> {};

// One worker is held inside a first job, so exactly the queued ones are left
// when the destructor counts. That first job then tries to submit another.
TEST_P(ThreadPoolShutdownTest, DestructorLogsTheQueueRunsItAndRefusesNewJobs) {
    CoreLogOn coreLog;
    tessavine_test::LogCapture capture;
    auto pool = std::make_unique<ThreadPool>(1);
    ThreadPool* raw = pool.get();
    Gate gate;
    std::string refusal;
    std::atomic<int> ran{0};

    pool->enqueue([&] {
        gate.pass();
        try {
            raw->enqueue([] {});
        } catch (const std::runtime_error& e) {
            refusal = e.what();
        }
    });
    ASSERT_TRUE(gate.waitArrived(1));
    for (int i = 0; i < GetParam().queuedBehindBusyWorker; ++i) pool->enqueue([&ran] { ++ran; });

    std::thread destroyer([&pool] { pool.reset(); });
    auto logged = [&] {
        for (const std::string& line : capture.lines()) {
            if (line.rfind("ThreadPool remain jobs", 0) == 0) return true;
        }
        return false;
    };
    for (int i = 0; i < 1000 && !logged(); ++i) std::this_thread::sleep_for(5ms);
    gate.release(1);
    destroyer.join();

    EXPECT_EQ(ran.load(), GetParam().queuedBehindBusyWorker);
    EXPECT_EQ(refusal, "ThreadPool called Stop All");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{GetParam().line});
}

INSTANTIATE_TEST_SUITE_P(QueueSizes, ThreadPoolShutdownTest,
                         ::testing::Values(ShutdownCase{0, "ThreadPool remain jobs0"},
                                           ShutdownCase{5, "ThreadPool remain jobs5"}),
                         [](const auto& info) { return "Queued" + std::to_string(info.param.queuedBehindBusyWorker); });

TEST(ThreadPoolTest, DestructorLogsNothingWhileCoreLoggingIsOff) {
    tessavine_test::LogCapture capture;
    { ThreadPool pool(2); }
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
