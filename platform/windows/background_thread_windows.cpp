// Without the priority boost Windows gives a thread whose wait is satisfied,
// the woken thread does not preempt the one that woke it.
#include "platform/background_thread.h"

#include <windows.h>

namespace VORA::Platform {

void becomeBackgroundThread() {
    // Trivially destructible: nothing to run when the thread ends.
    static thread_local bool done = false;
    if (done) return;
    done = true;
    BOOL disabled = FALSE;
    if (!::GetThreadPriorityBoost(::GetCurrentThread(), &disabled) || disabled) return;
    ::SetThreadPriorityBoost(::GetCurrentThread(), TRUE);
}

}  // namespace VORA::Platform
