// The store of one backup folder: what the handlers of this process have
// queued and not yet seen through, kept where a restart finds it.
//
// Each process keeps a log of its own, "TessavineSendEventBackup.<id>",
// locked for the process's life: an event is appended ("+") off the host's
// thread within moments of being queued, and its removal ("-") is appended
// as soon as the server has answered, so a killed process leaves exactly
// what it had not seen through. The log is flushed to the device once a
// second. At start, and once a minute, the store adopts the plain file
// "TessavineSendEventBackup" and every other process's log whose lock it
// can take (their process is gone). At an orderly close what is left is
// folded into the plain file, so a lone process leaves the folder as every
// earlier build did.
//
// One store per folder and process, shared by the handlers that come and go
// (each "InitTracker" makes one); the facade keeps the library folder's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tracker/queued_event.h"
#include "tracker/tessavine_context.h"

namespace VORA::Tracker {

class EventStore {
public:
    static constexpr const char* kFileName = "TessavineSendEventBackup";
    // The most entry text the queue holds: the plain file it folds into then
    // stays within what its reader accepts (kMaxPlainFileSize).
    static constexpr std::size_t kMaxHeldBytes = 64u * 1024 * 1024 - 64u * 1024;
    static constexpr std::uint64_t kMaxPlainFileSize = 64u * 1024 * 1024;

    // Where restored events go: the current handler.
    class Sink {
    public:
        virtual ~Sink() = default;
        // Saved events, oldest first, already kept by the store: they go in
        // front of everything queued since.
        virtual void restore(std::vector<EventRef>&& events) = 0;
    };

    // The store of `folder` (unset: the library's folder), made on first use
    // and closed when the last holder lets it go.
    static std::shared_ptr<EventStore> forFolder(const std::optional<std::filesystem::path>& folder);

    // Folds what is left into the plain file (within kCloseLimit when another
    // process holds it), and removes the log.
    ~EventStore();
    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;

    // Restored events go to `sink` from now on; the first attach reads the
    // folder (on the store's thread). `context` is what saved events must
    // match to be restored, and what the log records they belong to.
    void attach(Sink* sink, std::weak_ptr<SharedContext> context);
    // Returns once no restore into `sink` runs or will run.
    void detach(Sink* sink);
    // Returns once the folder has been read for the first time and what it
    // held has gone to the sink (at once when nobody attached yet).
    void waitForFirstRestore();

    // What the store does with the events it is handed.
    enum class Mode {
        Keeping,  // kept in the log, as always
        // Held in memory only: nothing is written, the log is not even made
        // and the folder is not read, until the mode changes.
        Holding,
        Off,  // nothing is kept
    };
    // A change to Keeping writes what was held, oldest first, and reads the
    // folder if it has not been read yet. Returns how many held events were
    // let go (a change to Off). Events kept before a change to Holding stay
    // kept.
    std::size_t setMode(Mode mode);
    // Turns the store off and erases every event kept for the attached
    // application on this device: those queued and held, this process's
    // log, the plain file and the logs of other processes of the same
    // application whose lock can be taken (their process has gone). Files of
    // another application, version, zone or device stay, and so do the logs
    // of running processes, which erase their own once they learn of the
    // choice. Returns how many events were erased.
    std::size_t erase();
    // False while the first read of the folder is due or under way: saved
    // events go first, so nothing new is sent before it ends.
    bool firstRestoreSettled() const { return !restoring_.load(std::memory_order_acquire); }

    // A number for an event about to be kept; host threads, lock-free.
    std::uint64_t nextId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }
    // The event is to be kept: appended to the log off this thread. Cheap:
    // for the host's thread.
    void keep(EventRef event);
    // The event is gone (dropped at the queue's bound): appended off this
    // thread, after its addition.
    void forget(std::uint64_t id);
    // The event is gone (sent, or refused for good): appended now, from the
    // worker, so a kill right after the answer cannot bring it back.
    void remove(std::uint64_t id);

    // An event kept without an account went as `account` at its first send
    // and stays that account's: the log says so from now on. Nothing when
    // the store's entry has an account already.
    void noteAccount(std::uint64_t id, const std::string& account);
    // At process exit, from the only thread left: appends what is still
    // waiting to the log opened at start, from room reserved at start, with
    // no lock, no allocation and no path. False when an ended thread was
    // changing what is waiting (it is lost) or the log cannot be written.
    bool writeAtProcessExit() noexcept;
    // Writes what is pending and flushes the log to the device (tests, and a
    // host that wants it now).
    void flush();
    // This process's log; empty when none could be made.
    std::filesystem::path logPath() const;
    const std::filesystem::path& folder() const { return folder_; }

    // How long the close waits for another process to let go of the plain file.
    static constexpr std::chrono::milliseconds kCloseLimit{2000};

    class Impl;

private:
    explicit EventStore(std::filesystem::path folder);

    const std::filesystem::path folder_;
    std::atomic<std::uint64_t> nextId_{1};
    std::atomic<bool> restoring_{false};
    std::unique_ptr<Impl> impl_;
};

}  // namespace VORA::Tracker
