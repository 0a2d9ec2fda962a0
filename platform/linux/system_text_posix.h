// Texts for what the system answers, shared by the POSIX sources: the
// message of an errno value and the kind of a file that is not a regular
// one, for the reasons they give their callers.
#pragma once

#include <string.h>
#include <sys/stat.h>

#include <string>

namespace VORA::Platform {

inline std::string systemMessage(int error) {
    char buffer[256];
    // The GNU form returns the text, which may or may not be the buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

inline std::string fileKindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a special file";
}

}  // namespace VORA::Platform
