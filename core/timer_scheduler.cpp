#include "core/timer_scheduler.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/timer.h"

namespace VORA::Core {
namespace {

// Both are trivially destructible or never destroyed, so unload order does not
// matter: only shutdown(), called from the plug-in's lifetime owner, ends the
// scheduler.
std::atomic<TimerScheduler*> current{nullptr};

// Constant-initialised with no destructor to run: shutdown may take it while
// the library unloads, and a heap copy would leak on every unload.
Base::Mutex creationMutex;

constexpr std::size_t kPoolThreads = 2;

}  // namespace

TimerScheduler& TimerScheduler::instance() {
    if (TimerScheduler* scheduler = current.load(std::memory_order_acquire)) return *scheduler;
    Base::MutexLock lock(creationMutex);
    TimerScheduler* scheduler = current.load(std::memory_order_relaxed);
    if (!scheduler) {
        scheduler = new TimerScheduler;
        current.store(scheduler, std::memory_order_release);
    }
    return *scheduler;
}

void TimerScheduler::shutdown() {
    Base::MutexLock lock(creationMutex);
    TimerScheduler* scheduler = current.load(std::memory_order_relaxed);
    if (!scheduler) return;
    // Still published while it is destroyed: a repeating timer whose last job
    // runs in the draining pool re-adds itself to this scheduler, not to a new
    // one whose threads nobody would join.
    delete scheduler;
    current.store(nullptr, std::memory_order_release);
}

// The pool is a member initialised before the body, so its threads are up
// before the scheduler thread starts.
TimerScheduler::TimerScheduler() : pool_(kPoolThreads) { thread_ = std::thread(&TimerScheduler::run, this); }

TimerScheduler::~TimerScheduler() {
    {
        Base::MutexLock lock(mutex_);
        stop_ = true;
    }
    wakeUp_.notifyAll();
    thread_.join();
    // Members go in reverse order: the pool (which logs and runs what is left,
    // possibly re-adding timers to the heap), then the heap.
}

void TimerScheduler::add(std::shared_ptr<TimerImpl> timer) {
    Base::MutexLock lock(mutex_);
    const auto found = std::find(heap_.begin(), heap_.end(), timer);
    if (found != heap_.end()) {
        // Started again while waiting: its deadline moved, so only its place
        // in the heap changes. A second entry would make it fire twice.
        const auto index = static_cast<std::size_t>(found - heap_.begin());
        siftUp(index);
        siftDown(index);
        wakeUp_.notifyOne();
        return;
    }
    const bool earliest = heap_.empty() || timer->deadline() < heap_.front()->deadline();
    heap_.push_back(std::move(timer));
    siftUp(heap_.size() - 1);
    if (earliest) wakeUp_.notifyOne();
}

void TimerScheduler::siftUp(std::size_t index) {
    while (index > 0) {
        const std::size_t parent = (index - 1) / 2;
        if (!(heap_[index]->deadline() < heap_[parent]->deadline())) break;
        std::swap(heap_[index], heap_[parent]);
        index = parent;
    }
}

void TimerScheduler::siftDown(std::size_t index) {
    const std::size_t size = heap_.size();
    for (;;) {
        std::size_t earliest = index;
        for (std::size_t child = 2 * index + 1; child <= 2 * index + 2 && child < size; ++child) {
            if (heap_[child]->deadline() < heap_[earliest]->deadline()) earliest = child;
        }
        if (earliest == index) return;
        std::swap(heap_[index], heap_[earliest]);
        index = earliest;
    }
}

void TimerScheduler::run() {
    for (;;) {
        std::shared_ptr<TimerImpl> due;
        {
            Base::MutexLock lock(mutex_);
            // Tested under the lock before every wait, so the destructor's
            // wake-up cannot fall between the test and the wait.
            if (stop_) return;
            if (heap_.empty()) {
                wakeUp_.wait(mutex_);
                continue;
            }
            const auto deadline = heap_.front()->deadline();
            if (TimerImpl::Clock::now() < deadline) {
                // Ends early when an earlier timer arrives or at shutdown.
                wakeUp_.waitUntil(mutex_, deadline);
                continue;
            }
            due = std::move(heap_.front());
            heap_.front() = std::move(heap_.back());
            heap_.pop_back();
            if (!heap_.empty()) siftDown(0);
        }
        try {
            // The job holds the only reference, so a timer whose handle is
            // gone is released on the pool thread once its firing is handled.
            // Its outcome stays in the discarded future.
            pool_.enqueue([timer = std::move(due)] { timer->fire(); });
        } catch (...) {
            // A job that cannot be queued is dropped; the scheduler goes on.
        }
    }
}

}  // namespace VORA::Core
