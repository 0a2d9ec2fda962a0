#include "tracker/store/event_store.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "base/never_destroyed.h"
#include "platform/durable_file.h"
#include "platform/store_file.h"
#include "tracker/store/backup_entry.h"
#include "tracker/store/folder_files.h"
#include "tracker/store/legacy_journal.h"
#include "tracker/store/log_format.h"
#include "tracker/store/plain_file.h"
#include "vora/core/logger.h"
#include "vora/platform/file_system.h"

namespace VORA::Tracker {
namespace {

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
void report(const std::string& line) { Core::Logger::Log(line, true); }

std::string count(std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string shown(const fs::path& path) { return path.u8string(); }

// The fields a saved event must share with the tracker to be restored: all
// but the account, which every entry names for itself.
bool sameApplication(TessavineContext a, TessavineContext b) {
    a.externalUserID.clear();
    b.externalUserID.clear();
    return a == b;
}

std::uint64_t randomId() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace


class EventStore::Impl {
public:
    Impl(fs::path folder, std::atomic<std::uint64_t>& ids, std::atomic<bool>& restoring)
        : folder_(std::move(folder)), ids_(ids), restoring_(restoring) {
        exitRecords_.reserve(kExitRecordsSize);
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

    const fs::path folder_;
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
    void removeMovedAside(const fs::path& file) REQUIRES(fileMutex_);
    // Removes this process's log at its close.
    void removeLog() REQUIRES(fileMutex_);
    // The kept events as a log of their own, into `file`.
    bool writeKept(StoreFile& file) REQUIRES(fileMutex_);
    std::vector<EventRef> adopt(const std::shared_ptr<const TessavineContext>& context) REQUIRES(fileMutex_);
    void reportOnce(const fs::path& path, const std::string& line) REQUIRES(fileMutex_);
    void close() EXCLUDES(mutex_, fileMutex_, sinkMutex_);
    // Marks the first read of the folder due, the log made first.
    void startFirstRestore() EXCLUDES(mutex_, fileMutex_);
    bool foldIntoPlainFile(Clock::time_point deadline) REQUIRES(fileMutex_);
    std::vector<EventRef> keptInOrder() const REQUIRES(fileMutex_);
};

namespace {

// The stores of this process, one per folder, while anyone holds one.
Base::Mutex storesMutex;
Platform::NeverDestroyed<std::map<std::string, std::weak_ptr<EventStore>>> stores GUARDED_BY(storesMutex);

}  // namespace

std::shared_ptr<EventStore> EventStore::forFolder(const std::optional<fs::path>& folder) {
    const fs::path where = folder ? *folder : Platform::FileSystem::bundlePath();
    const std::string key = where.u8string();
    Base::MutexLock lock(storesMutex);
    auto& all = stores.get();
    if (auto existing = all[key].lock()) return existing;
    std::shared_ptr<EventStore> made(new EventStore(where));
    all[key] = made;
    return made;
}

EventStore::EventStore(fs::path folder)
    : folder_(std::move(folder)), impl_(std::make_unique<Impl>(folder_, nextId_, restoring_)) {
    // std::system_error when no thread can be made: the handler's
    // constructor fails with it, as it would for its worker.
    impl_->thread_ = std::thread([impl = impl_.get()] { impl->run(); });
    try {
        impl_->flushThread_ = std::thread([impl = impl_.get()] { impl->runFlusher(); });
    } catch (...) {
        impl_->close();
        throw;
    }
}

EventStore::~EventStore() {
    impl_->close();
    Base::MutexLock lock(storesMutex);
    auto& all = stores.get();
    const auto found = all.find(folder_.u8string());
    if (found != all.end() && found->second.expired()) all.erase(found);
}

void EventStore::attach(Sink* sink, std::weak_ptr<SharedContext> context) {
    {
        Base::MutexLock sinkLock(impl_->sinkMutex_);
        impl_->sink_ = sink;
        if (!impl_->undelivered_.empty()) sink->restore(std::exchange(impl_->undelivered_, {}));
    }
    bool first;
    {
        Base::MutexLock lock(impl_->mutex_);
        impl_->context_ = std::move(context);
        impl_->attached_ = true;
        first = impl_->mode_ == Mode::Keeping && !impl_->firstRestoreDone_ && !impl_->firstRestoreDue_;
    }
    if (first) impl_->startFirstRestore();
}

void EventStore::Impl::startFirstRestore() {
    {
        // The log is made now, not by the writer: a process that ends a
        // moment after its first events has a log to write them to.
        Base::MutexLock fileLock(fileMutex_);
        ensureLog();
    }
    Base::MutexLock lock(mutex_);
    if (!firstRestoreDone_ && !firstRestoreDue_) {
        firstRestoreDue_ = true;
        restoring_.store(true, std::memory_order_release);
        wake_.notifyAll();
    }
}

std::size_t EventStore::setMode(Mode mode) {
    std::size_t dropped = 0;
    bool first = false;
    bool wake = false;
    {
        Base::MutexLock lock(impl_->mutex_);
        const Impl::Busy busy(impl_->pendingBusy_);
        const Mode was = std::exchange(impl_->mode_, mode);
        if (mode == Mode::Off) dropped = impl_->held_.size();
        if (mode == Mode::Keeping && was != Mode::Keeping) {
            // Numbered as they were queued: the map gives them oldest first.
            if (impl_->pending_.empty() && !impl_->held_.empty()) impl_->pendingSince_ = Clock::now();
            for (auto& [id, event] : impl_->held_) impl_->pending_.push_back(Impl::Pending{std::move(event), id});
            wake = !impl_->held_.empty() && std::exchange(impl_->writerSleeping_, false);
            first = impl_->attached_ && !impl_->firstRestoreDone_ && !impl_->firstRestoreDue_;
        }
        if (mode != Mode::Holding) impl_->held_.clear();
    }
    if (wake) impl_->wake_.notifyAll();
    if (first) impl_->startFirstRestore();
    return dropped;
}

std::size_t EventStore::erase() {
    std::shared_ptr<const TessavineContext> context = impl_->currentContext();
    Base::MutexLock fileLock(impl_->fileMutex_);
    // Handed over, not yet in the log: counted, never written. (What was
    // held is let go by the change to Off, which says so.)
    std::set<std::uint64_t> waiting;
    {
        Base::MutexLock lock(impl_->mutex_);
        const Impl::Busy busy(impl_->pendingBusy_);
        impl_->mode_ = Mode::Off;
        impl_->held_.clear();
        for (const Impl::Pending& change : impl_->pending_) {
            if (change.event) {
                if (!impl_->kept_.count(change.id)) waiting.insert(change.id);
            } else if (waiting.erase(change.id) == 0) {
                impl_->kept_.erase(change.id);
            }
        }
        impl_->pending_.clear();
    }
    // Other processes' files are taken in first, through this log, so that a
    // kill half way leaves what is left where the next start erases it.
    if (context) {
        impl_->erasing_ = true;
        try {
            impl_->adopt(context);
        } catch (...) {
            // What could not be read stays; the count says what went.
        }
        impl_->erasing_ = false;
    }
    const std::size_t erased = waiting.size() + impl_->kept_.size();
    impl_->kept_.clear();
    impl_->keptBytes_ = 0;
    impl_->cancelled_.clear();
    std::string reason;
    // Its handle goes first: under Wine a name stays while any is open.
    impl_->dropFlusher();
    if (impl_->log_.isOpen()) {
        impl_->log_.remove(reason);
        impl_->log_.close();
    }
    impl_->logContext_.reset();
    // A later grant makes a new log.
    impl_->logTried_ = false;
    {
        Base::MutexLock lock(impl_->mutex_);
        impl_->unsynced_ = false;
    }
    report("[Analytics][Tessavine] consent denied: " + count(erased, "saved event") + " erased");
    return erased;
}

void EventStore::detach(Sink* sink) {
    Base::MutexLock sinkLock(impl_->sinkMutex_);
    if (impl_->sink_ == sink) impl_->sink_ = nullptr;
}

void EventStore::waitForFirstRestore() {
    Base::MutexLock lock(impl_->mutex_);
    while (impl_->firstRestoreDue_ && !impl_->firstRestoreDone_) impl_->restored_.wait(impl_->mutex_);
}

void EventStore::keep(EventRef event) {
    const std::uint64_t id = event->storeId;
    impl_->hand(Impl::Pending{std::move(event), id});
}

void EventStore::forget(std::uint64_t id) { impl_->hand(Impl::Pending{nullptr, id}); }

void EventStore::Impl::hand(Pending&& change) {
    bool wake;
    bool behind;
    {
        Base::MutexLock lock(mutex_);
        const Busy busy(pendingBusy_);
        if (mode_ == Mode::Off) return;
        if (mode_ == Mode::Holding) {
            if (change.event) {
                held_[change.id] = std::move(change.event);
                return;
            }
            if (held_.erase(change.id) > 0) return;
        }
        const Clock::time_point now = Clock::now();
        if (pending_.empty()) pendingSince_ = now;
        pending_.push_back(std::move(change));
        wake = std::exchange(writerSleeping_, false) || pending_.size() == kWakeWriterAt;
        behind = pending_.size() >= kWriterBehind || now - pendingSince_ > kHelpAge;
    }
    // Only a writer asleep for good is woken: a busy one looks again soon.
    if (wake) wake_.notifyAll();
    // Host threads queueing faster than the writer can write (or than it is
    // given the processor) write a batch themselves, when nobody else is
    // writing: what was queued reaches the log however busy the process is.
    if (behind && fileMutex_.tryLock()) {
        Base::MutexLock fileLock(fileMutex_, Base::kAdoptLock);
        // Not while a failed write waits to be tried again: the batch would
        // only go back.
        if (Clock::now() >= retryAt_) writePending(kHelpBatch);
    }
}

void EventStore::remove(std::uint64_t id) {
    Base::MutexLock fileLock(impl_->fileMutex_);
    // Its addition, and whatever came before it, first.
    impl_->writePending();
    const auto found = impl_->kept_.find(id);
    if (found == impl_->kept_.end()) {
        impl_->cancelled_.insert(id);
        return;
    }
    impl_->keptBytes_ -= found->second.event->backupSize;
    impl_->kept_.erase(found);
    if (!impl_->log_.isOpen()) return;
    std::string record;
    StoreLog::appendRemove(record, id);
    if (impl_->append(record)) impl_->noteWritten();
}

void EventStore::noteAccount(std::uint64_t id, const std::string& account) {
    if (account.empty()) return;
    Base::MutexLock fileLock(impl_->fileMutex_);
    impl_->writePending();
    const auto found = impl_->kept_.find(id);
    if (found == impl_->kept_.end() || !found->second.event->account.empty()) return;
    QueuedEvent event = *found->second.event;
    event.account = account;
    event.backupSize = backupEntrySize(event);
    impl_->keptBytes_ += event.backupSize - found->second.event->backupSize;
    found->second.event = std::make_shared<const QueuedEvent>(std::move(event));
    if (!impl_->log_.isOpen()) return;
    // The entry again, under its own number: a reader takes the last.
    std::string record;
    StoreLog::appendAdd(record, id, *found->second.event);
    if (impl_->append(record)) impl_->noteWritten();
}

void EventStore::flush() {
    {
        Base::MutexLock fileLock(impl_->fileMutex_);
        impl_->retryAt_ = Clock::time_point();
        impl_->writePending();
    }
    {
        Base::MutexLock lock(impl_->mutex_);
        impl_->unsynced_ = false;
    }
    impl_->syncLog();
}

fs::path EventStore::logPath() const {
    Base::MutexLock fileLock(impl_->fileMutex_);
    return impl_->log_.isOpen() ? impl_->log_.path() : fs::path();
}

bool EventStore::writeAtProcessExit() noexcept { return impl_->writeAtProcessExit(); }

// Unchecked: it reads what the locks guard without them, which is sound only
// because no other thread is left to run, and only when none was ended while
// changing it.
bool EventStore::Impl::writeAtProcessExit() noexcept NO_THREAD_SAFETY_ANALYSIS {
    // An ended thread was changing pending_: it cannot be read.
    const bool pendingWhole = pendingBusy_.load() == 0;
    // A writer ended between taking its batch and appending it. It may have
    // appended some or all of it: written again, an addition is read as the
    // later of two copies and a removal of what is gone is nothing.
    const std::vector<Pending>* const inFlight = inFlight_.load(std::memory_order_acquire);
    if (inFlight == nullptr && (!pendingWhole || pending_.empty())) return pendingWhole;
    if (!log_.isOpen() || !logContext_) return false;
    // What an ended thread was appending is cut away: the log then ends with
    // its last whole record.
    if (fileBusy_.load() != 0 && !log_.truncate(log_.size())) return false;
    // Made in the room reserved at start, and written whenever it is full:
    // nothing is allocated.
    std::string& records = exitRecords_;
    records.clear();
    // Named here: the lambda below is checked on its own, unaware that no
    // other thread is left.
    StoreFile* const log = &log_;
    bool written = true;
    const auto write = [&](const std::vector<Pending>& changes) {
        for (const Pending& change : changes) {
            const std::size_t most = change.event ? change.event->backupSize + 64 : 48;
            if (most > records.capacity()) continue;  // larger than all the room: not written
            if (records.size() + most > records.capacity()) {
                written = log->append(records.data(), records.size()) && written;
                records.clear();
            }
            const std::size_t before = records.size();
            try {
                if (change.event) {
                    StoreLog::appendAdd(records, change.id, *change.event);
                } else {
                    StoreLog::appendRemove(records, change.id);
                }
            } catch (...) {
                // A text that could not be printed: the others are written.
                records.resize(before);
            }
        }
    };
    if (inFlight != nullptr) write(*inFlight);
    if (pendingWhole) write(pending_);
    written = log_.append(records.data(), records.size()) && written;
    return written && pendingWhole;
}

std::shared_ptr<const TessavineContext> EventStore::Impl::currentContext() {
    std::shared_ptr<SharedContext> shared;
    {
        Base::MutexLock lock(mutex_);
        shared = context_.lock();
    }
    if (!shared) return nullptr;
    TessavineContext context = shared->snapshot();
    context.externalUserID.clear();
    return std::make_shared<const TessavineContext>(std::move(context));
}

std::shared_ptr<const TessavineContext> EventStore::Impl::contextForRecords() {
    std::shared_ptr<const TessavineContext> now = currentContext();
    if (!now || (logContext_ && *logContext_ == *now)) return logContext_ ? logContext_ : now;
    return now;
}

void EventStore::Impl::reportOnce(const fs::path& path, const std::string& line) {
    if (reported_.insert(shown(path)).second) report(line);
}

bool EventStore::Impl::ensureLog() {
    if (log_.isOpen()) return true;
    if (logTried_) return false;
    logTried_ = true;
    std::error_code ignored;
    if (!folder_.empty() && !fs::exists(folder_, ignored)) fs::create_directories(folder_, ignored);
    std::string reason;
    for (int attempt = 0; attempt < 8 && !log_.isOpen(); ++attempt) {
        const fs::path path = folder_ / FolderFiles::logName(randomId());
        if (StoreFile::create(path, log_, reason) == StoreFile::Result::Refused) break;
    }
    if (!log_.isOpen()) {
        report("[Analytics][Tessavine] backup: " + reason +
               "; saved events are sent again at every start until the folder can be written");
        return false;
    }
    // The context first: the exit write, which can read no context, then
    // always has one before its additions.
    std::string header;
    StoreLog::appendVersion(header);
    const std::shared_ptr<const TessavineContext> context = currentContext();
    if (context) StoreLog::appendContext(header, *context);
    if (!append(header)) {
        std::string ignoredReason;
        log_.remove(ignoredReason);
        log_.close();
        return false;
    }
    logContext_ = context;
    takeFlusher();
    return true;
}

bool EventStore::Impl::append(const std::string& bytes) {
    const std::uint64_t before = log_.size();
    bool appended;
    {
        const Busy busy(fileBusy_);
        appended = log_.append(bytes.data(), bytes.size());
    }
    if (appended) {
        writeFailureReported_ = false;
        return true;
    }
    // A record cut short would end every later read of the log here.
    log_.truncate(before);
    Core::Logger::Log("Failed to write backup file ");
    if (!writeFailureReported_) {
        writeFailureReported_ = true;
        report("[Analytics][Tessavine] backup log " + shown(log_.path()) +
               " cannot be written (is the disk full?): the events stay in memory and are written once it can be");
    }
    retryAt_ = Clock::now() + kRetryDelay;
    return false;
}

void EventStore::Impl::noteWritten() {
    Base::MutexLock lock(mutex_);
    lastWrite_ = Clock::now();
    if (unsynced_) return;
    unsynced_ = true;
    syncAt_ = lastWrite_ + kSyncDelay;
    flushWake_.notifyAll();
    // The writer looks whether the log is due for a rewrite.
    if (std::exchange(writerSleeping_, false)) wake_.notifyAll();
}

void EventStore::Impl::takeFlusher() {
    std::string reason;
    std::shared_ptr<StoreFile::Flusher> made;
    if (log_.isOpen()) made = log_.flusher(reason);
    Base::MutexLock lock(flusherMutex_);
    // The one it replaces closes with its last flush.
    flusher_ = std::move(made);
}

void EventStore::Impl::dropFlusher() {
    Base::MutexLock lock(flusherMutex_);
    flusher_.reset();
}

void EventStore::Impl::syncLog() {
    std::shared_ptr<StoreFile::Flusher> flusher;
    {
        Base::MutexLock lock(flusherMutex_);
        flusher = flusher_;
    }
    if (flusher) {
        flusher->sync();
        return;
    }
    // No second handle could be made: the log's own, which holds up writes.
    Base::MutexLock fileLock(fileMutex_);
    if (log_.isOpen()) log_.sync();
}

void EventStore::Impl::runFlusher() {
    for (;;) {
        {
            Base::MutexLock lock(mutex_);
            for (;;) {
                if (stopping_) return;
                if (!unsynced_) {
                    flushWake_.wait(mutex_);
                } else if (Clock::now() < syncAt_) {
                    flushWake_.waitUntil(mutex_, syncAt_);
                } else {
                    break;
                }
            }
            // Cleared first: what is written during the flush asks for the next.
            unsynced_ = false;
        }
        syncLog();
    }
}

void EventStore::Impl::writePending(std::size_t most) {
    // The buffers of the last batch, kept: a large block freed and made
    // again on every batch costs every thread of the process a wait on the
    // address space.
    std::vector<Pending> batch = std::move(spareBatch_);
    batch.clear();
    // Let go however this returns or throws: the exit write must never read
    // a batch that is gone.
    struct ClearInFlight {
        std::atomic<const std::vector<Pending>*>& slot;
        ~ClearInFlight() { slot.store(nullptr, std::memory_order_release); }
    } clearInFlight{inFlight_};
    {
        Base::MutexLock lock(mutex_);
        const Busy busy(pendingBusy_);
        if (pending_.empty()) return;
        if (pending_.size() <= most) {
            batch.swap(pending_);
        } else {
            // The oldest first. The rest keeps its age: while the writer
            // lags, the next host call writes the next small batch, rather
            // than one large batch every kHelpAge.
            const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(most);
            batch.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(end));
            pending_.erase(pending_.begin(), end);
        }
        inFlight_.store(&batch, std::memory_order_release);
    }
    const bool logged = ensureLog();
    if (logged && Clock::now() < retryAt_) {
        // Kept in memory, in order, until the log can be written again.
        inFlight_.store(nullptr, std::memory_order_release);
        Base::MutexLock lock(mutex_);
        const Busy busy(pendingBusy_);
        batch.insert(batch.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
        pending_.swap(batch);
        return;
    }
    std::shared_ptr<const TessavineContext> context = contextForRecords();
    std::string& records = records_;
    records.clear();
    if (context && context != logContext_) StoreLog::appendContext(records, *context);
    // Applied at once and undone should the write fail, which is rare.
    std::vector<std::uint64_t> added;
    std::vector<std::pair<std::uint64_t, Kept>> gone;
    added.reserve(batch.size());
    for (const Pending& change : batch) {
        if (change.event) {
            if (!cancelled_.empty() && cancelled_.count(change.id)) continue;
            if (logged) {
                // A name the writer cannot print (not UTF-8) would lose the
                // whole batch: that event alone is not kept.
                const std::size_t before = records.size();
                try {
                    StoreLog::appendAdd(records, change.id, *change.event);
                } catch (const std::exception&) {
                    records.resize(before);
                    continue;
                }
            }
            keptBytes_ += change.event->backupSize;
            kept_.emplace_hint(kept_.end(), change.id, Kept{change.event, context});
            added.push_back(change.id);
            continue;
        }
        const auto found = kept_.find(change.id);
        if (found == kept_.end()) {
            cancelled_.insert(change.id);
            continue;
        }
        if (logged) StoreLog::appendRemove(records, change.id);
        keptBytes_ -= found->second.event->backupSize;
        gone.emplace_back(found->first, std::move(found->second));
        kept_.erase(found);
    }
    const bool appended = !logged || append(records);
    inFlight_.store(nullptr, std::memory_order_release);
    if (!appended) {
        for (auto& [id, kept] : gone) {
            keptBytes_ += kept.event->backupSize;
            kept_.emplace(id, std::move(kept));
        }
        for (const std::uint64_t id : added) {
            const auto found = kept_.find(id);
            if (found == kept_.end()) continue;
            keptBytes_ -= found->second.event->backupSize;
            kept_.erase(found);
        }
        Base::MutexLock lock(mutex_);
        const Busy busy(pendingBusy_);
        batch.insert(batch.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
        pending_.swap(batch);
        return;
    }
    for (const std::uint64_t id : added) {
        if (!cancelled_.empty()) cancelled_.erase(id);
    }
    if (context) logContext_ = context;
    if (logged) noteWritten();
    batch.clear();
    spareBatch_ = std::move(batch);
    // One batch far larger than usual does not keep its room for ever.
    if (records.capacity() > kWritePiece * 4) std::string().swap(records);
}

std::vector<EventRef> EventStore::Impl::keptInOrder() const {
    // Kept purchases first, as they are sent first; the rest as queued.
    std::vector<EventRef> events;
    events.reserve(kept_.size());
    for (const auto& [id, kept] : kept_) {
        if (kept.event->revenue) events.push_back(kept.event);
    }
    for (const auto& [id, kept] : kept_) {
        if (!kept.event->revenue) events.push_back(kept.event);
    }
    return events;
}

bool EventStore::Impl::writeKept(StoreFile& file) {
    std::string piece;
    StoreLog::appendVersion(piece);
    const TessavineContext* context = nullptr;
    for (const auto& [id, kept] : kept_) {
        if (kept.context && (context == nullptr || *context != *kept.context)) {
            context = kept.context.get();
            StoreLog::appendContext(piece, *context);
        }
        StoreLog::appendAdd(piece, id, *kept.event);
        if (piece.size() >= kWritePiece) {
            if (!file.append(piece.data(), piece.size())) return false;
            piece.clear();
        }
    }
    return file.append(piece.data(), piece.size()) && file.sync();
}

void EventStore::Impl::removeLog() {
    // Its handle goes first: under Wine a name stays while any is open.
    dropFlusher();
    if (!log_.isOpen()) return;
    const fs::path path = log_.path();
    std::string reason;
    if (log_.remove(reason) == StoreFile::Result::Done) return;
    // Where the held file cannot go (a log renamed while open, on Windows),
    // its name goes once it is closed: nobody else holds it.
    log_.close();
    std::error_code ignored;
    fs::remove(path, ignored);
}

void EventStore::Impl::removeMovedAside(const fs::path& file) {
    const std::string prefix = file.filename().u8string() + ".replaced";
    std::error_code failed;
    for (fs::directory_iterator entry(file.parent_path().empty() ? fs::path(".") : file.parent_path(), failed), end;
         !failed && entry != end; entry.increment(failed)) {
        const fs::path aside = file.parent_path() / entry->path().filename();
        if (aside.filename().u8string().rfind(prefix, 0) != 0 || !FolderFiles::isMovedAside(aside)) continue;
        StoreFile held;
        std::string reason;
        if (StoreFile::openLocked(aside, held, reason) == StoreFile::Result::Done) held.remove(reason);
    }
}

void EventStore::Impl::compactIfDue() {
    if (!log_.isOpen()) return;
    const std::uint64_t size = log_.size();
    if (size <= kCompactFloor || size <= kCompactFactor * keptBytes_ || Clock::now() < compactAt_) return;
    // A rewrite that fails leaves the log in use; it is tried again later.
    compactAt_ = Clock::now() + kAdoptPeriod;
    const fs::path staging = FolderFiles::stagingOf(log_.path());
    std::string reason;
    StoreFile staged;
    StoreFile::Result made = StoreFile::create(staging, staged, reason);
    if (made == StoreFile::Result::Exists) {
        // A rewrite of ours cut short: nobody else uses this name.
        StoreFile leftover;
        if (StoreFile::openLocked(staging, leftover, reason) == StoreFile::Result::Done) leftover.remove(reason);
        made = StoreFile::create(staging, staged, reason);
    }
    if (made != StoreFile::Result::Done) {
        reportOnce(staging, "[Analytics][Tessavine] backup log " + shown(log_.path()) + " is not rewritten: " + reason);
        return;
    }
    const fs::path target = log_.path();
    if (!writeKept(staged) || staged.renameOver(target, reason) != StoreFile::Result::Done) {
        staged.remove(reason);
        return;
    }
    log_ = std::move(staged);
    staged.close();  // whatever the move left it holding: the old log
    takeFlusher();
    // Windows moves a file it replaces aside while it is open (ours was):
    // now that it is closed, it goes, or a later start would read it.
    removeMovedAside(target);
    logContext_.reset();
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        logContext_ = it->second.context;
        break;
    }
}

std::vector<EventRef> EventStore::Impl::adopt(const std::shared_ptr<const TessavineContext>& context) {
    std::vector<EventRef> restored;
    if (!context) return restored;
    const fs::path own = log_.isOpen() ? log_.path() : fs::path();

    // An older build's write cut short left the previous content in ".temp".
    const fs::path plain = FolderFiles::plainPath(folder_);
    const fs::path temp = FolderFiles::tempOf(plain);
    std::error_code ignored;
    if (fs::is_regular_file(fs::symlink_status(temp, ignored))) {
        if (fs::is_regular_file(fs::symlink_status(plain, ignored))) fs::remove(plain, ignored);
        if (!fs::exists(fs::symlink_status(plain, ignored))) fs::rename(temp, plain, ignored);
    }

    // What each file taken holds; a file another process adopted already
    // (it was killed before it could remove the file) gives nothing.
    struct Taken {
        StoreFile file;
        StoreLog::Adopted identity;
        std::vector<QueuedEvent> events;
        fs::path journal;
    };
    std::vector<Taken> taken;
    std::set<StoreLog::Adopted> covered;
    RestoreSummary summary;
    std::size_t mismatched = 0;
    for (const FolderFile& candidate : FolderFiles::list(folder_)) {
        if (candidate.path == own || adoptedKept_.count(shown(candidate.path))) continue;
        StoreFile file;
        std::string reason;
        switch (StoreFile::openLocked(candidate.path, file, reason)) {
            case StoreFile::Result::Done:
                break;
            case StoreFile::Result::NotRegular:
                reportOnce(candidate.path, "Failed to parse backup file : " + shown(candidate.path) +
                                               " is not a regular file: it is not read, and is stepped around");
                continue;
            case StoreFile::Result::Refused:
                // Perhaps another user's events: never removed unread.
                reportOnce(candidate.path, "Failed to parse backup file : the file cannot be read");
                report("[Analytics][Tessavine] backup file " + shown(candidate.path) + ": " + reason +
                       "; it is left alone");
                continue;
            default:
                continue;  // its process is alive, or it has just gone
        }
        if (candidate.kind == FolderFile::Staging) {
            // Its process ended before the rename: what it held is where it was.
            file.remove(reason);
            continue;
        }
        if (FolderFiles::isMovedAside(candidate.path)) {
            // A file a rewrite moved aside (Windows): what it held is in the
            // rewritten file when that is there, and it is only read when not.
            std::error_code failed;
            if (fs::exists(fs::symlink_status(FolderFiles::unmovedOf(candidate.path), failed))) {
                file.remove(reason);
                continue;
            }
        }
        const bool isLog = candidate.kind == FolderFile::Log;
        std::string bytes;
        if (file.readAll(bytes, isLog ? kMaxLogReadSize : kMaxPlainFileSize, reason) != StoreFile::Result::Done) {
            reportOnce(candidate.path, "Failed to parse backup file : " + reason);
            continue;
        }
        std::vector<QueuedEvent> found;
        std::size_t foreign = 0;  // saved for another application, version, zone or device
        fs::path journal;
        try {
            if (isLog) {
                StoreLog::Content log = StoreLog::read(bytes);
                covered.insert(log.adopted.begin(), log.adopted.end());
                if (!log.isLog && (bytes.empty() || log.cutShort)) {
                    // A process killed as it made its log: nothing in it.
                } else if (!log.isLog) {
                    reportOnce(candidate.path, "Failed to parse backup file : " + shown(candidate.path) +
                                                   " is not a backup log; it is left alone");
                    continue;
                }
                if (!log.damage.empty() && !log.cutShort) {
                    report("[Analytics][Tessavine] backup log " + shown(candidate.path) + " is damaged at byte " +
                           std::to_string(log.stoppedAt) + " (" + log.damage + "): the records after it are lost");
                }
                summary.damaged += log.summary.damaged;
                if (summary.firstDamage.empty()) summary.firstDamage = log.summary.firstDamage;
                for (StoreLog::Content::Entry& entry : log.live) {
                    if (sameApplication(log.contexts[entry.context], *context)) {
                        found.push_back(std::move(entry.event));
                    } else {
                        ++foreign;
                    }
                }
            } else {
                PlainFileContent content = readPlainFile(bytes, summary);
                const TessavineContext stored = content.context;
                std::string journalText;
                if (content.generation) {
                    std::string ignoredReason;
                    Platform::DurableFile::readRegularFile(FolderFiles::journalOf(candidate.path),
                                                           2 * kMaxPlainFileSize, journalText, ignoredReason);
                }
                std::string damage;
                found = replayLegacyJournal(std::move(content), journalText, summary, damage);
                if (!damage.empty()) {
                    report("[Analytics][Tessavine] backup journal " + shown(FolderFiles::journalOf(candidate.path)) +
                           " is damaged at " + damage + ": the changes after it are lost");
                }
                // Saved before entries named their account: the file's.
                for (QueuedEvent& event : found) {
                    if (event.account.empty() && !event.revenue) event.account = stored.externalUserID;
                }
                if (!sameApplication(stored, *context)) {
                    foreign += found.size();
                    found.clear();
                }
                journal = FolderFiles::journalOf(candidate.path);
            }
        } catch (const Core::VORAJsonException& e) {
            report(std::string("Json parse error in backup file : ") + e.what());
        } catch (const std::exception& e) {
            report(std::string("Failed to parse backup file : ") + e.what());
        }
        if (found.empty() && foreign > 0) {
            // Another application's, or another version's: left as it is,
            // for the build it belongs to.
            if (reported_.insert(shown(candidate.path)).second) mismatched += foreign;
            continue;
        }
        mismatched += foreign;
        StoreLog::Adopted identity{candidate.path.filename().u8string(), bytes.size(),
                                   StoreLog::crc32(bytes.data(), bytes.size())};
        taken.push_back(Taken{std::move(file), std::move(identity), std::move(found), journal});
    }
    std::vector<QueuedEvent> events;
    for (Taken& file : taken) {
        if (covered.count(file.identity)) continue;
        for (QueuedEvent& event : file.events) events.push_back(std::move(event));
        file.events.clear();
    }
    if (mismatched > 0) {
        report("[Analytics][Tessavine] backup file: " + count(mismatched, "saved event") +
               " not restored: saved for another application, version, zone or device");
    }

    // Too old to matter: dropped. Written as a bound on the stored value so
    // that a timestamp near the 64-bit minimum cannot overflow; future times pass.
    const std::int64_t oldestKept = nowMs() - kSevenDaysMs;
    // Which files this log has taken in, ahead of their events: should this
    // process end before it has removed them, whoever reads this log next
    // knows they hold nothing more.
    std::string records;
    for (const Taken& file : taken) StoreLog::appendAdopted(records, file.identity);
    if (!events.empty()) StoreLog::appendContext(records, *context);
    // Written a piece at a time, so that a large file is never held twice;
    // should a piece fail, the log is cut back to here. An erasure with
    // nothing to take in makes no log.
    const bool logged = !(erasing_ && taken.empty()) && ensureLog();
    const std::uint64_t adoptedFrom = logged ? log_.size() : 0;
    bool piecesWritten = true;
    std::vector<std::pair<std::uint64_t, EventRef>> adopted;
    adopted.reserve(events.size());
    for (QueuedEvent& event : events) {
        if (event.timestamp < oldestKept) {
            ++summary.tooOld;
            continue;
        }
        event.storeId = ids_.fetch_add(1, std::memory_order_relaxed);
        event.backupSize = backupEntrySize(event);
        event.attempts = 0;
        StoreLog::appendAdd(records, event.storeId, event);
        if (records.size() >= kWritePiece && logged && piecesWritten) {
            piecesWritten = append(records);
            records.clear();
        }
        const std::uint64_t id = event.storeId;
        adopted.emplace_back(id, std::make_shared<const QueuedEvent>(std::move(event)));
    }
    events.clear();
    if (summary.tooOld > 0) {
        report("[Analytics][Tessavine] backup file: " + count(summary.tooOld, "saved event") +
               " not restored: older than seven days");
    }
    if (summary.damaged > 0) {
        report("[Analytics][Tessavine] backup file: " + count(summary.damaged, "saved event") +
               " not restored: damaged entries (the first: " + summary.firstDamage + ")");
    }

    // The files they came from go only once the events are safe in this
    // process's log; otherwise they stay, and this process never reads
    // them again.
    bool safe = false;
    if (erasing_ && taken.empty()) {
        safe = true;  // nothing to take in: an erasure makes no log for it
    } else if (ensureLog()) {
        safe = taken.empty() || (piecesWritten && append(records) && log_.sync());
        if (!safe) log_.truncate(adoptedFrom);
        if (!adopted.empty() && safe) logContext_ = context;
    }
    for (auto& [id, event] : adopted) {
        keptBytes_ += event->backupSize;
        kept_[id] = Kept{event, context};
        restored.push_back(event);
    }
    for (Taken& file : taken) {
        std::string reason;
        if (!safe || file.file.remove(reason) != StoreFile::Result::Done) {
            adoptedKept_.insert(shown(file.file.path()));
        } else if (!file.journal.empty()) {
            fs::remove(file.journal, ignored);
        }
    }
    if (safe) fs::remove(FolderFiles::journalOf(plain), ignored);
    return restored;
}

void EventStore::Impl::restoreRound(bool first) {
    std::shared_ptr<const TessavineContext> context = currentContext();
    std::vector<EventRef> restored;
    {
        Base::MutexLock fileLock(fileMutex_);
        bool keeping;
        {
            Base::MutexLock lock(mutex_);
            keeping = mode_ == Mode::Keeping;
        }
        if (keeping) writePending();
        try {
            // Turned off meanwhile (erased): the folder is not read.
            if (keeping) restored = adopt(context);
        } catch (const std::exception& e) {
            report(std::string("Failed to parse backup file : ") + e.what());
        } catch (...) {
            report("Failed to parse backup file");
        }
    }
    {
        Base::MutexLock sinkLock(sinkMutex_);
        if (!restored.empty()) {
            if (sink_) {
                sink_->restore(std::move(restored));
            } else {
                undelivered_.insert(undelivered_.end(), restored.begin(), restored.end());
            }
        }
    }
    Base::MutexLock lock(mutex_);
    adoptAt_ = Clock::now() + kAdoptPeriod;
    if (first) {
        firstRestoreDone_ = true;
        restoring_.store(false, std::memory_order_release);
        restored_.notifyAll();
    }
}

void EventStore::Impl::run() {
    for (;;) {
        bool restoreDue = false;
        bool first = false;
        {
            Base::MutexLock lock(mutex_);
            for (;;) {
                if (stopping_) return;
                const Clock::time_point now = Clock::now();
                if (firstRestoreDue_ && !firstRestoreDone_) {
                    restoreDue = first = true;
                    break;
                }
                const bool rounds = firstRestoreDone_ && mode_ == Mode::Keeping;
                if (rounds && now >= adoptAt_) {
                    restoreDue = true;
                    break;
                }
                if (!pending_.empty()) break;
                const Clock::time_point until = rounds ? adoptAt_ : Clock::time_point::max();
                if (now < lastWrite_ + kBusySpell) {
                    // Busy a moment ago: look again soon, and let nobody
                    // wake this thread meanwhile.
                    wake_.waitUntil(mutex_, std::min(until, now + kWriterPoll));
                } else {
                    writerSleeping_ = true;
                    if (until == Clock::time_point::max()) {
                        wake_.wait(mutex_);
                    } else {
                        wake_.waitUntil(mutex_, until);
                    }
                    writerSleeping_ = false;
                }
            }
        }
        try {
            if (restoreDue) restoreRound(first);
            Base::MutexLock fileLock(fileMutex_);
            writePending();
            compactIfDue();
        } catch (...) {
            // Out of memory, most likely: the events stay queued, the store
            // goes on.
        }
    }
}

bool EventStore::Impl::foldIntoPlainFile(Clock::time_point deadline) {
    const fs::path plain = FolderFiles::plainPath(folder_);
    std::shared_ptr<const TessavineContext> context = currentContext();
    if (!context) context = logContext_;
    if (!context) return false;
    std::vector<EventRef> events = keptInOrder();
    for (;;) {
        StoreFile existing;
        std::string reason;
        const StoreFile::Result found = StoreFile::openLocked(plain, existing, reason);
        if (found == StoreFile::Result::Busy) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (found != StoreFile::Result::Done && found != StoreFile::Result::Missing) return false;
        std::vector<EventRef> merged;
        std::uint64_t bytes = 0;
        // A file this process adopted but could not remove holds events it
        // has already: replaced, not merged, or they would come back twice.
        if (found == StoreFile::Result::Done && !adoptedKept_.count(shown(plain))) {
            // Another process folded its events in since this one started.
            std::string text;
            if (existing.readAll(text, kMaxPlainFileSize, reason) != StoreFile::Result::Done) return false;
            try {
                RestoreSummary ignored;
                PlainFileContent content = readPlainFile(text, ignored);
                if (content.generation || !sameApplication(content.context, *context)) return false;
                for (QueuedEvent& event : content.events) {
                    if (event.account.empty() && !event.revenue) event.account = content.context.externalUserID;
                    event.backupSize = backupEntrySize(event);
                    bytes += event.backupSize;
                    merged.push_back(std::make_shared<const QueuedEvent>(std::move(event)));
                }
            } catch (...) {
                return false;  // not this build's to replace
            }
        }
        for (const EventRef& event : events) bytes += event->backupSize;
        if (bytes > kMaxHeldBytes) return false;
        merged.insert(merged.end(), events.begin(), events.end());

        const fs::path staging = FolderFiles::stagingOf(log_.isOpen() ? log_.path()
                                                                      : folder_ / FolderFiles::logName(randomId()));
        StoreFile staged;
        if (StoreFile::create(staging, staged, reason) != StoreFile::Result::Done) return false;
        bool written = true;
        try {
            PlainFileText text(*context, merged);
            std::string piece;
            for (bool more = true; more && written;) {
                more = text.next(piece, kWritePiece);
                written = staged.append(piece.data(), piece.size());
            }
        } catch (...) {
            written = false;  // a name that is not UTF-8: the log keeps it
        }
        if (!written || !staged.sync()) {
            staged.remove(reason);
            return false;
        }
        const StoreFile::Result placed = found == StoreFile::Result::Done ? staged.renameOver(plain, reason)
                                                                          : staged.renameTo(plain, reason);
        if (placed == StoreFile::Result::Done) return true;
        staged.remove(reason);
        if (placed != StoreFile::Result::Exists) return false;
        // Another process placed one meanwhile: folded into that one.
    }
}

void EventStore::Impl::close() {
    {
        Base::MutexLock lock(mutex_);
        stopping_ = true;
        wake_.notifyAll();
        flushWake_.notifyAll();
    }
    if (thread_.joinable()) thread_.join();
    if (flushThread_.joinable()) flushThread_.join();
    try {
        std::size_t held;
        {
            Base::MutexLock lock(mutex_);
            held = held_.size();
            held_.clear();
        }
        if (held > 0) {
            report("[Analytics][Tessavine] consent pending at unload: " + count(held, "event") +
                   " held for consent are gone");
        }
        Base::MutexLock fileLock(fileMutex_);
        retryAt_ = Clock::time_point();
        writePending();
        std::string reason;
        if (kept_.empty() || foldIntoPlainFile(Clock::now() + kCloseLimit)) {
            removeLog();
            return;
        }
        if (log_.isOpen()) {
            log_.sync();
            report("[Analytics][Tessavine] backup: " + count(kept_.size(), "event") + " stay in " +
                   shown(log_.path()) + " for the next start");
        } else {
            report("[Analytics][Tessavine] backup: " + count(kept_.size(), "event") +
                   " could not be saved and are lost");
        }
    } catch (...) {
        // Unloading must not throw; the log keeps what reached it.
    }
}

}  // namespace VORA::Tracker
