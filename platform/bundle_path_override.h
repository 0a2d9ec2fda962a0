// Test programs link the library statically, so "the folder of the library"
// is the test program's folder, shared by every test process. A test points
// it at a folder of its own instead. Not exported; the plug-in never sets it.
#pragma once

#include <filesystem>
#include <optional>

namespace VORA::Platform::FileSystem {

// Unset (the default): bundlePath() answers from the library's own file.
void overrideBundlePath(std::optional<std::filesystem::path> folder);

}  // namespace VORA::Platform::FileSystem
