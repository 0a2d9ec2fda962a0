// Writes the whole of a buffer to a file descriptor: a short write goes on
// with the rest, an interrupted one is tried again, and a write that takes
// nothing of a rest that is not empty is a failure (EIO) rather than a loop
// that never ends. In a header, so that the tools and test programs that do
// not link the library share it; it calls nothing but write(2), so a forked
// child may use it too.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

namespace VORA::Platform {

// False when a write failed, with errno saying why; what went out before
// stays written.
inline bool writeAll(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace VORA::Platform
