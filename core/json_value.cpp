#include "core/json_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/never_destroyed.h"
#include "core/json_object_writer.h"

namespace VORA::Core {

VORAJsonException::VORAJsonException(const std::string& message) : message_(message) {}

VORAJsonException::VORAJsonException(const char* message, std::size_t length)
    : message_(message, length) {}

const char* VORAJsonException::what() const noexcept { return message_.c_str(); }

namespace {

// Empty containers own no heap memory, so these cost nothing and stay valid
// while the library unloads.
const JsonValue::Members& emptyMembers() {
    static Platform::NeverDestroyed<JsonValue::Members> empty;
    return empty.get();
}

const JsonValue::Elements& emptyElements() {
    static Platform::NeverDestroyed<JsonValue::Elements> empty;
    return empty.get();
}

[[noreturn]] void throwMissingMember() { throw std::out_of_range("invalid map<K, T> key"); }

}  // namespace

JsonValue::JsonValue() noexcept : type_(JsonType::Null) { payload_.integer = 0; }

JsonValue::JsonValue(const std::string& text) : type_(JsonType::String) {
    payload_.text = new std::string(text);
}

JsonValue::JsonValue(std::string&& text) : type_(JsonType::String) {
    payload_.text = new std::string(std::move(text));
}

JsonValue::JsonValue(const char* text) : JsonValue(std::string(text)) {}

JsonValue::JsonValue(double number) noexcept : type_(JsonType::Double) { payload_.number = number; }

JsonValue::JsonValue(std::int64_t number) noexcept : type_(JsonType::Int64) {
    payload_.integer = number;
}

JsonValue::JsonValue(int number) noexcept : JsonValue(static_cast<std::int64_t>(number)) {}

JsonValue::JsonValue(bool flag) noexcept : type_(JsonType::Bool) {
    payload_.integer = 0;
    payload_.flag = flag;
}

JsonValue JsonValue::makeObject() {
    JsonValue value;
    value.resetTo(JsonType::Object);
    return value;
}

JsonValue JsonValue::makeArray() {
    JsonValue value;
    value.resetTo(JsonType::Array);
    return value;
}

JsonValue::JsonValue(const JsonValue& other) : type_(JsonType::Null) {
    payload_.integer = 0;
    copyFrom(other);
}

JsonValue::JsonValue(JsonValue&& other) noexcept
    : payload_(other.payload_), type_(other.type_), printed_(other.printed_) {
    other.type_ = JsonType::Null;
    other.payload_.integer = 0;
    other.printed_ = false;
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) {
        // Copy first, so a failed allocation leaves the target as it was.
        JsonValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (this != &other) {
        release();
        payload_ = other.payload_;
        type_ = other.type_;
        printed_ = other.printed_;
        other.type_ = JsonType::Null;
        other.payload_.integer = 0;
        other.printed_ = false;
    }
    return *this;
}

JsonValue::~JsonValue() { release(); }

void JsonValue::release() noexcept {
    switch (type_) {
        case JsonType::String: delete payload_.text; break;
        case JsonType::Object: delete payload_.members; break;
        case JsonType::Array: delete payload_.elements; break;
        default: break;
    }
    type_ = JsonType::Null;
    payload_.integer = 0;
    printed_ = false;
}

// Only called on a Null target.
void JsonValue::copyFrom(const JsonValue& other) {
    switch (other.type_) {
        case JsonType::String: payload_.text = new std::string(*other.payload_.text); break;
        case JsonType::Object: payload_.members = new Members(*other.payload_.members); break;
        case JsonType::Array: payload_.elements = new Elements(*other.payload_.elements); break;
        default: payload_ = other.payload_; break;
    }
    type_ = other.type_;
    printed_ = other.printed_;
}

bool JsonValue::contains(const std::string& name) const {
    return type_ == JsonType::Object && payload_.members->count(name) != 0;
}

const JsonValue* JsonValue::find(const std::string& name) const {
    if (type_ != JsonType::Object) return nullptr;
    const auto found = payload_.members->find(name);
    return found == payload_.members->end() ? nullptr : &found->second;
}

JsonValue& JsonValue::operator[](const std::string& name) {
    resetTo(JsonType::Object);
    return (*payload_.members)[name];
}

JsonValue& JsonValue::at(const std::string& name) {
    if (type_ != JsonType::Object) throwMissingMember();
    auto found = payload_.members->find(name);
    if (found == payload_.members->end()) throwMissingMember();
    return found->second;
}

const JsonValue& JsonValue::at(const std::string& name) const {
    return const_cast<JsonValue*>(this)->at(name);
}

std::string JsonValue::asString() const {
    return type_ == JsonType::String ? *payload_.text : std::string();
}

std::string JsonValue::takeString() {
    return type_ == JsonType::String ? std::move(*payload_.text) : std::string();
}

std::int64_t JsonValue::asInt64() const { return type_ == JsonType::Int64 ? payload_.integer : 0; }

double JsonValue::asDouble() const {
    if (type_ == JsonType::Double) return payload_.number;
    return type_ == JsonType::Int64 ? static_cast<double>(payload_.integer) : 0.0;
}

void JsonValue::resetTo(JsonType type) {
    if (type_ == type && !printed_) return;
    Payload fresh;
    fresh.integer = 0;
    switch (type) {
        case JsonType::String: fresh.text = new std::string; break;
        case JsonType::Object: fresh.members = new Members; break;
        case JsonType::Array: fresh.elements = new Elements; break;
        case JsonType::Double: fresh.number = 0.0; break;
        case JsonType::Bool: fresh.flag = false; break;
        default: break;
    }
    release();
    payload_ = fresh;
    type_ = type;
}

void JsonValue::pushBack(const JsonValue& element) { pushBack(JsonValue(element)); }

void JsonValue::pushBack(JsonValue&& element) {
    resetTo(JsonType::Array);
    payload_.elements->push_back(std::move(element));
}

const JsonValue::Members& JsonValue::members() const {
    return type_ == JsonType::Object ? *payload_.members : emptyMembers();
}

const JsonValue::Elements& JsonValue::elements() const {
    return type_ == JsonType::Array ? *payload_.elements : emptyElements();
}

JsonValue::Elements JsonValue::takeElements() {
    return type_ == JsonType::Array ? std::move(*payload_.elements) : Elements();
}

// Reads payloads that have no public accessor.
struct JsonValueAccess {
    static const std::string& text(const JsonValue& v) { return *v.payload_.text; }
    static double number(const JsonValue& v) { return v.payload_.number; }
    static bool flag(const JsonValue& v) { return v.payload_.flag; }
    static bool printed(const JsonValue& v) { return v.printed_; }
    static JsonValue printedValue(std::string&& text) {
        JsonValue value(std::move(text));
        value.printed_ = true;
        return value;
    }
};

namespace {

using nlohmann::json;

// Prints a value as nlohmann-json would print its nlohmann counterpart, without
// building that counterpart. Texts that need escaping go through nlohmann's
// own serializer via a reused scalar, doubles through the digit conversion
// that serializer uses, so escapes, number forms and the strict UTF-8 check
// are exactly nlohmann's. Texts of printable ASCII and integers, which that
// serializer copies or writes as plain decimal digits, are written directly:
// most printing then never needs the serializer, whose set-up allocates.
class Printer {
public:
    explicit Printer(std::string& out) : out_(out) {}

