#include "tracker/tessavine_atomic_queue.h"

#include <cmath>
#include <limits>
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
bool isNumber(const JsonValue& value) {
    return value.type() == JsonType::Double || value.type() == JsonType::Int64;
}

// A stored purchase is posted again as it was made, or not at all: a member
// that is missing or of another kind (an edited or damaged file) would post
// default values, or a price that breaks the wire format.
std::shared_ptr<const TessavineRevenueData> revenueFromJson(const JsonValue& json) {
    for (const char* name : {"pid", "title", "currency", "refId"}) {
        if (!json.contains(name) || json.at(name).type() != JsonType::String) {
            throw DamagedEntry(std::string("its purchase has no text \"") + name + "\"");
        }
    }
    if (!json.contains("itemCount") || json.at("itemCount").type() != JsonType::Int64) {
        throw DamagedEntry("its purchase has no whole \"itemCount\"");
    }
    const std::int64_t itemCount = json.at("itemCount").asInt64();
    if (itemCount < std::numeric_limits<std::int32_t>::min() || itemCount > std::numeric_limits<std::int32_t>::max()) {
        throw DamagedEntry("its purchase's \"itemCount\" is out of range");
    }
    if (!json.contains("price") || !isNumber(json.at("price"))) {
        throw DamagedEntry("its purchase has no numeric \"price\"");
    }
    const double price = json.at("price").asDouble();
    if (!std::isfinite(price) || std::fabs(price) > std::numeric_limits<float>::max()) {
        throw DamagedEntry("its purchase's \"price\" is out of range");
    }
    auto revenue = std::make_shared<TessavineRevenueData>();
    revenue->itemCount = static_cast<std::int32_t>(itemCount);
    revenue->pid = json.at("pid").asString();
    revenue->price = static_cast<float>(price);
    revenue->title = json.at("title").asString();
    revenue->currency = json.at("currency").asString();
    revenue->refId = json.at("refId").asString();
    return revenue;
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
    if (json.contains("externalUserID")) {
        if (json.at("externalUserID").type() != JsonType::String) {
            throw DamagedEntry("its \"externalUserID\" is not a text");
        }
        event.account = json.at("externalUserID").takeString();
    }
    // Files written before purchases could be kept have no such member.
    if (json.contains(kRevenueMember)) {
        if (json.at(kRevenueMember).type() != JsonType::Object) {
            throw DamagedEntry("its \"revenue\" is not an object");
        }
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
    event.backupSize = backupEntrySize(event);  // measured before the lock is taken
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
    heldBytes_ += event.backupSize;
    laneFor(event, gateOpen, eventList).push_back(std::move(event));
    afterPush_();
    keepWithinLimit();
}

void TessavineAtomicQueue::pushToFront(QueuedEvent&& event, bool gateOpen,
                                       const std::vector<std::string>& eventList) {
    event.backupSize = backupEntrySize(event);
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
    heldBytes_ += event.backupSize;
    laneFor(event, gateOpen, eventList).push_front(std::move(event));
    afterPush_();
    keepWithinLimit();
}

QueuedEvent TessavineAtomicQueue::pop(bool gateOpen) {
    Lane ignored;
    return pop(gateOpen, ignored);
}

QueuedEvent TessavineAtomicQueue::pop(bool gateOpen, Lane& from) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
    const bool deferred = gateOpen && !deferredLane_.empty();
    from = deferred ? Lane::Deferred : Lane::Ready;
    auto& lane = deferred ? deferredLane_ : readyLane_;
    if (lane.empty()) return QueuedEvent();
    QueuedEvent event = std::move(lane.front());
    lane.pop_front();
    heldBytes_ -= event.backupSize;
    return event;
}

void TessavineAtomicQueue::putBack(QueuedEvent&& event, Lane lane) {
    event.backupSize = backupEntrySize(event);
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
    heldBytes_ += event.backupSize;
    (lane == Lane::Deferred ? deferredLane_ : readyLane_).push_front(std::move(event));
    afterPush_();
    keepWithinLimit();
}

QueueLanes TessavineAtomicQueue::takeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
    QueueLanes lanes;
    lanes.deferred.swap(deferredLane_);
    lanes.ready.swap(readyLane_);
    heldBytes_ = 0;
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

RestoreSummary TessavineAtomicQueue::restore(JsonValue&& events, bool gateOpen,
                                             const std::vector<std::string>& eventList,
                                             const std::string& fileAccount) {
    RestoreSummary summary;
    const std::int64_t now = nowMilliseconds();
    // Written as a bound on the stored value so that a timestamp near the
    // 64-bit minimum cannot overflow the subtraction; future times pass.
    const std::int64_t oldestKept = now - kSevenDaysMs;
    std::vector<QueuedEvent> restored;
    {
        JsonValue::Elements elements = events.takeElements();
        restored.reserve(elements.size());
        for (JsonValue& element : elements) {
            QueuedEvent event;
            try {
                event = queuedEventFromJson(element);
            } catch (const DamagedEntry& damage) {
                if (summary.damaged++ == 0) summary.firstDamage = damage.what();
                continue;
            }
            if (event.timestamp < oldestKept) {
                ++summary.tooOld;
                continue;
            }
            // Saved before entries carried their account: the file's own.
            if (event.account.empty()) event.account = fileAccount;
            event.backupSize = backupEntrySize(event);
            restored.push_back(std::move(event));
        }
    }  // the parse tree goes here, on the restoring thread
    summary.restored = restored.size();

    // Saved events are older than anything queued since the start: they go
    // in front, each lane keeping the file's order.
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
    std::deque<QueuedEvent> ready;
    std::deque<QueuedEvent> deferred;
    for (QueuedEvent& event : restored) {
        heldBytes_ += event.backupSize;
        (&laneFor(event, gateOpen, eventList) == &deferredLane_ ? deferred : ready).push_back(std::move(event));
    }
    readyLane_.insert(readyLane_.begin(), std::make_move_iterator(ready.begin()),
                      std::make_move_iterator(ready.end()));
    deferredLane_.insert(deferredLane_.begin(), std::make_move_iterator(deferred.begin()),
                         std::make_move_iterator(deferred.end()));
    for (std::size_t i = 0; i < restored.size(); ++i) afterPush_();
    keepWithinLimit();
    return summary;
}

std::size_t TessavineAtomicQueue::takeDropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(dropped_, 0);
}

void TessavineAtomicQueue::keepWithinLimit() {
    // The oldest go first, whichever lane holds them: what is kept is what
    // the file can hold and its reader accepts.
    while (heldBytes_ > kMaxHeldBytes && !(readyLane_.empty() && deferredLane_.empty())) {
        const bool deferred = readyLane_.empty() ||
                              (!deferredLane_.empty() && deferredLane_.front().timestamp <= readyLane_.front().timestamp);
        auto& lane = deferred ? deferredLane_ : readyLane_;
        heldBytes_ -= lane.front().backupSize;
        lane.pop_front();
        ++dropped_;
    }
}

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
    const std::size_t size = contextText.size() + 32 + heldBytes_;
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
            appendBackupEntry(text, event);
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
            heldBytes_ -= deferredLane_.front().backupSize;
            deferredLane_.pop_front();
        }
    });
}

}  // namespace VORA::Tracker
