// Store files on Windows: LockFileEx on one byte far beyond any content,
// which belongs to the handle that took it, so two StoreFiles of one process
// exclude each other as two processes do. Windows enforces locks on the
// bytes they cover, so the byte is one nobody reads or writes. Every open
// shares reading, writing and deletion, so a holder never keeps a reader
// out, and none follows a reparse point. New files get an owner-only
// security descriptor: another user cannot open them, and so cannot lock.
//
// Windows, and Wine, refuse to rename a file over one that is open, which
// is just what a holder does when a staged file replaces its own log. The
// open target is then moved aside first and removed once its handles are
// closed (see renameOver).
#include "platform/store_file.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/durable_file.h"
#include "platform/windows/held_file_windows.h"
#include "platform/windows/owner_only_windows.h"
#include "platform/windows/system_message_windows.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text_windows.h"

namespace VORA::Platform {
namespace {

using Result = StoreFile::Result;

// Far beyond any content (and within what Wine's locks, kept as POSIX ones
// on signed 64-bit offsets, can express).
constexpr std::uint64_t kLockOffset = std::uint64_t{1} << 62;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleOf(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

std::string shown(const std::filesystem::path& path) { return WideText::toUtf8Replacing(path.native()); }

Result refused(std::string& reason, const std::filesystem::path& path, const std::string& what, DWORD error) {
    reason = shown(path) + ": " + what + ": " + systemMessage(error);
    return Result::Refused;
}

Result notRegular(std::string& reason, const std::filesystem::path& path, const char* kind) {
    reason = shown(path) + ": " + kind + ", not a regular file";
    return Result::NotRegular;
}

// What a path names without opening it: nothing, a folder or link, or
// something that may be a file.
enum class Kind { Nothing, Folder, Link, Other };

Kind kindAt(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Kind::Nothing : Kind::Other;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Kind::Link;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Kind::Folder;
    return Kind::Other;
}

const char* kindName(Kind kind) {
    return kind == Kind::Folder ? "a folder" : "a symbolic link or another reparse point";
}

// A disk file and nothing else: no device ("NUL", "CON"), folder or
// reparse point.
const char* refusalOf(HANDLE handle) {
    if (::GetFileType(handle) != FILE_TYPE_DISK) return "a device";
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return "an unknown kind";
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return kindName(Kind::Link);
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return kindName(Kind::Folder);
    return nullptr;
}

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

Result lockOf(HANDLE handle, const std::filesystem::path& path, std::string& reason) {
    OVERLAPPED range = at(kLockOffset);
    if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
        return Result::Done;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION) return Result::Busy;
    return refused(reason, path, "cannot lock", error);
}

// The name an open target is moved aside to: the first of a few that is
// free. An earlier one stays taken while a handle to the file moved there is
// open (Windows refuses it while its removal is pending; Wine keeps it).
constexpr int kAsideNames = 16;

bool movedAside(const std::filesystem::path& target, std::filesystem::path& aside, DWORD& error) {
    for (int n = 0; n < kAsideNames; ++n) {
        aside = target;
        aside += n == 0 ? std::wstring(L".replaced") : L".replaced" + std::to_wstring(n);
        ::DeleteFileW(aside.c_str());  // a leftover of an end between the two moves
        if (::MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
        error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS && error != ERROR_ACCESS_DENIED) return false;
    }
    return false;
}

}  // namespace

StoreFile::Result StoreFile::create(const std::filesystem::path& path, StoreFile& file, std::string& reason) {
    file.close();
    OwnerOnlySecurity security;
    if (security.attributes() == nullptr) {
        return refused(reason, path, "cannot make an owner-only descriptor", ::GetLastError());
    }
    // CREATE_NEW, no reparse point followed: a file of our own, never
    // anything that was there.
    UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, security.attributes(),
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || kindAt(path) != Kind::Nothing) {
            reason = shown(path) + ": something is there already";
            return Result::Exists;
        }
        return refused(reason, path, "cannot create", error);
    }
    StoreFile made;
    made.native_ = reinterpret_cast<std::intptr_t>(handle.release());
    made.path_ = path;
    // Someone adopting files may have opened the new name first: it is theirs,
    // whether they still hold it or have found it empty and removed it.
    const Result locked = lockOf(handleOf(made.native_), path, reason);
    if (locked != Result::Done) return locked;
    if (!made.stillNamed()) {
        reason = shown(path) + ": taken by another process as it was made";
        return Result::Busy;
    }
    if (!DurableFile::syncFolder(DurableFile::folderOf(path))) {
        return refused(reason, DurableFile::folderOf(path), "cannot flush the folder", ::GetLastError());
    }
    file = std::move(made);
    return Result::Done;
}

