#include "tracker/backup_file.h"

#include <atomic>
#include <chrono>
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
bool isRegularFile(const fs::path& path) { return fs::is_regular_file(fs::symlink_status(path)); }

// Ignores failures that leave nothing worse than before.
bool isRegularFileNoThrow(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(path, error));
}

// The companion that holds the previous content while an older build's
// write is under way.
fs::path tempPathOf(const fs::path& file) {
    fs::path temp = file;
    temp += ".temp";
    return temp;
}

// The new content before it is renamed over the file: a leftover is a save
// cut short, whose file still holds the previous complete content.
fs::path stagingPathOf(const fs::path& file) {
    fs::path staging = file;
    staging += ".new";
    return staging;
}

// Lines about what the store did with saved events are shown whether or not
// core logging is on: they tell of events that will never be sent.
void report(const std::string& line) { Log(line, true); }

std::string shown(const fs::path& path) { return path.u8string(); }

std::string count(std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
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
    // Whether the last write left events in the file: once one of them has
    // been sent, a crash before the next write would send it again.
    bool holdsEvents = false;
} fileState;

// The save clock of the process: a new "InitTracker" does not restart it.
using Clock = std::chrono::steady_clock;
std::atomic<Clock::rep> lastSave{0};  // 0: no handler has started it yet
// Set when an event was sent since the last write.
std::atomic<bool> sentSinceSave{false};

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

void BackupFile::noteSent() { sentSinceSave.store(true, std::memory_order_relaxed); }

bool BackupFile::saveIsDue() const {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep last = lastSave.load();
    if (last == 0 && lastSave.compare_exchange_strong(last, now)) return false;
    if (sentSinceSave.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(processLock);
        if (fileState.holdsEvents) return true;
    }
    return now - last >= std::chrono::duration_cast<Clock::duration>(kSaveInterval).count();
}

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

    // A ".temp" copy means an older build's write was cut short: it holds
    // the last good content.
    if (isRegularFile(temp)) {
        std::error_code ignored;
        if (isRegularFile(file)) fs::remove(file, ignored);
        if (!fs::exists(fs::symlink_status(file, ignored))) fs::rename(temp, file, ignored);
    }
    {
        std::error_code ignored;
        if (isRegularFileNoThrow(stagingPathOf(file))) fs::remove(stagingPathOf(file), ignored);
    }

    std::string text;
    std::string reason;
    using Platform::DurableFile::ReadResult;
    switch (Platform::DurableFile::readRegularFile(file, kMaxReadSize, text, reason)) {
        case ReadResult::Missing:
            markClaimed(path_, true);  // no file: nothing to miss
            return;
        case ReadResult::NotRegular:
            report("Failed to parse backup file : " + shown(file) +
                   " is not a regular file: it is not read, and the next save replaces it");
            markClaimed(path_, true);
            return;
        case ReadResult::Failed:
            // Perhaps another user's events: never replaced unread.
            report("Failed to parse backup file : the file cannot be read");
            report("[Analytics][Tessavine] backup file " + reason + "; it is left alone");
            leftAlone_ = true;
            return;
        case ReadResult::TooLarge:
            report(std::string("Failed to parse backup file : ") + FileTooLarge().what());
            return;
        case ReadResult::Read:
            break;
    }

    try {
        restoreFrom(text, *queue, gateOpen, eventList);
    } catch (const Core::VORAJsonException& e) {
        report(std::string("Json parse error in backup file : ") + e.what());
    } catch (const std::exception& e) {
        report(std::string("Failed to parse backup file : ") + e.what());
    } catch (...) {
        report("Failed to parse backup file");
    }
}

