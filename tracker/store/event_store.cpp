#include "tracker/store/event_store.h"

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/never_destroyed.h"
#include "platform/durable_file.h"
#include "tracker/store/backup_entry.h"
#include "tracker/store/folder_files.h"
#include "tracker/store/log_format.h"
#include "tracker/store/plain_file.h"
#include "tracker/store/event_store_impl.h"
#include "vora/platform/file_system.h"

namespace VORA::Tracker {

using namespace StoreParts;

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
