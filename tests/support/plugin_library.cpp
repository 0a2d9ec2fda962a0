/*
 * Copies a built plug-in into the caller's folder, loads that copy and keeps its handle until
 * unload. The variant picks between two paths fixed at build time. A null handle means nothing is
 * loaded, and symbol, unload and the destructor all rely on that.
 */
#include "tests/support/plugin_library.h"

#include <stdexcept>

namespace tessavine_test {

std::filesystem::path builtPluginPath(PluginVariant variant) {
    return std::filesystem::u8path(variant == PluginVariant::Loopback ? TESSAVINE_LOOPBACK_PLUGIN_PATH
                                                                      : TESSAVINE_PLUGIN_PATH);
}

PluginLibrary::PluginLibrary(const std::filesystem::path& folder, PluginVariant variant)
    : path_(folder / builtPluginPath(variant).filename()) {
    std::filesystem::copy_file(builtPluginPath(variant), path_,
                               std::filesystem::copy_options::overwrite_existing);
    std::string error;
    handle_ = open(path_, error);
    // The destructor doesn't run after this throw; there is no handle to close.
    if (handle_ == nullptr) throw std::runtime_error("loading " + path_.string() + ": " + error);
}

PluginLibrary::~PluginLibrary() { unload(); }

void* PluginLibrary::symbol(const char* name) const {
    return handle_ == nullptr ? nullptr : find(handle_, name);
}

bool PluginLibrary::unload() {
    if (handle_ == nullptr) return true;
    close(handle_);
    // Keeps the destructor from closing the handle again after an explicit unload.
    handle_ = nullptr;
    return !stillLoaded(path_);
}

}  // namespace tessavine_test
