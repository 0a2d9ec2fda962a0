#include "tests/support/temp_dir.h"

#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tessavine_test {

TempDir::TempDir() {
    // A random name created exclusively: create_directory reports a name that
    // already exists, so two tests can never share a folder.
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate =
            base / ("tessavine-test-" + std::to_string(random() % 1000000000000ull));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) {
            // Only ours, as mkdtemp would make it (where the system has modes).
            std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, error);
            path_ = candidate;
            return;
        }
        if (error) throw std::system_error(error, "cannot create a temporary folder in " + base.string());
    }
    throw std::runtime_error("no free temporary folder name in " + base.string());
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace tessavine_test
