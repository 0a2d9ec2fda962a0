// A mutex the thread-safety analysis knows, the scoped forms that take and
// give it up, and a condition variable that waits on it. Each is the
// standard library's own underneath: nothing changes at run time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace VORA::Base {

class CondVar;

class CAPABILITY("mutex") Mutex {
public:
    // Constant-initialised, as std::mutex is: a mutex at namespace scope is
    // usable before any constructor of the library has run.
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    // Never waits: true when the lock was free and is now held.
    bool tryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    // Tells the analysis the lock is held where it cannot see it taken (a
    // callback run under it). Checks nothing at run time.
    void assertHeld() const ASSERT_CAPABILITY(this) {}

private:
    friend class CondVar;
    std::mutex mutex_;
};

// The tag for taking over a lock the caller already holds.
struct AdoptLock {
    explicit AdoptLock() = default;
};
inline constexpr AdoptLock kAdoptLock{};

// Holds the lock from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    // Takes over a lock already held, e.g. after a tryLock that succeeded:
    //   if (!mutex.tryLock()) return false;
    //   MutexLock lock(mutex, Base::kAdoptLock);
    MutexLock(Mutex& mutex, AdoptLock) REQUIRES(mutex) : mutex_(mutex) {}
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// Gives a held lock up until the end of the scope, then takes it again: for
// a wait or an exchange the lock must not be held across.
class SCOPED_CAPABILITY MutexUnlock {
public:
    explicit MutexUnlock(Mutex& mutex) RELEASE(mutex) : mutex_(mutex) { mutex_.unlock(); }
    ~MutexUnlock() RELEASE() { mutex_.lock(); }
    MutexUnlock(const MutexUnlock&) = delete;
    MutexUnlock& operator=(const MutexUnlock&) = delete;

private:
    Mutex& mutex_;
};

// At process exit, where a thread that has ended may hold a lock for ever:
// tries it, and the caller goes on whether or not it got it. The analysis
// cannot follow a lock that may or may not be held, so this is no capability
// to it, and a function using it is marked NO_THREAD_SAFETY_ANALYSIS.
class MutexTryLock {
public:
    explicit MutexTryLock(Mutex& mutex) NO_THREAD_SAFETY_ANALYSIS : mutex_(mutex), held_(mutex.tryLock()) {}
    ~MutexTryLock() NO_THREAD_SAFETY_ANALYSIS {
        if (held_) mutex_.unlock();
    }
    MutexTryLock(const MutexTryLock&) = delete;
    MutexTryLock& operator=(const MutexTryLock&) = delete;

    explicit operator bool() const { return held_; }

private:
    Mutex& mutex_;
    const bool held_;
};

// A condition variable over a Mutex. The waits take no predicate, since the
// analysis cannot see that a predicate runs under the lock: callers test
// their condition in a loop around the wait.
class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    // Gives `mutex` up while it waits; holds it again when it returns,
    // woken or not (spurious wake-ups happen).
    void wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        condition_.wait(lock);
        lock.release();
    }
    // The same, until `deadline` at the latest: false once it has passed.
    template <typename Clock, typename Duration>
    bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        const std::cv_status status = condition_.wait_until(lock, deadline);
        lock.release();
        return status == std::cv_status::no_timeout;
    }
    void notifyOne() noexcept { condition_.notify_one(); }
    void notifyAll() noexcept { condition_.notify_all(); }

private:
    std::condition_variable condition_;
};

}  // namespace VORA::Base
