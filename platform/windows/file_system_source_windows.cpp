// Windows sources of the file-system locations: the loader's module table
// for the library's and the executable's files, the shell's known folders
// for the user's folders, GetTempPathA for the temporary folder (read in the
// file calls' code page) and the C runtime's 64-bit stat for the creation
// time.
#include "platform/file_system_source.h"

#include <windows.h>
#include <shlobj.h>
#include <knownfolders.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/windows/module_file_windows.h"

namespace VORA::Platform::FileSystemSource {
namespace {

namespace fs = std::filesystem;

// An address inside this library for the loader to look up.
const char addressInsideLibrary = 0;

fs::path knownFolder(REFKNOWNFOLDERID id) {
    PWSTR text = nullptr;
    fs::path folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &text)) && text != nullptr) folder = fs::path(text);
    // Freed on failure too: the call may allocate before it fails.
    ::CoTaskMemFree(text);
    return folder;
}

}  // namespace

fs::path ownLibraryFile() {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&addressInsideLibrary), &module)) {
        return {};
    }
    return fs::path(ModuleFile::fileName(module));
}

fs::path executableFile() { return fs::path(ModuleFile::fileName(nullptr)); }

fs::path localApplicationDataFolder() { return knownFolder(FOLDERID_LocalAppData); }

fs::path documentsFolder() { return knownFolder(FOLDERID_Documents); }

fs::path profileFolder() { return knownFolder(FOLDERID_Profile); }

// The name in the ANSI code page, as the narrow call gives it; a name that
// does not fit MAX_PATH leaves nothing.
std::string temporaryFolderText() {
    char buffer[MAX_PATH] = {};
    const DWORD length = ::GetTempPathA(MAX_PATH, buffer);
    if (length == 0 || length >= MAX_PATH) return {};
    return std::string(buffer, length);
}

// Read in the code page the narrow file calls use, not through the C
// runtime's locale, which can differ from it and then names another folder.
fs::path pathFromSystemText(const std::string& text) {
    if (text.empty()) return {};
    const UINT codePage = ::AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int length = static_cast<int>(text.size());
    const int size = ::MultiByteToWideChar(codePage, 0, text.data(), length, nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(codePage, 0, text.data(), length, wide.data(), size);
    return fs::path(wide);
}

const char* libraryExtension() { return ".dll"; }

// The wide form of the runtime's stat: the narrow one reads its path in the
// ANSI code page, which cannot name every file. On Windows st_ctime is the
// creation time.
std::optional<std::int64_t> creationTimeSeconds(const fs::path& file) {
    struct _stat64 status {};
    if (::_wstat64(file.c_str(), &status) != 0) return std::nullopt;
    return static_cast<std::int64_t>(status.st_ctime);
}

}  // namespace VORA::Platform::FileSystemSource