    void print(const JsonValue& value) {
        switch (value.type()) {
            case JsonType::String:
                if (JsonValueAccess::printed(value)) {
                    out_ += JsonValueAccess::text(value);
                } else {
                    printText(JsonValueAccess::text(value));
                }
                return;
            case JsonType::Double: printDouble(JsonValueAccess::number(value)); return;
            case JsonType::Int64: printInteger(value.asInt64()); return;
            case JsonType::Bool: out_ += JsonValueAccess::flag(value) ? "true" : "false"; return;
            case JsonType::Null: out_ += "null"; return;
            case JsonType::Object: {
                out_ += '{';
                bool first = true;
                for (const auto& [name, member] : value.members()) {
                    if (!first) out_ += ',';
                    first = false;
                    printText(name);
                    out_ += ':';
                    print(member);
                }
                out_ += '}';
                return;
            }
            case JsonType::Array: {
                out_ += '[';
                bool first = true;
                for (const auto& element : value.elements()) {
                    if (!first) out_ += ',';
                    first = false;
                    print(element);
                }
                out_ += ']';
                return;
            }
        }
    }

    // The bytes nlohmann-json writes unchanged.
    static bool isPlain(const std::string& text) { return JsonObjectWriter::isPlain(text); }

    void printText(const std::string& text) {
        if (isPlain(text)) {
            out_ += '"';
            out_ += text;
            out_ += '"';
            return;
        }
        if (!text_.is_string()) text_ = json::value_t::string;
        text_.get_ref<std::string&>().assign(text);  // keeps its capacity
        printScalar(text_);
    }

