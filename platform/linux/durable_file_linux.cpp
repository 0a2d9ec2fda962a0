#include "platform/durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/durable_file_steps.h"
#include "platform/linux/system_text_posix.h"
#include "platform/linux/write_all_posix.h"

namespace VORA::Platform::DurableFile {
namespace {

bool syncDescriptor(int fd) {
    // A signal may interrupt fsync, which says nothing about the disk, so only other errors count
    // as failure.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

namespace Steps {

bool NewFile::create(const std::filesystem::path& path) {
    close();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    native_ = fd;
    return true;
}

bool NewFile::write(const std::string& bytes) { return writeAll(static_cast<int>(native_), bytes); }

bool NewFile::flush() { return syncDescriptor(static_cast<int>(native_)); }

bool NewFile::close() {
    if (native_ < 0) return true;
    return ::close(static_cast<int>(std::exchange(native_, -1))) == 0;
}

bool removeName(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool makeRenameDurable(const std::filesystem::path& folder) { return syncFolder(folder); }

std::string lastFailure() { return systemMessage(errno); }

std::string shown(const std::filesystem::path& path) { return path.string(); }

}  // namespace Steps

bool syncFolder(const std::filesystem::path& folder) {
    const std::filesystem::path target = folder.empty() ? std::filesystem::path(".") : folder;
    // A read-only descriptor is enough for fsync on a folder; O_DIRECTORY rejects anything else.
    const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = syncDescriptor(fd);
    ::close(fd);
    return ok;
}

ReadResult readRegularFile(const std::filesystem::path& path, std::uintmax_t maxSize, std::string& bytes,
                           std::string& reason) {
    bytes.clear();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ReadResult::Missing;
        reason = path.string() + ": " + systemMessage(errno);
        return ReadResult::Failed;
    }
    if (!S_ISREG(info.st_mode)) return ReadResult::NotRegular;
    // O_NONBLOCK: should the name become a FIFO between the two calls, the
    // open neither waits for a writer nor reads from one (checked below).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::Missing;
        if (errno == ELOOP) return ReadResult::NotRegular;
        reason = path.string() + ": " + systemMessage(errno);
        return ReadResult::Failed;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &info) != 0) {
        reason = path.string() + ": " + systemMessage(errno);
        return ReadResult::Failed;
    }
    if (!S_ISREG(info.st_mode)) return ReadResult::NotRegular;
    if (static_cast<std::uintmax_t>(info.st_size) > maxSize) return ReadResult::TooLarge;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            // The file may have grown since it was measured.
            if (bytes.size() > maxSize) return ReadResult::TooLarge;
            bytes.resize(bytes.size() + 4096);
        }
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            reason = path.string() + ": " + systemMessage(errno);
            bytes.clear();
            return ReadResult::Failed;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    if (bytes.size() > maxSize) return ReadResult::TooLarge;
    return ReadResult::Read;
}

}  // namespace VORA::Platform::DurableFile
