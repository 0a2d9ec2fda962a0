// The process-wide timer scheduler: one thread that sleeps until the earliest
// deadline and hands each due timer to a pool of two threads.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "core/thread_pool.h"

namespace VORA::Core {

class TimerImpl;

class TimerScheduler {
public:
    // The scheduler every timer uses, created on the first call (also the
    // first call after shutdown()). std::system_error if a thread cannot start.
    static TimerScheduler& instance();
    // Destroys the process-wide scheduler, if there is one. Called once at
    // unload; must not race with instance() on another thread, though jobs
    // of the dying pool may still reach the scheduler through it.
    static void shutdown();

    // The library uses instance(); a scheduler of its own is for tests.
    TimerScheduler();
    // Stops and joins the scheduler thread at once, whatever the deadlines,
    // then lets the pool run the jobs already handed to it.
    ~TimerScheduler();

    TimerScheduler(const TimerScheduler&) = delete;
    TimerScheduler& operator=(const TimerScheduler&) = delete;

    // Schedules the timer at its deadline. A timer already waiting in the
    // heap is not added twice; its place is brought up to date instead.
    void add(std::shared_ptr<TimerImpl> timer);

private:
    void run();
    void siftUp(std::size_t index) REQUIRES(mutex_);
    void siftDown(std::size_t index) REQUIRES(mutex_);

    std::thread thread_;
    // Before any timer's own lock, which the heap's order reads.
    Base::Mutex mutex_;
    Base::CondVar wakeUp_;
    bool stop_ GUARDED_BY(mutex_) = false;
    std::vector<std::shared_ptr<TimerImpl>> heap_ GUARDED_BY(mutex_);  // earliest deadline at the front
    ThreadPool pool_;
};

}  // namespace VORA::Core
