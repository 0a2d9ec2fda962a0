// The rewrite of this process's log from what it keeps, once the log has
// outgrown it, and the removal of the log at the close.
#include "tracker/store/event_store_impl.h"

#include <system_error>
#include <utility>

#include "tracker/store/folder_files.h"
#include "tracker/store/log_format.h"

namespace VORA::Tracker {

using namespace StoreParts;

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

}  // namespace VORA::Tracker