    void printInteger(std::int64_t number) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        out_.append(digits, end);
    }

    // nlohmann-json's own shortest round-trip form, as its serializer writes it.
    void printDouble(double number) {
        if (!std::isfinite(number)) {
            out_ += "null";
            return;
        }
        char digits[64];
        const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, number);
        out_.append(digits, static_cast<std::size_t>(end - digits));
    }

private:
    void printScalar(const json& scalar) {
        if (!serializer_) {
            serializer_.emplace(nlohmann::detail::output_adapter<char>(out_), ' ',
                                json::error_handler_t::strict);
        }
        serializer_->dump(scalar, false, false, 0);
    }

    std::string& out_;
    std::optional<nlohmann::detail::serializer<json>> serializer_;
    json text_;
};

// The compact text of one value, written as the parser's events arrive, so
// that no tree is built for it. Object members are written in the order they
// arrive; an object whose names did not arrive in the printed order (or
// repeat one) has its members put in order, the last of a repeated name
// kept, once it is closed. Its members' values are finished texts by then.
// Names are read back from the text where they stand unescaped in it.
class TextCapture {
public:
    // What the captured texts can grow to at most, to make room for them
    // once rather than growing from one member to the next.
    explicit TextCapture(std::size_t inputSize) : inputSize_(inputSize) {}

    bool active() const { return active_; }
    int depth() const { return static_cast<int>(open_.size()); }
    void begin() {
        if (members_.capacity() == 0) {
            members_.reserve(16);
            open_.reserve(8);
        }
        text_.reserve(inputSize_);
        active_ = true;
        text_.clear();
        escapedNames_.clear();
    }

    // Each returns whether the captured value is complete.
    bool scalar(const JsonValue& value) {
        separate();
        printer_.print(value);
        return open_.empty();
    }
    bool text(const std::string& value) {
        separate();
        printer_.printText(value);
        return open_.empty();
    }
    void open(bool object) {
        separate();
        open_.push_back(Frame{object, true, true, text_.size(), members_.size()});
        text_ += object ? '{' : '[';
    }
    void key(const std::string& name) {
        Frame& frame = open_.back();
        if (!frame.first) {
            members_.back().end = text_.size();
            text_ += ',';
        }
        Member member{text_.size(), 0, 0, kPlain};
        if (Printer::isPlain(name)) {
            text_ += '"';
            text_ += name;
            text_ += '"';
        } else {
            member.escaped = static_cast<std::int32_t>(escapedNames_.size());
            escapedNames_.push_back(name);
            printer_.printText(name);
        }
        member.nameSize = name.size();
        if (!frame.first && compareNames(members_.back(), member) >= 0) frame.ordered = false;
        frame.first = false;
        members_.push_back(member);
        text_ += ':';
    }
    bool close() {
        Frame& frame = open_.back();
        if (frame.object && !frame.first) members_.back().end = text_.size();
        text_ += frame.object ? '}' : ']';
        if (!frame.ordered) putInOrder(frame);
        members_.resize(frame.firstMember);
        open_.pop_back();
        return open_.empty();
    }

    std::string take() {
        active_ = false;
        // The buffer has room for the whole input: a text far shorter than
        // that is handed over as a copy of its own size, and the buffer kept
        // for the next one, so that a document of many text members does
        // not hold a whole input's room for each.
        if (text_.capacity() > kKeptRoom && text_.capacity() / 2 > text_.size()) return std::string(text_);
        return std::move(text_);
    }

private:
    static constexpr std::int32_t kPlain = -1;
    // Room a handed-over text may carry beyond its size: a command's input
    // is smaller, so its one text is moved out as before.
    static constexpr std::size_t kKeptRoom = 4096;
    struct Frame {
        bool object;
        bool first;
        bool ordered;
        std::size_t start;        // of its bracket in text_
        std::size_t firstMember;  // its first entry in members_
    };
    struct Member {
        std::size_t start;     // of its quoted name in text_
        std::size_t end;       // of its value in text_
        std::size_t nameSize;  // of the name unescaped
        std::int32_t escaped;  // its name in escapedNames_, or kPlain
    };

