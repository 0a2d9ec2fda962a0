// The plug-in as a session loads it by default: a copy in a new private
// folder. The plug-in keeps its backup file beside its own library file, so
// a copy starts every session from an empty store, repeats the same way each
// time and writes nothing where the plug-in is installed; the folder goes
// when the session ends.
#pragma once

#include <string>

namespace tessavine_host {

class PluginCopy {
public:
    PluginCopy() = default;
    ~PluginCopy();  // remove()
    PluginCopy(const PluginCopy&) = delete;
    PluginCopy& operator=(const PluginCopy&) = delete;

    // Copies `plugin` into a new private folder; the copy's path, or empty
    // with `error` set.
    std::string make(const std::string& plugin, std::string& error);
    // Once the plug-in has been let go: removes the folder and what the
    // plug-in wrote there.
    void remove();
    // Leaves the folder to a later session (removeLeftPrivateFolders): a
    // Windows DLL stays mapped, so undeletable, until its process ends.
    void leave() { folder_.clear(); }

private:
    std::string folder_;
};

}  // namespace tessavine_host
