// dlclose runs the ordered shutdown while the library's threads still exist,
// and exit() runs it before any thread is ended: nothing to pin, no separate
// exit path.
#include "platform/module_lifetime.h"

namespace VORA::Platform::ModuleLifetime {

void keepLoadedUntilProcessExit() {}

void setProcessExitHandler(ExitHandler) {}

bool processIsExiting() { return false; }

}  // namespace VORA::Platform::ModuleLifetime
