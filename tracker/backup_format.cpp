/*
 * Turns queued events into the text of the backup file and of its journal, and reads single
 * entries back from either. One entry has the same JSON layout in both, written by one function
 * and read by one function, so a changed member must change in both and in the size calculation
 * that mirrors them. An entry that would restore wrongly raises DamagedEntry: the list reader
 * counts it and goes on, while the journal reader passes it to its caller. Whole files are built
 * from three lanes of events that the text builder only points at, so they must stay unchanged
 * until the text is finished.
 */
#include "tracker/backup_format.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <limits>
#include <memory>
#include <utility>

#include "core/json_object_writer.h"
#include "tracker/tessavine_atomic_queue.h"
#include "tracker/tessavine_context.h"

namespace VORA::Tracker {
namespace {

using Core::JsonType;
using Core::JsonValue;

constexpr char kRevenueMember[] = "revenue";

// A whole price may be stored without a fraction and so parse as an integer; both kinds count.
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
    // Tested on the 64-bit value, before the cast below narrows it: 2147483648 would otherwise
    // turn into another count.
    if (itemCount < std::numeric_limits<std::int32_t>::min() ||
        itemCount > std::numeric_limits<std::int32_t>::max()) {
        throw DamagedEntry("its purchase's \"itemCount\" is out of range");
    }
    if (!json.contains("price") || !isNumber(json.at("price"))) {
        throw DamagedEntry("its purchase has no numeric \"price\"");
    }
    const double price = json.at("price").asDouble();
    // A value such as 1e39 is finite as a double but beyond a float's range of about 3.4e38, and
    // converting it would be undefined. NaN needs the first test, since every comparison with it
    // is false.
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

template <typename Number>
void appendNumber(std::string& text, Number value) {
    // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
    // out of room. It writes no terminating null; the length comes from the returned pointer.
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, static_cast<std::size_t>(end - digits));
}

// The purchase as the file stores it: the fields of the command's "data",
// the price as the number that is sent.
void writeRevenue(Core::JsonObjectWriter& json, const TessavineRevenueData& revenue) {
    json.beginObject();
    json.key("currency").string(revenue.currency);
    json.key("itemCount").integer(revenue.itemCount);
    json.key("pid").string(revenue.pid);
    json.key("price").number(static_cast<double>(revenue.price));
    json.key("refId").string(revenue.refId);
    json.key("title").string(revenue.title);
    json.endObject();
}

void writeBackupEntry(Core::JsonObjectWriter& json, const QueuedEvent& event) {
    // The attributes are compact JSON already.
    json.beginObject();
    json.key("customAttributes").printed(event.customAttributes);
    json.key("eventName").string(event.eventName);
    // Left out when empty; on reading, a missing member leaves the account unset, so the event
    // comes back the same.
    if (!event.account.empty()) json.key("externalUserID").string(event.account);
    json.key("extraGoalAttributes").printed(event.extraGoalAttributes);
    if (event.revenue) {
        json.key("revenue");
        writeRevenue(json, *event.revenue);
    }
    json.key("timestamp").integer(event.timestamp);
    json.endObject();
}

}  // namespace

// A parse whose result goes to queuedEventFromJson needs this list: that function takes both
// members as strings, although the file holds them as unquoted JSON.
std::vector<std::string> backupTextMembers() { return {"customAttributes", "extraGoalAttributes"}; }

// Uses the parsed value up, moving its strings into the event. Missing members keep the event's
// defaults, and a value that is not an object gives a default event instead of an exception.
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
        // Passing over a wrong kind would leave the account empty, which reads as an event saved
        // without one, so the entry is rejected instead.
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
        // An exception from here drops the whole event, not just its purchase.
        event.revenue = revenueFromJson(json.at(kRevenueMember));
    }
    return event;
}

// Keeps the stored order and skips damaged entries: five elements with a damaged third give four
// events. Exceptions other than DamagedEntry end the read.
std::vector<QueuedEvent> savedEventsOf(JsonValue&& events, RestoreSummary& summary) {
    std::vector<QueuedEvent> read;
    JsonValue::Elements elements = events.takeElements();
    read.reserve(elements.size());
    for (JsonValue& element : elements) {
        try {
            read.push_back(queuedEventFromJson(element));
        } catch (const DamagedEntry& damage) {
            // The old count is compared, so only the first damage leaves its reason; the summary
            // is not reset here, and an earlier count carries on.
            if (summary.damaged++ == 0) summary.firstDamage = damage.what();
        }
    }
    return read;
}

