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

namespace {

constexpr char kRevenueMember[] = "revenue";

// The low 32 bits of an integer, read as signed.
std::int32_t low32(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

std::string textMember(const JsonValue& object, const char* name) {
    return object.contains(name) ? object.at(name).asString() : std::string();
}

std::shared_ptr<const TessavineRevenueData> revenueFromJson(const JsonValue& json) {
    auto revenue = std::make_shared<TessavineRevenueData>();
    if (json.contains("itemCount")) revenue->itemCount = low32(json.at("itemCount").asInt64());
    revenue->pid = textMember(json, "pid");
    if (json.contains("price")) revenue->price = static_cast<float>(json.at("price").asDouble());
    revenue->title = textMember(json, "title");
    revenue->currency = textMember(json, "currency");
    revenue->refId = textMember(json, "refId");
    return revenue;
}

// The purchase as the backup file stores it: the fields of the command's
// "data", the price as the number that is sent.
std::string revenueText(const TessavineRevenueData& revenue) {
    JsonValue json = JsonValue::makeObject();
    json["itemCount"] = JsonValue(static_cast<std::int64_t>(revenue.itemCount));
    json["pid"] = JsonValue(revenue.pid);
    json["price"] = JsonValue(static_cast<double>(revenue.price));
    json["title"] = JsonValue(revenue.title);
    json["currency"] = JsonValue(revenue.currency);
    json["refId"] = JsonValue(revenue.refId);
    return json.dump();
}

}  // namespace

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
    // Files written before purchases could be kept have no such member.
    if (json.contains(kRevenueMember) && json.at(kRevenueMember).type() == JsonType::Object) {
        event.revenue = revenueFromJson(json.at(kRevenueMember));
    }
    return event;
}

TessavineAtomicQueue::TessavineAtomicQueue(std::weak_ptr<SharedContext> context)
    : context_(std::move(context)) {}

std::deque<QueuedEvent>& TessavineAtomicQueue::laneFor(const QueuedEvent& event, bool gateOpen,
                                                       const std::vector<std::string>& eventList) {
    // A purchase was never meant to wait for the gate.
    if (event.revenue) return readyLane_;
    return isDeferred(event.eventName, gateOpen, scope_, eventList) ? deferredLane_ : readyLane_;
}

void TessavineAtomicQueue::push(QueuedEvent&& event, bool gateOpen,
                                const std::vector<std::string>& eventList) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
    laneFor(event, gateOpen, eventList).push_back(std::move(event));
    afterPush_();
}

void TessavineAtomicQueue::pushToFront(QueuedEvent&& event, bool gateOpen,
                                       const std::vector<std::string>& eventList) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
    laneFor(event, gateOpen, eventList).push_front(std::move(event));
    afterPush_();
}

void TessavineAtomicQueue::pushPurchase(QueuedEvent&& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
    auto at = readyLane_.begin();
    while (at != readyLane_.end() && at->revenue) ++at;
    readyLane_.insert(at, std::move(event));
    afterPush_();
}

QueuedEvent TessavineAtomicQueue::pop(bool gateOpen) {
    Lane ignored;
    return pop(gateOpen, ignored);
}

QueuedEvent TessavineAtomicQueue::pop(bool gateOpen, Lane& from) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
    const bool purchaseFirst = !readyLane_.empty() && readyLane_.front().revenue;
    const bool deferred = !purchaseFirst && gateOpen && !deferredLane_.empty();
    from = deferred ? Lane::Deferred : Lane::Ready;
    auto& lane = deferred ? deferredLane_ : readyLane_;
    if (lane.empty()) return QueuedEvent();
    QueuedEvent event = std::move(lane.front());
    lane.pop_front();
    return event;
}

void TessavineAtomicQueue::putBack(QueuedEvent&& event, Lane lane) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
    (lane == Lane::Deferred ? deferredLane_ : readyLane_).push_front(std::move(event));
    afterPush_();
}

QueueLanes TessavineAtomicQueue::takeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
    QueueLanes lanes;
    lanes.deferred.swap(deferredLane_);
    lanes.ready.swap(readyLane_);
    return lanes;
}

void TessavineAtomicQueue::adopt(QueueLanes&& lanes, bool gateOpen,
                                 const std::vector<std::string>& eventList) {
    auto deferred = lanes.deferred.begin();
    auto ready = lanes.ready.begin();
    while (deferred != lanes.deferred.end() || ready != lanes.ready.end()) {
        const bool takeDeferred = ready == lanes.ready.end() ||
                                  (deferred != lanes.deferred.end() && deferred->timestamp <= ready->timestamp);
        push(std::move(takeDeferred ? *deferred++ : *ready++), gateOpen, eventList);
    }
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
// JsonValue::dump lists them; a kept purchase adds its data as "revenue".
void appendBackupEvent(std::string& text, const QueuedEvent& event) {
    text += "{\"customAttributes\":";
    text += event.customAttributes;
    text += ",\"eventName\":";
    JsonValue::appendQuoted(text, event.eventName);
    text += ",\"extraGoalAttributes\":";
    text += event.extraGoalAttributes;
    if (event.revenue) {
        text += ",\"revenue\":";
        text += revenueText(*event.revenue);
    }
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
                    event.extraGoalAttributes.size() + (event.revenue ? 256 : 96);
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
