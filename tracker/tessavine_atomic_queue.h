// The two-lane queue of one send-event handler: the ready lane may be sent at
// once, the deferred lane waits for the gate. One lock guards both lanes.
//
// Events are queued as shared, unchanging objects, and every change to the
// lanes can be recorded: the backup store replays the record on a copy of
// its own, so saving never walks the lanes under the lock a host thread
// queueing an event takes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "core/json_value.h"
#include "tracker/backup_format.h"
#include "tracker/defer_config.h"
#include "tracker/queued_event.h"
#include "tracker/tessavine_context.h"

namespace VORA::Tracker {

// Purchases the worker sends have a lane of their own, sent before both
// others and never held by the gate.
enum class Lane { Ready, Deferred, Purchase };

// Both lanes as they were, front first: what a handler hands to the handler
// that replaces it.
struct QueueLanes {
    std::deque<EventRef> deferred;
    std::deque<EventRef> ready;
    std::deque<EventRef> purchases;
};

// One change to the lanes, as recorded for the backup store.
struct QueueChange {
    enum Kind : std::uint8_t { PushBack, PushFront, PopFront, Clear };
    Kind kind;
    Lane lane;
    EventRef event;  // PushBack, PushFront: the event; PopFront: the one that left
};

class TessavineAtomicQueue {
public:
    explicit TessavineAtomicQueue(std::weak_ptr<SharedContext> context);
    TessavineAtomicQueue(const TessavineAtomicQueue&) = delete;
    TessavineAtomicQueue& operator=(const TessavineAtomicQueue&) = delete;

    // Appends to the lane the deferral rule picks (a purchase: always the
    // ready lane), then runs the after-push hook.
    void push(QueuedEvent&& event, bool gateOpen, const std::vector<std::string>& eventList);
    // The same, but to the front of that lane: an event that was sent
    // before everything behind it.
    void pushToFront(QueuedEvent&& event, bool gateOpen, const std::vector<std::string>& eventList);
    // A purchase for the worker: to the back of the purchase lane, ahead of
    // every other event, then the after-push hook. (push puts a purchase
    // there too.)
    void pushPurchase(QueuedEvent&& event);
    // The next event to send (a purchase first, then held events while the
    // gate is open), or an empty event. Marks the queue changed either way.
    QueuedEvent pop(bool gateOpen);
    // The same, telling which lane it came from.
    QueuedEvent pop(bool gateOpen, Lane& from);
    // Back to the front of the lane it was popped from (the server did not
    // take it), then the after-push hook.
    void putBack(QueuedEvent&& event, Lane lane);
    // Empties both lanes, marking the queue changed.
    QueueLanes takeAll();
    // Pushes the events of both lanes, oldest first (deferred before ready
    // when the times are equal), each by this queue's lane rule.
    void adopt(QueueLanes&& lanes, bool gateOpen, const std::vector<std::string>& eventList);
    // Whether pop(gateOpen) would return an event.
    bool hasEvents(bool gateOpen) const;
    bool empty() const;  // every lane
    std::size_t readySize() const;  // purchases included: they are never held
    std::size_t deferredSize() const;

    // Puts saved events back in front of everything queued since (they are
    // older), each lane keeping their order, dropping events older than
    // seven days. An event without an account of its own belongs to
    // `fileAccount`, the saved context's.
    RestoreSummary restoreEvents(std::vector<QueuedEvent>&& events, bool gateOpen,
                                 const std::vector<std::string>& eventList, const std::string& fileAccount,
                                 RestoreSummary summary = RestoreSummary());
    // The same from the "events" array of a backup file, parsed with
    // backupTextMembers() held as text; entries that cannot be posted as
    // saved are counted as damaged. The texts are moved out of `events`.
    RestoreSummary restore(Core::JsonValue&& events, bool gateOpen, const std::vector<std::string>& eventList,
                           const std::string& fileAccount = std::string());
    // Runs `read` on the lanes as they are (held events, purchases, ready
    // events, each front first, and their entries' backup size) under the
    // queue lock, which it must not take again: for printing the backup text.
    using LanesReader = std::function<void(const std::deque<EventRef>& deferred,
                                           const std::deque<EventRef>& purchases,
                                           const std::deque<EventRef>& ready, std::size_t backupBytes)>;
    void readLanes(const LanesReader& read) const;
    // The same at process exit, when an ended thread may hold the queue lock:
    // false, without running `read`, when the lock is taken.
    bool tryReadLanes(const LanesReader& read) const;

