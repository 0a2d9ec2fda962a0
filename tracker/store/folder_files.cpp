/*
 * Builds the names of the store's files and recognises them again in a folder. The path helpers
 * only compute names and touch no disk. list() is the function that reads the directory, and it
 * sorts entries into kinds by name alone, so logName() and its tests must agree on the pattern.
 */
#include "tracker/store/folder_files.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace VORA::Tracker::FolderFiles {
namespace {

namespace fs = std::filesystem;

constexpr char kBase[] = "TessavineSendEventBackup";

// Lower case only, as logName() prints it; an empty text is refused.
bool allHex(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// += extends the last component, where / would start a new one.
fs::path withSuffix(const fs::path& file, const char* suffix) {
    fs::path companion = file;
    companion += suffix;
    return companion;
}

}  // namespace

std::string logName(std::uint64_t id) {
    // sizeof counts the terminating zero, so 25 + 20 = 45 bytes hold the 24 letters, the dot, 16
    // digits and the zero.
    char name[sizeof kBase + 20];
    // Padding to 16 digits is what list() relies on to find the id, and it makes name order equal
    // id order: 255 becomes "00000000000000ff".
    std::snprintf(name, sizeof name, "%s.%016llx", kBase, static_cast<unsigned long long>(id));
    return name;
}

fs::path plainPath(const fs::path& folder) { return folder / kBase; }
fs::path journalOf(const fs::path& file) { return withSuffix(file, ".journal"); }
fs::path tempOf(const fs::path& file) { return withSuffix(file, ".temp"); }
fs::path stagingOf(const fs::path& file) { return withSuffix(file, ".new"); }

bool isMovedAside(const fs::path& file) {
    const std::string name = file.filename().u8string();
    const std::size_t at = name.rfind(".replaced");
    // 9 is the length of ".replaced": "x.replaced12" passes, "x.replaced1a" does not.
    return at != std::string::npos && (at + 9 == name.size() || allDigits(name.substr(at + 9)));
}

fs::path unmovedOf(const fs::path& file) {
    const std::string name = file.filename().u8string();
    // Only the last marker is cut. Without one, rfind gives npos and the name stays whole.
    return file.parent_path() / fs::u8path(name.substr(0, name.rfind(".replaced")));
}

std::vector<FolderFile> list(const fs::path& folder) {
    std::vector<FolderFile> found;
    const std::string prefix = std::string(kBase) + ".";
    std::error_code failed;
    // An empty path cannot be iterated, so the current directory is scanned, while the results
    // keep the folder as the caller gave it.
    const fs::path where = folder.empty() ? fs::path(".") : folder;
    for (fs::directory_iterator entry(where, failed), end; !failed && entry != end; entry.increment(failed)) {
        const std::string name = entry->path().filename().u8string();
        const fs::path path = folder / entry->path().filename();
        if (name == kBase) {
            found.push_back({FolderFile::Plain, path});
            continue;
        }
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        const bool log = rest.size() >= 16 && allHex(rest.substr(0, 16));
        const std::string after = log ? rest.substr(16) : rest;
        const bool replaced = after.compare(0, 9, ".replaced") == 0 && (after.size() == 9 || allDigits(after.substr(9)));
        // The prefix has already taken the dot, so a plain file moved aside shows up here as
        // "replaced" or "replaced2".
        if (rest.compare(0, 8, "replaced") == 0 && (rest.size() == 8 || allDigits(rest.substr(8)))) {
            found.push_back({FolderFile::Plain, path});
        } else if (log && (after.empty() || replaced)) {
            found.push_back({FolderFile::Log, path});
        } else if (log && after == ".new") {
            found.push_back({FolderFile::Staging, path});
        } else if (rest.compare(0, 5, "guest") == 0 && allDigits(rest.substr(5))) {
            // The digits must reach the end, which keeps "guest3.journal" out of the list.
            found.push_back({FolderFile::Guest, path});
        } else if (rest.compare(0, 5, "exit-") == 0 && allHex(rest.substr(5))) {
            found.push_back({FolderFile::Exit, path});
        }
    }
    std::sort(found.begin(), found.end(), [](const FolderFile& a, const FolderFile& b) {
        if ((a.kind == FolderFile::Plain) != (b.kind == FolderFile::Plain)) return a.kind == FolderFile::Plain;
        return a.path < b.path;
    });
    return found;
}

}  // namespace VORA::Tracker::FolderFiles
