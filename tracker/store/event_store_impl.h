// The store's insides, shared by the files that carry its parts: the
// writer and the public calls (event_store.cpp), the adoption of other
// processes' files (event_store_adoption.cpp), the rewrite of the log
// (event_store_compaction.cpp), the fold into the plain file at the close
// (event_store_fold.cpp) and the write at process exit (event_store_exit.cpp).
// Included by those files only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "platform/store_file.h"
#include "tracker/store/event_store.h"
#include "vora/core/logger.h"

namespace VORA::Tracker {
namespace StoreParts {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Platform::StoreFile;

// An event reaches the log this soon after it was queued: the writer, busy
// a moment ago, looks this often before it sleeps for good.
constexpr auto kWriterPoll = std::chrono::milliseconds(20);
// So many changes waiting wake the writer, whatever it is doing: it writes
// them in batches this size rather than all at once later.
constexpr std::size_t kWakeWriterAt = 1024;
// So many changes waiting, or one waiting this long, mean the writer is
// behind (the processor is busy elsewhere): a host thread then writes a
// batch of kHelpBatch itself, if nobody is writing.
constexpr std::size_t kWriterBehind = 1u << 16;
constexpr auto kHelpAge = std::chrono::milliseconds(50);
constexpr std::size_t kHelpBatch = 256;
// How long the writer keeps looking after its last write.
constexpr auto kBusySpell = std::chrono::seconds(1);
// What reached the log is on the device this soon after.
constexpr auto kSyncDelay = std::chrono::seconds(1);
// Other processes' files are looked for at start and this often.
constexpr auto kAdoptPeriod = std::chrono::seconds(60);
// A write that failed (disk full) is tried again this much later.
constexpr auto kRetryDelay = std::chrono::seconds(5);
// The log is rewritten from what it keeps once it is this many times that
// size (and larger than kCompactFloor): each event is then written about
// 1.5 times over a long outage.
constexpr std::uint64_t kCompactFactor = 3;
constexpr std::uint64_t kCompactFloor = 1u << 20;
// A log larger than this is not read (the queue never keeps more than
// kMaxHeldBytes; a log holds at most kCompactFactor times that).
constexpr std::uint64_t kMaxLogReadSize = (kCompactFactor + 1) * EventStore::kMaxPlainFileSize;
// The pieces a rewrite hands to the disk at a time.
constexpr std::size_t kWritePiece = 1u << 20;
constexpr std::int64_t kSevenDaysMs = 7LL * 24 * 60 * 60 * 1000;
// The room the exit write has for what was still waiting.
constexpr std::size_t kExitRecordsSize = 1u << 20;

// Lines about saved events are shown whether or not core logging is on:
// they tell of events that will never be sent, or will be sent twice.
inline void report(const std::string& line) { Core::Logger::Log(line, true); }

inline std::string count(std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

inline std::string shown(const fs::path& path) { return path.u8string(); }

// The fields a saved event must share with the tracker to be restored: all
// but the account, which every entry names for itself.
inline bool sameApplication(TessavineContext a, TessavineContext b) {
    a.externalUserID.clear();
    b.externalUserID.clear();
    return a == b;
}

inline std::uint64_t randomId() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

inline std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}


}  // namespace StoreParts

class EventStore::Impl {
public:
    using Clock = StoreParts::Clock;
    using StoreFile = StoreParts::StoreFile;
    Impl(std::filesystem::path folder, std::atomic<std::uint64_t>& ids, std::atomic<bool>& restoring)
        : folder_(std::move(folder)), ids_(ids), restoring_(restoring) {
        exitRecords_.reserve(StoreParts::kExitRecordsSize);
    }

    // What is waiting to reach the log, in the order it happened.
    struct Pending {
        EventRef event;  // null: a removal
        std::uint64_t id = 0;
    };
    // An event the log holds.
    struct Kept {
        EventRef event;
        std::shared_ptr<const TessavineContext> context;
    };

    const std::filesystem::path folder_;
    std::atomic<std::uint64_t>& ids_;
    // Set while the first read of the folder is due or under way.
    std::atomic<bool>& restoring_;

    // Held while a restore runs, so that a sink detaching waits for it.
    Base::Mutex sinkMutex_ ACQUIRED_BEFORE(fileMutex_);
    Sink* sink_ GUARDED_BY(sinkMutex_) = nullptr;
    // Restored while no sink was attached: for the next one.
    std::vector<EventRef> undelivered_ GUARDED_BY(sinkMutex_);

    // Guards the log and what it holds; held for file input and output.
    Base::Mutex fileMutex_ ACQUIRED_BEFORE(mutex_, flusherMutex_);
    StoreFile log_ GUARDED_BY(fileMutex_);
    bool logTried_ GUARDED_BY(fileMutex_) = false;
    std::map<std::uint64_t, Kept> kept_ GUARDED_BY(fileMutex_);
    std::uint64_t keptBytes_ GUARDED_BY(fileMutex_) = 0;
    std::shared_ptr<const TessavineContext> logContext_ GUARDED_BY(fileMutex_);  // of the last "C" record
    // Removals of events whose addition has not been written yet.
    std::set<std::uint64_t> cancelled_ GUARDED_BY(fileMutex_);
    Clock::time_point retryAt_ GUARDED_BY(fileMutex_){};
    Clock::time_point compactAt_ GUARDED_BY(fileMutex_){};
    bool writeFailureReported_ GUARDED_BY(fileMutex_) = false;
    // Files adopted that could not be removed (a folder that cannot be
    // written): never read again by this process, which has their events.
    std::set<std::string> adoptedKept_ GUARDED_BY(fileMutex_);
    // Files said to be left alone, each said once.
    std::set<std::string> reported_ GUARDED_BY(fileMutex_);
    bool erasing_ GUARDED_BY(fileMutex_) = false;

