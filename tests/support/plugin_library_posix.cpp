// Loading the plug-in with dlopen.
#include <dlfcn.h>

#include "tests/support/plugin_library.h"

namespace tessavine_test {

void* PluginLibrary::open(const std::filesystem::path& path, std::string& error) {
    // RTLD_NOW resolves undefined functions here, so a missing one fails the load rather than a
    // later call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) error = ::dlerror();
    return handle;
}

void* PluginLibrary::find(void* handle, const char* name) { return ::dlsym(handle, name); }

void PluginLibrary::close(void* handle) { ::dlclose(handle); }

bool PluginLibrary::stillLoaded(const std::filesystem::path& path) {
    // RTLD_NOLOAD finds the library only if it is still resident. Success adds a reference, which
    // must be dropped again.
    void* still = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still == nullptr) return false;
    ::dlclose(still);
    return true;
}

}  // namespace tessavine_test
