// Linux sources of the file-system locations: the dynamic loader for the
// library's own file, /proc for the executable, the XDG base and user
// directories for the user's folders, TMPDIR for the temporary folder and
// statx for the birth time.
#include "platform/file_system_source.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace VORA::Platform::FileSystemSource {
namespace {

namespace fs = std::filesystem;

// An address inside this library for the loader to look up.
void addressInsideLibrary() {}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The XDG rules ignore base-directory variables that are not absolute.
fs::path absoluteEnvironmentPath(const char* name) {
    fs::path value(environment(name));
    return value.is_absolute() ? value : fs::path();
}

fs::path readLink(const char* link) {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t length = ::readlink(link, buffer.data(), buffer.size());
        if (length < 0) return {};
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return fs::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
        }
        buffer.resize(buffer.size() * 2);
    }
}

fs::path configFolder() {
    fs::path config = absoluteEnvironmentPath("XDG_CONFIG_HOME");
    if (!config.empty()) return config;
    const fs::path home = profileFolder();
    return home.empty() ? fs::path() : home / ".config";
}

// One entry of user-dirs.dirs: XDG_DOCUMENTS_DIR="$HOME/Documents". Only a
// value that is absolute, "$HOME" or starts with "$HOME/" is valid there.
fs::path userDirFromConfig(const std::string& key, const fs::path& home) {
    const fs::path config = configFolder();
    if (config.empty()) return {};
    std::ifstream file(config / "user-dirs.dirs");
    std::string line;
    const std::string prefix = key + "=\"";
    fs::path found;
    while (std::getline(file, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        const std::size_t end = line.rfind('"');
        if (end < prefix.size()) continue;
        std::string value;
        for (std::size_t i = prefix.size(); i < end; ++i) {
            if (line[i] == '\\' && i + 1 < end) ++i;
            value += line[i];
        }
        // $HOME stands for the home folder only as a whole path component.
        if (value == "$HOME" || value.compare(0, 6, "$HOME/") == 0) {
            if (home.empty()) continue;
            std::string rest = value.substr(5);
            while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
            found = rest.empty() ? home : home / rest;
        } else if (!value.empty() && value.front() == '/') {
            found = fs::path(value);
        }
    }
    return found;
}

// The loader keeps the name the library was opened by, which may be relative
// to the working folder of that moment; the host may change folder later.
// So the name is made absolute once, while the library loads.
fs::path resolveOwnLibraryFile() {
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&addressInsideLibrary), &info, reinterpret_cast<void**>(&map),
                  RTLD_DL_LINKMAP) == 0) {
        return {};
    }
    // Linked into the executable itself (the loader lists it with no name):
    // the library's file is the executable's.
    if (map != nullptr && (map->l_name == nullptr || map->l_name[0] == '\0')) return executableFile();
    if (info.dli_fname == nullptr || info.dli_fname[0] == '\0') return {};
    std::error_code error;
    fs::path file = fs::absolute(fs::path(info.dli_fname), error);
    return error ? fs::path() : file;
}

// Plain storage: it needs no destructor while the library unloads (the
// backup file is written then), and leaves nothing behind on the heap when
// the host unloads the library.
char fileAtLoad[PATH_MAX] = {};

bool rememberFileAtLoad() {
    const std::string file = resolveOwnLibraryFile().string();
    if (file.empty() || file.size() >= sizeof fileAtLoad) return false;
    std::memcpy(fileAtLoad, file.c_str(), file.size() + 1);
    return true;
}

[[maybe_unused]] const bool rememberedAtLoad = rememberFileAtLoad();

}  // namespace

fs::path ownLibraryFile() {
    // Empty only when asked before this file's initialisation ran, or when
    // the name did not fit.
    if (fileAtLoad[0] != '\0') return fs::path(fileAtLoad);
    return resolveOwnLibraryFile();
}

fs::path executableFile() { return readLink("/proc/self/exe"); }

fs::path localApplicationDataFolder() {
    fs::path data = absoluteEnvironmentPath("XDG_DATA_HOME");
    if (!data.empty()) return data;
    const fs::path home = profileFolder();
    return home.empty() ? fs::path() : home / ".local" / "share";
}

fs::path documentsFolder() {
    const fs::path home = profileFolder();
    fs::path configured = userDirFromConfig("XDG_DOCUMENTS_DIR", home);
    if (!configured.empty()) return configured;
    return home.empty() ? fs::path() : home / "Documents";
}

fs::path profileFolder() {
    const std::string home = environment("HOME");
    if (!home.empty()) return fs::path(home);
    // HOME unset: the password database's entry of the effective user.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr) {
        return {};
    }
    return fs::path(result->pw_dir);
}

std::string temporaryFolderText() {
    const std::string tmpdir = environment("TMPDIR");
    return tmpdir.empty() ? std::string("/tmp") : tmpdir;
}

// Linux names are bytes: the path holds them as they are.
fs::path pathFromSystemText(const std::string& text) { return fs::path(text); }

const char* libraryExtension() { return ".so"; }

std::optional<std::int64_t> creationTimeSeconds(const fs::path& file) {
    struct statx status {};
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &status) != 0) return std::nullopt;
    if ((status.stx_mask & STATX_BTIME) == 0) return std::nullopt;
    return static_cast<std::int64_t>(status.stx_btime.tv_sec);
}

}  // namespace VORA::Platform::FileSystemSource
