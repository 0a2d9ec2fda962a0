// JSON text through the library's value type. Checked for every input:
// - it parses exactly when nlohmann-json parses it and it nests at most
//   kMaxDepth levels; a failure is a VORAJsonException carrying nlohmann-json's
//   own message, or the depth message for deeper text;
// - what parses prints as nlohmann-json's compact dump of the same text
//   (numbers above the signed 64-bit range keep their bit pattern), and as
//   nlohmann-json prints the value converted member by member;
// - printing, parsing the print and printing again gives the same text;
// - with text members, each such member holds exactly the print of its value;
// - the input as one string value prints as nlohmann-json prints it, or both
//   refuse it as not UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_value.h"
#include "fuzz/fuzz_check.h"

namespace {

using nlohmann::json;
using tessavine_fuzz::check;
using VORA::Core::JsonType;
using VORA::Core::JsonValue;
using VORA::Core::VORAJsonException;

const std::set<std::string> kTextMembers = {"customAttributes", "a", ""};

// Containers nested at the deepest point (a scalar is 0).
int depthOf(const json& value) {
    if (!value.is_structured()) return 0;
    int deepest = 0;
    for (const json& child : value) {
        const int depth = depthOf(child);
        if (depth > deepest) deepest = depth;
    }
    return deepest + 1;
}

// The deepest bracket nesting anywhere in the text, strings skipped: an upper
// bound of what a parser opens before it stops.
int bracketDepth(const std::string& text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// nlohmann-json keeps integers above the signed range as unsigned; the value
// type keeps their bit pattern as a signed integer.
void toSignedIntegers(json& value) {
    if (value.is_number_unsigned()) {
        const auto bits = value.get<std::uint64_t>();
        if (bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            value = static_cast<std::int64_t>(bits);
        }
        return;
    }
    if (value.is_structured()) {
        for (json& child : value) toSignedIntegers(child);
    }
}

// The value converted kind by kind, as the printing is defined. Doubles and
// flags have no public getter; their printed form is read back.
json toNlohmann(const JsonValue& value) {
    switch (value.type()) {
        case JsonType::String: return value.asString();
        case JsonType::Int64: return value.asInt64();
        case JsonType::Null: return nullptr;
        case JsonType::Bool: {
            const std::string text = value.dumpElement();
            check(text == "true" || text == "false", "a flag prints as true or false", text);
            return text == "true";
        }
        case JsonType::Double: {
            const std::string text = value.dumpElement();
            if (text == "null") return std::numeric_limits<double>::infinity();  // prints as null
            char* end = nullptr;
            const double number = std::strtod(text.c_str(), &end);
            check(end == text.c_str() + text.size(), "a double prints as a number", text);
            return number;
        }
        case JsonType::Object: {
            json object = json::object();
            for (const auto& [name, member] : value.members()) object[name] = toNlohmann(member);
            return object;
        }
        case JsonType::Array: {
            json array = json::array();
            for (const JsonValue& element : value.elements()) array.push_back(toNlohmann(element));
            return array;
        }
    }
    return nullptr;
}

// What parsing with text members must give: every member of that name holds
// the print of its value, and nothing inside it is built.
JsonValue withTextMembers(const JsonValue& value) {
    if (value.type() == JsonType::Object) {
        JsonValue object = JsonValue::makeObject();
        for (const auto& [name, member] : value.members()) {
            object[name] = kTextMembers.count(name) != 0 ? JsonValue(member.dumpElement())
                                                         : withTextMembers(member);
        }
        return object;
    }
    if (value.type() == JsonType::Array) {
        JsonValue array = JsonValue::makeArray();
        for (const JsonValue& element : value.elements()) array.pushBack(withTextMembers(element));
        return array;
    }
    return value;
}

void checkParsing(const std::string& text) {
    json reference;
    std::string referenceError;
    try {
        reference = json::parse(text);
    } catch (const json::exception& e) {
        referenceError = e.what();
    }
    const int depth = referenceError.empty() ? depthOf(reference) : 0;

    JsonValue value;
    try {
        value = JsonValue::parseElement(text);
    } catch (const VORAJsonException& e) {
        // Nesting is refused when it is reached, before any later syntax error.
        const std::string message = e.what();
        const bool tooDeep = message == "[JsonValue] nesting deeper than " +
                                            std::to_string(JsonValue::kMaxDepth) + " levels";
        if (referenceError.empty()) {
            check(tooDeep && depth > JsonValue::kMaxDepth, "only too deep JSON is refused", message);
        } else if (tooDeep) {
            check(bracketDepth(text) > JsonValue::kMaxDepth, "only too deep text is refused as such");
        } else {
            check(message == referenceError, "a parse error carries nlohmann-json's message",
                  message + "\n" + referenceError);
        }
        return;
    }
    check(referenceError.empty(), "only JSON parses", referenceError);
    check(depth <= JsonValue::kMaxDepth, "too deep JSON is refused");

    const std::string printed = value.dumpElement();
    toSignedIntegers(reference);
    check(printed == reference.dump(), "printing equals nlohmann-json's compact dump",
          printed + "\n" + reference.dump());
    check(printed == toNlohmann(value).dump(), "printing equals the converted value's dump",
          printed);

    const std::string again = JsonValue::parseElement(printed).dumpElement();
    check(again == printed, "the print of a parsed print is the same", printed + "\n" + again);

    // The top-level form: only objects and arrays.
    const JsonValue top = JsonValue::parse(text);
    check(top.dump() == (reference.is_structured() ? printed : std::string()),
          "parse keeps objects and arrays only");
    if (reference.is_structured()) {
        const std::vector<std::string> names(kTextMembers.begin(), kTextMembers.end());
        const std::string held = JsonValue::parse(text, names).dump();
        const std::string expected = withTextMembers(value).dump();
        check(held == expected, "a text member holds the print of its value",
              held + "\n" + expected);
    }
}

// Any bytes as a string value: the fast path for plain text and the escaping
// through nlohmann-json's serializer must agree with nlohmann-json.
void checkStringPrinting(const std::string& bytes) {
    JsonValue array = JsonValue::makeArray();
    array.pushBack(JsonValue(bytes));
    std::string ours;
    std::string reference;
    bool oursRefused = false;
    bool referenceRefused = false;
    try {
        ours = array.dump();
    } catch (const json::type_error&) {
        oursRefused = true;
    }
    try {
        reference = json::array({bytes}).dump();
    } catch (const json::type_error&) {
        referenceRefused = true;
    }
    check(oursRefused == referenceRefused, "text that is not UTF-8 is refused as nlohmann-json does");
    check(ours == reference, "a string prints as nlohmann-json prints it", ours + "\n" + reference);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkParsing(text);
    checkStringPrinting(text);
    return 0;
}