    std::string_view nameOf(const Member& member) const {
        if (member.escaped != kPlain) return escapedNames_[static_cast<std::size_t>(member.escaped)];
        return std::string_view(text_.data() + member.start + 1, member.nameSize);
    }
    // Byte order, as std::string compares.
    int compareNames(const Member& a, const Member& b) const {
        const std::string_view x = nameOf(a);
        const std::string_view y = nameOf(b);
        const std::size_t common = std::min(x.size(), y.size());
        const int order = common == 0 ? 0 : std::memcmp(x.data(), y.data(), common);
        if (order != 0) return order;
        return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }

    // Array elements are separated here; object members in key().
    void separate() {
        if (open_.empty()) return;
        Frame& frame = open_.back();
        if (frame.object) return;
        if (!frame.first) text_ += ',';
        frame.first = false;
    }

    // Rewrites the object just closed with its members in name order.
    void putInOrder(const Frame& frame) {
        const auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.firstMember);
        // Of a repeated name the last to arrive (the later start) comes last.
        std::sort(first, members_.end(), [&](const Member& a, const Member& b) {
            const int order = compareNames(a, b);
            return order < 0 || (order == 0 && a.start < b.start);
        });
        scratch_.clear();
        scratch_.reserve(text_.size() - frame.start);
        scratch_ += '{';
        for (auto member = first; member != members_.end(); ++member) {
            const auto next = member + 1;
            if (next != members_.end() && compareNames(*member, *next) == 0) continue;
            if (scratch_.size() > 1) scratch_ += ',';
            scratch_.append(text_, member->start, member->end - member->start);
        }
        scratch_ += '}';
        text_.replace(frame.start, std::string::npos, scratch_);
    }

    const std::size_t inputSize_;
    bool active_ = false;
    std::string text_;
    Printer printer_{text_};
    std::vector<Frame> open_;
    // The members of the open objects, innermost last.
    std::vector<Member> members_;
    std::vector<std::string> escapedNames_;
    std::string scratch_;
};

// Builds the JsonValue straight from the parser's events: no intermediate
// nlohmann tree, and the depth is known at every opening bracket.
class ValueBuilder final : public nlohmann::json_sax<json> {
public:
    // Members named in textMembers are held as their text: printed values,
    // or plain Strings.
    ValueBuilder(std::size_t inputSize, int maxDepth, const std::vector<std::string>* textMembers, bool printed)
        : maxDepth_(maxDepth), textMembers_(textMembers), printed_(printed), capture_(inputSize) {}

    JsonValue take(bool anyTopLevel) {
        if (!anyTopLevel && root_.type() != JsonType::Object && root_.type() != JsonType::Array) {
            return JsonValue();
        }
        return std::move(root_);
    }

    bool null() override { return put(JsonValue()); }
    bool boolean(bool value) override { return put(JsonValue(value)); }
    bool number_integer(number_integer_t value) override {
        return put(JsonValue(static_cast<std::int64_t>(value)));
    }
    // Above the signed range the bit pattern is kept.
    bool number_unsigned(number_unsigned_t value) override {
        return put(JsonValue(static_cast<std::int64_t>(value)));
    }
    bool number_float(number_float_t value, const string_t&) override {
        return put(JsonValue(static_cast<double>(value)));
    }
    bool string(string_t& value) override {
        if (capturing()) {
            if (capture_.text(value)) place(captured());
            return true;
        }
        return put(JsonValue(std::move(value)));
    }
    bool binary(binary_t&) override { return true; }  // never produced by text

    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& name) override {
        if (capture_.active()) {
            capture_.key(name);
            return true;
        }
        key_ = std::move(name);
        captureNext_ = isTextMember(key_);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        throw VORAJsonException(ex.what());
    }

