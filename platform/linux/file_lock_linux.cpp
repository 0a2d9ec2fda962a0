// Lock files on Linux: open-file-description locks (F_OFD_SETLK), which
// belong to one open() rather than to the process, so two opens in one
// process exclude each other as two processes do, and closing one descriptor
// does not drop the locks of another (as it would with classic POSIX locks).
#include "platform/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

namespace VORA::Platform {
namespace {

std::string reasonText(int error) { return std::strerror(error); }

std::string describe(const std::filesystem::path& path, const std::string& what) {
    return "lock file " + path.string() + ": " + what;
}

// The kind of a file that is not a regular one, for the refusal's text.
std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a special file";
}

// One byte at `offset`, or false when the offset does not fit the system's
// file offsets.
bool byteAt(std::uint64_t offset, short type, struct flock& range) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offset);
    range.l_len = 1;
    range.l_pid = 0;  // required for open-file-description locks
    return true;
}

}  // namespace

LockFile LockFile::open(const std::filesystem::path& path) {
    LockFile file;
    file.path_ = path;
    // O_NONBLOCK: a FIFO at the path would otherwise keep open() waiting for
    // a peer; it is refused below anyway.
    // A new file is its creator's alone: whoever may open a file may lock it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int error = errno;
        struct stat status {};
        if (error == ELOOP && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            file.error_ = describe(path, "a symbolic link, which is not followed");
        } else if (error == EISDIR) {
            file.error_ = describe(path, "a folder, not a regular file");
        } else {
            file.error_ = describe(path, "cannot open: " + reasonText(error));
        }
        return file;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        file.error_ = describe(path, "cannot query: " + reasonText(errno));
        ::close(fd);
        return file;
    }
    if (!S_ISREG(status.st_mode)) {
        file.error_ = describe(path, kindOf(status.st_mode) + ", not a regular file");
        ::close(fd);
        return file;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file.native_ = fd;
    return file;
}

bool LockFile::tryLock(std::uint64_t offset) {
    error_.clear();
    struct flock range {};
    if (!isOpen() || !byteAt(offset, F_WRLCK, range)) {
        error_ = describe(path_, isOpen() ? "offset out of range" : "not open");
        return false;
    }
    if (::fcntl(static_cast<int>(native_), F_OFD_SETLK, &range) == 0) return true;
    const int error = errno;
    // Another holder: not a failure of the system.
    if (error != EAGAIN && error != EACCES) error_ = describe(path_, "cannot lock: " + reasonText(error));
    return false;
}

bool LockFile::lock(std::uint64_t offset) {
    error_.clear();
    struct flock range {};
    if (!isOpen() || !byteAt(offset, F_WRLCK, range)) {
        error_ = describe(path_, isOpen() ? "offset out of range" : "not open");
        return false;
    }
    while (::fcntl(static_cast<int>(native_), F_OFD_SETLKW, &range) != 0) {
        if (errno == EINTR) continue;
        error_ = describe(path_, "cannot lock: " + reasonText(errno));
        return false;
    }
    return true;
}

void LockFile::unlock(std::uint64_t offset) {
    struct flock range {};
    if (!isOpen() || !byteAt(offset, F_UNLCK, range)) return;
    ::fcntl(static_cast<int>(native_), F_OFD_SETLK, &range);
}

bool LockFile::stillNamed() const {
    if (!isOpen()) return false;
    struct stat held {};
    struct stat named {};
    // lstat: a symbolic link put at the path names a different file, even
    // when it points at this one.
    if (::fstat(static_cast<int>(native_), &held) != 0 || ::lstat(path_.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool LockFile::removeWhileLocked() {
    error_.clear();
    // Never removes a file that another user has put at the path meanwhile.
    if (!stillNamed()) {
        error_ = describe(path_, "no longer names the file this holds");
        return false;
    }
    if (::unlink(path_.c_str()) != 0) {
        error_ = describe(path_, "cannot remove: " + reasonText(errno));
        return false;
    }
    return true;
}

void LockFile::close() {
    if (!isOpen()) return;
    ::close(static_cast<int>(std::exchange(native_, kClosed)));
}

}  // namespace VORA::Platform
