// Durable writes on Windows: FlushFileBuffers on the file's handle puts its
// bytes and its own metadata on the device; a folder's entries (a new name,
// a rename or a removal inside it) are flushed through a handle to the
// folder itself, which needs write access and backup semantics to open.
#include "platform/durable_file.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <string>

#include "platform/windows/owner_only_windows.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wide_text_windows.h"

namespace VORA::Platform::DurableFile {
namespace {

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

std::string systemReason(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length > 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
    ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
        message.pop_back();
    }
    if (message.empty()) return "error " + std::to_string(error);
    return WideText::toUtf8Replacing(message);
}

std::string shown(const std::filesystem::path& path) { return WideText::toUtf8Replacing(path.wstring()); }

}  // namespace

bool writeFileContent(const std::filesystem::path& file, const std::string& bytes) {
    // Readers (a scanner, a viewer) may hold the old file open for reading.
    OwnerOnlySecurity security;
    UniqueHandle handle(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, security.attributes(),
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.isValid()) return false;
    bool ok = writeAll(handle.get(), bytes) && ::FlushFileBuffers(handle.get()) != 0;
    if (!handle.close()) ok = false;
    return ok;
}

bool replaceFileWith(const std::filesystem::path& file, const std::filesystem::path& staging,
                     const std::function<bool(std::string& piece)>& next, std::string& reason) {
    const auto fail = [&](const char* step, DWORD error) {
        reason = std::string(step) + " " + shown(staging) + ": " + systemReason(error);
        ::DeleteFileW(staging.c_str());
        return false;
    };
    // A leftover of a save cut short, or anything planted under the name.
    if (!::DeleteFileW(staging.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        return fail("cannot remove", ::GetLastError());
    }
    // CREATE_NEW and no reparse point followed: the bytes go into a file of
    // our own, never through a link.
    OwnerOnlySecurity security;
    UniqueHandle handle(::CreateFileW(staging.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.isValid()) return fail("cannot create", ::GetLastError());
    std::string piece;
    bool more = true;
    while (more) {
        piece.clear();
        try {
            more = next(piece);
        } catch (const std::exception& e) {
            handle.close();
            ::DeleteFileW(staging.c_str());
            reason = "cannot print " + shown(staging) + ": " + e.what();
            return false;
        }
        if (!writeAll(handle.get(), piece)) {
            const DWORD error = ::GetLastError();
            handle.close();
            return fail("cannot write", error);
        }
    }
    if (!::FlushFileBuffers(handle.get())) {
        const DWORD error = ::GetLastError();
        handle.close();
        return fail("cannot flush", error);
    }
    // A failed close can report a write error the file system deferred.
    if (!handle.close()) return fail("cannot close", ::GetLastError());
    if (!::MoveFileExW(staging.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = ::GetLastError();
        reason = "cannot rename " + shown(staging) + " to " + shown(file) + ": " + systemReason(error);
        ::DeleteFileW(staging.c_str());
        return false;
    }
    // MOVEFILE_WRITE_THROUGH returns once the rename is on the device.
    return true;
}

bool appendToFile(const std::filesystem::path& file, const std::string& bytes, std::string& reason) {
    UniqueHandle handle(::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.isValid()) {
        reason = "cannot open " + shown(file) + ": " + systemReason(::GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileType(handle.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle.get(), &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        reason = "cannot append to " + shown(file) + ": not a regular file";
        return false;
    }
    if (!writeAll(handle.get(), bytes) || !::FlushFileBuffers(handle.get())) {
        reason = "cannot append to " + shown(file) + ": " + systemReason(::GetLastError());
        return false;
    }
    if (!handle.close()) {
        reason = "cannot close " + shown(file) + ": " + systemReason(::GetLastError());
        return false;
    }
    return true;
}

ReadResult readRegularFile(const std::filesystem::path& path, std::uintmax_t maxSize, std::string& bytes,
                           std::string& reason) {
    bytes.clear();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ReadResult::Missing;
        reason = shown(path) + ": " + systemReason(error);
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
        reason = shown(path) + ": " + systemReason(error);
        return ReadResult::Failed;
    }
    // A pipe or a device opened by name is no backup file.
    if (::GetFileType(handle.get()) != FILE_TYPE_DISK) return ReadResult::NotRegular;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle.get(), &information)) {
        reason = shown(path) + ": " + systemReason(::GetLastError());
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
            reason = shown(path) + ": " + systemReason(::GetLastError());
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