    // From now on every change to the lanes is recorded, starting with the
    // lanes as they are (pushed back, deferred lane first).
    void startRecording();
    // The changes since the last call, oldest first; a few pointers are
    // swapped under the lock, nothing is copied.
    std::vector<QueueChange> takeChanges();

    // The most backup text the queue holds, context aside: the file's whole
    // text then stays within what its reader accepts.
    static constexpr std::size_t kMaxHeldBytes = 64u * 1024 * 1024 - 64u * 1024;
    // How many of the oldest events went since the last call because the
    // queue was full.
    std::size_t takeDropped();

    void setScope(DeferScopeMode scope);
    void setQueueMax(std::int32_t queueMax);
    // Runs under the queue lock after every push; it must not call back into
    // the queue.
    void setAfterPush(std::function<void()> hook);
    // Installs, as the after-push hook, the limit that drops the oldest held
    // event once the deferred lane holds more than queueMax.
    void installQueueLimit();

    // Set by every push and pop, cleared by a successful backup write.
    std::atomic<bool>& dirty() { return dirty_; }
    const std::weak_ptr<SharedContext>& context() const { return context_; }

private:
    // The backup store names this lock in its lock order.
    friend class BackupFile;
    using LaneEvents = std::deque<EventRef>;

    // A shared copy of the event, measured, made before the lock.
    static EventRef share(QueuedEvent&& event);
    LaneEvents& laneFor(const QueuedEvent& event, bool gateOpen, const std::vector<std::string>& eventList)
        REQUIRES(mutex_);
    Lane laneOf(const LaneEvents& lane) const REQUIRES(mutex_) {
        return &lane == &deferredLane_ ? Lane::Deferred : &lane == &purchaseLane_ ? Lane::Purchase : Lane::Ready;
    }
    LaneEvents& lane(Lane which) REQUIRES(mutex_) {
        return which == Lane::Deferred ? deferredLane_ : which == Lane::Purchase ? purchaseLane_ : readyLane_;
    }
    void insert(LaneEvents& lane, EventRef event, bool atFront) REQUIRES(mutex_);
    void popFront(LaneEvents& lane) REQUIRES(mutex_);
    void record(QueueChange::Kind kind, Lane lane, EventRef event) REQUIRES(mutex_);
    // Drops the oldest events while the entries' backup text exceeds
    // kMaxHeldBytes.
    void keepWithinLimit() REQUIRES(mutex_);

    // Held only for a push, a pop or a look at the lanes: the last lock of
    // the pipeline, never held while another is taken.
    mutable Base::Mutex mutex_;
    std::atomic<bool> dirty_{false};
    LaneEvents readyLane_ GUARDED_BY(mutex_);
    LaneEvents deferredLane_ GUARDED_BY(mutex_);
    LaneEvents purchaseLane_ GUARDED_BY(mutex_);
    const std::weak_ptr<SharedContext> context_;
    DeferScopeMode scope_ GUARDED_BY(mutex_) = NONE;
    std::int32_t queueMax_ GUARDED_BY(mutex_) = 0;
    std::size_t heldBytes_ GUARDED_BY(mutex_) = 0;  // backupSize of every event in the lanes
    std::size_t dropped_ GUARDED_BY(mutex_) = 0;
    bool recording_ GUARDED_BY(mutex_) = false;
    std::vector<QueueChange> changes_ GUARDED_BY(mutex_);
    std::function<void()> afterPush_ GUARDED_BY(mutex_) = [] {};
};

// Wall-clock milliseconds since 1970-01-01 00:00 UTC.
std::int64_t nowMilliseconds();

}  // namespace VORA::Tracker
