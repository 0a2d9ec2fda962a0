// What each operating system provides for the file-system locations. The
// shared rules (parent folders, the resource folder, the temporary-folder
// length limit, the library listing) are built on these in file_system.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace VORA::Platform::FileSystemSource {

// Full name of the file this library was loaded from; empty on failure.
std::filesystem::path ownLibraryFile();

// Full name of the host process's executable file; empty on failure.
std::filesystem::path executableFile();

// The user's folders; empty when they cannot be found.
std::filesystem::path localApplicationDataFolder();
std::filesystem::path documentsFolder();
std::filesystem::path profileFolder();

// The temporary folder as the system names it, before the shared rules.
std::string temporaryFolderText();

// The path named by narrow text from the system, read in the encoding the
// system's narrow file calls use.
std::filesystem::path pathFromSystemText(const std::string& text);

// The extension of a loadable library file, dot included.
const char* libraryExtension();

// The file's creation time in seconds since 1970 UTC, when the file system
// records one.
std::optional<std::int64_t> creationTimeSeconds(const std::filesystem::path& file);

}  // namespace VORA::Platform::FileSystemSource
