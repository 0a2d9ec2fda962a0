// Store files on Linux: flock(2) locks, which belong to one open file
// description, so two StoreFiles of one process exclude each other as two
// processes do, and closing some other descriptor of the file never drops
// them (as it would POSIX record locks). The lock is taken only through the
// read-write descriptor, and files are made 0600: a user who cannot open a
// file cannot lock it either.
//
// The descriptor is O_CLOEXEC, so a started program never inherits the
// lock; a child forked without exec shares it until it closes or ends.
#include "platform/store_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <utility>

#include "platform/durable_file.h"
#include "platform/linux/system_text_posix.h"

namespace VORA::Platform {
namespace {

using Result = StoreFile::Result;

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

Result refused(std::string& reason, const std::filesystem::path& path, const std::string& what, int error) {
    reason = path.string() + ": " + what + ": " + systemMessage(error);
    return Result::Refused;
}

Result notRegular(std::string& reason, const std::filesystem::path& path, mode_t mode) {
    reason = path.string() + ": " + fileKindOf(mode) + ", not a regular file";
    return Result::NotRegular;
}

bool syncData(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool syncAll(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Takes the lock without waiting; Busy when another open file description
// holds it.
Result lockOf(int fd, const std::filesystem::path& path, std::string& reason) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Result::Done;
    if (errno == EWOULDBLOCK) return Result::Busy;
    return refused(reason, path, "cannot lock", errno);
}

// The folders of both names after a rename (one flush when they are one).
Result syncFoldersOf(const std::filesystem::path& from, const std::filesystem::path& to, std::string& reason) {
    const std::filesystem::path target = DurableFile::folderOf(to);
    const std::filesystem::path source = DurableFile::folderOf(from);
    for (const std::filesystem::path& folder : {target, source}) {
        if (!DurableFile::syncFolder(folder)) return refused(reason, folder, "cannot flush the folder", errno);
        if (source == target) break;
    }
    return Result::Done;
}

}  // namespace

StoreFile::Result StoreFile::create(const std::filesystem::path& path, StoreFile& file, std::string& reason) {
    file.close();
    // O_EXCL: a link, even a dangling one, or anything else at the path is
    // an error, never followed or reused.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    if (fd < 0) {
        if (errno == EEXIST) {
            reason = path.string() + ": something is there already";
            return Result::Exists;
        }
        return refused(reason, path, "cannot create", errno);
    }
    StoreFile made;
    made.native_ = fd;
    made.path_ = path;
    // A umask may have narrowed the mode, which only the owner's two bits
    // survive; without them a later process of this user could not open it.
    if (::fchmod(fd, kOwnerOnly) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        return refused(reason, path, "cannot set the mode", error);
    }
    // Someone adopting files may have opened the new name first: it is theirs,
    // whether they still hold it or have found it empty and removed it.
    const Result locked = lockOf(fd, path, reason);
    if (locked != Result::Done) return locked;
    if (!made.stillNamed()) {
        reason = path.string() + ": taken by another process as it was made";
        return Result::Busy;
    }
    if (!DurableFile::syncFolder(DurableFile::folderOf(path))) {
        return refused(reason, DurableFile::folderOf(path), "cannot flush the folder", errno);
    }
    file = std::move(made);
    return Result::Done;
}

StoreFile::Result StoreFile::openLocked(const std::filesystem::path& path, StoreFile& file, std::string& reason) {
    file.close();
    // A device or a FIFO is never opened: opening one can wait or act.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Result::Missing;
        return refused(reason, path, "cannot query", errno);
    }
    if (!S_ISREG(named.st_mode)) return notRegular(reason, path, named.st_mode);
    // O_NONBLOCK: should the name become a FIFO after the look, the open
    // does not wait for a peer (and the file is refused below).
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Result::Missing;
        if (errno == ELOOP) return notRegular(reason, path, S_IFLNK);
        if (errno == EISDIR) return notRegular(reason, path, S_IFDIR);
        return refused(reason, path, "cannot open for writing", errno);
    }
    StoreFile opened;
    opened.native_ = fd;
    opened.path_ = path;
    struct stat held {};
    if (::fstat(fd, &held) != 0) return refused(reason, path, "cannot query", errno);
    if (!S_ISREG(held.st_mode)) return notRegular(reason, path, held.st_mode);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return refused(reason, path, "cannot set the descriptor's flags", errno);
    }
    const Result locked = lockOf(fd, path, reason);
    if (locked != Result::Done) return locked;
    // Whoever removes or replaces a store file holds its lock, so now that
    // this holds it the answer cannot change.
    if (!opened.stillNamed()) return Result::Missing;
    // The size as it is under the lock: nobody else writes it from now on.
    if (::fstat(fd, &held) != 0) return refused(reason, path, "cannot query", errno);
    opened.size_ = static_cast<std::uint64_t>(held.st_size);
    file = std::move(opened);
    return Result::Done;
}

