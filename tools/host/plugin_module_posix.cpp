// Loading the plug-in with dlopen; unloading checks that it really went.
#include <dlfcn.h>
#include <unistd.h>

#include "tools/host/host_system.h"
#include "tools/host/plugin_module.h"

namespace tessavine_host {

// The plug-in beside an installed vora-host (bin/ and lib/ of one prefix),
// else the one of the build that made it.
std::string defaultPluginPath() {
    const std::string folder = ownFolder();
    if (!folder.empty()) {
        const std::string installed = folder + TESSAVINE_INSTALLED_PLUGIN;
        if (::access(installed.c_str(), F_OK) == 0) return installed;
    }
    return TESSAVINE_DEFAULT_PLUGIN;
}

const LoaderTexts& loaderTexts() {
    static const LoaderTexts texts = {
        "dlopen",
        "dlclose",
        "At end of input the plug-in is unloaded, which runs its\n"
        "shutdown: queued events are sent or written to the backup file.\n",
        "the plug-in stayed loaded after dlclose (its shutdown did not run)",
    };
    return texts;
}

PluginModule::~PluginModule() { unload(); }

bool PluginModule::load(const std::string& path, std::string& error) {
    // A path without a slash would make dlopen search the library path.
    path_ = path.find('/') == std::string::npos ? "./" + path : path;
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error = why != nullptr ? why : "unknown error";
        return false;
    }
    return true;
}

void* PluginModule::symbol(const char* name) const {
    return handle_ == nullptr ? nullptr : ::dlsym(handle_, name);
}

PluginModule::Unloaded PluginModule::unload() {
    Unloaded result;
    if (handle_ == nullptr) return result;
    ::dlclose(handle_);
    handle_ = nullptr;
    void* still = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still != nullptr) {
        ::dlclose(still);
        result.stayedLoaded = true;
    }
    return result;
}

}  // namespace tessavine_host
