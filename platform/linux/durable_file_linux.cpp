#include "platform/durable_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "platform/linux/write_all_posix.h"

namespace VORA::Platform::DurableFile {
namespace {

std::string systemReason(int error) {
    char buffer[256];
    // The GNU form returns the text, which may or may not be the buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

bool syncDescriptor(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

bool writeFileContent(const std::filesystem::path& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes) && syncDescriptor(fd);
    // A failed close can report a write error the file system deferred.
    if (::close(fd) != 0) ok = false;
    return ok;
}

bool replaceFileWith(const std::filesystem::path& file, const std::filesystem::path& staging,
                     const std::function<bool(std::string& piece)>& next, std::string& reason) {
    const auto fail = [&](const char* step, int error) {
        reason = std::string(step) + " " + staging.string() + ": " + systemReason(error);
        ::unlink(staging.c_str());
        return false;
    };
    // A leftover of a save cut short, or anything planted under the name.
    if (::unlink(staging.c_str()) != 0 && errno != ENOENT) return fail("cannot remove", errno);
    const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create", errno);
    std::string piece;
    bool more = true;
    while (more) {
        piece.clear();
        try {
            more = next(piece);
        } catch (const std::exception& e) {
            ::close(fd);
            ::unlink(staging.c_str());
            reason = std::string("cannot print ") + staging.string() + ": " + e.what();
            return false;
        }
        if (!writeAll(fd, piece)) {
            const int error = errno;
            ::close(fd);
            return fail("cannot write", error);
        }
    }
    if (!syncDescriptor(fd)) {
        const int error = errno;
        ::close(fd);
        return fail("cannot flush", error);
    }
    // A failed close can report a write error the file system deferred.
    if (::close(fd) != 0) return fail("cannot close", errno);
    if (::rename(staging.c_str(), file.c_str()) != 0) {
        const int error = errno;
        reason = "cannot rename " + staging.string() + " to " + file.string() + ": " + systemReason(error);
        ::unlink(staging.c_str());
        return false;
    }
    if (!syncFolder(folderOf(file))) {
        reason = "cannot flush the folder of " + file.string() + ": " + systemReason(errno);
        return false;
    }
    return true;
}

bool appendToFile(const std::filesystem::path& file, const std::string& bytes, std::string& reason) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = "cannot open " + file.string() + ": " + systemReason(errno);
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (!ok) {
        reason = "cannot append to " + file.string() + ": not a regular file";
    } else if (!writeAll(fd, bytes) || !syncDescriptor(fd)) {
        reason = "cannot append to " + file.string() + ": " + systemReason(errno);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        reason = "cannot close " + file.string() + ": " + systemReason(errno);
        ok = false;
    }
    return ok;
}

bool syncFolder(const std::filesystem::path& folder) {
    const std::filesystem::path target = folder.empty() ? std::filesystem::path(".") : folder;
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
        reason = path.string() + ": " + systemReason(errno);
        return ReadResult::Failed;
    }
    if (!S_ISREG(info.st_mode)) return ReadResult::NotRegular;
    // O_NONBLOCK: should the name become a FIFO between the two calls, the
    // open neither waits for a writer nor reads from one (checked below).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::Missing;
        if (errno == ELOOP) return ReadResult::NotRegular;
        reason = path.string() + ": " + systemReason(errno);
        return ReadResult::Failed;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &info) != 0) {
        reason = path.string() + ": " + systemReason(errno);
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
            reason = path.string() + ": " + systemReason(errno);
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
