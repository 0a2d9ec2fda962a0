// Whole files as byte strings, for tests that look at what the library wrote.
#pragma once

#include <filesystem>
#include <string>

namespace tessavine_test {

// Empty when the file cannot be read.
std::string readFile(const std::filesystem::path& path);
// Creates or truncates the file.
void writeFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tessavine_test
