#include "tracker/host_calls.h"

#include <atomic>

namespace VORA::Tracker {
namespace {

// Trivially destructible: it outlives every static destructor.
std::atomic<int> inside{0};

}  // namespace

HostCall::HostCall() { inside.fetch_add(1, std::memory_order_relaxed); }
HostCall::~HostCall() { inside.fetch_sub(1, std::memory_order_release); }

int hostCallsInProgress() { return inside.load(std::memory_order_acquire); }

}  // namespace VORA::Tracker
