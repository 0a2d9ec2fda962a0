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

#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text_windows.h"

namespace VORA::Platform {
namespace {

// Not in every SDK's headers (Windows 10 RS1 and later).
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
struct DispositionEx {
    DWORD flags;
};

constexpr LONG kStatusDeletePending = static_cast<LONG>(0xC0000056);

HANDLE handleOf(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

std::string pathText(const std::filesystem::path& path) { return WideText::toUtf8Replacing(path.native()); }

std::string describe(const std::filesystem::path& path, const std::string& what) {
    return "lock file " + pathText(path) + ": " + what;
}

std::string reasonText(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length > 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
    ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' ||
                                message.back() == L'.')) {
        message.pop_back();
    }
    return WideText::toUtf8Replacing(message) + " (error " + std::to_string(error) + ")";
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

struct FileId {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    bool operator==(const FileId& other) const {
        return volume == other.volume && high == other.high && low == other.low;
    }
};

bool idOf(HANDLE handle, FileId& id) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle, &information)) return false;
    id = {information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
    return true;
}

}  // namespace

LockFile LockFile::open(const std::filesystem::path& path) {
    LockFile file;
    file.path_ = path;
    const NtStatusQuery lastNtStatus = ntStatusQuery();
    // No DELETE right: a handle with it would refuse every open that does
    // not share deletion (the C runtime's, for one). removeWhileLocked asks
    // for it only when it needs it.
    UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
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
            file.error_ = describe(path, "cannot open: " + reasonText(error));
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
        refusal = "cannot query: " + reasonText(::GetLastError());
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
    if (error != ERROR_LOCK_VIOLATION) error_ = describe(path_, "cannot lock: " + reasonText(error));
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
    error_ = describe(path_, "cannot lock: " + reasonText(::GetLastError()));
    return false;
}

void LockFile::unlock(std::uint64_t offset) {
    if (!isOpen()) return;
    OVERLAPPED range = rangeAt(offset);
    ::UnlockFileEx(handleOf(native_), 0, 1, 0, &range);
}

bool LockFile::stillNamed() const {
    if (!isOpen()) return false;
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(handleOf(native_), FileStandardInfo, &standard, sizeof standard) ||
        standard.DeletePending) {
        return false;
    }
    // No access rights needed to read the id; a file being removed refuses
    // even this open.
    const UniqueHandle named(::CreateFileW(path_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING,
                                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!named) return false;
    FileId held;
    FileId current;
    return idOf(handleOf(native_), held) && idOf(named.get(), current) && held == current;
}

bool LockFile::removeWhileLocked() {
    error_.clear();
    // Never removes a file that another user has put at the path meanwhile.
    if (!stillNamed()) {
        error_ = describe(path_, "no longer names the file this holds");
        return false;
    }
    // The same file again, by handle and not by name, with the right to
    // remove it.
    const UniqueHandle removal(::ReOpenFile(handleOf(native_), DELETE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            FILE_FLAG_OPEN_REPARSE_POINT));
    if (!removal) {
        error_ = describe(path_, "cannot remove: " + reasonText(::GetLastError()));
        return false;
    }
    DispositionEx posix{kDispositionDelete | kDispositionPosixSemantics};
    FILE_DISPOSITION_INFO classic{TRUE};
    const bool removed =
        ::SetFileInformationByHandle(removal.get(), kFileDispositionInfoEx, &posix, sizeof posix) ||
        ::SetFileInformationByHandle(removal.get(), FileDispositionInfo, &classic, sizeof classic);
    if (!removed) error_ = describe(path_, "cannot remove: " + reasonText(::GetLastError()));
    return removed;
}

void LockFile::close() {
    if (!isOpen()) return;
    UniqueHandle(handleOf(std::exchange(native_, kClosed))).reset();
}

}  // namespace VORA::Platform
