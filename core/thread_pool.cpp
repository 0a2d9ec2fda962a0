#include "core/thread_pool.h"

#include <string>

#include "vora/core/logger.h"

namespace VORA::Core {

ThreadPool::ThreadPool(std::size_t threadCount) : threadCount_(threadCount) {
    workers_.reserve(threadCount_);
    try {
        for (std::size_t i = 0; i < threadCount_; ++i) workers_.emplace_back(&ThreadPool::workerLoop, this);
    } catch (...) {
        // The destructor will not run: stop and join the workers already
        // started, or their joinable threads would end the process.
        {
            Base::MutexLock lock(mutex_);
            stop_ = true;
        }
        wakeUp_.notifyAll();
        for (std::thread& worker : workers_) worker.join();
        throw;
    }
}

ThreadPool::~ThreadPool() {
    std::size_t remaining;
    {
        // Set under the lock so a worker that has just found the queue empty
        // is already waiting when the wake-up comes.
        Base::MutexLock lock(mutex_);
        stop_ = true;
        remaining = jobs_.size();
    }
    wakeUp_.notifyAll();
    try {
        Logger::Log("ThreadPool remain jobs" + std::to_string(remaining));
    } catch (...) {
        // Out of memory for the line: the workers must still be joined.
    }
    for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::workerLoop() {
    for (;;) {
        std::function<void()> job;
        {
            Base::MutexLock lock(mutex_);
            while (!stop_ && jobs_.empty()) wakeUp_.wait(mutex_);
            // Queued jobs still run after stop: the queue is drained first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // A packaged task keeps the job's exception in its future; nothing
        // escapes to end the worker.
        job();
    }
}

}  // namespace VORA::Core
