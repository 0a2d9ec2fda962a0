// The parts of durable writes that are the same on every system; the
// system's own steps are in durable_file_<os>.cpp.
#include "platform/durable_file.h"

namespace VORA::Platform::DurableFile {

std::filesystem::path folderOf(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

bool writeFile(const std::filesystem::path& file, const std::string& bytes) {
    return writeFileContent(file, bytes) && syncFolder(folderOf(file));
}

bool replaceFile(const std::filesystem::path& file, const std::filesystem::path& staging, const std::string& bytes,
                 std::string& reason) {
    return replaceFileWith(
        file, staging,
        [&bytes](std::string& piece) {
            piece = bytes;
            return false;
        },
        reason);
}

}  // namespace VORA::Platform::DurableFile
