// Durable writes on Windows: FlushFileBuffers on the file's handle puts its
// bytes and its own metadata on the device; a folder's entries (a new name,
// a rename or a removal inside it) are flushed through a handle to the
// folder itself, which needs write access and backup semantics to open.
#include "platform/durable_file.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "platform/durable_file_steps.h"
#include "platform/windows/owner_only_windows.h"
#include "platform/windows/system_message_windows.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text_windows.h"

namespace VORA::Platform::DurableFile {
namespace {

// WriteFile takes a DWORD count, so a large buffer goes out in chunks of at most 2147483647 bytes:
// 5 GiB needs at least three. A call that succeeds but writes nothing counts as a failure, since
// the loop would otherwise not advance. Empty `bytes` succeed without a call.
bool writeAll(HANDLE file, const std::string& bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, std::numeric_limits<DWORD>::max() / 2));
        DWORD written = 0;
        if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        left -= written;
    }
    return true;
}

}  // namespace

namespace Steps {

bool NewFile::create(const std::filesystem::path& path) {
    close();
    // CREATE_NEW and no reparse point followed: the bytes go into a file of
    // our own, never through a link.
    OwnerOnlySecurity security;
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    native_ = reinterpret_cast<std::intptr_t>(handle);
    return true;
}

bool NewFile::write(const std::string& bytes) { return writeAll(reinterpret_cast<HANDLE>(native_), bytes); }

bool NewFile::flush() { return ::FlushFileBuffers(reinterpret_cast<HANDLE>(native_)) != 0; }

bool NewFile::close() {
    if (native_ == -1) return true;
    return UniqueHandle(reinterpret_cast<HANDLE>(std::exchange(native_, -1))).close();
}

bool removeName(const std::filesystem::path& path) {
    return ::DeleteFileW(path.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// MOVEFILE_WRITE_THROUGH returned once the rename was on the device.
bool makeRenameDurable(const std::filesystem::path&) { return true; }

std::string lastFailure() { return systemMessage(::GetLastError()); }

std::string shown(const std::filesystem::path& path) { return WideText::toUtf8Replacing(path.wstring()); }

}  // namespace Steps

using Steps::shown;

ReadResult readRegularFile(const std::filesystem::path& path, std::uintmax_t maxSize, std::string& bytes,
                           std::string& reason) {
    bytes.clear();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ReadResult::Missing;
        reason = shown(path) + ": " + systemMessage(error);
        return ReadResult::Failed;
    }
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return ReadResult::NotRegular;
    }
    UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.isValid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ReadResult::Missing;
        reason = shown(path) + ": " + systemMessage(error);
        return ReadResult::Failed;
    }
    // A pipe or a device opened by name is no backup file.
    if (::GetFileType(handle.get()) != FILE_TYPE_DISK) return ReadResult::NotRegular;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle.get(), &information)) {
        reason = shown(path) + ": " + systemMessage(::GetLastError());
        return ReadResult::Failed;
    }
    if ((information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return ReadResult::NotRegular;
    }
    const std::uint64_t size =
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    if (size > maxSize) return ReadResult::TooLarge;
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() > maxSize) return ReadResult::TooLarge;
            bytes.resize(bytes.size() + 4096);
        }
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(handle.get(), bytes.data() + done, chunk, &got, nullptr)) {
            reason = shown(path) + ": " + systemMessage(::GetLastError());
            bytes.clear();
            return ReadResult::Failed;
        }
        if (got == 0) break;
        done += got;
    }
    bytes.resize(done);
    if (bytes.size() > maxSize) return ReadResult::TooLarge;
    return ReadResult::Read;
}

// False means that a change to the folder's entries may not be on the device yet, not that the
// change did not happen. An empty path means the current folder, as in folderOf.
bool syncFolder(const std::filesystem::path& folder) {
    const std::filesystem::path target = folder.empty() ? std::filesystem::path(".") : folder;
    UniqueHandle handle(::CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.isValid()) return false;
    // Backup semantics open plain files too; only a folder is flushed here.
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle.get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return false;
    }
    return ::FlushFileBuffers(handle.get()) != 0;
}

}  // namespace VORA::Platform::DurableFile
