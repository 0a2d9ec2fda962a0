// The lanes of one send-event handler: the ready lane may be sent at once,
// the deferred lane waits for the gate, and purchases for the worker go
// before both. One lock guards the three.
//
// Events are queued as shared, unchanging objects: the store keeps the same
// object, so nothing is copied for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "tracker/defer_config.h"
#include "tracker/queued_event.h"
#include "tracker/tessavine_context.h"

namespace VORA::Tracker {

// Purchases the worker sends have a lane of their own, sent before both
// others and never held by the gate.
enum class Lane { Ready, Deferred, Purchase };

// The three lanes as they were, front first: what a handler hands to the
// handler that replaces it.
struct QueueLanes {
    std::deque<EventRef> deferred;
    std::deque<EventRef> ready;
    std::deque<EventRef> purchases;
};

// Events that left the lanes because a bound was reached, oldest first.
using DroppedEvents = std::vector<EventRef>;

class TessavineAtomicQueue {
public:
    // Restored events enter the lanes this many at a time.
    static constexpr std::size_t kRestoreChunk = 1024;

    explicit TessavineAtomicQueue(std::weak_ptr<SharedContext> context);
    TessavineAtomicQueue(const TessavineAtomicQueue&) = delete;
    TessavineAtomicQueue& operator=(const TessavineAtomicQueue&) = delete;

    // Appends to the lane the deferral rule picks (a purchase: the purchase
    // lane), then runs the after-push hook and applies the byte bound.
    // `lane`, when given, tells which lane it went to.
    DroppedEvents push(EventRef event, bool gateOpen, const std::vector<std::string>& eventList,
                       Lane* lane = nullptr);
    // The same, but to the front of that lane: an event that was sent
    // before everything behind it.
    DroppedEvents pushToFront(EventRef event, bool gateOpen, const std::vector<std::string>& eventList);
    // A purchase for the worker: to the back of the purchase lane, ahead of
    // every other event.
    DroppedEvents pushPurchase(EventRef event);
    // The next event to send (a purchase first, then held events while the
    // gate is open), or an empty event.
    QueuedEvent pop(bool gateOpen);
    // The same, telling which lane it came from.
    QueuedEvent pop(bool gateOpen, Lane& from);
    // Back to the front of the lane it was popped from (the server did not
    // take it).
    DroppedEvents putBack(QueuedEvent&& event, Lane lane);
    // Empties the lanes.
    QueueLanes takeAll();
    // Pushes the events of both lanes, oldest first (deferred before ready
    // when the times are equal), each by this queue's lane rule.
    DroppedEvents adopt(QueueLanes&& lanes, bool gateOpen, const std::vector<std::string>& eventList);
    // Puts saved events back in front of everything queued since (they are
    // older), each lane keeping their order. A few thousand at a time, so a
    // host thread queueing meanwhile never waits long.
    DroppedEvents restoreEvents(std::vector<EventRef>&& events, bool gateOpen,
                                const std::vector<std::string>& eventList);
    // Whether pop(gateOpen) would return an event.
    bool hasEvents(bool gateOpen) const;
    bool empty() const;  // every lane
    std::size_t readySize() const;  // purchases included: they are never held
    std::size_t deferredSize() const;
    std::size_t heldBytes() const;  // the events' backupSize, summed

    void setScope(DeferScopeMode scope);
    void setQueueMax(std::int32_t queueMax);
    // The most backupSize the lanes hold together: beyond it the oldest
    // events go, whichever lane holds them. 0: no bound.
    void setByteLimit(std::size_t bytes);
    // Runs under the queue lock after every push; it must not call back into
    // the queue.
    void setAfterPush(std::function<void()> hook);
    // Installs, as the after-push hook, the limit that drops the oldest held
    // event once the deferred lane holds more than queueMax.
    void installQueueLimit();

    const std::weak_ptr<SharedContext>& context() const { return context_; }

private:
    using LaneEvents = std::deque<EventRef>;

    LaneEvents& laneFor(const QueuedEvent& event, bool gateOpen, const std::vector<std::string>& eventList)
        REQUIRES(mutex_);
    Lane laneOf(const LaneEvents& lane) const REQUIRES(mutex_) {
        return &lane == &deferredLane_ ? Lane::Deferred : &lane == &purchaseLane_ ? Lane::Purchase : Lane::Ready;
    }
    LaneEvents& lane(Lane which) REQUIRES(mutex_) {
        return which == Lane::Deferred ? deferredLane_ : which == Lane::Purchase ? purchaseLane_ : readyLane_;
    }
    void insert(LaneEvents& lane, EventRef event, bool atFront) REQUIRES(mutex_);
    void dropFront(LaneEvents& lane) REQUIRES(mutex_);
    // Drops the oldest events while the lanes exceed the byte limit.
    void keepWithinLimit() REQUIRES(mutex_);
    DroppedEvents takeDropped() REQUIRES(mutex_) { return std::exchange(dropped_, {}); }

    // Held only for a push, a pop or a look at the lanes: the last lock of
    // the pipeline, never held while another is taken.
    mutable Base::Mutex mutex_;
    LaneEvents readyLane_ GUARDED_BY(mutex_);
    LaneEvents deferredLane_ GUARDED_BY(mutex_);
    LaneEvents purchaseLane_ GUARDED_BY(mutex_);
    const std::weak_ptr<SharedContext> context_;
    DeferScopeMode scope_ GUARDED_BY(mutex_) = NONE;
    std::int32_t queueMax_ GUARDED_BY(mutex_) = 0;
    std::size_t byteLimit_ GUARDED_BY(mutex_) = 0;
    std::size_t heldBytes_ GUARDED_BY(mutex_) = 0;  // backupSize of every event in the lanes
    DroppedEvents dropped_ GUARDED_BY(mutex_);
    std::function<void()> afterPush_ GUARDED_BY(mutex_) = [] {};
};

// Wall-clock milliseconds since 1970-01-01 00:00 UTC.
std::int64_t nowMilliseconds();

}  // namespace VORA::Tracker
