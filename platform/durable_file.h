// Writes that survive a crash or a power cut once they have returned: the
// bytes, and the folder entry that names them, are on the storage device.
#pragma once

#include <filesystem>
#include <string>

namespace VORA::Platform::DurableFile {

// Creates or truncates `file`, writes `bytes` exactly as given, flushes them to
// the device and then flushes the folder that holds the file, so that a newly
// created entry is durable too. False when any step fails; the file may then
// hold part of the bytes.
bool writeFile(const std::filesystem::path& file, const std::string& bytes);

// The same without the folder flush, for a caller that changes more entries
// of the folder and then flushes it once with syncFolder: the bytes are on
// the device when this returns, the file's entry only after that flush.
bool writeFileContent(const std::filesystem::path& file, const std::string& bytes);

// Flushes the folder's entries (after a rename or a removal inside it). False
// when the folder cannot be opened or flushed.
bool syncFolder(const std::filesystem::path& folder);

}  // namespace VORA::Platform::DurableFile
