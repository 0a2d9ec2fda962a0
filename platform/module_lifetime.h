// How long the library stays in the process, and what runs when the process
// ends while it is loaded.
//
// On Linux dlclose runs the library's ordered shutdown with every thread of
// the process still alive, so none of this changes anything there. On
// Windows a library's shutdown runs under the loader lock, where no thread
// can end: joining one never returns. So once the library has threads (the
// first command), it stays loaded until the process ends, and the unloading
// of the host only drops the host's reference. When the process ends, the
// system has already ended every other thread; the exit handler then runs
// on the exiting thread, and the ordered shutdown is skipped.
#pragma once

namespace VORA::Platform::ModuleLifetime {

// Keeps the library loaded until the process ends (Windows); idempotent,
// cheap after the first call, never throws. Does nothing on Linux.
void keepLoadedUntilProcessExit();

// Sets the function run when the process ends while the library is loaded
// and every other thread is already gone (Windows only: the DLL entry's
// DLL_PROCESS_DETACH at process exit). It must not wait for any thread or
// any lock another thread may have held, and must not throw.
using ExitHandler = void (*)();
void setProcessExitHandler(ExitHandler handler);

// True once the exit handler has run: the threads the library's objects own
// no longer exist, so its shutdown must not touch them.
bool processIsExiting();

}  // namespace VORA::Platform::ModuleLifetime
