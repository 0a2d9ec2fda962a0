// The system's own steps of a durable replacement, which durable_file.cpp
// puts together in the same order on every system. A step that fails leaves
// the system's reason for lastFailure(), to be read before any other call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace VORA::Platform::DurableFile::Steps {

// A new file being written; the destructor closes it if still open.
class NewFile {
public:
    NewFile() = default;
    ~NewFile() { close(); }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Makes the file, which must not exist (a link at the path is never
    // followed), for writing and for its creator alone.
    bool create(const std::filesystem::path& path);
    bool write(const std::string& bytes);
    // The bytes reach the device.
    bool flush();
    // False when closing reports a write error the file system deferred;
    // true when nothing is open.
    bool close();

private:
    std::intptr_t native_ = -1;  // fd on Linux, HANDLE on Windows
};

// Removes the file or link with this name; true when nothing is left there.
bool removeName(const std::filesystem::path& path);

// Renames `from` over `to`, whatever file or link `to` is (it is replaced,
// never written through).
bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The rename into `folder` survives a power cut once this returns.
bool makeRenameDurable(const std::filesystem::path& folder);

// The system's reason for the step that failed last.
std::string lastFailure();

// A path as the reasons show it.
std::string shown(const std::filesystem::path& path);

}  // namespace VORA::Platform::DurableFile::Steps
