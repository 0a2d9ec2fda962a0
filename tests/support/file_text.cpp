/*
 * Reads and writes whole files in binary mode, so line ends and NUL bytes pass through unchanged;
 * stream failures are not reported.
 */
#include "tests/support/file_text.h"

#include <fstream>
#include <sstream>

namespace tessavine_test {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace tessavine_test
