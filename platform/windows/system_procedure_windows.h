// Functions of a system library looked up at run time, for calls that not
// every supported Windows version has.
#pragma once

#include <windows.h>

namespace VORA::Platform {

// Null when the module or the function is missing. `Function` is the
// function-pointer type to call it through.
template <typename Function>
Function systemProcedure(HMODULE module, const char* name) {
    if (module == nullptr) return nullptr;
    // void (*)() is the one function-pointer type that converts to any other
    // without a type-mismatch warning.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

}  // namespace VORA::Platform
