// The library's own JSON value. Every JSON the tracker handles is held in it;
// only text conversion is delegated to nlohmann-json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace VORA::Core {

enum class JsonType : std::int32_t {
    String = 0,
    Double = 1,
    Int64 = 2,
    Bool = 3,
    Object = 4,
    Array = 5,
    Null = 6,
};

class VORAJsonException : public std::exception {
public:
    explicit VORAJsonException(const std::string& message);
    VORAJsonException(const char* message, std::size_t length);
    const char* what() const noexcept override;

private:
    std::string message_;
};

class JsonValue {
public:
    // std::string orders by unsigned bytes, which is the member order printed.
    using Members = std::map<std::string, JsonValue>;
    using Elements = std::vector<JsonValue>;

    // Deeper text is rejected by parse, so that converting, copying, printing
    // and destroying a parsed value never recurse deeper than this.
    static constexpr int kMaxDepth = 256;

    JsonValue() noexcept;
    JsonValue(const std::string& text);
    JsonValue(std::string&& text);
    JsonValue(const char* text);
    JsonValue(double number) noexcept;
    JsonValue(std::int64_t number) noexcept;
    JsonValue(int number) noexcept;
    JsonValue(bool flag) noexcept;
    static JsonValue makeObject();
    static JsonValue makeArray();

    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue();

    JsonType type() const noexcept { return type_; }
    bool isNull() const noexcept { return type_ == JsonType::Null; }
    bool contains(const std::string& name) const;
    // The member named, or null when there is none (or this is no object):
    // one lookup where contains and at take two.
    const JsonValue* find(const std::string& name) const;

    // Turns a non-object into an empty object and inserts an absent member as Null.
    JsonValue& operator[](const std::string& name);
    // Throws std::out_of_range "invalid map<K, T> key" for an absent member
    // (and on a value that is not an object).
    JsonValue& at(const std::string& name);
    const JsonValue& at(const std::string& name) const;

    std::string asString() const;   // empty unless a String
    // The text of a String moved out, leaving it empty; empty for other kinds.
    std::string takeString();
    std::int64_t asInt64() const;   // 0 unless an Int64
    double asDouble() const;        // a Double, an Int64 converted, else 0

    void resetTo(JsonType type);
    void pushBack(const JsonValue& element);
    void pushBack(JsonValue&& element);

    // Read-only traversal; empty for values of another kind.
    const Members& members() const;
    const Elements& elements() const;
    // The elements of an Array moved out, leaving it empty; empty for other kinds.
    Elements takeElements();

    // Top-level object or array; Null for any other valid top level.
    // Throws VORAJsonException with the parser's message, or for nesting
    // deeper than maxDepth.
    static JsonValue parse(const std::string& text, int maxDepth = kMaxDepth);
    // The same, except that the value of every object member named in
    // `textMembers` is not built: it is held as a String of its compact text,
    // exactly what dumpElement of the built value gives. For values that are
    // wanted as text anyway. Members inside such a value are part of its text.
    static JsonValue parse(const std::string& text, const std::vector<std::string>& textMembers,
                           int maxDepth = kMaxDepth);
    // The same, except that those members are held printed: as a value that
    // prints as that compact text (dumpElement, dumpElementTo, and dump for an
    // object or array) without being built. It reads as a String holding the
    // text. For values that are only handed on to be printed.
    static JsonValue parsePrinted(const std::string& text, const std::vector<std::string>& printedMembers,
                                  int maxDepth = kMaxDepth);
    // Compact text of an object or array, members sorted by name; empty for
    // other kinds. A String that is not UTF-8 throws nlohmann-json's type error.
    std::string dump() const;

    // The same for a value of any kind, printed as it stands inside an array:
    // "null", "true", "12", "1.5", "\"text\"", or what dump gives.
    std::string dumpElement() const;
    // Appends what dumpElement gives to `out`.
    void dumpElementTo(std::string& out) const;
    // Appends `text` as a JSON string, escaped exactly as dump escapes it;
    // throws as dump does for text that is not UTF-8.
    static void appendQuoted(std::string& out, const std::string& text);
    // The length appendQuoted would add, without building it for a text
    // that needs no escapes.
    static std::size_t quotedSize(const std::string& text);
    // The same without the quotes: what stands between them.
    static void appendEscaped(std::string& out, const std::string& text);
    // Like parse, but any valid top level is kept (the reverse of dumpElement).
    static JsonValue parseElement(const std::string& text, int maxDepth = kMaxDepth);

private:
    friend struct JsonValueAccess;
    void release() noexcept;
    void copyFrom(const JsonValue& other);

    union Payload {
        double number;
        std::int64_t integer;
        bool flag;
        std::string* text;
        Members* members;
        Elements* elements;
    };
    Payload payload_;
    JsonType type_;
    // A String whose text is the compact text of a value, printed as it stands.
    bool printed_ = false;
};

}  // namespace VORA::Core
