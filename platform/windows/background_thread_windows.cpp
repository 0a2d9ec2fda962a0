// Without the priority boost Windows gives a thread whose wait is satisfied,
// the woken thread does not preempt the one that woke it.
#include "platform/background_thread.h"

#include <windows.h>

namespace VORA::Platform {

BackgroundWait::BackgroundWait() {
    BOOL disabled = FALSE;
    if (!::GetThreadPriorityBoost(::GetCurrentThread(), &disabled) || disabled) return;
    changed_ = ::SetThreadPriorityBoost(::GetCurrentThread(), TRUE) != 0;
}

BackgroundWait::~BackgroundWait() {
    if (changed_) ::SetThreadPriorityBoost(::GetCurrentThread(), FALSE);
}

}  // namespace VORA::Platform
