#include "tracker/tessavine_atomic_queue.h"

#include <chrono>
#include <utility>

namespace VORA::Tracker {
namespace {

using Core::JsonType;
using Core::JsonValue;

constexpr std::int64_t kSevenDaysMs = 7LL * 24 * 60 * 60 * 1000;

}  // namespace

std::int64_t nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

QueuedEvent queuedEventFromJson(const JsonValue& json) {
    QueuedEvent event;
    if (json.type() != JsonType::Object) return event;
    if (json.contains("timestamp")) event.timestamp = json.at("timestamp").asInt64();
    if (json.contains("eventName")) event.eventName = json.at("eventName").asString();
    // Printed straight from the parsed tree: no copy of the tree is made.
    if (json.contains("customAttributes")) {
        event.customAttributes = json.at("customAttributes").dumpElement();
    }
    if (json.contains("extraGoalAttributes")) {
        event.extraGoalAttributes = json.at("extraGoalAttributes").dumpElement();
    }
    return event;
}

TessavineAtomicQueue::TessavineAtomicQueue(std::weak_ptr<SharedContext> context)
    : context_(std::move(context)) {}

void TessavineAtomicQueue::push(QueuedEvent&& event, bool gateOpen,
                                const std::vector<std::string>& eventList) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
    auto& lane = isDeferred(event.eventName, gateOpen, scope_, eventList) ? deferredLane_ : readyLane_;
    lane.push_back(std::move(event));
    afterPush_();
}

QueuedEvent TessavineAtomicQueue::pop(bool gateOpen) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
    auto& lane = (gateOpen && !deferredLane_.empty()) ? deferredLane_ : readyLane_;
    if (lane.empty()) return QueuedEvent();
    QueuedEvent event = std::move(lane.front());
    lane.pop_front();
    return event;
}

bool TessavineAtomicQueue::hasEvents(bool gateOpen) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !readyLane_.empty() || (gateOpen && !deferredLane_.empty());
}

bool TessavineAtomicQueue::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readyLane_.empty() && deferredLane_.empty();
}

std::size_t TessavineAtomicQueue::readySize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readyLane_.size();
}

std::size_t TessavineAtomicQueue::deferredSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deferredLane_.size();
}

void TessavineAtomicQueue::restore(const JsonValue& events, bool gateOpen,
                                   const std::vector<std::string>& eventList) {
    const std::int64_t now = nowMilliseconds();
    // Written as a bound on the stored value so that a timestamp near the
    // 64-bit minimum cannot overflow the subtraction; future times pass.
    const std::int64_t oldestKept = now - kSevenDaysMs;
    for (const JsonValue& element : events.elements()) {
        QueuedEvent event = queuedEventFromJson(element);
        if (event.timestamp >= oldestKept) push(std::move(event), gateOpen, eventList);
    }
}

std::string TessavineAtomicQueue::toBackupText() const {
    TessavineContext context;
    std::vector<QueuedEvent> events;
    {
        // Only the copy is made under the lock, so a host thread queueing an
        // event waits for that and not for the printing.
        std::lock_guard<std::mutex> lock(mutex_);
        const std::shared_ptr<SharedContext> shared = context_.lock();
        if (!shared) return std::string();
        context = shared->snapshot();
        events.reserve(deferredLane_.size() + readyLane_.size());
        events.insert(events.end(), deferredLane_.begin(), deferredLane_.end());
        events.insert(events.end(), readyLane_.begin(), readyLane_.end());
    }

    // The attributes are already compact JSON, so each event is put together
    // from its pieces, members in name order as dump would list them.
    static constexpr char kCustom[] = "{\"customAttributes\":";
    static constexpr char kName[] = ",\"eventName\":";
    static constexpr char kExtra[] = ",\"extraGoalAttributes\":";
    static constexpr char kTimestamp[] = ",\"timestamp\":";
    const std::string contextText = contextToJson(context).dump();
    std::size_t size = contextText.size() + 32;
    for (const QueuedEvent& event : events) {
        size += event.customAttributes.size() + event.eventName.size() +
                event.extraGoalAttributes.size() + 96;
    }
    std::string text;
    text.reserve(size);
    text += "{\"context\":";
    text += contextText;
    text += ",\"events\":[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        const QueuedEvent& event = events[i];
        if (i != 0) text += ',';
        text += kCustom;
        text += event.customAttributes;
        text += kName;
        JsonValue::appendQuoted(text, event.eventName);
        text += kExtra;
        text += event.extraGoalAttributes;
        text += kTimestamp;
        text += std::to_string(event.timestamp);
        text += '}';
    }
    text += "]}";
    return text;
}

void TessavineAtomicQueue::setScope(DeferScopeMode scope) {
    std::lock_guard<std::mutex> lock(mutex_);
    scope_ = scope;
}

void TessavineAtomicQueue::setQueueMax(std::int32_t queueMax) {
    std::lock_guard<std::mutex> lock(mutex_);
    queueMax_ = queueMax;
}

void TessavineAtomicQueue::setAfterPush(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    afterPush_ = hook ? std::move(hook) : [] {};
}

void TessavineAtomicQueue::installQueueLimit() {
    // Runs with the queue lock held, so it works on the lanes directly.
    setAfterPush([this] {
        if (queueMax_ > 0 && deferredLane_.size() > static_cast<std::size_t>(queueMax_)) {
            deferredLane_.pop_front();
        }
    });
}

}  // namespace VORA::Tracker
