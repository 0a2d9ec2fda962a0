// A file of the event store, held open and exclusively locked by its holder
// for as long as it lives. Another holder (another process, or another
// StoreFile of this process) can neither lock it nor is it kept from reading
// it. The lock is the system's: it goes with the holder however the process
// ends (a crash, a kill).
//
// Only a descriptor opened for writing takes the lock, and every file made
// here is readable and writable by its owner alone, so no other local user
// can open one, let alone hold its lock. Nothing here ever waits for a lock.
//
// One StoreFile is not for use by two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace VORA::Platform {

class StoreFile {
public:
    enum class Result {
        Done,        // created / opened and locked / renamed / removed
        Missing,     // nothing at the path (or, after the lock, the path names another file or none)
        Busy,        // another holder has the lock
        Exists,      // create / renameTo: something is at the target already
        NotRegular,  // a directory, link, FIFO, device... at the path: never opened, never followed
        Refused,     // the system refused (permissions, read-only folder, disk...): `reason` says why
    };

    StoreFile() = default;
    ~StoreFile();  // close()
    StoreFile(StoreFile&& other) noexcept;
    StoreFile& operator=(StoreFile&& other) noexcept;
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;

    // Creates a new regular file at `path`, its creator's alone (mode 0600
    // whatever the umask; an owner-only descriptor on Windows), opened for
    // reading and writing, and takes its lock; the folder is synced, so the
    // name survives a power cut. Never follows a link; Exists when anything
    // is at the path, Busy when another holder opened and locked the new
    // file first (it is theirs then, even once they have removed it).
    static Result create(const std::filesystem::path& path, StoreFile& file, std::string& reason);
    // Opens the existing regular file at `path` for reading and writing (never
    // through a link; a file this user cannot open for writing is Refused) and
    // tries its lock without waiting: Busy when another holder has it. Once
    // the lock is held it checks the path still names this very file: Missing
    // when it was removed or replaced meanwhile (the caller may try again).
    static Result openLocked(const std::filesystem::path& path, StoreFile& file, std::string& reason);

    bool isOpen() const { return native_ != kClosed; }
    const std::filesystem::path& path() const { return path_; }
    // Bytes in the file now, as this object knows them: set from the file at
    // open, moved by appends (a failed one too, by what it did write) and
    // truncates.
    std::uint64_t size() const { return size_; }

    // Appends at size(). No allocation, no lock of the process's, no path
    // lookup: one system call per piece written, so it may be called from the
    // last thread of an ending process. False on any failure; the file may
    // then end with part of the bytes (truncate them away with the size from
    // before).
    bool append(const void* data, std::size_t size) noexcept;
    bool truncate(std::uint64_t size) noexcept;
    // The bytes written so far reach the device.
    bool sync() noexcept;
    // A handle of its own on this file, only to flush it: another thread
    // flushes through it while this object goes on appending, so a slow
    // device holds up no write. Null, with a reason, when the system gives
    // none. On Linux it shares this object's lock, which then lasts until
    // both are closed: let it go with the file.
    class Flusher;
    std::unique_ptr<Flusher> flusher(std::string& reason) const;
    // The whole file from its start, at most maxSize bytes (Refused with a
    // reason when larger).
    Result readAll(std::string& bytes, std::uint64_t maxSize, std::string& reason) const;

    // Renames this (complete) file to `target`, replacing whatever regular
    // file is there (renameOver; NotRegular for anything else there) or
    // refusing with Exists when anything is there (renameTo). The bytes are
    // synced first and the folder after, so the new name survives a power
    // cut. The lock and the handle stay with this object, whose path() is
    // then `target`. Missing when this object's path no longer names its
    // file: someone else's file is never moved. Where the system refuses to
    // replace an open file (Windows, Wine), an open target is first moved
    // aside to "<target>.replaced" (or a numbered sibling) and removed there.
    Result renameOver(const std::filesystem::path& target, std::string& reason);
    Result renameTo(const std::filesystem::path& target, std::string& reason);
    // Empties this file and removes its name while holding it (the handle
    // and the lock stay until close); the folder is synced. Missing when the
    // path no longer names this file: someone else's file is never touched.
    // Emptied first because under Wine the name stays until the last handle
    // is closed, and whoever opens and locks it in that moment finds the
    // file still named: it must find nothing in it to adopt.
    Result remove(std::string& reason);

    // Closes the handle, which gives up the lock.
    void close() noexcept;

private:
    // What both systems call "no handle" (a file descriptor of -1, and
    // INVALID_HANDLE_VALUE).
    static constexpr std::intptr_t kClosed = -1;

    // True when path_ names the very file held open: not removed, not
    // replaced by another file.
    bool stillNamed() const;
    // Writes the first bytes of `bytes` at size(), as many as the system
    // takes at once: how many, 0 on a failure.
    std::size_t writeAtEnd(const char* bytes, std::size_t size) noexcept;

    std::filesystem::path path_;
    std::intptr_t native_ = kClosed;  // fd on Linux, HANDLE on Windows
    std::uint64_t size_ = 0;
};

class StoreFile::Flusher {
public:
    ~Flusher();
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    // Whatever was written to the file so far, through any handle, reaches
    // the device. From any thread; two at once are fine.
    bool sync() noexcept;

private:
    friend class StoreFile;
    explicit Flusher(std::intptr_t native) : native_(native) {}

    const std::intptr_t native_;  // fd on Linux, HANDLE on Windows
};

}  // namespace VORA::Platform
