#include "tracker/store/plain_file.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace VORA::Tracker {

using Core::JsonType;
using Core::JsonValue;

PlainFileText::PlainFileText(const TessavineContext& context, const std::vector<EventRef>& events)
    : context_(contextToJson(context).dump()), events_(events) {}

bool PlainFileText::next(std::string& piece, std::size_t size) {
    if (done_) return false;
    if (!started_) {
        started_ = true;
        json_.beginObject();
        json_.key("context").printed(context_);
        json_.key("events").beginArray();
    }
    while (text_.size() < size && at_ < events_.size()) {
        writeBackupEntry(json_, *events_[at_++]);
    }
    if (at_ == events_.size()) {
        json_.endArray();
        json_.endObject();
        done_ = true;
    }
    json_.flush();
    piece.swap(text_);
    text_.clear();
    return !done_;
}

std::string PlainFileText::whole() {
    std::string text;
    std::string piece;
    for (bool more = true; more;) {
        more = next(piece, static_cast<std::size_t>(-1));
        text += piece;
    }
    return text;
}

PlainFileContent readPlainFile(const std::string& text, RestoreSummary& summary) {
    // The attributes are parsed straight into the text form the queue holds
    // them in: no tree is built for them.
    JsonValue json = JsonValue::parse(text, backupTextMembers(), kSavedMaxDepth);
    if (json.type() != JsonType::Object) throw std::runtime_error("the file holds no object");
    if (!json.contains("context") || json.at("context").type() != JsonType::Object) {
        throw std::runtime_error("the file has no \"context\" object");
    }
    if (!json.contains("events") || json.at("events").type() != JsonType::Array) {
        throw std::runtime_error("the file has no \"events\" array");
    }
    PlainFileContent content;
    content.context = contextFromJson(json.at("context"));
    content.events = savedEventsOf(std::move(json.at("events")), summary);
    if (json.contains("deferred") && json.at("deferred").type() == JsonType::Int64) {
        content.deferred = static_cast<std::size_t>(std::clamp<std::int64_t>(
            json.at("deferred").asInt64(), 0, static_cast<std::int64_t>(content.events.size())));
    }
    if (json.contains("generation") && json.at("generation").type() == JsonType::Int64) {
        content.generation = static_cast<std::uint64_t>(json.at("generation").asInt64());
    }
    return content;
}

}  // namespace VORA::Tracker