StoreFile::Result StoreFile::openLocked(const std::filesystem::path& path, StoreFile& file, std::string& reason) {
    file.close();
    const Kind kind = kindAt(path);
    if (kind == Kind::Nothing) return Result::Missing;
    if (kind != Kind::Other) return notRegular(reason, path, kindName(kind));
    UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Result::Missing;
        return refused(reason, path, "cannot open for writing", error);
    }
    if (const char* refusal = refusalOf(handle.get())) return notRegular(reason, path, refusal);
    StoreFile opened;
    opened.native_ = reinterpret_cast<std::intptr_t>(handle.release());
    opened.path_ = path;
    const Result locked = lockOf(handleOf(opened.native_), path, reason);
    if (locked != Result::Done) return locked;
    // Whoever removes or replaces a store file holds its lock, so now that
    // this holds it the answer cannot change.
    if (!opened.stillNamed()) return Result::Missing;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handleOf(opened.native_), &size)) {
        return refused(reason, path, "cannot query", ::GetLastError());
    }
    opened.size_ = static_cast<std::uint64_t>(size.QuadPart);
    file = std::move(opened);
    return Result::Done;
}

std::size_t StoreFile::writeAtEnd(const char* bytes, std::size_t size) noexcept {
    // The handle's position-free form: the offset goes with each write.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max() / 2));
    OVERLAPPED position = at(size_);
    DWORD written = 0;
    if (!::WriteFile(handleOf(native_), bytes, chunk, &written, &position)) return 0;
    return written;
}

bool StoreFile::truncate(std::uint64_t size) noexcept {
    if (!isOpen() || size > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) return false;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(handleOf(native_), FileEndOfFileInfo, &end, sizeof end)) return false;
    size_ = size;
    return true;
}

bool StoreFile::sync() noexcept { return isOpen() && ::FlushFileBuffers(handleOf(native_)) != 0; }

// The same file opened again through the handle (a file object of its own,
// no path looked up): Windows runs the calls on one synchronous handle one
// after another, so a flush through the held handle would hold up its
// writes. FlushFileBuffers flushes the file, whichever handle asks. The new
// handle takes no lock.
std::unique_ptr<StoreFile::Flusher> StoreFile::flusher(std::string& reason) const {
    if (!isOpen()) {
        reason = shown(path_) + ": not open";
        return nullptr;
    }
    UniqueHandle handle(::ReOpenFile(handleOf(native_), GENERIC_WRITE, kShareAll, FILE_FLAG_OPEN_REPARSE_POINT));
    if (!handle) {
        refused(reason, path_, "cannot open a second handle", ::GetLastError());
        return nullptr;
    }
    return std::unique_ptr<Flusher>(new Flusher(reinterpret_cast<std::intptr_t>(handle.release())));
}

StoreFile::Flusher::~Flusher() { UniqueHandle(handleOf(native_)).reset(); }

bool StoreFile::Flusher::sync() noexcept { return ::FlushFileBuffers(handleOf(native_)) != 0; }

StoreFile::Result StoreFile::readAll(std::string& bytes, std::uint64_t maxSize, std::string& reason) const {
    bytes.clear();
    if (!isOpen()) {
        reason = shown(path_) + ": not open";
        return Result::Refused;
    }
    const HANDLE handle = handleOf(native_);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle, &size)) return refused(reason, path_, "cannot query", ::GetLastError());
    const auto tooLarge = [&] {
        bytes.clear();
        reason = shown(path_) + ": larger than " + std::to_string(maxSize) + " bytes";
        return Result::Refused;
    };
    if (static_cast<std::uint64_t>(size.QuadPart) > maxSize) return tooLarge();
    // One byte more than the file holds: the read that finds its end then
    // needs no larger buffer (growing one would cost twice the file).
    bytes.resize(static_cast<std::size_t>(size.QuadPart) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() > maxSize) return tooLarge();
            bytes.resize(bytes.size() + 4096);
        }
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        OVERLAPPED position = at(done);
        DWORD got = 0;
        if (!::ReadFile(handle, bytes.data() + done, chunk, &got, &position)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_HANDLE_EOF) break;
            bytes.clear();
            return refused(reason, path_, "cannot read", error);
        }
        if (got == 0) break;
        done += got;
    }
    bytes.resize(done);
    if (bytes.size() > maxSize) return tooLarge();
    return Result::Done;
}

