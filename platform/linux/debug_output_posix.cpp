#include "platform/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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

void readChannel() {
    const char* setting = std::getenv("VORA_DEBUG_OUTPUT");
    if (setting == nullptr || *setting == '\0') return;
    if (std::strcmp(setting, "none") == 0) {
        channelFd.store(kDiscard);
        return;
    }
    // The log may carry account ids: readable by the owner only.
    const int fd = ::open(setting, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    channelOwned = fd >= 0;
    channelFd.store(fd >= 0 ? fd : kDiscard);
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