    // Held only to hand over or take the log's flusher: the flush itself
    // runs with no lock held, so a slow device holds up no append and no
    // removal. (Null: the log's own handle flushes it, under fileMutex_.)
    Base::Mutex flusherMutex_;
    std::shared_ptr<StoreFile::Flusher> flusher_ GUARDED_BY(flusherMutex_);

    // Guards what host threads and the worker hand over, and the writer's
    // state; never held while a file is touched.
    Base::Mutex mutex_;
    Base::CondVar wake_;
    Base::CondVar flushWake_;  // the flusher's
    Base::CondVar restored_;
    std::vector<Pending> pending_ GUARDED_BY(mutex_);
    Clock::time_point pendingSince_ GUARDED_BY(mutex_){};  // when the oldest of pending_ came
    bool writerSleeping_ GUARDED_BY(mutex_) = false;  // woken only then
    bool stopping_ GUARDED_BY(mutex_) = false;
    bool firstRestoreDue_ GUARDED_BY(mutex_) = false;
    bool firstRestoreDone_ GUARDED_BY(mutex_) = false;
    bool unsynced_ GUARDED_BY(mutex_) = false;
    Clock::time_point syncAt_ GUARDED_BY(mutex_){};
    Clock::time_point adoptAt_ GUARDED_BY(mutex_) = Clock::time_point::max();
    Clock::time_point lastWrite_ GUARDED_BY(mutex_){};
    std::weak_ptr<SharedContext> context_ GUARDED_BY(mutex_);
    bool attached_ GUARDED_BY(mutex_) = false;  // a handler has attached once
    Mode mode_ GUARDED_BY(mutex_) = Mode::Keeping;
    // Events handed over while Holding, by number: in memory only.
    std::map<std::uint64_t, EventRef> held_ GUARDED_BY(mutex_);

    // Threads inside a change of pending_, and inside an append to the log:
    // at process exit, when every other thread has been ended wherever it
    // was, the exit write reads pending_ only when nobody was changing it,
    // and cuts away a record an ended thread left half written.
    std::atomic<int> pendingBusy_{0};
    std::atomic<int> fileBusy_{0};
    // The batch a writer has taken from pending_ and not yet appended,
    // whole: a writer ended on the way leaves it for the exit write.
    std::atomic<const std::vector<Pending>*> inFlight_{nullptr};
    struct Busy {
        explicit Busy(std::atomic<int>& count) : count(count) { count.fetch_add(1); }
        ~Busy() { count.fetch_sub(1); }
        std::atomic<int>& count;
    };
    // Reserved at start for the exit write, which allocates nothing.
    std::string exitRecords_;
    // The room of the last batch, kept for the next.
    std::vector<Pending> spareBatch_ GUARDED_BY(fileMutex_);
    std::string records_ GUARDED_BY(fileMutex_);

    std::thread thread_;
    std::thread flushThread_;

    bool writeAtProcessExit() noexcept;
    void hand(Pending&& change) EXCLUDES(mutex_, fileMutex_);
    void run() EXCLUDES(mutex_, fileMutex_, sinkMutex_);
    // Flushes the log once a second while it changes.
    void runFlusher() EXCLUDES(mutex_, fileMutex_, flusherMutex_);
    void restoreRound(bool first) EXCLUDES(mutex_, fileMutex_, sinkMutex_);
    std::shared_ptr<const TessavineContext> currentContext() EXCLUDES(mutex_);
    std::shared_ptr<const TessavineContext> contextForRecords() REQUIRES(fileMutex_) EXCLUDES(mutex_);

    bool ensureLog() REQUIRES(fileMutex_);
    // Appends `bytes`; on failure cuts the log back to where it was.
    bool append(const std::string& bytes) REQUIRES(fileMutex_);
    // Writes what is waiting, or its oldest `most`.
    void writePending(std::size_t most = static_cast<std::size_t>(-1)) REQUIRES(fileMutex_) EXCLUDES(mutex_);
    void noteWritten() EXCLUDES(mutex_);
    // What reached the log so far reaches the device; with no store lock
    // held, so that writes go on meanwhile.
    void syncLog() EXCLUDES(fileMutex_, flusherMutex_);
    // The log's flusher follows the log (made, replaced, closed).
    void takeFlusher() REQUIRES(fileMutex_) EXCLUDES(flusherMutex_);
    void dropFlusher() EXCLUDES(flusherMutex_);
    void compactIfDue() REQUIRES(fileMutex_);
    void removeMovedAside(const std::filesystem::path& file) REQUIRES(fileMutex_);
    // Removes this process's log at its close.
    void removeLog() REQUIRES(fileMutex_);
    // The kept events as a log of their own, into `file`.
    bool writeKept(StoreFile& file) REQUIRES(fileMutex_);
    std::vector<EventRef> adopt(const std::shared_ptr<const TessavineContext>& context) REQUIRES(fileMutex_);
    void reportOnce(const std::filesystem::path& path, const std::string& line) REQUIRES(fileMutex_);
    void close() EXCLUDES(mutex_, fileMutex_, sinkMutex_);
    // Marks the first read of the folder due, the log made first.
    void startFirstRestore() EXCLUDES(mutex_, fileMutex_);
    bool foldIntoPlainFile(Clock::time_point deadline) REQUIRES(fileMutex_);
    std::vector<EventRef> keptInOrder() const REQUIRES(fileMutex_);
};

}  // namespace VORA::Tracker