StoreFile::Result StoreFile::renameOver(const std::filesystem::path& target, std::string& reason) {
    if (!isOpen()) return refused(reason, path_, "cannot rename", ERROR_INVALID_HANDLE);
    const Kind there = kindAt(target);
    if (there == Kind::Folder || there == Kind::Link) return notRegular(reason, target, kindName(there));
    if (!sync()) return refused(reason, path_, "cannot flush", ::GetLastError());
    if (!stillNamed()) {
        reason = shown(path_) + ": no longer names the file held";
        return Result::Missing;
    }
    constexpr DWORD kReplace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (::MoveFileExW(path_.c_str(), target.c_str(), kReplace)) {
        path_ = target;
        return Result::Done;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED || there != Kind::Other) {
        return refused(reason, path_, "cannot rename to " + shown(target), error);
    }
    // The target is open (as a log is while its holder stages the next one):
    // it is moved aside, which an open file allows, and this file takes its
    // name. Its holders keep their handle and lock on the moved file, whose
    // name goes with their last handle. Should the process end between the
    // two moves, both files are complete: the old one waits under the aside
    // name (".replaced", or ".replaced1" and on while earlier ones are
    // held), this one under its own.
    std::filesystem::path aside;
    DWORD asideError = ERROR_SUCCESS;
    if (!movedAside(target, aside, asideError)) {
        return refused(reason, target, "cannot move aside to " + shown(aside), asideError);
    }
    if (!::MoveFileExW(path_.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD moveError = ::GetLastError();
        ::MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
        return refused(reason, path_, "cannot rename to " + shown(target), moveError);
    }
    path_ = target;
    // Every handle to it shares deletion, so the removal is taken now; the
    // name goes with the last of them.
    ::DeleteFileW(aside.c_str());
    return Result::Done;
}

StoreFile::Result StoreFile::renameTo(const std::filesystem::path& target, std::string& reason) {
    if (!isOpen()) return refused(reason, path_, "cannot rename", ERROR_INVALID_HANDLE);
    if (!sync()) return refused(reason, path_, "cannot flush", ::GetLastError());
    if (!stillNamed()) {
        reason = shown(path_) + ": no longer names the file held";
        return Result::Missing;
    }
    if (!::MoveFileExW(path_.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || kindAt(target) != Kind::Nothing) {
            reason = shown(target) + ": something is there already";
            return Result::Exists;
        }
        return refused(reason, path_, "cannot rename to " + shown(target), error);
    }
    path_ = target;
    return Result::Done;
}

StoreFile::Result StoreFile::remove(std::string& reason) {
    if (!isOpen()) return refused(reason, path_, "cannot remove", ERROR_INVALID_HANDLE);
    if (!stillNamed()) {
        reason = shown(path_) + ": no longer names the file held";
        return Result::Missing;
    }
    if (!truncate(0)) return refused(reason, path_, "cannot empty", ::GetLastError());
    if (!HeldFile::remove(handleOf(native_))) return refused(reason, path_, "cannot remove", ::GetLastError());
    if (!DurableFile::syncFolder(DurableFile::folderOf(path_))) {
        return refused(reason, DurableFile::folderOf(path_), "cannot flush the folder", ::GetLastError());
    }
    return Result::Done;
}

bool StoreFile::stillNamed() const { return HeldFile::isNamedBy(handleOf(native_), path_); }

void StoreFile::close() noexcept {
    if (!isOpen()) return;
    UniqueHandle(handleOf(std::exchange(native_, kClosed))).reset();
    size_ = 0;
}

}  // namespace VORA::Platform
