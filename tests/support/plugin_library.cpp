#include "tests/support/plugin_library.h"

#include <dlfcn.h>

#include <stdexcept>

namespace tessavine_test {

std::filesystem::path builtPluginPath(PluginVariant variant) {
    return variant == PluginVariant::Loopback ? TESSAVINE_LOOPBACK_PLUGIN_PATH : TESSAVINE_PLUGIN_PATH;
}

PluginLibrary::PluginLibrary(const std::filesystem::path& folder, PluginVariant variant)
    : path_(folder / builtPluginPath(variant).filename()) {
    std::filesystem::copy_file(builtPluginPath(variant), path_,
                               std::filesystem::copy_options::overwrite_existing);
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
}

PluginLibrary::~PluginLibrary() { unload(); }

void* PluginLibrary::symbol(const char* name) const {
    return handle_ == nullptr ? nullptr : ::dlsym(handle_, name);
}

bool PluginLibrary::unload() {
    if (handle_ == nullptr) return true;
    ::dlclose(handle_);
    handle_ = nullptr;
    void* still = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still == nullptr) return true;
    ::dlclose(still);
    return false;
}

}  // namespace tessavine_test