void BackupFile::restoreFrom(const std::string& text, TessavineAtomicQueue& queue, bool gateOpen,
                             const std::vector<std::string>& eventList) {
    // The attributes are parsed straight into the text form the queue holds
    // them in: no tree is built for them.
    JsonValue json = JsonValue::parse(text, backupTextMembers(), kFileMaxDepth);
    if (json.type() != JsonType::Object) throw std::runtime_error("the file holds no object");
    if (!json.contains("context") || json.at("context").type() != JsonType::Object) {
        throw std::runtime_error("the file has no \"context\" object");
    }
    if (!json.contains("events") || json.at("events").type() != JsonType::Array) {
        throw std::runtime_error("the file has no \"events\" array");
    }
    JsonValue& events = json.at("events");

    const TessavineContext stored = contextFromJson(json.at("context"));
    const std::shared_ptr<SharedContext> current = queue.context().lock();
    if (!current) return;
    // Whoever is signed in now has no say: each event is sent as the account
    // it was queued under, which the entry (or, in older files, the file's
    // context) names.
    TessavineContext now = current->snapshot();
    now.externalUserID = stored.externalUserID;
    if (!(now == stored)) {
        const std::size_t saved = events.elements().size();
        if (saved > 0) {
            report("[Analytics][Tessavine] backup file: " + count(saved, "saved event") +
                   " not restored: saved for another application, version, zone or device");
        }
        markClaimed(path_, true);
        return;
    }

    const RestoreSummary summary =
        queue.restore(std::move(events), gateOpen, eventList, stored.externalUserID);
    fileState.holdsEvents = summary.restored > 0;
    if (summary.tooOld > 0) {
        report("[Analytics][Tessavine] backup file: " + count(summary.tooOld, "saved event") +
               " not restored: older than seven days");
    }
    if (summary.damaged > 0) {
        report("[Analytics][Tessavine] backup file: " + count(summary.damaged, "saved event") +
               " not restored: damaged entries (the first: " + summary.firstDamage + ")");
    }
    markClaimed(path_, true);
}

void BackupFile::save(std::weak_ptr<TessavineAtomicQueue> queueRef) {
    // Runs on a timer thread and in a destructor: nothing may escape.
    try {
        std::lock_guard<std::mutex> lock(processLock);
        lastSave = Clock::now().time_since_epoch().count();
        const std::shared_ptr<TessavineAtomicQueue> queue = queueRef.lock();
        if (!queue || !queue->dirty() || path_.empty()) return;
        sentSinceSave = false;
        write(*queue);
    } catch (...) {
        // The file is left as it was and dirty stays set: the next save retries.
    }
}

bool BackupFile::saveAtProcessExit(std::weak_ptr<TessavineAtomicQueue> queueRef) {
    try {
        // A save or load cut short by the end of its thread holds the lock
        // for ever; it does nothing more, and the write below stands on its
        // own (a fresh staging file renamed over the file).
        std::unique_lock<std::mutex> lock(processLock, std::try_to_lock);
        const std::shared_ptr<TessavineAtomicQueue> queue = queueRef.lock();
        if (!queue || !queue->dirty() || path_.empty() || leftAlone_) return true;
        std::string text;
        std::size_t events = 0;
        if (!queue->tryToBackupText(text, events)) return false;
        if (events == 0) {
            removeFiles();
            return true;
        }
        queue->dirty() = false;  // nobody else is left to push
        if (writeText(text)) return true;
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
    std::error_code ignored;
    fs::remove(stagingPathOf(path_), ignored);
    if (!tempFailed && !fileFailed) {
        markClaimed(path_, true);
        fileState.holdsEvents = false;
    }
}

bool BackupFile::writeContent(TessavineAtomicQueue& queue) {
    if (const std::size_t dropped = queue.takeDropped()) {
        report("[Analytics][Tessavine] backup limit of " + std::to_string(kMaxReadSize) + " bytes reached: " +
               count(dropped, "oldest event") + " dropped");
    }
    // Printed before anything on disk changes: an event name that cannot be
    // printed leaves the file untouched.
    if (!queue.toBackupText(text_)) return false;  // the context is gone
    const bool written = writeText(text_);
    // The text is on disk now: its buffer would only double what the
    // queue holds.
    std::string().swap(text_);
    return written;
}

bool BackupFile::writeText(const std::string& text) {
    const fs::path& file = path_;
    if (leftAlone_) {
        Log("Failed to write backup file ");
        report("[Analytics][Tessavine] backup file " + shown(file) +
               " could not be read, so it is not replaced; the events stay in memory");
        return false;
    }
    std::string reason;
    // A save cut short at any point leaves the previous complete file or
    // the new one, never a part.
    if (!Platform::DurableFile::replaceFile(file, stagingPathOf(file), text, reason)) {
        Log("Failed to write backup file ");
        report("[Analytics][Tessavine] backup file " + shown(file) + ": " + reason);
        return false;
    }
    // An older build's copy would be put back by the next start in place of
    // the new file.
    const fs::path temp = tempPathOf(file);
    std::error_code ignored;
    if (fs::remove(temp, ignored)) Platform::DurableFile::syncFolder(file.parent_path());
    markClaimed(path_, true);
    fileState.holdsEvents = true;
    return true;
}

}  // namespace VORA::Tracker