std::size_t StoreFile::writeAtEnd(const char* bytes, std::size_t size) noexcept {
    if (size_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    for (;;) {
        const ssize_t written = ::pwrite(static_cast<int>(native_), bytes, size, static_cast<off_t>(size_));
        if (written > 0) return static_cast<std::size_t>(written);
        if (written < 0 && errno == EINTR) continue;
        if (written == 0) errno = EIO;
        return 0;
    }
}

bool StoreFile::truncate(std::uint64_t size) noexcept {
    if (!isOpen() || size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    while (::ftruncate(static_cast<int>(native_), static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return false;
    }
    size_ = size;
    return true;
}

bool StoreFile::sync() noexcept { return isOpen() && syncData(static_cast<int>(native_)); }

// A second descriptor of the same open file: fdatasync flushes the file,
// whichever descriptor asks, and it shares the flock of the first.
std::unique_ptr<StoreFile::Flusher> StoreFile::flusher(std::string& reason) const {
    if (!isOpen()) {
        reason = path_.string() + ": not open";
        return nullptr;
    }
    const int fd = ::fcntl(static_cast<int>(native_), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        refused(reason, path_, "cannot open a second descriptor", errno);
        return nullptr;
    }
    return std::unique_ptr<Flusher>(new Flusher(fd));
}

StoreFile::Flusher::~Flusher() { ::close(static_cast<int>(native_)); }

bool StoreFile::Flusher::sync() noexcept { return syncData(static_cast<int>(native_)); }

StoreFile::Result StoreFile::readAll(std::string& bytes, std::uint64_t maxSize, std::string& reason) const {
    bytes.clear();
    if (!isOpen()) {
        reason = path_.string() + ": not open";
        return Result::Refused;
    }
    const int fd = static_cast<int>(native_);
    struct stat held {};
    if (::fstat(fd, &held) != 0) return refused(reason, path_, "cannot query", errno);
    const auto tooLarge = [&] {
        bytes.clear();
        reason = path_.string() + ": larger than " + std::to_string(maxSize) + " bytes";
        return Result::Refused;
    };
    if (static_cast<std::uint64_t>(held.st_size) > maxSize) return tooLarge();
    // One byte more than the file holds: the read that finds its end then
    // needs no larger buffer (growing one would cost twice the file).
    bytes.resize(static_cast<std::size_t>(held.st_size) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            // A holder that wrote past what fstat saw.
            if (bytes.size() > maxSize) return tooLarge();
            bytes.resize(bytes.size() + 4096);
        }
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            bytes.clear();
            return refused(reason, path_, "cannot read", error);
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    if (bytes.size() > maxSize) return tooLarge();
    return Result::Done;
}

StoreFile::Result StoreFile::renameOver(const std::filesystem::path& target, std::string& reason) {
    if (!isOpen()) return refused(reason, path_, "cannot rename", EBADF);
    struct stat there {};
    if (::lstat(target.c_str(), &there) == 0) {
        if (!S_ISREG(there.st_mode)) return notRegular(reason, target, there.st_mode);
    } else if (errno != ENOENT) {
        return refused(reason, target, "cannot query", errno);
    }
    if (!syncAll(static_cast<int>(native_))) return refused(reason, path_, "cannot flush", errno);
    if (!stillNamed()) {
        reason = path_.string() + ": no longer names the file held";
        return Result::Missing;
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        if (errno == EISDIR || errno == ENOTDIR) return notRegular(reason, target, S_IFDIR);
        return refused(reason, path_, "cannot rename to " + target.string(), errno);
    }
    const std::filesystem::path from = std::exchange(path_, target);
    return syncFoldersOf(from, target, reason);
}

StoreFile::Result StoreFile::renameTo(const std::filesystem::path& target, std::string& reason) {
    if (!isOpen()) return refused(reason, path_, "cannot rename", EBADF);
    if (!syncAll(static_cast<int>(native_))) return refused(reason, path_, "cannot flush", errno);
    if (!stillNamed()) {
        reason = path_.string() + ": no longer names the file held";
        return Result::Missing;
    }
    const auto exists = [&] {
        reason = target.string() + ": something is there already";
        return Result::Exists;
    };
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return exists();
        if (errno != EINVAL && errno != ENOSYS) {
            return refused(reason, path_, "cannot rename to " + target.string(), errno);
        }
        // A file system without the flag: a second name, then the first goes.
        if (::link(path_.c_str(), target.c_str()) != 0) {
            if (errno == EEXIST) return exists();
            return refused(reason, path_, "cannot rename to " + target.string(), errno);
        }
        if (::unlink(path_.c_str()) != 0) {
            const int error = errno;
            ::unlink(target.c_str());
            return refused(reason, path_, "cannot rename to " + target.string(), error);
        }
    }
    const std::filesystem::path from = std::exchange(path_, target);
    return syncFoldersOf(from, target, reason);
}

StoreFile::Result StoreFile::remove(std::string& reason) {
    if (!isOpen()) return refused(reason, path_, "cannot remove", EBADF);
    if (!stillNamed()) {
        reason = path_.string() + ": no longer names the file held";
        return Result::Missing;
    }
    if (!truncate(0)) return refused(reason, path_, "cannot empty", errno);
    if (::unlink(path_.c_str()) != 0) return refused(reason, path_, "cannot remove", errno);
    if (!DurableFile::syncFolder(DurableFile::folderOf(path_))) {
        return refused(reason, DurableFile::folderOf(path_), "cannot flush the folder", errno);
    }
    return Result::Done;
}

bool StoreFile::stillNamed() const {
    struct stat held {};
    struct stat named {};
    // lstat: a link put at the path names another file, even one that points
    // at this.
    if (::fstat(static_cast<int>(native_), &held) != 0 || ::lstat(path_.c_str(), &named) != 0) return false;
    return held.st_nlink > 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void StoreFile::close() noexcept {
    if (!isOpen()) return;
    ::close(static_cast<int>(std::exchange(native_, kClosed)));
    size_ = 0;
}

}  // namespace VORA::Platform
