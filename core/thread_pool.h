// A fixed set of worker threads running submitted jobs first in, first out.
// The timer scheduler owns the library's only pool, so timer callbacks never
// run on the scheduler's own thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace VORA::Core {

class ThreadPool {
public:
    // Starts threadCount workers at once; std::system_error if one cannot start.
    explicit ThreadPool(std::size_t threadCount);
    // Refuses new jobs, lets the workers run every queued job, joins them.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues job(args...) and returns the future of its result; an exception
    // the job throws lands in that future. Throws std::runtime_error once the
    // destructor has begun.
    template <class F, class... Args>
    std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> enqueue(F&& job,
                                                                                      Args&&... args);

private:
    void workerLoop();

    std::size_t threadCount_;
    std::vector<std::thread> workers_;
    Base::Mutex mutex_;
    Base::CondVar wakeUp_;
    std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
    bool stop_ GUARDED_BY(mutex_) = false;
};

template <class F, class... Args>
std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> ThreadPool::enqueue(
    F&& job, Args&&... args) {
    using Result = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    // The queue entry must be copyable while the call may not be, so the task
    // is shared between the entry and nothing else; the future is taken first.
    auto task = std::make_shared<std::packaged_task<Result()>>(
        [call = std::forward<F>(job), bound = std::make_tuple(std::forward<Args>(args)...)]() mutable {
            return std::apply(std::move(call), std::move(bound));
        });
    std::future<Result> result = task->get_future();
    {
        // Tested under the lock: the destructor sets the flag under it too.
        Base::MutexLock lock(mutex_);
        if (stop_) throw std::runtime_error("ThreadPool called Stop All");
        jobs_.emplace_back([task] { (*task)(); });
    }
    wakeUp_.notifyOne();
    return result;
}

}  // namespace VORA::Core
