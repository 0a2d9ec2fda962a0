#include "platform/windows/held_file_windows.h"

#include "platform/windows/unique_handle.h"

namespace VORA::Platform::HeldFile {
namespace {

// Not in every SDK's headers (Windows 10 RS1 and later).
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
struct DispositionEx {
    DWORD flags;
};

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

bool isNamedBy(HANDLE held, const std::filesystem::path& path) {
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(held, FileStandardInfo, &standard, sizeof standard) || standard.DeletePending) {
        return false;
    }
    // No access rights needed to read the id; a file being removed refuses
    // even this open.
    const UniqueHandle named(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING,
                                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!named) return false;
    FileId heldId;
    FileId namedId;
    return idOf(held, heldId) && idOf(named.get(), namedId) && heldId == namedId;
}

bool remove(HANDLE held) {
    // The same file again, by handle and not by name, with the right to
    // remove it: the held handle has none, as a handle with it would refuse
    // every open that does not share deletion (the C runtime's, for one).
    const UniqueHandle removal(::ReOpenFile(held, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            FILE_FLAG_OPEN_REPARSE_POINT));
    if (!removal) return false;
    DispositionEx posix{kDispositionDelete | kDispositionPosixSemantics};
    FILE_DISPOSITION_INFO classic{TRUE};
    return ::SetFileInformationByHandle(removal.get(), kFileDispositionInfoEx, &posix, sizeof posix) ||
           ::SetFileInformationByHandle(removal.get(), FileDispositionInfo, &classic, sizeof classic);
}

}  // namespace VORA::Platform::HeldFile
