/*
 * Keeps one uniquely named folder per process behind a static pointer; clearing empties it but
 * leaves the folder, so its path stays valid between inputs.
 */
#include "fuzz/scratch_folder.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace tessavine_fuzz {
namespace {

std::filesystem::path* folder = nullptr;

void removeFolder() {
    // With an error code, a failed removal cannot throw out of the exit handler.
    std::error_code ignored;
    if (folder != nullptr) std::filesystem::remove_all(*folder, ignored);
}

}  // namespace

const std::filesystem::path& scratchFolder() {
    if (folder == nullptr) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tessavine-fuzz-XXXXXX").string();
        // mkdtemp writes the final name into pattern, so the path is built afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        folder = new std::filesystem::path(pattern);  // kept until exit
        std::atexit(removeFolder);
    }
    return *folder;
}

void clearScratchFolder() {
    for (const auto& entry : std::filesystem::directory_iterator(scratchFolder())) {
        std::filesystem::remove_all(entry.path());
    }
}

}  // namespace tessavine_fuzz
