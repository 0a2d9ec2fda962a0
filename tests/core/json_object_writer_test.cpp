/*
 * Checks that a streaming JSON writer, which appends to a string it is given, yields the same text
 * as the value type's own printing and as nlohmann's serializer. The helper walks a parsed value
 * and replays it as begin, key, value and end calls, so one set of sample texts drives both
 * printers. Further tests cover pieces printed beforehand, output taken away in parts, bad UTF-8,
 * the depth limit and the check for plain text. Names have to be given in ascending byte order;
 * where assertions are compiled in, breaking that order or the nesting ends the process.
 */
#include "core/json_object_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_value.h"

namespace {

using VORA::Core::JsonObjectWriter;
using VORA::Core::JsonType;
using VORA::Core::JsonValue;

// Writes a value through the writer, member by member, as a document
// builder would.
void write(JsonObjectWriter& json, const JsonValue& value) {
    switch (value.type()) {
        case JsonType::String: json.string(value.asString()); return;
        case JsonType::Double: json.number(value.asDouble()); return;
        case JsonType::Int64: json.integer(value.asInt64()); return;
        // The flag is read back from its printed form, which for a Bool is exactly true or false.
        case JsonType::Bool: json.boolean(value.dumpElement() == "true"); return;
        case JsonType::Null: json.null(); return;
        case JsonType::Object:
            json.beginObject();
            for (const auto& [name, member] : value.members()) {
                json.key(name);
                write(json, member);
            }
            json.endObject();
            return;
        case JsonType::Array:
            json.beginArray();
            for (const JsonValue& element : value.elements()) write(json, element);
            json.endArray();
            return;
    }
}

// Alternates objects and arrays, with an object at each even level: nested(2) gives {"k":[1]}. The
// second loop counts down so that the brackets close in the reverse order of opening.
std::string nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += i % 2 ? "[" : "{\"k\":";
    text += "1";
    for (int i = depth; i-- > 0;) text += i % 2 ? "]" : "}";
    return text;
}

TEST(JsonObjectWriter, WritesWhatJsonValuePrints) {
    const std::string longText(500, 'x');
    const std::string cases[] = {
        "{}",
        "[]",
        R"({"a":{},"b":[],"c":[{}],"d":[[],[1]]})",
        R"({"k":"v","n":12,"f":1.5,"t":true,"z":false,"u":null})",
        R"({"numbers":[0,-1,9223372036854775807,-9223372036854775808,-0.0,1e300,0.1,4.989999771118164]})",
        R"({"text":"x \" \\ / \b\f\n\r\t \u0001 \u001f \u007f é 😀"})",
        R"({"a\"b":1,"\t":2,"é":3,"":4,"Z":5,"z":6})",
        R"(["a",1,["b",{"c":[null,true]}],{}])",
        "{\"long\":\"" + longText + "\",\"" + longText + "\":[\"" + longText + "\"]}",
        nested(40),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        const JsonValue value = JsonValue::parse(text);
        // The text already in the string must survive, since the writer appends to its target and
        // does not clear it.
        std::string out = "before:";
        JsonObjectWriter json(out);
        write(json, value);
        EXPECT_EQ(out, "before:" + value.dump());
    }
}

TEST(JsonObjectWriter, NamesWrittenInTheCodeAndPrintedPiecesAreKeptAsTheyStand) {
    std::string out;
    JsonObjectWriter json(out);
    json.beginObject();
    json.key("attributes").printed(R"({"z":1,"a":[2]})");
    json.key("count").integer(-7);
    json.key("goal").beginObject();
    // printedMember gets the name twice: bare as its first argument, and escaped inside the
    // finished text. For the name e" below, the bare form has just the quote character and the
    // printed form has it behind a backslash.
    json.printedMember("category", R"("category":"level_up")");
    json.key("d").printed("null");
    json.printedMember("e\"", R"("e\"":[])");
    json.endObject();
    json.key("list").beginArray().printed("1").string("two").beginObject().endObject().endArray();
    json.endObject();
    EXPECT_EQ(out,
              R"({"attributes":{"z":1,"a":[2]},"count":-7,"goal":{"category":"level_up","d":null,"e\"":[]},)"
              R"("list":[1,"two",{}]})");
}

TEST(JsonObjectWriter, FlushedPiecesMakeTheWholeText) {
    // A long document handed on a piece at a time, each piece emptied once
    // taken.
    std::string piece;
    std::string whole;
    JsonObjectWriter json(piece);
    json.beginObject().key("events").beginArray();
    for (int i = 0; i < 50; ++i) {
        json.beginObject().key("n").integer(i).key("name").string("event " + std::to_string(i)).endObject();
        // Flushes after events 0, 7, 14 and so on to 49, each time with the array still open. The
        // comma before the next event then has to land in an emptied string, so the string's
        // contents alone can't tell whether one is due.
        if (i % 7 == 0) {
            json.flush();
            whole += piece;
            piece.clear();
        }
    }
    json.endArray().endObject();
    // No flush comes before this last piece: closing the outermost object must by itself leave the
    // text complete in the string.
    whole += piece;
    std::string expected = R"({"events":[)";
    for (int i = 0; i < 50; ++i) {
        if (i > 0) expected += ',';
        expected += R"({"n":)" + std::to_string(i) + R"(,"name":"event )" + std::to_string(i) + "\"}";
    }
    EXPECT_EQ(whole, expected + "]}");
}

