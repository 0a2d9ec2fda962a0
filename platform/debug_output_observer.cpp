#include "platform/debug_output_observer.h"

#include <atomic>
#include <mutex>

#include "platform/debug_output.h"

namespace VORA::Platform::DebugOutput {
namespace {

// Constant-initialised, with no destructor to run at unload: pieces are
// still written while the library unloads.
std::mutex observerMutex;
PieceObserver observer = nullptr;
void* observerContext = nullptr;
std::atomic<bool> observed{false};

}  // namespace

bool observerSet() { return observed.load(std::memory_order_relaxed); }

bool toObserver(std::string_view piece) {
    if (!observerSet()) return false;
    std::lock_guard<std::mutex> lock(observerMutex);
    if (observer == nullptr) return false;
    observer(piece, observerContext);
    return true;
}

void setPieceObserver(PieceObserver newObserver, void* context) {
    std::lock_guard<std::mutex> lock(observerMutex);
    observer = newObserver;
    observerContext = context;
    observed.store(newObserver != nullptr, std::memory_order_relaxed);
}

}  // namespace VORA::Platform::DebugOutput
