// Wine's ntdll exports wine_get_version; Windows' own does not.
#include <windows.h>

#include "tests/support/wine_detection.h"

namespace tessavine_test {

bool runningUnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace tessavine_test