void appendBackupEntry(std::string& text, const QueuedEvent& event) {
    Core::JsonObjectWriter json(text);
    writeBackupEntry(json, event);
}

std::size_t backupEntrySize(const QueuedEvent& event) {
    // Exact, so that a file within the limit is never refused by its reader.
    constexpr std::size_t kFraming = sizeof("{\"customAttributes\":") - 1 + sizeof(",\"eventName\":") - 1 +
                                     sizeof(",\"extraGoalAttributes\":") - 1 + sizeof(",\"timestamp\":") - 1 +
                                     sizeof("},") - 1;
    char digits[24];
    const std::size_t timestamp =
        static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, event.timestamp).ptr - digits);
    // For example, the name "login" (7 with quotes), two attribute texts "{}" (4) and the
    // timestamp 1700000000 (10) add to the framing's 71 for 92 bytes. That includes the comma
    // after the entry, which the last one in a file does not have.
    std::size_t size = kFraming + timestamp + JsonValue::quotedSize(event.eventName) +
                       event.customAttributes.size() + event.extraGoalAttributes.size();
    if (!event.account.empty()) {
        size += sizeof(",\"externalUserID\":") - 1 + JsonValue::quotedSize(event.account);
    }
    if (event.revenue) {
        // Printed rather than added up, because the length of the price depends on how the writer
        // formats it.
        std::string revenue;
        Core::JsonObjectWriter json(revenue);
        writeRevenue(json, *event.revenue);
        size += sizeof(",\"revenue\":") - 1 + revenue.size();
    }
    return size;
}

// The context is printed here, but the lanes are kept as pointers and an iterator, so they must
// outlive this object. A generation selects the running form; without one the text is plain.
BackupFileText::BackupFileText(const TessavineContext& context, const LaneEvents& deferred,
                               const LaneEvents& purchases, const LaneEvents& ready,
                               std::optional<std::uint64_t> generation)
    : context_(contextToJson(context).dump()),
      lanes_{&deferred, &purchases, &ready},
      at_(deferred.begin()),
      generation_(generation) {}

// Returns false together with the last piece, so the caller must use the piece before it stops; a
// further call returns false and leaves it untouched. The size is tested before each entry, so a
// piece can exceed it by part of an entry.
bool BackupFileText::next(std::string& piece, std::size_t size) {
    if (done_) return false;
    // Held events first (the running form's "deferred" counts them), then
    // purchases, sent before the rest.
    const auto more = [this] {
        // A loop, because several lanes in a row may be empty; the inner test keeps the index from
        // reaching past the third lane.
        while (lane_ < 3 && at_ == lanes_[lane_]->end()) {
            if (++lane_ < 3) at_ = lanes_[lane_]->begin();
        }
        return lane_ < 3;
    };
    if (!started_) {
        started_ = true;
        json_.beginObject();
        json_.key("context").printed(context_);
        if (generation_) json_.key("deferred").integer(static_cast<std::int64_t>(lanes_[0]->size()));
        json_.key("events").beginArray();
    }
    while (text_.size() < size && more()) writeBackupEntry(json_, **at_++);
    // Asked again after the loop, so that when the last event just fills the piece, the closing
    // brackets go into it too and no extra piece follows.
    if (!more()) {
        json_.endArray();
        if (generation_) json_.key("generation").integer(static_cast<std::int64_t>(*generation_));
        json_.endObject();
        done_ = true;
    }
    // What the writer still holds must reach the buffer before it is handed over. The swap then
    // gives the caller's old buffer back for reuse, cleared so that its text does not enter the
    // next piece.
    json_.flush();
    piece.swap(text_);
    text_.clear();
    return !done_;
}

// With the largest possible size the first call writes everything and returns false, so the loop
// body never runs. The reserve is only a hint that saves reallocations. The object is spent
// afterwards.
std::string BackupFileText::whole(std::size_t reserve) {
    std::string text;
    text_.reserve(context_.size() + 64 + reserve);
    while (next(text, static_cast<std::size_t>(-1))) {
    }
    return text;
}

