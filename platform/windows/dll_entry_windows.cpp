// The DLL's entry point, ahead of the C runtime's own. Linked into the DLL
// only (the linker's --entry names it); programs keep their usual start.
//
// At process exit (DLL_PROCESS_DETACH with a non-null reserved argument) the
// system has already ended every other thread, some perhaps inside the C
// runtime, the heap or the threads library, where they hold a lock for ever.
// The C runtime's teardown would then run the library's static destructors,
// and one of them (the standard streams' flush, through the threads library's
// once-lock) can wait on such a lock: the host's process never ends. So at
// process exit the entry writes what must survive and returns, and leaves
// memory and static objects to the system, as Windows asks of a library whose
// process ends. Every other call goes to the C runtime's entry unchanged.
#include <windows.h>

#include "platform/windows/module_lifetime_windows.h"

extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE instance, DWORD reason, LPVOID reserved);

extern "C" BOOL WINAPI TessavineDllEntry(HANDLE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        VORA::Platform::ModuleLifetime::processEnds();
        return TRUE;
    }
    return DllMainCRTStartup(instance, reason, reserved);
}
