// The file "TessavineSendEventBackup" next to the library: the events a
// handler has queued but not yet sent, with the context they belong to, so a
// restart can send them. A write goes to "<path>.new" and is renamed over the
// file once it is on disk; a "<path>.temp" left by an older build's write cut
// short is still put back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VORA::Tracker {

class TessavineAtomicQueue;

class BackupFile {
public:
    static constexpr const char* kFileName = "TessavineSendEventBackup";
    // A larger file is not read (logged as a parse failure, replaced by the
    // next save): nothing the tracker writes comes near it.
    static constexpr std::uintmax_t kMaxReadSize = 64u * 1024 * 1024;

    // The file goes into the library's own folder.
    BackupFile() = default;
    // The file goes into `folder` (tests).
    explicit BackupFile(std::filesystem::path folder);
    BackupFile(const BackupFile&) = delete;
    BackupFile& operator=(const BackupFile&) = delete;

    // Once, before anything is sent: fixes the path, puts back an interrupted
    // write's ".temp" copy, and restores the events saved for the queue's
    // current context that are at most seven days old. Unreadable content is
    // logged and ignored; file-system failures other than a missing file
    // throw std::filesystem::filesystem_error.
    //
    // A handler that takes over the events of an earlier one passes
    // `followsAnotherHandler`: the file is then read only if what it holds
    // is not already in the earlier handler's hands (it was read for another
    // context, or could not be read), since reading it again would send
    // those events twice.
    void load(std::weak_ptr<TessavineAtomicQueue> queue, bool gateOpen,
              const std::vector<std::string>& eventList, bool followsAnotherHandler = false);
    // Writes the queue if it changed since the last successful write, or
    // removes the file and any ".temp" copy when the queue is empty. Never
    // throws.
    void save(std::weak_ptr<TessavineAtomicQueue> queue);
    // save() for the end of the process, when an ended thread may still hold
    // the backup, queue or context lock: each is tried, never waited for.
    // True when the file now holds the queue (or nothing needed writing).
    bool saveAtProcessExit(std::weak_ptr<TessavineAtomicQueue> queue);

    std::filesystem::path path() const;

    // How often the queue is written while it changes. The clock is the
    // process's: replacing a handler does not restart it.
    static constexpr std::chrono::seconds kSaveInterval{60};
    // An event left the queue for the server.
    static void noteSent();
    // Whether a save should run now: the interval has passed since the
    // process's last save, or an event the file still holds has been sent
    // (a crash now would send it again on the next start). Asked every second.
    bool saveIsDue() const;

private:
    void restoreFrom(const std::string& text, TessavineAtomicQueue& queue, bool gateOpen,
                     const std::vector<std::string>& eventList);
    void write(TessavineAtomicQueue& queue);
    bool writeContent(TessavineAtomicQueue& queue);
    // Puts `text` on disk in place of the file, through a staging file
    // renamed over it.
    bool writeText(const std::string& text);
    // Removes the file and its ".temp" copy (nothing is held), durably.
    void removeFiles();

    // Loads and saves of every handler are serialised by one lock of the
    // process (the file is the process's, not a handler's): no load can read
    // a file another handler is writing. It guards the members below too.
    std::optional<std::filesystem::path> folder_;  // unset: the library's folder
    // Kept as a path, never as narrow text: on Windows narrow text is the ANSI
    // code page, which cannot name every folder the library may live in.
    std::filesystem::path path_;  // empty until load
    // The text being saved; empty between saves.
    std::string text_;
    // The file exists but could not be read (perhaps another user's): it is
    // never replaced, and the events stay in memory.
    bool leftAlone_ = false;
};

}  // namespace VORA::Tracker