// False, with the text emptied, when the context is already gone. The context is copied before the
// lanes are read, so it may be slightly older than the events.
bool backupTextOf(const TessavineAtomicQueue& queue, std::string& text) {
    text.clear();
    const std::shared_ptr<SharedContext> shared = queue.context().lock();
    if (!shared) return false;
    // The context's lock is not held with the queue's.
    const TessavineContext context = shared->snapshot();
    queue.readLanes([&](const BackupFileText::LaneEvents& deferred, const BackupFileText::LaneEvents& purchases,
                        const BackupFileText::LaneEvents& ready, std::size_t bytes) {
        text = BackupFileText(context, deferred, purchases, ready).whole(bytes);
    });
    return true;
}

// The variant for callers that must not wait: false when the context is gone or either try fails.
// The text is not cleared first, so it means something only after true.
bool tryBackupTextOf(const TessavineAtomicQueue& queue, std::string& text, std::size_t& events) {
    const std::shared_ptr<SharedContext> shared = queue.context().lock();
    TessavineContext context;
    if (!shared || !shared->trySnapshot(context)) return false;
    return queue.tryReadLanes([&](const BackupFileText::LaneEvents& deferred,
                                  const BackupFileText::LaneEvents& purchases, const BackupFileText::LaneEvents& ready,
                                  std::size_t bytes) {
        text = BackupFileText(context, deferred, purchases, ready).whole(bytes);
        events = deferred.size() + purchases.size() + ready.size();
    });
}

void appendJournalHeader(std::string& text, std::uint64_t generation) {
    text += '#';
    appendNumber(text, generation);
    text += '\n';
}

// A ready event added at the back gives "+BR{...}". The newline ends the record, so the entry must
// contain none; JSON escapes those inside strings.
void appendJournalAdd(std::string& text, const QueuedEvent& event, bool atFront, char lane) {
    text += atFront ? "+F" : "+B";
    text += lane;
    appendBackupEntry(text, event);
    text += '\n';
}

// Names the lane but not the event, so the records make sense only when replayed in the order they
// were written.
void appendJournalRemove(std::string& text, char lane) {
    text += '-';
    text += lane;
    text += '\n';
}

void appendJournalClear(std::string& text) { text += "C\n"; }

void appendJournalCommit(std::string& text) { text += "=\n"; }

// Expects the line without its newline, as the one-character records are compared whole. Unknown
// or cut lines throw std::runtime_error, and a damaged entry's own exception passes through.
JournalRecord readJournalLine(const std::string& line, int maxDepth) {
    JournalRecord record;
    const auto lane = [&line](std::size_t at) {
        if (line.size() <= at || (line[at] != 'D' && line[at] != 'R' && line[at] != 'P')) {
            throw std::runtime_error("a journal line names no lane");
        }
        return line[at];
    };
    if (line.size() > 1 && line[0] == '#') {
        record.kind = JournalRecord::Header;
        const char* end = line.data() + line.size();
        const auto parsed = std::from_chars(line.data() + 1, end, record.generation);
        // The end must be reached too, or "#12x" would pass as generation 12; a number too large
        // for the field is reported through the error code.
        if (parsed.ec != std::errc() || parsed.ptr != end) throw std::runtime_error("a journal header is damaged");
    } else if (line.size() > 3 && line[0] == '+' && (line[1] == 'B' || line[1] == 'F')) {
        record.kind = JournalRecord::Add;
        record.atFront = line[1] == 'F';
        record.lane = lane(2);
        JsonValue entry = JsonValue::parse(line.substr(3), backupTextMembers(), maxDepth);
        record.event = queuedEventFromJson(entry);
    } else if (line.size() == 2 && line[0] == '-') {
        record.kind = JournalRecord::Remove;
        record.lane = lane(1);
    } else if (line == "=") {
        record.kind = JournalRecord::Commit;
    } else if (line == "C") {
        record.kind = JournalRecord::Clear;
    } else {
        throw std::runtime_error("a journal line is of no known kind");
    }
    return record;
}

}  // namespace VORA::Tracker
