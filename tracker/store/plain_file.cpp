#include "tracker/store/plain_file.h"

#include <algorithm>
#include <optional>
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

namespace {

constexpr std::size_t kNone = std::string::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(const std::string& text, std::size_t at) {
    while (at < text.size() && isSpace(text[at])) ++at;
    return at;
}

// Past the string that starts at `at`; kNone when it does not end.
std::size_t skipString(const std::string& text, std::size_t at) {
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == '"') {
            return at + 1;
        }
    }
    return kNone;
}

// Past the value that starts at `at`, found by its brackets and quotes
// alone; kNone when it does not end. Whether it is JSON is the parser's to
// say.
std::size_t skipValue(const std::string& text, std::size_t at) {
    if (at >= text.size()) return kNone;
    if (text[at] == '"') return skipString(text, at);
    if (text[at] != '{' && text[at] != '[') {
        while (at < text.size() && !isSpace(text[at]) && text[at] != ',' && text[at] != ']' && text[at] != '}') ++at;
        return at;
    }
    std::size_t depth = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            at = skipString(text, at);
            if (at == kNone) return kNone;
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return at + 1;
        ++at;
    }
    return kNone;
}

// Where the one top-level "events" array of a plain file stands, and each of
// its elements. Unset for a text that is not that simple (an escaped or
// repeated key, a fault): that one is parsed whole.
struct EventSpans {
    std::size_t begin = 0;  // the array's "["
    std::size_t end = 0;    // past its "]"
    std::vector<std::pair<std::size_t, std::size_t>> elements;
};

std::optional<EventSpans> findEvents(const std::string& text) {
    std::optional<EventSpans> found;
    std::size_t at = skipSpace(text, 0);
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    at = skipSpace(text, at + 1);
    if (at < text.size() && text[at] == '}') return std::nullopt;
    for (;;) {
        if (at >= text.size() || text[at] != '"') return std::nullopt;
        const std::size_t keyEnd = skipString(text, at);
        if (keyEnd == kNone) return std::nullopt;
        const std::string key = text.substr(at + 1, keyEnd - at - 2);
        if (key.find('\\') != std::string::npos) return std::nullopt;
        at = skipSpace(text, keyEnd);
        if (at >= text.size() || text[at] != ':') return std::nullopt;
        at = skipSpace(text, at + 1);
        const std::size_t valueEnd = skipValue(text, at);
        if (valueEnd == kNone) return std::nullopt;
        if (key == "events") {
            // Brackets are counted, not matched: the array's own are checked
            // here, every other by the parser.
            if (found || text[at] != '[' || text[valueEnd - 1] != ']') return std::nullopt;
            found.emplace();
            found->begin = at;
            found->end = valueEnd;
            std::size_t element = skipSpace(text, at + 1);
            while (element < valueEnd - 1) {
                const std::size_t elementEnd = skipValue(text, element);
                if (elementEnd == kNone || elementEnd >= valueEnd) return std::nullopt;
                found->elements.emplace_back(element, elementEnd);
                element = skipSpace(text, elementEnd);
                if (text[element] == ',') {
                    element = skipSpace(text, element + 1);
                    if (element >= valueEnd - 1) return std::nullopt;  // "[1,]"
                } else if (element != valueEnd - 1) {
                    return std::nullopt;
                }
            }
        }
        at = skipSpace(text, valueEnd);
        if (at < text.size() && text[at] == ',') {
            at = skipSpace(text, at + 1);
            continue;
        }
        if (at >= text.size() || text[at] != '}') return std::nullopt;
        break;
    }
    if (skipSpace(text, at + 1) != text.size()) return std::nullopt;
    return found;
}

// The events of a file whose array was found: each entry parsed on its own,
// so that a large file never stands as one tree (several times its size, and
// freed in pieces among the entries that stay). Unset when an entry is not
// JSON: the whole text is then parsed, to be refused as it always was.
std::optional<std::vector<QueuedEvent>> eventsOneByOne(const std::string& text, const EventSpans& spans,
                                                       RestoreSummary& counted) {
    // The entries stand two levels deep in the file: the object, the array.
    constexpr int kEntryMaxDepth = kSavedMaxDepth - 2;
    const std::vector<std::string> members = backupTextMembers();
    std::vector<QueuedEvent> read;
    read.reserve(spans.elements.size());
    std::string entry;
    try {
        for (const auto& [begin, end] : spans.elements) {
            entry.assign(text, begin, end - begin);
            JsonValue json = JsonValue::parse(entry, members, kEntryMaxDepth);
            try {
                read.push_back(queuedEventFromJson(json));
            } catch (const DamagedEntry& damage) {
                if (counted.damaged++ == 0) counted.firstDamage = damage.what();
            }
        }
    } catch (const Core::VORAJsonException&) {
        counted = RestoreSummary();
        return std::nullopt;
    }
    return read;
}

}  // namespace

PlainFileContent readPlainFile(const std::string& text, RestoreSummary& summary) {
    std::optional<std::vector<QueuedEvent>> events;
    RestoreSummary counted;  // counted in `summary` once the file is known to be one
    const std::optional<EventSpans> spans = findEvents(text);
    if (spans) events = eventsOneByOne(text, *spans, counted);
    // The attributes are parsed straight into the text form the queue holds
    // them in: no tree is built for them. The rest of the file, without the
    // events read already, is small.
    JsonValue json = JsonValue::parse(
        events ? text.substr(0, spans->begin) + "[]" + text.substr(spans->end) : text, backupTextMembers(),
        kSavedMaxDepth);
    if (json.type() != JsonType::Object) throw std::runtime_error("the file holds no object");
    if (!json.contains("context") || json.at("context").type() != JsonType::Object) {
        throw std::runtime_error("the file has no \"context\" object");
    }
    if (!json.contains("events") || json.at("events").type() != JsonType::Array) {
        throw std::runtime_error("the file has no \"events\" array");
    }
    PlainFileContent content;
    content.context = contextFromJson(json.at("context"));
    if (events) {
        if (summary.damaged == 0) summary.firstDamage = counted.firstDamage;
        summary.damaged += counted.damaged;
        content.events = std::move(*events);
    } else {
        content.events = savedEventsOf(std::move(json.at("events")), summary);
    }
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
