// Compiled, never run: proves that clang's analysis is on and that the
// annotations are not compiled away. Built as it is, it must compile without
// a warning (the forms the library uses are accepted); built with one of the
// PROBE_ macros, it must be refused with the message its test expects.
#include <chrono>

#include "base/mutex.h"

namespace {

using VORA::Base::CondVar;
using VORA::Base::kAdoptLock;
using VORA::Base::Mutex;
using VORA::Base::MutexLock;
using VORA::Base::MutexUnlock;

class Pipeline {
public:
    void push() {
        MutexLock outer(first_);
        MutexLock inner(second_);
        ++count_;
    }
    bool tryPush() {
        if (!second_.tryLock()) return false;
        MutexLock lock(second_, kAdoptLock);
        ++count_;
        return true;
    }
    void sendUnlocked() REQUIRES(second_) {
        {
            const MutexUnlock sending(second_);
        }
        ++count_;
    }
    void waitForCount() {
        MutexLock lock(second_);
        while (count_ == 0) changed_.wait(second_);
        changed_.waitUntil(second_, std::chrono::steady_clock::now());
    }
    void hook() {
        second_.assertHeld();
        ++count_;
    }

#if defined(PROBE_UNGUARDED)
    void unguarded() { ++count_; }
#endif
#if defined(PROBE_ORDER)
    void againstTheOrder() {
        MutexLock inner(second_);
        MutexLock outer(first_);
    }
#endif
#if defined(PROBE_REQUIRES)
    void callsWithoutLock() { sendUnlocked(); }
#endif
#if defined(PROBE_UNLOCKED)
    void writesWhileUnlocked() REQUIRES(second_) {
        const MutexUnlock sending(second_);
        ++count_;
    }
#endif
#if defined(PROBE_TRYLOCK)
    void ignoresTryLock() {
        second_.tryLock();
        ++count_;
    }
#endif

private:
    Mutex first_ ACQUIRED_BEFORE(second_);
    Mutex second_;
    CondVar changed_;
    int count_ GUARDED_BY(second_) = 0;
};

}  // namespace

// Keeps the class from being unused.
void probePipeline() {
    Pipeline pipeline;
    pipeline.push();
    pipeline.tryPush();
    pipeline.waitForCount();
}
