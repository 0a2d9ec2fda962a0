// A file held open through a handle, for the sources that lock files: whether
// a path still names it, and its removal through the handle rather than the
// name, so that it is always the held file that goes.
#pragma once

#include <windows.h>

#include <filesystem>

namespace VORA::Platform::HeldFile {

// True when `path` names the very file `held` is open on: not removed (or
// being removed), not replaced. Wine never reports a pending removal, so the
// ids of the handle and of what the path opens are compared as well.
bool isNamedBy(HANDLE held, const std::filesystem::path& path);

// Removes the held file's name, at once where the system has POSIX
// semantics (Windows 10 and later, on NTFS); elsewhere (older systems, other
// file systems, Wine) the name goes when the last handle to the file is
// closed. False with GetLastError set when the system refuses.
bool remove(HANDLE held);

}  // namespace VORA::Platform::HeldFile
