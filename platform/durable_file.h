// Writes that survive a crash or a power cut once they have returned: the
// bytes, and the folder entry that names them, are on the storage device.
// Reads that accept only a regular file, never blocking on a special one.
// Every file made here is its creator's alone (mode 0600, or an owner-only
// security descriptor on Windows): what they hold is nobody else's to read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace VORA::Platform::DurableFile {

// Puts `bytes` in place of `file` so that a write cut short at any point
// leaves either the previous complete file or the new one: the bytes go to a
// fresh file at `staging` (whatever had that name is removed first, a link is
// never followed), are flushed, and the staging file is renamed over `file`
// (which replaces a link or special file at that name, never writing through
// it); then the folder is flushed. On failure `reason` says which step failed
// and why, and `file` is untouched.
bool replaceFile(const std::filesystem::path& file, const std::filesystem::path& staging,
                 const std::string& bytes, std::string& reason);

// The same for content made piece by piece, so that it never has to be held
// whole: `next` appends the next piece to its (empty) buffer and returns
// whether more follows; each piece is written before the next is asked for.
// False from `next` with nothing appended ends the content.
bool replaceFileWith(const std::filesystem::path& file, const std::filesystem::path& staging,
                     const std::function<bool(std::string& piece)>& next, std::string& reason);

// Flushes the folder's entries (after a rename or a removal inside it). False
// when the folder cannot be opened or flushed.
bool syncFolder(const std::filesystem::path& folder);

// The folder whose entries name `file` ("." for a bare file name): the one
// to flush after a change of the file's name.
std::filesystem::path folderOf(const std::filesystem::path& file);

enum class ReadResult {
    Read,        // `bytes` holds the whole file
    Missing,     // nothing at the path
    NotRegular,  // a link, a folder, a FIFO, a device...: not opened for reading
    TooLarge,    // larger than the limit: not read
    Failed,      // it exists but cannot be read (`reason` says why)
};

// Reads the regular file at `path` (not through a link) without ever waiting
// for a writer, as a FIFO would make an ordinary open wait.
ReadResult readRegularFile(const std::filesystem::path& path, std::uintmax_t maxSize, std::string& bytes,
                           std::string& reason);

}  // namespace VORA::Platform::DurableFile
