// Lock files on Windows: LockFileEx on one byte, which belongs to the handle
// that took it, so two opens in one process exclude each other as two
// processes do. Every open shares reading, writing and deletion, so the lock
// file never stands in another user's way, and none follows a reparse point
// (a symbolic link, a junction).
//
// Removal goes through a second handle to the held file (ReOpenFile), never
// through its name, so it is always the held file that goes. Where the
// system has them (Windows 10 and later, on NTFS), POSIX semantics take the
// name away at once. Otherwise the classic removal only marks the file, and
// its name stays until the last handle to it is closed: Windows refuses new
// opens of the path meanwhile (STATUS_DELETE_PENDING), which openLocked waits
// out; Wine (8.0, measured) opens the marked file, which every user of the
// path then shares until nobody has it open. Wine also never reports the
// mark (DeletePending stays false) and has no POSIX semantics, so whether the
// path still names the held file is decided by comparing the file ids of the
// handle and of what the path opens, with DeletePending as the short cut
// where the system reports it.
#include "platform/file_lock.h"

#include <windows.h>

#include "platform/windows/held_file_windows.h"
#include "platform/windows/owner_only_windows.h"
#include "platform/windows/system_message_windows.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text_windows.h"

namespace VORA::Platform {
namespace {

constexpr LONG kStatusDeletePending = static_cast<LONG>(0xC0000056);

HANDLE handleOf(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

std::string pathText(const std::filesystem::path& path) { return WideText::toUtf8Replacing(path.native()); }

std::string describe(const std::filesystem::path& path, const std::string& what) {
    return "lock file " + pathText(path) + ": " + what;
}

// Reads the status of the last failed native call of this thread:
// CreateFileW maps STATUS_DELETE_PENDING to the same ERROR_ACCESS_DENIED as
// a refused right. Looked up before the call it is asked about, so that the
// look-up cannot change the answer.
using NtStatusQuery = ULONG(WINAPI*)();
NtStatusQuery ntStatusQuery() {
    static const NtStatusQuery query = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll == nullptr ? nullptr
                                : reinterpret_cast<NtStatusQuery>(
                                      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetLastNtStatus")));
    }();
    return query;
}

// The one-byte range at `offset` as LockFileEx takes it.
OVERLAPPED rangeAt(std::uint64_t offset) {
    OVERLAPPED range{};
    range.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    range.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return range;
}

}  // namespace

LockFile LockFile::open(const std::filesystem::path& path) {
    LockFile file;
    file.path_ = path;
    const NtStatusQuery lastNtStatus = ntStatusQuery();
    // No DELETE right: a handle with it would refuse every open that does
    // not share deletion (the C runtime's, for one). removeWhileLocked asks
    // for it only when it needs it.
    // A new file is its creator's alone: whoever may read a file may lock it.
    OwnerOnlySecurity security;
    UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.attributes(),
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) {
        const DWORD error = ::GetLastError();
        const LONG status = lastNtStatus == nullptr ? 0 : static_cast<LONG>(lastNtStatus());
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (status == kStatusDeletePending) {
            file.removalPending_ = true;
            file.error_ = describe(path, "being removed, and still open elsewhere");
        } else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            file.error_ = describe(path, "a folder, not a regular file");
        } else {
            file.error_ = describe(path, "cannot open: " + systemMessage(error));
        }
        return file;
    }
    // A device name ("NUL", "CON") opens as something other than a disk file.
    const DWORD type = ::GetFileType(handle.get());
    FILE_ATTRIBUTE_TAG_INFO tag{};
    std::string refusal;
    if (type != FILE_TYPE_DISK) {
        refusal = "a device, not a regular file";
    } else if (!::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        refusal = "cannot query: " + systemMessage(::GetLastError());
    } else if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        refusal = "a symbolic link or another reparse point, which is not followed";
    } else if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        refusal = "a folder, not a regular file";
    }
    if (!refusal.empty()) {
        file.error_ = describe(path, refusal);
        return file;
    }
    file.native_ = reinterpret_cast<std::intptr_t>(handle.release());
    return file;
}

bool LockFile::tryLock(std::uint64_t offset) {
    error_.clear();
    if (!isOpen()) {
        error_ = describe(path_, "not open");
        return false;
    }
    OVERLAPPED range = rangeAt(offset);
    if (::LockFileEx(handleOf(native_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
        return true;
    }
    const DWORD error = ::GetLastError();
    // Another holder: not a failure of the system.
    if (error != ERROR_LOCK_VIOLATION) error_ = describe(path_, "cannot lock: " + systemMessage(error));
    return false;
}

bool LockFile::lock(std::uint64_t offset) {
    error_.clear();
    if (!isOpen()) {
        error_ = describe(path_, "not open");
        return false;
    }
    // The handle is synchronous, so LockFileEx returns once the byte is ours.
    OVERLAPPED range = rangeAt(offset);
    if (::LockFileEx(handleOf(native_), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range)) return true;
    error_ = describe(path_, "cannot lock: " + systemMessage(::GetLastError()));
    return false;
}

void LockFile::unlock(std::uint64_t offset) {
    if (!isOpen()) return;
    OVERLAPPED range = rangeAt(offset);
    ::UnlockFileEx(handleOf(native_), 0, 1, 0, &range);
}

bool LockFile::stillNamed() const { return isOpen() && HeldFile::isNamedBy(handleOf(native_), path_); }

bool LockFile::removeWhileLocked() {
    error_.clear();
    // Never removes a file that another user has put at the path meanwhile.
    if (!stillNamed()) {
        error_ = describe(path_, "no longer names the file this holds");
        return false;
    }
    const bool removed = HeldFile::remove(handleOf(native_));
    if (!removed) error_ = describe(path_, "cannot remove: " + systemMessage(::GetLastError()));
    return removed;
}

void LockFile::close() {
    if (!isOpen()) return;
    UniqueHandle(handleOf(std::exchange(native_, kClosed))).reset();
}

}  // namespace VORA::Platform
