// The file "TessavineSendEventBackup" next to the library: the events a
// handler has queued but not yet sent, with the context they belong to, so a
// restart can send them.
//
// While the tracker runs, the file is the base and
// "TessavineSendEventBackup.journal" records, every second, what changed in
// the queue since (events added, events gone), so a crash loses at most the
// last second. The base is rewritten when the journal outgrows it; at unload
// the file alone is left, in its plain form. Every rewrite goes to
// "<path>.new" and is renamed over the file once it is on disk; a
// "<path>.temp" left by an older build's write cut short is still put back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "tracker/queued_event.h"
#include "tracker/tessavine_atomic_queue.h"
#include "tracker/tessavine_context.h"

namespace VORA::Tracker {

class BackupFile {
public:
    static constexpr const char* kFileName = "TessavineSendEventBackup";
    // A larger file is not read. The queue never holds more than fits in it.
    static constexpr std::uintmax_t kMaxReadSize = 64u * 1024 * 1024;
    // The journal is rewritten into the file once it is larger than this and
    // than the file; until then it grows by what changed.
    static constexpr std::size_t kJournalCompactSize = 1u << 20;

    // The file goes into the library's own folder.
    BackupFile() = default;
    // The file goes into `folder` (tests).
    explicit BackupFile(std::filesystem::path folder);
    ~BackupFile();
    BackupFile(const BackupFile&) = delete;
    BackupFile& operator=(const BackupFile&) = delete;

    // Once, before anything is sent: fixes the path, puts back an interrupted
    // write's ".temp" copy, and restores the events saved for the queue's
    // application, version, zone and device that are at most seven days old,
    // each as the account it was saved under. Whatever is not restored is
    // reported. From then on the queue's changes are recorded for save().
    // File-system failures other than a missing file throw
    // std::filesystem::filesystem_error.
    //
    // A handler that takes over the events of an earlier one passes
    // `followsAnotherHandler`: the file is then read only if what it holds
    // is not already in the earlier handler's hands (it was read for another
    // context, or could not be read), since reading it again would send
    // those events twice.
    // Settles, without waiting for anything, which file of the folder is this
    // process's (another process may share the folder); when that would mean
    // waiting, load settles it. Cheap: for the host's thread, so that a
    // process ending before the worker has loaded still knows where its
    // events go.
    void settleRole();
    void load(std::weak_ptr<TessavineAtomicQueue> queue, bool gateOpen,
              const std::vector<std::string>& eventList, bool followsAnotherHandler = false);
    // Puts what changed in the queue since the last save on disk: appended to
    // the journal, or the whole queue rewritten into the file, or both files
    // removed when the queue is empty. Never throws; nothing waits for it
    // but the queue's lock, for a few pointers.
    void save(std::weak_ptr<TessavineAtomicQueue> queue);
    // The last save, at unload: the file in its plain form (no journal
    // beside it, no ids), or no file for an empty queue.
    void saveFinal(std::weak_ptr<TessavineAtomicQueue> queue);
    // The final save at the end of the process, when an ended thread may
    // still hold the backup, queue or context lock: the backup lock is
    // tried, and the queue and context locks, held only briefly, are tried.
    // True when the file now holds the queue (or nothing needed writing).
    // A file the worker had not read yet is read first (the arguments are
    // load's).
    bool saveAtProcessExit(std::weak_ptr<TessavineAtomicQueue> queue, bool gateOpen = false,
                           const std::vector<std::string>& eventList = {}, bool followsAnotherHandler = false);

    std::filesystem::path path() const;

    struct FolderRole;

    // Loads and saves of every handler are serialised by one lock of the
    // process (the file is the process's, not a handler's): no load can read
    // a file another handler is writing. It guards the members below, and
    // the process's table of folder roles. Taken before the queue's lock and
    // the context's (a save reads both); public only so that the helpers of
    // the file can name it.
    static Base::Mutex processLock ACQUIRED_BEFORE(TessavineAtomicQueue::mutex_, SharedContext::mutex_);

private:
    enum class Form { Running, Plain };

