// One-shot and repeating timers in whole seconds. Callbacks run on the timer
// scheduler's pool, never on the caller's thread or the scheduler's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/mutex.h"

namespace VORA::Core {

class ITimer {
public:
    virtual ~ITimer() = default;
    // Schedules the timer: first firing interval seconds from now.
    virtual void start() = 0;
    // Prevents further firings. Waits for a running callback unless called
    // from that callback, which may stop and even release its own timer.
    virtual void stop() = 0;
};

class TimerImpl;

// The handle users own. Destroying it stops the timer; an implementation
// still in the scheduler's heap is released when its deadline passes.
class Timer : public ITimer {
public:
    Timer(const std::function<void(ITimer&)>& callback, std::int64_t interval, bool repeat);
    ~Timer() override;

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void start() override;
    void stop() override;

private:
    std::shared_ptr<TimerImpl> impl_;
};

// Must be owned by a std::shared_ptr: start() hands the scheduler a shared
// reference and throws std::bad_weak_ptr otherwise.
class TimerImpl : public ITimer, public std::enable_shared_from_this<TimerImpl> {
public:
    using Clock = std::chrono::steady_clock;

    // expiry, if set, ends the firings once that many seconds have passed
    // since start().
    TimerImpl(std::function<void(ITimer&)> callback, std::int64_t interval, std::optional<std::int64_t> expiry,
              bool repeat);
    ~TimerImpl() override;

    TimerImpl(const TimerImpl&) = delete;
    TimerImpl& operator=(const TimerImpl&) = delete;

    void start() override;
    void stop() override;

    // Runs on a pool thread when the timer is due. A repeating timer goes back
    // to the scheduler after every run, also after its callback threw (the
    // exception is passed on to the caller once that is done).
    void fire();

    // Last start plus the interval; takes the timer lock.
    Clock::time_point deadline() const;

private:
    // Waits until no callback runs, unless the caller is that callback.
    void waitUntilNotRunning() REQUIRES(mutex_);

    // Set once at construction.
    const std::optional<std::int64_t> expiry_;
    const std::int64_t interval_;
    const std::function<void(ITimer&)> callback_;
    const bool repeat_;

    mutable Base::Mutex mutex_;
    Base::CondVar finished_;
    Clock::time_point expiryDeadline_ GUARDED_BY(mutex_){};
    bool expiryArmed_ GUARDED_BY(mutex_) = false;
    Clock::time_point lastStart_ GUARDED_BY(mutex_){};
    bool stopped_ GUARDED_BY(mutex_) = false;
    bool running_ GUARDED_BY(mutex_) = false;
    std::thread::id runningThread_ GUARDED_BY(mutex_){};
};

}  // namespace VORA::Core
