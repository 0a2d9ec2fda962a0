// Locks that several processes sharing one folder take on bytes of a small
// lock file, so that they read and write their common files one at a time.
//
// A lock belongs to one open LockFile: two LockFile objects exclude each
// other whether they live in two processes or in two threads of one, so each
// thread that takes a lock opens its own. One LockFile is not for use by two
// threads at once. The system drops every lock of a process when the process
// ends, however it ends (a crash, a kill), so a lock never outlives its
// holder.
//
// Windows enforces the locks: while a byte is locked, no other handle can
// read or write it. Lock bytes beyond anything the file holds (an empty lock
// file, or offsets past its content), never the bytes someone reads.
//
// A lock file may be removed by the last user while it holds a lock
// (removeWhileLocked); someone who opened the file before the removal and
// then gets the lock holds a lock on a file nobody else will open again.
// openLocked closes that gap: it takes the lock only on the file the path
// names when the lock is granted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace VORA::Platform {

class LockFile {
public:
    // Not open; error() is empty.
    LockFile() = default;
    ~LockFile() { close(); }
    LockFile(LockFile&& other) noexcept
        : path_(std::move(other.path_)),
          error_(std::move(other.error_)),
          native_(std::exchange(other.native_, kClosed)),
          removalPending_(other.removalPending_) {}
    LockFile& operator=(LockFile&& other) noexcept {
        if (this != &other) {
            close();
            path_ = std::move(other.path_);
            error_ = std::move(other.error_);
            native_ = std::exchange(other.native_, kClosed);
            removalPending_ = other.removalPending_;
        }
        return *this;
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Opens `path` for reading and writing, creating an empty file when
    // nothing is there. Only a regular file is accepted, and a symbolic link
    // (or another reparse point) at the path is never followed, so the lock
    // file cannot be steered out of its folder. On failure the result is not
    // open and error() names the path and the system's reason.
    static LockFile open(const std::filesystem::path& path);

    // Opens `path` and waits for the lock on the byte at `offset` of the file
    // the path names once the lock is held: when the file was removed (or
    // replaced) while this waited, it opens the path again and waits anew.
    // On failure the result is not open and error() tells why.
    static LockFile openLocked(const std::filesystem::path& path, std::uint64_t offset);

    bool isOpen() const { return native_ != kClosed; }
    const std::filesystem::path& path() const { return path_; }
    // Why the last open or lock failed; empty when nothing failed.
    const std::string& error() const { return error_; }

    // Takes the exclusive lock on one byte at `offset` (beyond the end of the
    // file too: the file's size does not matter). tryLock fails at once when
    // another LockFile holds that byte; lock waits until it is free. False
    // also when the system refuses, with error() set. Locks on different
    // bytes do not exclude each other.
    bool tryLock(std::uint64_t offset);
    bool lock(std::uint64_t offset);
    // Gives up the lock on the byte at `offset`; nothing when it is not held.
    void unlock(std::uint64_t offset);

    // Removes the file while the caller holds the lock that others take
    // through openLocked (the same byte). Who still holds the old file open
    // learns it from stillNamed; the next openLocked of the path makes a new
    // file. It is always the held file that goes, never one that another user
    // has put at the path meanwhile (false then, as on any failure, with
    // error() set).
    //
    // Where the system cannot take the name away at once (Windows before 10
    // or off NTFS, and Wine), the name stays until the last handle to the
    // file is closed. Windows then refuses to open the path, and openLocked
    // waits until it can; Wine opens the old file, which stays the one that
    // every user of the path shares until nobody has it open, so nobody is
    // split off either way.
    bool removeWhileLocked();

    // True when the path still names the very file this holds open: not
    // removed, not replaced by another file. Meant to be asked right after
    // a lock has been taken, when no participant can remove it meanwhile.
    bool stillNamed() const;

    // Closes the file, which also gives up every lock this holds.
    void close();

private:
    // The system's handle: a file descriptor on Linux, a HANDLE on Windows;
    // -1 is what both call "none".
    static constexpr std::intptr_t kClosed = -1;

    std::filesystem::path path_;
    std::string error_;
    std::intptr_t native_ = kClosed;
    // Set by a failed open when the path names a file that is being removed
    // and cannot be opened until its last holder closes it (Windows).
    bool removalPending_ = false;
};

}  // namespace VORA::Platform
