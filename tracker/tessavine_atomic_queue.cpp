#include "tracker/tessavine_atomic_queue.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace VORA::Tracker {
std::int64_t nowMilliseconds() {
    using namespace std::chrono;
    // The system clock, not a steady one: restoreEvents compares the result with timestamps read
    // from a file, and a steady clock has no epoch that separate runs share.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TessavineAtomicQueue::TessavineAtomicQueue(std::weak_ptr<SharedContext> context)
    : context_(std::move(context)) {}

TessavineAtomicQueue::LaneEvents& TessavineAtomicQueue::laneFor(const QueuedEvent& event, bool gateOpen,
                                                                const std::vector<std::string>& eventList) {
    // A purchase was never meant to wait for the gate.
    if (event.revenue) return purchaseLane_;
    // Decided once, on entry: a later change of gate, scope or list moves nothing already queued.
    // An opened gate instead lets pop reach into the deferred lane.
    return isDeferred(event.eventName, gateOpen, scope_, eventList) ? deferredLane_ : readyLane_;
}

void TessavineAtomicQueue::insert(LaneEvents& lane, EventRef event, bool atFront) {
    heldBytes_ += event->backupSize;
    if (atFront) {
        lane.push_front(std::move(event));
    } else {
        lane.push_back(std::move(event));
    }
}

void TessavineAtomicQueue::dropFront(LaneEvents& lane) {
    heldBytes_ -= lane.front()->backupSize;
    dropped_.push_back(std::move(lane.front()));
    lane.pop_front();
}

DroppedEvents TessavineAtomicQueue::push(EventRef event, bool gateOpen, const std::vector<std::string>& eventList,
                                         Lane* into) {
    Base::MutexLock lock(mutex_);
    LaneEvents& lane = laneFor(*event, gateOpen, eventList);
    if (into != nullptr) *into = laneOf(lane);
    insert(lane, std::move(event), false);
    afterPush_();
    keepWithinLimit();
    return takeDropped();
}

DroppedEvents TessavineAtomicQueue::pushToFront(EventRef event, bool gateOpen,
                                                const std::vector<std::string>& eventList) {
    Base::MutexLock lock(mutex_);
    LaneEvents& lane = laneFor(*event, gateOpen, eventList);
    insert(lane, std::move(event), true);
    afterPush_();
    keepWithinLimit();
    return takeDropped();
}

DroppedEvents TessavineAtomicQueue::pushPurchase(EventRef event) {
    Base::MutexLock lock(mutex_);
    insert(purchaseLane_, std::move(event), false);
    afterPush_();
    keepWithinLimit();
    return takeDropped();
}

QueuedEvent TessavineAtomicQueue::pop(bool gateOpen) {
    Lane ignored;
    return pop(gateOpen, ignored);
}

QueuedEvent TessavineAtomicQueue::pop(bool gateOpen, Lane& from) {
    EventRef event;
    {
        Base::MutexLock lock(mutex_);
        from = !purchaseLane_.empty()                   ? Lane::Purchase
               : gateOpen && !deferredLane_.empty() ? Lane::Deferred
                                                    : Lane::Ready;
        LaneEvents& source = lane(from);
        if (source.empty()) return QueuedEvent();
        event = std::move(source.front());
        heldBytes_ -= event->backupSize;
        source.pop_front();
    }
    // Copied outside the lock; the store may share the object still.
    return *event;
}

DroppedEvents TessavineAtomicQueue::putBack(QueuedEvent&& event, Lane lane) {
    EventRef shared = std::make_shared<const QueuedEvent>(std::move(event));
    Base::MutexLock lock(mutex_);
    insert(this->lane(lane), std::move(shared), true);
    afterPush_();
    keepWithinLimit();
    return takeDropped();
}

QueueLanes TessavineAtomicQueue::takeAll() {
    Base::MutexLock lock(mutex_);
    QueueLanes lanes;
    lanes.deferred.swap(deferredLane_);
    lanes.ready.swap(readyLane_);
    lanes.purchases.swap(purchaseLane_);
    heldBytes_ = 0;
    return lanes;
}

DroppedEvents TessavineAtomicQueue::adopt(QueueLanes&& lanes, bool gateOpen,
                                          const std::vector<std::string>& eventList) {
    auto deferred = lanes.deferred.begin();
    auto ready = lanes.ready.begin();
    Base::MutexLock lock(mutex_);
    // Purchases keep their order, ahead of everything.
    for (EventRef& purchase : lanes.purchases) {
        insert(purchaseLane_, std::move(purchase), false);
        afterPush_();
    }
    while (deferred != lanes.deferred.end() || ready != lanes.ready.end()) {
        const bool takeDeferred = ready == lanes.ready.end() ||
                                  (deferred != lanes.deferred.end() && (*deferred)->timestamp <= (*ready)->timestamp);
        EventRef event = std::move(takeDeferred ? *deferred++ : *ready++);
        LaneEvents& lane = laneFor(*event, gateOpen, eventList);
        insert(lane, std::move(event), false);
        afterPush_();
    }
    keepWithinLimit();
    return takeDropped();
}

DroppedEvents TessavineAtomicQueue::restoreEvents(std::vector<EventRef>&& events, bool gateOpen,
                                                  const std::vector<std::string>& eventList) {
    // Older than anything queued since the start: in front, each lane keeping
    // the saved order, so from the back, a chunk at a time.
    DroppedEvents dropped;
    std::size_t end = events.size();
    while (end > 0) {
        const std::size_t begin = end > kRestoreChunk ? end - kRestoreChunk : 0;
        Base::MutexLock lock(mutex_);
        for (std::size_t i = end; i-- > begin;) {
            LaneEvents& lane = laneFor(*events[i], gateOpen, eventList);
            insert(lane, std::move(events[i]), true);
            afterPush_();
        }
        keepWithinLimit();
        DroppedEvents now = takeDropped();
        dropped.insert(dropped.end(), now.begin(), now.end());
        end = begin;
    }
    events.clear();
    return dropped;
}

bool TessavineAtomicQueue::hasEvents(bool gateOpen) const {
    Base::MutexLock lock(mutex_);
    // Must follow the same lane conditions as pop, or a caller could be told of an event that pop
    // does not return.
    return !readyLane_.empty() || !purchaseLane_.empty() || (gateOpen && !deferredLane_.empty());
}

bool TessavineAtomicQueue::empty() const {
    Base::MutexLock lock(mutex_);
    return readyLane_.empty() && deferredLane_.empty() && purchaseLane_.empty();
}

std::size_t TessavineAtomicQueue::readySize() const {
    Base::MutexLock lock(mutex_);
    return readyLane_.size() + purchaseLane_.size();
}

std::size_t TessavineAtomicQueue::deferredSize() const {
    Base::MutexLock lock(mutex_);
    return deferredLane_.size();
}

std::size_t TessavineAtomicQueue::heldBytes() const {
    Base::MutexLock lock(mutex_);
    return heldBytes_;
}

void TessavineAtomicQueue::keepWithinLimit() {
    // The oldest go first, whichever lane holds them.
    while (byteLimit_ > 0 && heldBytes_ > byteLimit_) {
        LaneEvents* oldest = nullptr;
        for (LaneEvents* lane : {&deferredLane_, &readyLane_, &purchaseLane_}) {
            if (!lane->empty() && (oldest == nullptr || lane->front()->timestamp < oldest->front()->timestamp)) {
                oldest = lane;
            }
        }
        if (oldest == nullptr) break;
        dropFront(*oldest);
    }
}

void TessavineAtomicQueue::setScope(DeferScopeMode scope) {
    Base::MutexLock lock(mutex_);
    scope_ = scope;
}

void TessavineAtomicQueue::setQueueMax(std::int32_t queueMax) {
    Base::MutexLock lock(mutex_);
    queueMax_ = queueMax;
}

void TessavineAtomicQueue::setByteLimit(std::size_t bytes) {
    Base::MutexLock lock(mutex_);
    byteLimit_ = bytes;
    keepWithinLimit();
}

void TessavineAtomicQueue::setAfterPush(std::function<void()> hook) {
    Base::MutexLock lock(mutex_);
    // The pushes call the hook without testing it, and calling an empty std::function throws, so
    // an empty one becomes a function that does nothing.
    afterPush_ = hook ? std::move(hook) : [] {};
}

void TessavineAtomicQueue::installQueueLimit() {
    // Runs with the queue lock held, so it works on the lanes directly.
    setAfterPush([this] {
        // A lambda is a function of its own to the analysis, which cannot
        // see that every call of the hook is under the lock.
        mutex_.assertHeld();
        if (queueMax_ > 0 && deferredLane_.size() > static_cast<std::size_t>(queueMax_)) {
            dropFront(deferredLane_);
        }
    });
}

}  // namespace VORA::Tracker
