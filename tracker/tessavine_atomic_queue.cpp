/*
 * Holds the events waiting to be sent in three lanes under one lock and decides which goes next.
 * Events come from callers, a replaced handler or a backup, and each has been measured for its
 * backup text and frozen as a shared const object before it enters a lane. Apart from takeAll,
 * lane changes go through insert and popFront, so the held byte count and the change record stay
 * in step with the lanes. The paths that add events then run the after-push hook and last the byte
 * limit, both of which may drop events.
 */
#include "tracker/tessavine_atomic_queue.h"

#include <chrono>
#include <iterator>
#include <utility>

namespace VORA::Tracker {
namespace {

using Core::JsonValue;

// 604,800,000 ms, the age past which restoreEvents drops a saved event.
constexpr std::int64_t kSevenDaysMs = 7LL * 24 * 60 * 60 * 1000;

}  // namespace

std::int64_t nowMilliseconds() {
    using namespace std::chrono;
    // The system clock, not a steady one: restoreEvents compares the result with timestamps read
    // from a file, and a steady clock has no epoch that separate runs share.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TessavineAtomicQueue::TessavineAtomicQueue(std::weak_ptr<SharedContext> context)
    : context_(std::move(context)) {}

EventRef TessavineAtomicQueue::share(QueuedEvent&& event) {
    // Set while the event can still be changed. insert adds this stored number and popFront
    // subtracts the same one, so the total cannot drift.
    event.backupSize = backupEntrySize(event);
    return std::make_shared<const QueuedEvent>(std::move(event));
}

TessavineAtomicQueue::LaneEvents& TessavineAtomicQueue::laneFor(const QueuedEvent& event, bool gateOpen,
                                                                const std::vector<std::string>& eventList) {
    // A purchase was never meant to wait for the gate.
    if (event.revenue) return purchaseLane_;
    // Decided once, on entry: a later change of gate, scope or list moves nothing already queued.
    // An opened gate instead lets pop reach into the deferred lane.
    return isDeferred(event.eventName, gateOpen, scope_, eventList) ? deferredLane_ : readyLane_;
}

void TessavineAtomicQueue::record(QueueChange::Kind kind, Lane lane, EventRef event) {
    // Until startRecording nothing is kept, so changes do not pile up in a queue nobody replays;
    // afterwards the list grows until takeChanges.
    if (recording_) changes_.push_back(QueueChange{kind, lane, std::move(event)});
}

void TessavineAtomicQueue::insert(LaneEvents& lane, EventRef event, bool atFront) {
    heldBytes_ += event->backupSize;
    // The record gets its own reference to the same object, taken before the pointer is moved into
    // the lane below.
    record(atFront ? QueueChange::PushFront : QueueChange::PushBack, laneOf(lane), event);
    if (atFront) {
        lane.push_front(std::move(event));
    } else {
        lane.push_back(std::move(event));
    }
}

void TessavineAtomicQueue::popFront(LaneEvents& lane) {
    // The size is read first because the next line moves the pointer out and leaves the lane's
    // front null. The lane must not be empty.
    heldBytes_ -= lane.front()->backupSize;
    record(QueueChange::PopFront, laneOf(lane), std::move(lane.front()));
    lane.pop_front();
}

void TessavineAtomicQueue::push(QueuedEvent&& event, bool gateOpen, const std::vector<std::string>& eventList) {
    EventRef shared = share(std::move(event));
    Base::MutexLock lock(mutex_);
    dirty_ = true;
    // Chosen before the next line moves shared away, since the lane rule reads the event.
    LaneEvents& lane = laneFor(*shared, gateOpen, eventList);
    insert(lane, std::move(shared), false);
    afterPush_();
    keepWithinLimit();
}

void TessavineAtomicQueue::pushToFront(QueuedEvent&& event, bool gateOpen,
                                       const std::vector<std::string>& eventList) {
    EventRef shared = share(std::move(event));
    Base::MutexLock lock(mutex_);
    dirty_ = true;
    LaneEvents& lane = laneFor(*shared, gateOpen, eventList);
    // If this overfills the deferred lane while the queue limit is installed, the hook drops the
    // front, which is this very event.
    insert(lane, std::move(shared), true);
    afterPush_();
    keepWithinLimit();
}

void TessavineAtomicQueue::pushPurchase(QueuedEvent&& event) {
    EventRef shared = share(std::move(event));
    Base::MutexLock lock(mutex_);
    dirty_ = true;
    // No lane rule is applied: whatever is passed goes to the purchase lane, so neither gate nor
    // event list is needed.
    insert(purchaseLane_, std::move(shared), false);
    afterPush_();
    keepWithinLimit();
}

QueuedEvent TessavineAtomicQueue::pop(bool gateOpen) {
    Lane ignored;
    return pop(gateOpen, ignored);
}

QueuedEvent TessavineAtomicQueue::pop(bool gateOpen, Lane& from) {
    EventRef event;
    {
        Base::MutexLock lock(mutex_);
        dirty_ = true;
        // Ready is the fallback, so an empty queue, or one with only deferred events behind a
        // closed gate, reports Ready along with the empty event.
        from = !purchaseLane_.empty()                   ? Lane::Purchase
               : gateOpen && !deferredLane_.empty() ? Lane::Deferred
                                                    : Lane::Ready;
        LaneEvents& source = lane(from);
        if (source.empty()) return QueuedEvent();
        // A second reference, because popFront moves the lane's own one away.
        event = source.front();
        popFront(source);
    }
    // Copied outside the lock; the shared object may still be in the record.
    return *event;
}

void TessavineAtomicQueue::putBack(QueuedEvent&& event, Lane lane) {
    EventRef shared = share(std::move(event));
    Base::MutexLock lock(mutex_);
    dirty_ = true;
    // The parameter hides the method of the same name, hence this->. Using the lane pop reported
    // means a gate that changed in between does not reroute the event.
    insert(this->lane(lane), std::move(shared), true);
    afterPush_();
    keepWithinLimit();
}

QueueLanes TessavineAtomicQueue::takeAll() {
    Base::MutexLock lock(mutex_);
    dirty_ = true;
    QueueLanes lanes;
    lanes.deferred.swap(deferredLane_);
    lanes.ready.swap(readyLane_);
    lanes.purchases.swap(purchaseLane_);
    heldBytes_ = 0;
    // One Clear covers all three lanes; Ready merely fills the field. The byte count is zeroed
    // directly because popFront never ran for these events.
    record(QueueChange::Clear, Lane::Ready, nullptr);
    return lanes;
}

void TessavineAtomicQueue::adopt(QueueLanes&& lanes, bool gateOpen, const std::vector<std::string>& eventList) {
    auto deferred = lanes.deferred.begin();
    auto ready = lanes.ready.begin();
    Base::MutexLock lock(mutex_);
    dirty_ = true;
    // Purchases keep their order, ahead of everything.
    for (EventRef& purchase : lanes.purchases) {
        insert(purchaseLane_, std::move(purchase), false);
        afterPush_();
    }
    // Merges the two lanes by timestamp, advancing only the side taken. Deferred 10, 30 and ready
    // 10, 20 go in as deferred 10, ready 10, ready 20, deferred 30.
    while (deferred != lanes.deferred.end() || ready != lanes.ready.end()) {
        const bool takeDeferred = ready == lanes.ready.end() ||
                                  (deferred != lanes.deferred.end() && (*deferred)->timestamp <= (*ready)->timestamp);
        EventRef event = std::move(takeDeferred ? *deferred++ : *ready++);
        LaneEvents& lane = laneFor(*event, gateOpen, eventList);
        insert(lane, std::move(event), false);
        afterPush_();
    }
    keepWithinLimit();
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

RestoreSummary TessavineAtomicQueue::restoreEvents(std::vector<QueuedEvent>&& events, bool gateOpen,
                                                   const std::vector<std::string>& eventList,
                                                   const std::string& fileAccount, RestoreSummary summary) {
    // Written as a bound on the stored value so that a timestamp near the
    // 64-bit minimum cannot overflow the subtraction; future times pass.
    const std::int64_t oldestKept = nowMilliseconds() - kSevenDaysMs;
    std::vector<EventRef> kept;
    kept.reserve(events.size());
    for (QueuedEvent& event : events) {
        // Strictly older: an event exactly seven days old stays.
        if (event.timestamp < oldestKept) {
            ++summary.tooOld;
            continue;
        }
        // Saved before entries carried their account: the file's own.
        if (event.account.empty()) event.account = fileAccount;
        kept.push_back(share(std::move(event)));
    }
    summary.restored += kept.size();

    if (kept.empty()) return summary;  // nothing changed
    // Saved events are older than anything queued since the start: they go
    // in front, each lane keeping the file's order (so from the back).
    Base::MutexLock lock(mutex_);
    dirty_ = true;
    std::vector<LaneEvents*> lanes;
    lanes.reserve(kept.size());
    for (const EventRef& event : kept) lanes.push_back(&laneFor(*event, gateOpen, eventList));
    // Going backwards, each push to the front lands ahead of the newer ones. With queueMax 2, a
    // deferred lane holding D and saved deferred events A, B, C, the installed limit keeps C and
    // D: B and then A are dropped as soon as they go in.
    for (std::size_t i = kept.size(); i-- > 0;) {
        insert(*lanes[i], std::move(kept[i]), true);
        afterPush_();
    }
    keepWithinLimit();
    return summary;
}

RestoreSummary TessavineAtomicQueue::restore(JsonValue&& events, bool gateOpen,
                                             const std::vector<std::string>& eventList,
                                             const std::string& fileAccount) {
    RestoreSummary summary;
    // The parse tree goes here, on the restoring thread.
    std::vector<QueuedEvent> read = savedEventsOf(std::move(events), summary);
    return restoreEvents(std::move(read), gateOpen, eventList, fileAccount, std::move(summary));
}

void TessavineAtomicQueue::startRecording() {
    Base::MutexLock lock(mutex_);
    // A second call must not start over: it would discard changes not yet taken and record the
    // lanes again.
    if (recording_) return;
    recording_ = true;
    changes_.clear();
    for (const LaneEvents* lane : {&deferredLane_, &readyLane_, &purchaseLane_}) {
        for (const EventRef& event : *lane) record(QueueChange::PushBack, laneOf(*lane), event);
    }
}

std::vector<QueueChange> TessavineAtomicQueue::takeChanges() {
    std::vector<QueueChange> changes;
    Base::MutexLock lock(mutex_);
    changes.swap(changes_);
    return changes;
}

std::size_t TessavineAtomicQueue::takeDropped() {
    Base::MutexLock lock(mutex_);
    return std::exchange(dropped_, 0);
}

void TessavineAtomicQueue::keepWithinLimit() {
    // The oldest go first, whichever lane holds them: what is kept is what
    // the file can hold and its reader accepts.
    while (heldBytes_ > kMaxHeldBytes) {
        LaneEvents* oldest = nullptr;
        for (LaneEvents* lane : {&deferredLane_, &readyLane_, &purchaseLane_}) {
            // Only the fronts are compared, and the test is strict: on equal times the lane listed
            // first loses its event, so deferred goes before ready and ready before purchases.
            if (!lane->empty() && (oldest == nullptr || lane->front()->timestamp < oldest->front()->timestamp)) {
                oldest = lane;
            }
        }
        // All lanes are empty, so nothing is left to drop; without this the next line would
        // dereference null.
        if (oldest == nullptr) break;
        popFront(*oldest);
        ++dropped_;
    }
}

void TessavineAtomicQueue::readLanes(const LanesReader& read) const {
    Base::MutexLock lock(mutex_);
    read(deferredLane_, purchaseLane_, readyLane_, heldBytes_);
}

bool TessavineAtomicQueue::tryReadLanes(const LanesReader& read) const {
    if (!mutex_.tryLock()) return false;
    // tryLock already took the lock; the guard only takes over releasing it.
    Base::MutexLock lock(mutex_, Base::kAdoptLock);
    read(deferredLane_, purchaseLane_, readyLane_, heldBytes_);
    return true;
}

void TessavineAtomicQueue::setScope(DeferScopeMode scope) {
    Base::MutexLock lock(mutex_);
    scope_ = scope;
}

void TessavineAtomicQueue::setQueueMax(std::int32_t queueMax) {
    Base::MutexLock lock(mutex_);
    queueMax_ = queueMax;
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
        // Zero or less means no limit. A call drops at most one event, enough to offset the one
        // just pushed: with queueMax 3, a fourth deferred event removes the front. The value is
        // read on each call, so setQueueMax takes effect from the next push.
        if (queueMax_ > 0 && deferredLane_.size() > static_cast<std::size_t>(queueMax_)) {
            popFront(deferredLane_);
        }
    });
}

}  // namespace VORA::Tracker
