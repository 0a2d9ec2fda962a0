// The plug-in library as vora-host holds it: loaded the way a host SDK loads
// it, its symbols looked up, and let go at the end. The system's part lives
// in plugin_module_posix.cpp (dlopen) and plugin_module_windows.cpp
// (LoadLibraryW).
#pragma once

#include <string>

namespace tessavine_host {

// The plug-in loaded when --plugin is not given.
std::string defaultPluginPath();

// What the system's loader is called, for the help text and the messages.
struct LoaderTexts {
    const char* load;        // "dlopen"
    const char* unload;      // "dlclose"
    const char* atEnd;       // what unloading does, for --help
    const char* stayedHelp;  // the meaning of exit status 6, for --help
};
const LoaderTexts& loaderTexts();

class PluginModule {
public:
    PluginModule() = default;
    ~PluginModule();  // unloads, if still loaded
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // False, with the system's reason in `error`, when it cannot be loaded.
    bool load(const std::string& path, std::string& error);
    // Nullptr when the library has no such symbol.
    void* symbol(const char* name) const;
    template <typename F>
    F function(const char* name) const {
        return reinterpret_cast<F>(symbol(name));
    }

    struct Unloaded {
        bool stayedLoaded = false;  // the system kept it: its shutdown did not run
        std::string note;           // a line for the echo; may be empty
        // Windows: the plug-in keeps itself loaded until the process ends,
        // so its file cannot be removed before then.
        bool mappedUntilExit = false;
    };
    Unloaded unload();

private:
    void* handle_ = nullptr;
    std::string path_;
};

}  // namespace tessavine_host
