#include "platform/debug_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "platform/debug_output_observer.h"
#include "platform/linux/write_all_posix.h"

namespace VORA::Platform::DebugOutput {
namespace {

constexpr int kDiscard = -1;

// Plain values on purpose: pieces are still written while the library
// unloads, after ordinary static objects may be gone.
std::once_flag channelRead;
std::atomic<int> channelFd{STDERR_FILENO};
bool channelOwned = false;  // a file we opened, closed at unload

// Says once, on standard error, why the channel setting is not used.
void refuse(const char* path, const std::string& why) {
    const std::string line =
        std::string("VORA_DEBUG_OUTPUT: ") + path + ": " + why + "; the log goes to standard error\n";
    (void)writeAll(STDERR_FILENO, line);
}

// Why `path`, which could not be opened for the log, was not taken. The
// decision was open's; this look only words it.
std::string openFailure(const char* path, int error) {
    struct stat seen {};
    if (::lstat(path, &seen) == 0) {
        if (S_ISLNK(seen.st_mode)) return "a symbolic link is not followed";
        if (!S_ISREG(seen.st_mode)) return "not a regular file";
    }
    return std::strerror(error);
}

// The log file: opened by the name itself, never through a link that someone
// else may have planted where the name points (a shared temporary folder),
// and only when it is a regular file of this process's user, so that a host
// running with more rights than the link's owner never appends to a file of
// their choosing. Non-blocking, so that a FIFO without a reader cannot hang
// the load; the flag is dropped once the file is known to be regular.
int openLogFile(const char* path) {
    // The log may carry account ids: readable by the owner only.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        refuse(path, openFailure(path, errno));
        return kDiscard;
    }
    struct stat opened {};
    std::string why;
    if (::fstat(fd, &opened) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(opened.st_mode)) {
        why = "not a regular file";
    } else if (opened.st_uid != ::geteuid()) {
        why = "owned by another user (uid " + std::to_string(opened.st_uid) + ")";
    } else if (::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        why = std::strerror(errno);
    }
    if (why.empty()) return fd;
    ::close(fd);
    refuse(path, why);
    return kDiscard;
}

void readChannel() {
    const char* setting = std::getenv("VORA_DEBUG_OUTPUT");
    if (setting == nullptr || *setting == '\0') return;
    if (std::strcmp(setting, "none") == 0) {
        channelFd.store(kDiscard);
        return;
    }
    const int fd = openLogFile(setting);
    // Refused: the default channel, so that no line is lost.
    channelOwned = fd >= 0;
    channelFd.store(fd >= 0 ? fd : STDERR_FILENO);
}

int channel() {
    std::call_once(channelRead, readChannel);
    return channelFd.load(std::memory_order_relaxed);
}

// The wide text is shown as UTF-8, the encoding of a Linux terminal or file.
// A lone surrogate cannot come from the logger; it is shown as U+FFFD.
std::string toUtf8(const char16_t* text) {
    std::string out;
    appendUtf8(std::u16string_view(text), true, out);
    return out;
}

void writePiece(std::string_view piece) {
    if (toObserver(piece)) return;
    const int fd = channel();
    if (fd < 0 || piece.empty()) return;
    // One write per piece, as the system call of the debugger service does;
    // a short write of a huge piece is continued rather than lost. A failed
    // one is dropped: the channel has no one to report to.
    (void)writeAll(fd, piece);
}

}  // namespace

void initialize() { (void)channel(); }

bool discardsEverything() {
    return channel() < 0 && !observerSet();
}

void shutdown() {
    std::call_once(channelRead, [] {});
    const int fd = channelFd.exchange(kDiscard);
    if (channelOwned && fd >= 0) ::close(fd);
    channelOwned = false;
}

void writeWide(const char16_t* text) { writePiece(toUtf8(text)); }

void writeNarrow(const char* text) { writePiece(std::string_view(text)); }

}  // namespace VORA::Platform::DebugOutput