    void loadLocked(const std::shared_ptr<TessavineAtomicQueue>& queue, bool gateOpen,
                    const std::vector<std::string>& eventList, bool followsAnotherHandler) REQUIRES(processLock);
    // Reads a backup file (and its journal) into the queue, reporting what
    // it cannot; false when the file could not be read at all. `own`: the
    // file is this process's.
    bool restoreFileAt(const std::filesystem::path& file, TessavineAtomicQueue& queue, bool gateOpen,
                       const std::vector<std::string>& eventList, bool own) REQUIRES(processLock);
    void restoreFrom(const std::string& text, const std::filesystem::path& file, TessavineAtomicQueue& queue,
                     bool gateOpen, const std::vector<std::string>& eventList, bool own) REQUIRES(processLock);
    // Under the section byte: restores the files of guests that have gone,
    // holding their bytes until finishAdoption; whether any was taken.
    // `exitFilesToo`: the files of processes that ended before they knew
    // their part are taken in as well.
    bool adoptOrphans(TessavineAtomicQueue& queue, bool gateOpen, const std::vector<std::string>& eventList,
                      bool exitFilesToo = false) REQUIRES(processLock);
    // Needs no lock: it touches only the queue and a file of its own.
    bool saveExitFile(TessavineAtomicQueue& queue);
    void finishAdoption() REQUIRES(processLock);
    // The owner, alone in the folder, removes the lock file.
    void removeLockFileIfAlone() REQUIRES(processLock);
    // A guest whose owner has gone takes over the file and what it holds.
    bool promoteIfOwnerLeft(TessavineAtomicQueue& queue) REQUIRES(processLock);
    bool saveLocked(TessavineAtomicQueue& queue, Form form) REQUIRES(processLock);
    void apply(std::vector<QueueChange>& changes, std::string* journalText) REQUIRES(processLock);
    // The whole queue as the file, from the copy of the lanes.
    bool writeBase(TessavineAtomicQueue& queue, Form form) REQUIRES(processLock);
    bool writeText(const std::string& text) REQUIRES(processLock);
    // Removes the file, the journal and any ".temp" copy, durably.
    bool removeFiles() REQUIRES(processLock);

    // Set at construction, read only.
    const std::optional<std::filesystem::path> folder_;  // unset: the library's folder
    // Kept as a path, never as narrow text: on Windows narrow text is the ANSI
    // code page, which cannot name every folder the library may live in.
    std::filesystem::path path_ GUARDED_BY(processLock);  // empty until load
    // Shared by the process's handlers of one folder, and changed (a guest
    // made owner) under the same lock.
    std::shared_ptr<FolderRole> role_ GUARDED_BY(processLock);
    std::vector<std::string> eventList_ GUARDED_BY(processLock);
    // Guest slots whose files were adopted and go after the next write.
    std::vector<int> adoptedSlots_ GUARDED_BY(processLock);
    std::vector<std::filesystem::path> adoptedExitFiles_ GUARDED_BY(processLock);
    int savesSinceOrphanLook_ GUARDED_BY(processLock) = 0;
    // The lanes as the last save saw them, from the queue's record of
    // changes: saving prints these, never the queue itself.
    std::deque<EventRef> deferred_ GUARDED_BY(processLock);
    std::deque<EventRef> ready_ GUARDED_BY(processLock);
    std::deque<EventRef> purchases_ GUARDED_BY(processLock);
    bool loaded_ GUARDED_BY(processLock) = false;
    // Set once events of this process's own file start going into the
    // queue: an exit that finds the load cut short must not add them again.
    std::atomic<bool> restoreStarted_{false};
    // Whether the file on disk is this object's base, which the journal
    // continues; false until the first rewrite, and after a failed write.
    bool based_ GUARDED_BY(processLock) = false;
    std::uint64_t generation_ GUARDED_BY(processLock) = 0;
    std::uint64_t baseSize_ GUARDED_BY(processLock) = 0;
    std::uint64_t journalSize_ GUARDED_BY(processLock) = 0;
    // The file exists but could not be read (perhaps another user's): it is
    // never replaced, and the events stay in memory.
    bool leftAlone_ GUARDED_BY(processLock) = false;
};

}  // namespace VORA::Tracker
