// Linux source of the process lookup: the numbered folders of /proc, in
// ascending process id. The executable's file name comes from the exe link;
// where that is not readable (another user's process) from the first
// command-line word, as the process was started.
#include "platform/process_list_source.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace VORA::Platform::ProcessListSource {
namespace {

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string executableName(long pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    char target[4096];
    const ssize_t length = ::readlink((folder + "/exe").c_str(), target, sizeof target);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
        std::string path(target, static_cast<std::size_t>(length));
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
            path.resize(path.size() - deleted.size());
        }
        return baseName(path);
    }
    std::ifstream cmdline(folder + "/cmdline", std::ios::binary);
    std::string first;
    std::getline(cmdline, first, '\0');
    return baseName(first);
}

// Not std::tolower: the host's locale must not fold bytes of UTF-8 text.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringAsciiCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

std::vector<long> processIds() {
    std::vector<long> ids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return ids;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long id = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && id > 0) ids.push_back(id);
    }
    ::closedir(proc);
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

long findByExecutableName(const std::string& exeName) {
    if (exeName.empty()) return 0;
    for (long id : processIds()) {
        if (equalIgnoringAsciiCase(executableName(id), exeName)) return id;
    }
    return 0;
}

}  // namespace VORA::Platform::ProcessListSource
