#include "platform/debug_output_observer.h"

#include <atomic>

#include "base/mutex.h"
#include "platform/debug_output.h"

namespace VORA::Platform::DebugOutput {
namespace {

// Constant-initialised, with no destructor to run at unload: pieces are
// still written while the library unloads.
Base::Mutex observerMutex;
PieceObserver observer GUARDED_BY(observerMutex) = nullptr;
void* observerContext GUARDED_BY(observerMutex) = nullptr;
std::atomic<bool> observed{false};

}  // namespace

bool observerSet() { return observed.load(std::memory_order_relaxed); }

bool toObserver(std::string_view piece) {
    if (!observerSet()) return false;
    Base::MutexLock lock(observerMutex);
    if (observer == nullptr) return false;
    observer(piece, observerContext);
    return true;
}

void setPieceObserver(PieceObserver newObserver, void* context) {
    Base::MutexLock lock(observerMutex);
    observer = newObserver;
    observerContext = context;
    observed.store(newObserver != nullptr, std::memory_order_relaxed);
}

}  // namespace VORA::Platform::DebugOutput
