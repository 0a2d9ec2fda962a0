#include "tracker/tessavine_atomic_queue.h"

#include <charconv>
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

std::vector<std::string> backupTextMembers() { return {"customAttributes", "extraGoalAttributes"}; }

QueuedEvent queuedEventFromJson(JsonValue& json) {
    QueuedEvent event;
    if (json.type() != JsonType::Object) return event;
    if (json.contains("timestamp")) event.timestamp = json.at("timestamp").asInt64();
    if (json.contains("eventName")) event.eventName = json.at("eventName").takeString();
    // Held as text by the parse: the compact JSON of the stored values.
    if (json.contains("customAttributes")) {
        event.customAttributes = json.at("customAttributes").takeString();
    }
    if (json.contains("extraGoalAttributes")) {
        event.extraGoalAttributes = json.at("extraGoalAttributes").takeString();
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

void TessavineAtomicQueue::restore(JsonValue&& events, bool gateOpen,
                                   const std::vector<std::string>& eventList) {
    const std::int64_t now = nowMilliseconds();
    // Written as a bound on the stored value so that a timestamp near the
    // 64-bit minimum cannot overflow the subtraction; future times pass.
    const std::int64_t oldestKept = now - kSevenDaysMs;
    JsonValue::Elements elements = events.takeElements();
    for (JsonValue& element : elements) {
        QueuedEvent event = queuedEventFromJson(element);
        if (event.timestamp >= oldestKept) push(std::move(event), gateOpen, eventList);
    }
}

namespace {

// One event of the backup file. The attributes are compact JSON already, so
// the object is put together from its pieces, members in name order as
// JsonValue::dump lists them.
void appendBackupEvent(std::string& text, const QueuedEvent& event) {
    text += "{\"customAttributes\":";
    text += event.customAttributes;
    text += ",\"eventName\":";
    JsonValue::appendQuoted(text, event.eventName);
    text += ",\"extraGoalAttributes\":";
    text += event.extraGoalAttributes;
    text += ",\"timestamp\":";
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, event.timestamp).ptr;
    text.append(digits, static_cast<std::size_t>(end - digits));
    text += '}';
}

}  // namespace

bool TessavineAtomicQueue::toBackupText(std::string& text) const {
    text.clear();
    const std::shared_ptr<SharedContext> shared = context_.lock();
    if (!shared) return false;
    const std::string contextText = contextToJson(shared->snapshot()).dump();

    // Under the lock the events' texts are only copied into the file's text,
    // one buffer sized in advance: cheaper than copying the events out first,
    // so a host thread queueing an event waits for less.
    std::lock_guard<std::mutex> lock(mutex_);
    printLanes(text, contextText);
    return true;
}

bool TessavineAtomicQueue::tryToBackupText(std::string& text, std::size_t& events) const {
    const std::shared_ptr<SharedContext> shared = context_.lock();
    TessavineContext context;
    if (!shared || !shared->trySnapshot(context)) return false;
    const std::string contextText = contextToJson(context).dump();
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock) return false;
    text.clear();
    events = printLanes(text, contextText);
    return true;
}

std::size_t TessavineAtomicQueue::printLanes(std::string& text, const std::string& contextText) const {
    std::size_t size = contextText.size() + 32;
    for (const auto* lane : {&deferredLane_, &readyLane_}) {
        for (const QueuedEvent& event : *lane) {
            size += event.customAttributes.size() + event.eventName.size() +
                    event.extraGoalAttributes.size() + 96;
        }
    }
    // A buffer left far too large by an earlier, longer queue is let go.
    if (text.capacity() > 2 * size + (1u << 20)) std::string().swap(text);
    text.reserve(size);
    text += "{\"context\":";
    text += contextText;
    text += ",\"events\":[";
    bool first = true;
    for (const auto* lane : {&deferredLane_, &readyLane_}) {
        for (const QueuedEvent& event : *lane) {
            if (!first) text += ',';
            first = false;
            appendBackupEvent(text, event);
        }
    }
    text += "]}";
    return deferredLane_.size() + readyLane_.size();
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
