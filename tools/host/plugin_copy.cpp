/*
 * Gives a session its own copy of the plug-in and deletes the folder around it; an empty folder_
 * means there is nothing to delete.
 */
#include "tools/host/plugin_copy.h"

#include <filesystem>

#include "tools/host/host_system.h"

namespace tessavine_host {

PluginCopy::~PluginCopy() { remove(); }

std::string PluginCopy::make(const std::string& plugin, std::string& error) {
    namespace fs = std::filesystem;
    folder_ = makePrivateFolder(error);
    if (folder_.empty()) return {};
    const fs::path source = fs::u8path(plugin);
    // Keeps the library's file name; only the folder differs.
    const fs::path copy = fs::u8path(folder_) / source.filename();
    std::error_code failed;
    if (!fs::copy_file(source, copy, failed)) {
        error = "cannot copy it into " + folder_ + ": " + failed.message();
        remove();
        return {};
    }
    return copy.u8string();
}

void PluginCopy::remove() {
    if (folder_.empty()) return;
    // Taken so that a failed removal does not throw, as the destructor comes through here.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::u8path(folder_), ignored);
    folder_.clear();
}

}  // namespace tessavine_host
