#include "tracker/store/backup_entry.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <limits>
#include <memory>
#include <utility>

#include "core/json_object_writer.h"

namespace VORA::Tracker {
namespace {

using Core::JsonType;
using Core::JsonValue;

constexpr char kRevenueMember[] = "revenue";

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
    if (itemCount < std::numeric_limits<std::int32_t>::min() ||
        itemCount > std::numeric_limits<std::int32_t>::max()) {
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

}  // namespace

void writeBackupEntry(Core::JsonObjectWriter& json, const QueuedEvent& event) {
    // The attributes are compact JSON already.
    json.beginObject();
    json.key("customAttributes").printed(event.customAttributes);
    json.key("eventName").string(event.eventName);
    if (!event.account.empty()) json.key("externalUserID").string(event.account);
    json.key("extraGoalAttributes").printed(event.extraGoalAttributes);
    if (event.revenue) {
        json.key("revenue");
        writeRevenue(json, *event.revenue);
    }
    json.key("timestamp").integer(event.timestamp);
    json.endObject();
}

std::vector<std::string> backupTextMembers() { return {"customAttributes", "extraGoalAttributes"}; }

QueuedEvent queuedEventFromJson(JsonValue& json) {
    QueuedEvent event;
    if (json.type() != JsonType::Object) return event;
    if (json.contains("timestamp")) event.timestamp = json.at("timestamp").asInt64();
    if (json.contains("eventName")) event.eventName = json.at("eventName").takeString();
    // Held as text by the parse: the compact JSON of the stored values.
    // At their exact size: the parser's texts carry the slack of their
    // growth (about a tenth of a large file), and these may be held for long.
    if (json.contains("customAttributes")) {
        event.customAttributes = json.at("customAttributes").takeString();
        event.customAttributes.shrink_to_fit();
    }
    if (json.contains("extraGoalAttributes")) {
        event.extraGoalAttributes = json.at("extraGoalAttributes").takeString();
        event.extraGoalAttributes.shrink_to_fit();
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

QueuedEvent queuedEventFromText(const std::string& text) {
    JsonValue entry = JsonValue::parse(text, backupTextMembers(), kSavedMaxDepth);
    return queuedEventFromJson(entry);
}

std::vector<QueuedEvent> savedEventsOf(JsonValue&& events, RestoreSummary& summary) {
    std::vector<QueuedEvent> read;
    JsonValue::Elements elements = events.takeElements();
    read.reserve(elements.size());
    for (JsonValue& element : elements) {
        try {
            read.push_back(queuedEventFromJson(element));
        } catch (const DamagedEntry& damage) {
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
    std::size_t size = kFraming + timestamp + JsonValue::quotedSize(event.eventName) +
                       event.customAttributes.size() + event.extraGoalAttributes.size();
    if (!event.account.empty()) {
        size += sizeof(",\"externalUserID\":") - 1 + JsonValue::quotedSize(event.account);
    }
    if (event.revenue) {
        std::string revenue;
        Core::JsonObjectWriter json(revenue);
        writeRevenue(json, *event.revenue);
        size += sizeof(",\"revenue\":") - 1 + revenue.size();
    }
    return size;
}

}  // namespace VORA::Tracker
