#include "vora/platform/file_system.h"

#include <optional>

#include "base/mutex.h"
#include "base/never_destroyed.h"
#include "platform/bundle_path_override.h"
#include "platform/file_system_source.h"

namespace VORA::Platform::FileSystem {
namespace {

// The longest temporary-folder name the SDK accepts, separator included: a
// 260-character buffer with its terminator.
constexpr std::size_t kMaxTempPathLength = 259;

std::filesystem::path parentOf(const std::filesystem::path& file) {
    if (file.empty()) return {};
    return file.parent_path();
}

struct BundlePathOverride {
    Base::Mutex mutex;
    std::optional<std::filesystem::path> folder GUARDED_BY(mutex);
};

BundlePathOverride& bundlePathOverride() {
    static NeverDestroyed<BundlePathOverride> instance;
    return instance.get();
}

}  // namespace

void overrideBundlePath(std::optional<std::filesystem::path> folder) {
    BundlePathOverride& o = bundlePathOverride();
    Base::MutexLock lock(o.mutex);
    o.folder = std::move(folder);
}

std::filesystem::path bundlePath() {
    {
        BundlePathOverride& o = bundlePathOverride();
        Base::MutexLock lock(o.mutex);
        if (o.folder) return *o.folder;
    }
    return parentOf(FileSystemSource::ownLibraryFile());
}

std::filesystem::path executablePath() { return parentOf(FileSystemSource::executableFile()); }

std::filesystem::path mainResourceDirectory() {
    return bundlePath() / "resources";
}

std::filesystem::path applicationSupportDirectory() {
    return FileSystemSource::localApplicationDataFolder();
}

std::filesystem::path documentDirectory() { return FileSystemSource::documentsFolder(); }

std::filesystem::path homeDirectory() { return FileSystemSource::profileFolder(); }

std::filesystem::path tempDirectory() {
    std::string text = FileSystemSource::temporaryFolderText();
    if (text.empty()) return {};
    const char separator = static_cast<char>(std::filesystem::path::preferred_separator);
    // Added before measuring, so the limit counts it: 258 characters without a separator become
    // 259 and pass, 259 become 260 and give an empty path.
    if (text.back() != separator) text += separator;
    if (text.size() > kMaxTempPathLength) return {};
    return FileSystemSource::pathFromSystemText(text);
}

// Returns bare file names, not paths, in whatever order the directory iterator yields; subfolders
// are not entered.
std::vector<std::string> loadLibrariesFromFolder(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    // The throwing status call reports a missing folder as not_found and
    // throws for every other failure, which is exactly the rule wanted.
    const fs::file_status folderStatus = fs::status(folder);
    if (!fs::exists(folderStatus) || !fs::is_directory(folderStatus)) return names;

    const fs::path extension(FileSystemSource::libraryExtension());
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (!fs::is_regular_file(entry.status())) continue;
        // Only the last suffix counts, compared exactly: with ".so", "liba.so" matches but
        // "liba.so.1" has extension ".1" and is skipped.
        if (entry.path().extension() != extension) continue;
        names.push_back(entry.path().filename().string());
    }
    return names;
}

std::chrono::time_point<std::chrono::system_clock> creationDate(const std::filesystem::path& file) {
    using Clock = std::chrono::system_clock;
    const std::optional<std::int64_t> seconds = FileSystemSource::creationTimeSeconds(file);
    // An unknown time becomes the clock's epoch, which callers cannot tell from a real creation
    // time of that instant.
    if (!seconds) return Clock::time_point{};
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(*seconds)));
}

}  // namespace VORA::Platform::FileSystem
