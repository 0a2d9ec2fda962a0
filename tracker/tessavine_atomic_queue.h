// The two-lane queue of one send-event handler: the ready lane may be sent at
// once, the deferred lane waits for the gate. One lock guards both lanes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "tracker/defer_config.h"
#include "tracker/queued_event.h"
#include "tracker/tessavine_context.h"

namespace VORA::Tracker {

enum class Lane { Ready, Deferred };

// Both lanes as they were, front first: what a handler hands to the handler
// that replaces it.
struct QueueLanes {
    std::deque<QueuedEvent> deferred;
    std::deque<QueuedEvent> ready;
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
    // A purchase for the worker: into the ready lane, behind the purchases at
    // its front and ahead of every other event, then the after-push hook.
    void pushPurchase(QueuedEvent&& event);
    // The next event to send (a purchase at the front of the ready lane
    // first, then held events while the gate is open), or an empty event.
    // Marks the queue changed either way.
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
    bool empty() const;  // both lanes
    std::size_t readySize() const;
    std::size_t deferredSize() const;

    // Pushes back the "events" array of a backup file, parsed with
    // backupTextMembers() held as text, dropping events older than seven
    // days. The texts are moved out of `events`.
    void restore(Core::JsonValue&& events, bool gateOpen, const std::vector<std::string>& eventList);
    // Replaces `text` with the backup file's text, {"context":…,"events":
    // [deferred lane…, ready lane…]}, reusing its buffer; false (and `text`
    // empty) once the context is gone. Throws what JsonValue::dump throws for
    // an event name that is not UTF-8.
    bool toBackupText(std::string& text) const;
    // The same at process exit, when an ended thread may hold the queue or
    // context lock: false (and `text` unchanged) when either is taken or the
    // context is gone; `events` tells how many events the text holds.
    bool tryToBackupText(std::string& text, std::size_t& events) const;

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
    // Under the queue lock: the whole file text, events from both lanes.
    std::size_t printLanes(std::string& text, const std::string& contextText) const;

    mutable std::mutex mutex_;
    std::atomic<bool> dirty_{false};
    std::deque<QueuedEvent> readyLane_;
    std::deque<QueuedEvent> deferredLane_;
    std::deque<QueuedEvent>& laneFor(const QueuedEvent& event, bool gateOpen,
                                     const std::vector<std::string>& eventList);
    const std::weak_ptr<SharedContext> context_;
    DeferScopeMode scope_ = NONE;
    std::int32_t queueMax_ = 0;
    std::function<void()> afterPush_ = [] {};
};

// The members of a backup file's event whose values the queue keeps as text:
// the file is parsed with these held as text (JsonValue::parse).
std::vector<std::string> backupTextMembers();

// One element of the backup file's "events", parsed that way, as an event; its
// texts are moved out. An element that is not an object reads as the empty
// event.
QueuedEvent queuedEventFromJson(Core::JsonValue& json);

// Wall-clock milliseconds since 1970-01-01 00:00 UTC.
std::int64_t nowMilliseconds();

}  // namespace VORA::Tracker
