#include "core/timer.h"

#include <exception>
#include <limits>
#include <utility>

#include "core/timer_scheduler.h"

namespace VORA::Core {
namespace {

// from + seconds, held at the clock's limits instead of overflowing.
TimerImpl::Clock::time_point addSeconds(TimerImpl::Clock::time_point from, std::int64_t seconds) {
    using Clock = TimerImpl::Clock;
    using Rep = Clock::duration::rep;
    constexpr Rep perSecond = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
    const Rep base = from.time_since_epoch().count();
    const Rep maxRep = std::numeric_limits<Rep>::max();
    const Rep minRep = std::numeric_limits<Rep>::min();
    // The division comes first because the product itself could overflow. With nanosecond ticks
    // the quotient is 9223372036, so 9223372037 seconds gives the clock's maximum.
    if (seconds > 0 && (seconds > maxRep / perSecond || base > maxRep - seconds * perSecond)) {
        return Clock::time_point::max();
    }
    if (seconds < 0 && (seconds < minRep / perSecond || base < minRep - seconds * perSecond)) {
        return Clock::time_point::min();
    }
    return from + Clock::duration(seconds * perSecond);
}

}  // namespace

Timer::Timer(const std::function<void(ITimer&)>& callback, std::int64_t interval, bool repeat)
    : impl_(std::make_shared<TimerImpl>(callback, interval, std::nullopt, repeat)) {}

Timer::~Timer() { impl_->stop(); }

void Timer::start() { impl_->start(); }

void Timer::stop() { impl_->stop(); }

TimerImpl::TimerImpl(std::function<void(ITimer&)> callback, std::int64_t interval,
                     std::optional<std::int64_t> expiry, bool repeat)
    : expiry_(expiry), interval_(interval), callback_(std::move(callback)), repeat_(repeat) {}

TimerImpl::~TimerImpl() {
    Base::MutexLock lock(mutex_);
    stopped_ = true;
    waitUntilNotRunning();
}

void TimerImpl::waitUntilNotRunning() {
    if (running_ && runningThread_ == std::this_thread::get_id()) return;
    while (running_) finished_.wait(mutex_);
}

void TimerImpl::start() {
    {
        Base::MutexLock lock(mutex_);
        lastStart_ = Clock::now();
        if (expiry_) {
            expiryDeadline_ = addSeconds(lastStart_, *expiry_);
            expiryArmed_ = true;
        }
        stopped_ = false;
    }
    // Outside the timer lock: the scheduler takes its own lock first.
    TimerScheduler::instance().add(shared_from_this());
}

void TimerImpl::stop() {
    Base::MutexLock lock(mutex_);
    stopped_ = true;
    waitUntilNotRunning();
}

TimerImpl::Clock::time_point TimerImpl::deadline() const {
    Base::MutexLock lock(mutex_);
    return addSeconds(lastStart_, interval_);
}

void TimerImpl::fire() {
    {
        Base::MutexLock lock(mutex_);
        if (stopped_) return;
        if (expiryArmed_ && Clock::now() >= expiryDeadline_) return;
        running_ = true;
        runningThread_ = std::this_thread::get_id();
    }

    // No lock is held while the callback runs: it may stop or release this
    // timer, or start others.
    std::exception_ptr failure;
    if (callback_) {
        try {
            callback_(*this);
        } catch (...) {
            failure = std::current_exception();
        }
    }

    bool again;
    {
        Base::MutexLock lock(mutex_);
        running_ = false;
        runningThread_ = std::thread::id();
        again = repeat_ && !stopped_;
        // The period counts from the end of this run.
        if (again) lastStart_ = Clock::now();
    }
    finished_.notifyAll();
    if (again) TimerScheduler::instance().add(shared_from_this());
    if (failure) std::rethrow_exception(failure);
}

}  // namespace VORA::Core
