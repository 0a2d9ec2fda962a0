// The store's write at process exit: what had not reached the log yet,
// appended through the handle and the room made at start.
#include "tracker/store/event_store_impl.h"

#include "tracker/store/log_format.h"

namespace VORA::Tracker {

using namespace StoreParts;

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

}  // namespace VORA::Tracker
