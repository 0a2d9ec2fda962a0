#include "platform/durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace VORA::Platform::DurableFile {
namespace {

// The folder entry of a file; "." for a bare file name.
std::filesystem::path folderOf(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

bool writeAll(int fd, const std::string& bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

bool syncDescriptor(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

bool writeFileContent(const std::filesystem::path& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes) && syncDescriptor(fd);
    // A failed close can report a write error the file system deferred.
    if (::close(fd) != 0) ok = false;
    return ok;
}

bool writeFile(const std::filesystem::path& file, const std::string& bytes) {
    return writeFileContent(file, bytes) && syncFolder(folderOf(file));
}

bool syncFolder(const std::filesystem::path& folder) {
    const std::filesystem::path target = folder.empty() ? std::filesystem::path(".") : folder;
    const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = syncDescriptor(fd);
    ::close(fd);
    return ok;
}

}  // namespace VORA::Platform::DurableFile
