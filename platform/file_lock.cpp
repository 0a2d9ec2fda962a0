#include "platform/file_lock.h"

#include <chrono>
#include <thread>

namespace VORA::Platform {
namespace {

// How long openLocked waits for a removed file whose name stays until its
// last holder closes it. Each holder that follows the protocol closes it as
// soon as it gets the lock, so this passes only when someone keeps the old
// file open without locking it.
constexpr auto kRemovalPatience = std::chrono::seconds(10);
constexpr auto kRemovalPoll = std::chrono::milliseconds(2);
// Each new open follows a removal while this waited; past this many, the
// answer of stillNamed is taken to be wrong rather than to loop for ever.
constexpr int kMaxReopens = 1000;

}  // namespace

LockFile LockFile::openLocked(const std::filesystem::path& path, std::uint64_t offset) {
    const auto deadline = std::chrono::steady_clock::now() + kRemovalPatience;
    int reopens = 0;
    for (;;) {
        LockFile file = open(path);
        if (!file.isOpen()) {
            if (file.removalPending_ && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(kRemovalPoll);
                continue;
            }
            return file;
        }
        if (!file.lock(offset)) {
            file.close();
            return file;
        }
        // Whoever removes the file does so holding a lock, so once this holds
        // one the answer cannot change until this lets go.
        if (file.stillNamed()) return file;
        // Removed or replaced while this waited: its lock guards nothing any
        // more. Closing it lets go of that lock before the path is opened anew.
        if (++reopens == kMaxReopens) {
            file.close();
            file.error_ = "lock file " + path.u8string() + ": removed again and again while waiting for it";
            return file;
        }
    }
}

}  // namespace VORA::Platform
