// The library pins itself at first use; the end of the process reaches it
// through the DLL's entry point (dll_entry_windows.cpp).
//
// FreeLibrary of a pinned module returns at once and leaves it (and its
// threads) running; nothing of the library runs under the loader lock then.
// At process exit the system ends every other thread before it calls the
// entry point with a non-null reserved argument; the exit handler then writes
// what must survive, from this thread, and the library's static destructors
// are not run at all.
#include "platform/module_lifetime.h"

#include "platform/windows/module_lifetime_windows.h"

#include <windows.h>

#include <atomic>

namespace VORA::Platform::ModuleLifetime {
namespace {

// Constant-initialised: the entry point may read them before any constructor
// ran.
std::atomic<bool> pinned{false};
std::atomic<ExitHandler> exitHandler{nullptr};
std::atomic<bool> exiting{false};

}  // namespace

void keepLoadedUntilProcessExit() {
    if (pinned.load(std::memory_order_acquire)) return;
    HMODULE module = nullptr;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                             // any address inside this library names its module
                             reinterpret_cast<LPCWSTR>(&pinned), &module)) {
        pinned.store(true, std::memory_order_release);
    }
}

void setProcessExitHandler(ExitHandler handler) { exitHandler.store(handler); }

bool processIsExiting() { return exiting.load(); }

void processEnds() noexcept {
    exiting.store(true);
    if (ExitHandler handler = exitHandler.load()) handler();
}

}  // namespace VORA::Platform::ModuleLifetime
