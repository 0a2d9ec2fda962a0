// The full file name of a loaded module, for the Windows sources.
#pragma once

#include <windows.h>

#include <string>

namespace VORA::Platform::ModuleFile {

// The whole name of `module` (null: the process's executable), however
// long: a name cut off at MAX_PATH would name another file. Empty when the
// loader cannot give it.
std::wstring fileName(HMODULE module);

}  // namespace VORA::Platform::ModuleFile
