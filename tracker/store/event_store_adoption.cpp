// The adoption of what other processes left in the folder (the plain file,
// their logs, the previous design's files) and the rounds that hand it on.
#include "tracker/store/event_store_impl.h"

#include <system_error>
#include <utility>

#include "platform/durable_file.h"
#include "tracker/store/backup_entry.h"
#include "tracker/store/folder_files.h"
#include "tracker/store/legacy_journal.h"
#include "tracker/store/log_format.h"
#include "tracker/store/plain_file.h"

namespace VORA::Tracker {

using namespace StoreParts;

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

}  // namespace VORA::Tracker
