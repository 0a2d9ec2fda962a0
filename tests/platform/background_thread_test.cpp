// The worker's waits make it background work once, for the rest of its life.
#include "platform/background_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <thread>

namespace {

int policyOfThisThread() {
    int policy = -1;
    sched_param parameters{};
    return pthread_getschedparam(pthread_self(), &policy, &parameters) == 0 ? policy : -1;
}

TEST(BackgroundThread, TheFirstCallOnAThreadMakesItBackgroundWorkAndLaterOnesChangeNothing) {
    int before = -1;
    int after = -1;
    int afterResetAndAgain = -1;
    std::thread worker([&] {
        before = policyOfThisThread();
        VORA::Platform::becomeBackgroundThread();
        after = policyOfThisThread();
        // Set back by hand: a later call (a later wait) must not set it again,
        // which would cost every wait a system call.
        sched_param other{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &other);
        VORA::Platform::becomeBackgroundThread();
        afterResetAndAgain = policyOfThisThread();
    });
    worker.join();
    EXPECT_EQ(before, SCHED_OTHER);
    EXPECT_EQ(after, SCHED_BATCH);
    EXPECT_EQ(afterResetAndAgain, SCHED_OTHER);

    // Each thread is its own: another one starts as it was made.
    std::thread other([&] {
        before = policyOfThisThread();
        VORA::Platform::becomeBackgroundThread();
        after = policyOfThisThread();
    });
    other.join();
    EXPECT_EQ(before, SCHED_OTHER);
    EXPECT_EQ(after, SCHED_BATCH);
    // The thread that made them is left as it was.
    EXPECT_EQ(policyOfThisThread(), SCHED_OTHER);
}

}  // namespace
