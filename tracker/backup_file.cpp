#include "tracker/backup_file.h"

#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/json_value.h"
#include "platform/durable_file.h"
#include "tracker/tessavine_atomic_queue.h"
#include "tracker/tessavine_context.h"
#include "vora/core/logger.h"
#include "vora/platform/file_system.h"

namespace VORA::Tracker {
namespace {

namespace fs = std::filesystem;
using Core::JsonType;
using Core::JsonValue;
using Core::Logger::Log;

// The file nests event attributes one level deeper than a command does, so
// whatever a command could carry must still load.
constexpr int kFileMaxDepth = JsonValue::kMaxDepth + 8;

// Whether path names a regular file; a missing file is false, any other
// failure of the query throws.
bool isRegularFile(const fs::path& path) { return fs::is_regular_file(fs::status(path)); }

// Ignores failures that leave nothing worse than before.
bool isRegularFileNoThrow(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::status(path, error));
}

// The whole file as bytes; false when it is not a regular file or cannot be read.
bool readFile(const fs::path& path, std::string& text, bool& tooLarge) {
    std::error_code error;
    if (!fs::is_regular_file(fs::status(path, error))) return false;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return false;
    if (size > BackupFile::kMaxReadSize) {
        tooLarge = true;
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Read in one go into a buffer of the measured size, then whatever the
    // file may have grown by since it was measured.
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return false;
    if (in) {
        in.clear();
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return false;
    }
    if (text.size() > BackupFile::kMaxReadSize) tooLarge = true;
    return true;
}

// The companion that holds the previous content while a write is under way.
fs::path tempPathOf(const fs::path& file) {
    fs::path temp = file;
    temp += ".temp";
    return temp;
}

// The backup lock of the process, and whether the file at a path holds only
// what the handlers of this process already have in memory (they read it,
// wrote it or removed it): a handler that follows another then need not, and
// must not, read it again. Trivially destructible, so the unload order does
// not matter; the path is kept as its hash.
std::mutex processLock;
struct {
    bool claimed = false;
    std::size_t pathHash = 0;
} fileState;

void markClaimed(const fs::path& path, bool claimed) {
    fileState.claimed = claimed;
    fileState.pathHash = fs::hash_value(path);
}

bool isClaimed(const fs::path& path) {
    return fileState.claimed && fileState.pathHash == fs::hash_value(path);
}

class FileTooLarge : public std::runtime_error {
public:
    FileTooLarge()
        : std::runtime_error("the file is larger than " + std::to_string(BackupFile::kMaxReadSize) +
                             " bytes and is not read") {}
};

}  // namespace

BackupFile::BackupFile(fs::path folder) : folder_(std::move(folder)) {}

fs::path BackupFile::path() const {
    std::lock_guard<std::mutex> lock(processLock);
    return path_;
}

void BackupFile::load(std::weak_ptr<TessavineAtomicQueue> queueRef, bool gateOpen,
                      const std::vector<std::string>& eventList, bool followsAnotherHandler) {
    std::lock_guard<std::mutex> lock(processLock);
    const std::shared_ptr<TessavineAtomicQueue> queue = queueRef.lock();
    if (!queue) return;

    const fs::path folder = folder_ ? *folder_ : Platform::FileSystem::bundlePath();
    const fs::path file = folder / kFileName;
    path_ = file;
    const fs::path temp = tempPathOf(file);
    if (followsAnotherHandler && isClaimed(path_)) return;
    // Unless the content turns out to be restored below, a later handler
    // must read it again.
    markClaimed(path_, false);

    // An empty folder is the current directory, which exists.
    if (!folder.empty() && !fs::exists(folder)) {
        std::error_code ignored;
        fs::create_directories(folder, ignored);
        markClaimed(path_, true);
        return;
    }

    // A ".temp" copy means a write was cut short: it holds the last good content.
    if (isRegularFile(temp)) {
        std::error_code ignored;
        if (isRegularFile(file)) fs::remove(file, ignored);
        if (!fs::exists(file)) fs::rename(temp, file, ignored);
    }

    std::string text;
    bool tooLarge = false;
    if (!readFile(file, text, tooLarge)) {
        markClaimed(path_, !isRegularFileNoThrow(file));  // no file: nothing to miss
        return;
    }

    try {
        if (tooLarge) throw FileTooLarge();
        restoreFrom(text, *queue, gateOpen, eventList);
    } catch (const Core::VORAJsonException& e) {
        Log(std::string("Json parse error in backup file : ") + e.what());
    } catch (const std::exception& e) {
        Log(std::string("Failed to parse backup file : ") + e.what());
    } catch (...) {
        Log("Failed to parse backup file");
    }
}

void BackupFile::restoreFrom(const std::string& text, TessavineAtomicQueue& queue, bool gateOpen,
                             const std::vector<std::string>& eventList) {
    // The attributes are parsed straight into the text form the queue holds
    // them in: no tree is built for them.
    JsonValue json = JsonValue::parse(text, backupTextMembers(), kFileMaxDepth);
    if (json.isNull() || !json.contains("context")) return;

    const TessavineContext stored = contextFromJson(json.at("context"));
    const std::shared_ptr<SharedContext> current = queue.context().lock();
    if (!current || !(current->snapshot() == stored)) return;

    if (!json.contains("events")) return;
    JsonValue& events = json.at("events");
    if (events.type() != JsonType::Array) return;
    queue.restore(std::move(events), gateOpen, eventList);
    markClaimed(path_, true);
}

void BackupFile::save(std::weak_ptr<TessavineAtomicQueue> queueRef) {
    // Runs on a timer thread and in a destructor: nothing may escape.
    try {
        std::lock_guard<std::mutex> lock(processLock);
        const std::shared_ptr<TessavineAtomicQueue> queue = queueRef.lock();
        if (!queue || !queue->dirty() || path_.empty()) return;
        write(*queue);
    } catch (...) {
        // The file is left as it was and dirty stays set: the next save retries.
    }
}

bool BackupFile::saveAtProcessExit(std::weak_ptr<TessavineAtomicQueue> queueRef) {
    try {
        std::unique_lock<std::mutex> lock(processLock, std::try_to_lock);
        if (!lock) return false;
        const std::shared_ptr<TessavineAtomicQueue> queue = queueRef.lock();
        if (!queue || !queue->dirty() || path_.empty()) return true;
        std::size_t events = 0;
        if (!queue->tryToBackupText(text_, events)) return false;
        if (events == 0) {
            removeFiles();
            return true;
        }
        queue->dirty() = false;  // nobody else is left to push
        if (writeText()) return true;
        queue->dirty() = true;
    } catch (...) {
    }
    return false;
}

void BackupFile::write(TessavineAtomicQueue& queue) {
    if (queue.empty()) {
        std::string().swap(text_);  // nothing held: no buffer kept either
        removeFiles();  // dirty stays set, so a removal that failed is tried again
        return;
    }

    // Cleared before the events are copied: an event pushed while the file is
    // being written marks the queue again instead of being forgotten.
    queue.dirty() = false;
    bool written = false;
    try {
        written = writeContent(queue);
    } catch (...) {
        queue.dirty() = true;
        throw;
    }
    if (!written) queue.dirty() = true;
}

void BackupFile::removeFiles() {
    // The copy goes first, each removal durable before the next step: a copy
    // that outlived the file would be put back by the next start and send
    // events that were sent long ago.
    const fs::path folder = path_.parent_path();
    std::error_code tempFailed;
    if (fs::remove(tempPathOf(path_), tempFailed)) Platform::DurableFile::syncFolder(folder);
    std::error_code fileFailed;
    if (fs::remove(path_, fileFailed)) Platform::DurableFile::syncFolder(folder);
    if (!tempFailed && !fileFailed) markClaimed(path_, true);
}

bool BackupFile::writeContent(TessavineAtomicQueue& queue) {
    // Printed before anything on disk changes: an event name that cannot be
    // printed leaves the file untouched.
    return queue.toBackupText(text_) && writeText();  // false: the context is gone
}

bool BackupFile::writeText() {
    const fs::path& file = path_;
    const fs::path temp = tempPathOf(file);
    std::error_code ignored;

    if (isRegularFileNoThrow(file) && !fs::exists(temp, ignored)) fs::rename(file, temp, ignored);

    // The new bytes reach the device before the copy goes: from here on a
    // crash leaves either the copy (which the next load puts back) or the
    // complete new file.
    if (!Platform::DurableFile::writeFileContent(file, text_)) {
        Log("Failed to write backup file ");
        return false;
    }
    // The new file's entry (and the rename before it) reach the disk before
    // the copy goes: a crash before this leaves the copy under one of its two
    // names, and the next load puts it back.
    Platform::DurableFile::syncFolder(file.parent_path());
    // And the removal itself, before the save returns: a copy that came back
    // after a power cut would win over the new file.
    if (fs::remove(temp, ignored)) Platform::DurableFile::syncFolder(file.parent_path());
    markClaimed(path_, true);
    return true;
}

}  // namespace VORA::Tracker
