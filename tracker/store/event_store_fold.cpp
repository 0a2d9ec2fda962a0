// The fold of what is left into the plain file at an orderly close.
#include "tracker/store/event_store_impl.h"

#include <utility>

#include "tracker/store/backup_entry.h"
#include "tracker/store/folder_files.h"
#include "tracker/store/plain_file.h"

namespace VORA::Tracker {

using namespace StoreParts;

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

}  // namespace VORA::Tracker
