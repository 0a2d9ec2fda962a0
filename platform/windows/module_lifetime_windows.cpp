// The library pins itself at first use and handles the end of the process in
// its own DllMain.
//
// FreeLibrary of a pinned module returns at once and leaves it (and its
// threads) running; nothing of the library runs under the loader lock then.
// At process exit the system ends every other thread before it calls
// DllMain with a non-null reserved argument; the exit handler then writes
// what must survive, from this thread, and every later static destructor of
// the library sees processIsExiting() and leaves the dead threads' objects
// alone.
#include "platform/module_lifetime.h"

#include <windows.h>

#include <atomic>

namespace VORA::Platform::ModuleLifetime {
namespace {

// Constant-initialised: DllMain may read them before any constructor ran.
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

}  // namespace VORA::Platform::ModuleLifetime

// Called by the C runtime's DLL entry before it runs the library's static
// destructors. Linked into test programs too, where the system never calls it.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    using namespace VORA::Platform::ModuleLifetime;
    if (reason == DLL_PROCESS_DETACH) {
        // Non-null reserved: the process ends and every other thread is gone.
        // Null: FreeLibrary of a library that was never pinned, so it never
        // started a thread, and the ordered shutdown has nothing to wait for.
        if (reserved != nullptr) {
            exiting.store(true);
            if (ExitHandler handler = exitHandler.load()) handler();
        }
    }
    return TRUE;
}
