// Where things are: the library's own folder, the host executable's folder,
// the user's standard folders and the temporary folder. A location that
// cannot be found is an empty path; none of the path functions throws.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "vora/export.h"

namespace VORA::Platform::FileSystem {

// The folder that holds this library's own file (not the host's folder).
VORA_API std::filesystem::path bundlePath();

// The folder that holds the host process's executable file.
VORA_API std::filesystem::path executablePath();

// The library's folder joined with "resources"; just "resources" when the
// library's folder cannot be found.
VORA_API std::filesystem::path mainResourceDirectory();

VORA_API std::filesystem::path applicationSupportDirectory();
VORA_API std::filesystem::path documentDirectory();
VORA_API std::filesystem::path homeDirectory();

// The temporary folder with a trailing separator; empty when its name is
// longer than 259 characters.
VORA_API std::filesystem::path tempDirectory();

// File names of the plug-in library files directly in `folder` (the
// platform's library extension, compared exactly). Nothing is loaded. A
// missing folder or a path that is not a folder gives an empty list; any
// other failure throws std::filesystem::filesystem_error.
VORA_API std::vector<std::string> loadLibrariesFromFolder(const std::filesystem::path& folder);

// The file's creation time in whole seconds. Where the file system keeps no
// creation time, or the file cannot be read, the clock's epoch.
VORA_API std::chrono::time_point<std::chrono::system_clock> creationDate(const std::filesystem::path& file);

}  // namespace VORA::Platform::FileSystem
