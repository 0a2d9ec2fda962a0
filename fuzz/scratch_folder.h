// A folder of this fuzzer process's own under the temporary folder, removed at
// exit, so runs in parallel never share files and nothing lands in the tree.
#pragma once

#include <filesystem>

namespace tessavine_fuzz {

// Created on the first call.
const std::filesystem::path& scratchFolder();

// Removes everything inside the folder.
void clearScratchFolder();

}  // namespace tessavine_fuzz
