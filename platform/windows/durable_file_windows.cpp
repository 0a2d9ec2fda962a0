// Durable writes on Windows: FlushFileBuffers on the file's handle puts its
// bytes and its own metadata on the device; a folder's entries (a new name,
// a rename or a removal inside it) are flushed through a handle to the
// folder itself, which needs write access and backup semantics to open.
#include "platform/durable_file.h"

#include <windows.h>

#include <algorithm>
#include <limits>

namespace VORA::Platform::DurableFile {
namespace {

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (valid()) ::CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    // A failed close can report a write error the file system deferred.
    bool close() {
        const bool ok = ::CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE handle_;
};

std::filesystem::path folderOf(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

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

bool writeFileContent(const std::filesystem::path& file, const std::string& bytes) {
    // Readers (a scanner, a viewer) may hold the old file open for reading.
    Handle handle(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) return false;
    bool ok = writeAll(handle.get(), bytes) && ::FlushFileBuffers(handle.get()) != 0;
    if (!handle.close()) ok = false;
    return ok;
}

bool writeFile(const std::filesystem::path& file, const std::string& bytes) {
    return writeFileContent(file, bytes) && syncFolder(folderOf(file));
}

bool syncFolder(const std::filesystem::path& folder) {
    const std::filesystem::path target = folder.empty() ? std::filesystem::path(".") : folder;
    Handle handle(::CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) return false;
    // Backup semantics open plain files too; only a folder is flushed here.
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle.get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return false;
    }
    return ::FlushFileBuffers(handle.get()) != 0;
}

}  // namespace VORA::Platform::DurableFile
