// Loading the plug-in with LoadLibraryW, as a Windows host does.
#include <windows.h>

#include "tests/support/plugin_library.h"

namespace tessavine_test {

void* PluginLibrary::open(const std::filesystem::path& path, std::string& error) {
    // An absolute path names exactly this copy; a relative one would go through the system's
    // search order.
    HMODULE module = ::LoadLibraryW(std::filesystem::absolute(path).c_str());
    if (module == nullptr) error = "LoadLibraryW failed with error " + std::to_string(::GetLastError());
    return reinterpret_cast<void*>(module);
}

void* PluginLibrary::find(void* handle, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), name));
}

void PluginLibrary::close(void* handle) { ::FreeLibrary(static_cast<HMODULE>(handle)); }

bool PluginLibrary::stillLoaded(const std::filesystem::path& path) {
    // GetModuleHandleW adds no reference, so there is nothing to release. The path is made
    // absolute as in open, to ask about the same module.
    return ::GetModuleHandleW(std::filesystem::absolute(path).c_str()) != nullptr;
}

}  // namespace tessavine_test
