// The real plug-in, loaded the way a host loads it: a private copy of the
// built library in a folder of the test's, opened with dlopen (LoadLibraryW
// on Windows) and closed again. The loading lives in plugin_library_posix.cpp
// and plugin_library_windows.cpp.
#pragma once

#include <filesystem>
#include <string>

namespace tessavine_test {

enum class PluginVariant {
    Shipped,   // the configured endpoints
    Loopback,  // endpoints on *.tessavine.test hosts, reached through http_proxy
};

// Path of a plug-in the build produced.
std::filesystem::path builtPluginPath(PluginVariant variant = PluginVariant::Shipped);

class PluginLibrary {
public:
    // Copies the plug-in into `folder` and loads the copy.
    explicit PluginLibrary(const std::filesystem::path& folder,
                           PluginVariant variant = PluginVariant::Shipped);
    ~PluginLibrary();  // unloads, if still loaded
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    void* symbol(const char* name) const;  // nullptr when absent
    template <typename F>
    F function(const char* name) const {
        return reinterpret_cast<F>(symbol(name));
    }
    // Unloads the library; returns whether the system really let it go. (On
    // Windows the plug-in stays until the process ends once it has had a
    // command: then false.)
    bool unload();
    const std::filesystem::path& path() const { return path_; }

private:
    // The system's part: nullptr when the library cannot be loaded, with the
    // reason in `error`.
    static void* open(const std::filesystem::path& path, std::string& error);
    static void* find(void* handle, const char* name);
    static void close(void* handle);
    static bool stillLoaded(const std::filesystem::path& path);

    std::filesystem::path path_;
    void* handle_ = nullptr;
};

}  // namespace tessavine_test