TEST(JsonObjectWriter, TextThatIsNotUtf8ThrowsOrIsReplacedAsNlohmannPrintsIt) {
    // In order: a lead byte with nothing after it, a byte that never occurs in UTF-8, an encoded
    // surrogate, a sequence cut short, and an overlong form followed by characters that still need
    // escaping. The literal is split after \xFF because the b would otherwise be read as a further
    // hex digit.
    const std::string texts[] = {"\xC3", "a\xFF" "b", "\xED\xA0\x80", "ok \xE2\x82", "\xC0\xAF \" \x01"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        std::string thrown;
        JsonObjectWriter strict(thrown);
        strict.beginObject().key("k");
        EXPECT_THROW(strict.string(text), nlohmann::json::type_error);
        std::string name;
        JsonObjectWriter strictName(name);
        EXPECT_THROW(strictName.beginObject().key(text), nlohmann::json::type_error);

        std::string replaced;
        JsonObjectWriter lenient(replaced, JsonObjectWriter::BadText::Replace);
        // The name made of one space is written first because 0x20 sorts below the first byte of
        // every sample text.
        lenient.beginObject().key(" ").beginArray().string(text).endArray().key(text).string(text).endObject();
        const nlohmann::json expected = {{text, text}, {" ", {text}}};
        EXPECT_EQ(replaced, expected.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

// The plain-text check reads words, short texts as overlapping pieces: one
// byte to escape must be seen at every length and place.
TEST(JsonObjectWriter, AByteToEscapeIsSeenAtEveryLengthAndPlace) {
    const char special[] = {'\0', '\x1f', '"', '\\', '\x7f', '\x80', '\xff'};
    const char plain[] = {' ', '!', '~', 'a', '#', '[', ']'};
    for (std::size_t size = 0; size <= 20; ++size) {
        std::string text(size, 'a');
        // The plain characters include the neighbours of the special ones: space follows 0x1f, !
        // and # surround the quote, [ and ] surround the backslash, and ~ precedes 0x7f. A range
        // check that is off by one would show here.
        for (std::size_t i = 0; i < size; ++i) text[i] = plain[i % sizeof plain];
        EXPECT_TRUE(JsonObjectWriter::isPlain(text)) << size;
        for (std::size_t at = 0; at < size; ++at) {
            for (const char c : special) {
                std::string marked = text;
                marked[at] = c;
                EXPECT_FALSE(JsonObjectWriter::isPlain(marked)) << size << " " << at << " " << int(c);
            }
        }
    }
}

TEST(JsonObjectWriter, NestingBeyondWhatItFollowsIsRefused) {
    std::string out;
    JsonObjectWriter json(out);
    for (int i = 0; i < JsonObjectWriter::kMaxDepth; ++i) json.beginArray();
    EXPECT_THROW(json.beginArray(), std::length_error);
}

#ifndef NDEBUG
TEST(JsonObjectWriterDeathTest, NamesOutOfOrderOrMisplacedAreCaught) {
    // In this style the test binary is run again for the death test, which avoids carrying on in a
    // bare fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*write)(JsonObjectWriter&);
    };
    const Case cases[] = {
        {"descending", [](JsonObjectWriter& json) { json.beginObject().key("b").null().key("a"); }},
        {"repeated", [](JsonObjectWriter& json) { json.beginObject().key("a").null().key("a"); }},
        {"as unsigned bytes",
         [](JsonObjectWriter& json) { json.beginObject().key(std::string("\xC3\xA9")).null().key("z"); }},
        {"printed member",
         [](JsonObjectWriter& json) { json.beginObject().key("b").null().printedMember("a", R"("a":1)"); }},
        {"in an inner object",
         [](JsonObjectWriter& json) {
             json.beginObject().key("a").beginObject().key("y").null().key("x");
         }},
        {"a name in an array", [](JsonObjectWriter& json) { json.beginArray().key("a"); }},
        {"a value without a name", [](JsonObjectWriter& json) { json.beginObject().null(); }},
        {"two names in a row", [](JsonObjectWriter& json) { json.beginObject().key("a").key("b"); }},
        {"closing the wrong bracket", [](JsonObjectWriter& json) { json.beginObject().endArray(); }},
        {"a second value at the top", [](JsonObjectWriter& json) { json.null().null(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                std::string out;
                JsonObjectWriter json(out);
                c.write(json);
            },
            "Assertion");
    }
    // An inner object's names start afresh; names equal up to a shorter one
    // ascend.
    std::string out;
    JsonObjectWriter json(out);
    json.beginObject().key("b").beginObject().key("a").null().endObject().key("ba").null().endObject();
    EXPECT_EQ(out, R"({"b":{"a":null},"ba":null})");
}
#endif

}  // namespace
