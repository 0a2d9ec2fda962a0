// SCHED_BATCH while waiting: the thread keeps its share of the processor,
// but its wake-up does not preempt the thread that woke it.
#include "platform/background_thread.h"

#include <pthread.h>
#include <sched.h>

namespace VORA::Platform {

BackgroundWait::BackgroundWait() {
    sched_param parameters{};
    if (pthread_getschedparam(pthread_self(), &policy_, &parameters) != 0) return;
    // A thread the host gave a real-time policy is left alone.
    if (policy_ != SCHED_OTHER) return;
    priority_ = parameters.sched_priority;
    sched_param batch{};
    changed_ = pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch) == 0;
}

BackgroundWait::~BackgroundWait() {
    if (!changed_) return;
    sched_param parameters{};
    parameters.sched_priority = priority_;
    pthread_setschedparam(pthread_self(), policy_, &parameters);
}

}  // namespace VORA::Platform