private:
    bool isTextMember(const std::string& name) const {
        if (textMembers_ == nullptr) return false;
        for (const std::string& member : *textMembers_) {
            if (member == name) return true;
        }
        return false;
    }

    // Starts a capture for the value that follows a text member's name.
    bool capturing() {
        if (captureNext_) {
            captureNext_ = false;
            capture_.begin();
        }
        return capture_.active();
    }

    JsonValue* place(JsonValue&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        JsonValue& parent = *open_.back();
        if (parent.type() == JsonType::Array) {
            parent.pushBack(std::move(value));
            return &const_cast<JsonValue&>(parent.elements().back());
        }
        JsonValue& member = parent[key_];  // the last of duplicate names wins
        member = std::move(value);
        return &member;
    }

    bool put(JsonValue&& value) {
        if (capturing()) {
            if (capture_.scalar(value)) place(captured());
            return true;
        }
        place(std::move(value));
        return true;
    }

    bool open(bool object) {
        if (static_cast<int>(open_.size()) + capture_.depth() >= maxDepth_) {
            throw VORAJsonException("[JsonValue] nesting deeper than " + std::to_string(maxDepth_) +
                                    " levels");
        }
        if (capturing()) {
            capture_.open(object);
            return true;
        }
        // Ancestors never move while a child is open: a parent array only grows
        // again after the child has been closed.
        open_.push_back(place(object ? JsonValue::makeObject() : JsonValue::makeArray()));
        return true;
    }

    bool close() {
        if (capture_.active()) {
            if (capture_.close()) place(captured());
            return true;
        }
        open_.pop_back();
        return true;
    }

    JsonValue captured() {
        return printed_ ? JsonValueAccess::printedValue(capture_.take()) : JsonValue(capture_.take());
    }

    int maxDepth_;
    const std::vector<std::string>* textMembers_;
    bool printed_;
    JsonValue root_;
    std::string key_;
    std::vector<JsonValue*> open_;
    bool captureNext_ = false;
    TextCapture capture_;
};

JsonValue parseText(const std::string& text, int maxDepth, bool anyTopLevel,
                    const std::vector<std::string>* textMembers, bool printed = false) {
    ValueBuilder builder(text.size(), maxDepth, textMembers, printed);
    try {
        json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false);
    } catch (const VORAJsonException&) {
        throw;
    } catch (const std::exception& e) {
        throw VORAJsonException(e.what());
    }
    return builder.take(anyTopLevel);
}

}  // namespace

JsonValue JsonValue::parse(const std::string& text, int maxDepth) {
    return parseText(text, maxDepth, false, nullptr);
}

JsonValue JsonValue::parse(const std::string& text, const std::vector<std::string>& textMembers,
                           int maxDepth) {
    return parseText(text, maxDepth, false, &textMembers);
}

JsonValue JsonValue::parsePrinted(const std::string& text, const std::vector<std::string>& printedMembers,
                                  int maxDepth) {
    return parseText(text, maxDepth, false, &printedMembers, true);
}

JsonValue JsonValue::parseElement(const std::string& text, int maxDepth) {
    return parseText(text, maxDepth, true, nullptr);
}

std::string JsonValue::dump() const {
    std::string text;
    if (printed_) {
        const std::string& printed = *payload_.text;
        if (!printed.empty() && (printed.front() == '{' || printed.front() == '[')) text = printed;
        return text;
    }
    if (type_ != JsonType::Object && type_ != JsonType::Array) return text;
    Printer(text).print(*this);
    return text;
}

std::string JsonValue::dumpElement() const {
    std::string text;
    Printer(text).print(*this);
    return text;
}

void JsonValue::dumpElementTo(std::string& out) const { Printer(out).print(*this); }

void JsonValue::appendEscaped(std::string& out, const std::string& text) {
    if (Printer::isPlain(text)) {
        out += text;
        return;
    }
    const std::size_t at = out.size();
    Printer(out).printText(text);
    out.pop_back();
    out.erase(at, 1);
}

void JsonValue::appendQuoted(std::string& out, const std::string& text) {
    // Most texts are plain: no printer to set up for them.
    if (Printer::isPlain(text)) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    Printer(out).printText(text);
}

std::size_t JsonValue::quotedSize(const std::string& text) {
    if (Printer::isPlain(text)) return text.size() + 2;
    std::string out;
    try {
        appendQuoted(out, text);
    } catch (const std::exception&) {
        // Not UTF-8: it cannot be printed at all; the most any text can take.
        return 6 * text.size() + 2;
    }
    return out.size();
}

}  // namespace VORA::Core
