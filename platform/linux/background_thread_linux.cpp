// SCHED_BATCH: the thread keeps its share of the processor, but its wake-up
// does not preempt the thread that woke it.
#include "platform/background_thread.h"

#include <pthread.h>
#include <sched.h>

namespace VORA::Platform {

void becomeBackgroundThread() {
    // Trivially destructible: nothing to run when the thread ends.
    static thread_local bool done = false;
    if (done) return;
    done = true;
    int policy = 0;
    sched_param parameters{};
    if (pthread_getschedparam(pthread_self(), &policy, &parameters) != 0) return;
    if (policy != SCHED_OTHER) return;
    sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
}

}  // namespace VORA::Platform
